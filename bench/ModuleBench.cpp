// vemox.so's soft token beside SoftHSM2's module, both loaded through their
// exported PKCS#11 functions in the same run, on tokens this program makes:
// digest and encryption of 1 MiB, ECDSA P-256 and RSA-2048 signatures and
// verifications with session keys and with keys stored on the token (as
// applications use them), from 1 and 8 threads, warm initialisation, session
// cycles, token key generation and object creation. Each operation runs as
// vemox, SoftHSM2, SoftHSM2, vemox (ABBA), so that a load that drifts over
// the run weighs on both alike. The run ends with the ratio vemox / SoftHSM2
// of each operation's median time (below 1: vemox is faster) and each
// module's gain from 8 threads.
//
//   bench_ModuleBench [--lockmode=N] [benchmark options]
// --lockmode sets vemox's "LockMode" (default 1, one call lock; 0 none).
// --benchmark_repetitions=N gives each of the four runs N repetitions.
//
// Everything lives in a private state root in $TMPDIR (default /tmp; a
// tmpfs keeps the disk out of the object figures): vemox's storage (set up
// by vemox-mktoken beside the library) and SoftHSM2's token folder (through
// SOFTHSM2_CONF).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr CK_ULONG kSerialRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "123456";
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kTokenLabel = "bench";
constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kEcLabel = "bench token ec";
constexpr const char* kRsaLabel = "bench token rsa";
constexpr size_t kTokenKeyObjects = 4;
// prime256v1
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Both modules are called from several threads: they lock with the
// operating system's own primitives.
struct InitializeArgs {
  void* createMutex;
  void* destroyMutex;
  void* lockMutex;
  void* unlockMutex;
  host::CK_FLAGS flags;
  void* reserved;
};
InitializeArgs g_osLocking{nullptr, nullptr, nullptr, nullptr, 0x2 /* CKF_OS_LOCKING_OK */, nullptr};

unsigned char* Bytes(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

// One PKCS#11 module with its bench token, a logged-in read-write session
// and the session keys the benchmarks use.
class Module {
 public:
  explicit Module(const char* name) : name_(name) {}

  const char* Name() const { return name_; }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  CK_FUNCTION_LIST* F() const { return f_; }
  CK_SESSION_HANDLE Session() const { return session_; }

  // Loads the module and initialises the token in `slot` (SoftHSM2: the
  // first slot with an uninitialised token).
  bool SetUp(const std::string& path, CK_SLOT_ID slot, bool softHsm) {
    softHsm_ = softHsm;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return Fail("cannot load " + path + ": " + dlerror());
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(handle_, "C_GetFunctionList"));
    if (!getList || getList(&f_) != 0 || !f_) return Fail(path + ": no function list");
    if (f_->C_Initialize(&g_osLocking) != 0) return Fail(path + ": C_Initialize failed");
    if (softHsm && !FindSlot("", &slot)) return Fail("no free SoftHSM2 slot");
    std::string padded(kTokenLabel);
    padded.resize(32, ' ');
    if (f_->C_InitToken(slot, Bytes(kSoPin), std::strlen(kSoPin), Bytes(padded.c_str())) != 0)
      return Fail("C_InitToken failed");
    if (softHsm) {
      // SoftHSM2 has a security officer who sets the user PIN.
      CK_SESSION_HANDLE so = 0;
      if (!FindSlot(kTokenLabel, &slot) || f_->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &so) != 0 ||
          f_->C_Login(so, CKU_SO, Bytes(kSoPin), std::strlen(kSoPin)) != 0 ||
          f_->C_InitPIN(so, Bytes(kUserPin), std::strlen(kUserPin)) != 0)
        return Fail("SoftHSM2: user PIN not set");
      f_->C_CloseSession(so);
    }
    ready_ = Open() && MakeKeys() && MakeTokenKeys();
    return ready_;
  }

  // The user PIN: the soft token's one PIN comes from its initialisation.
  const char* Pin() const { return softHsm_ ? kUserPin : kSoPin; }

  bool FindSlot(const char* label, CK_SLOT_ID* slot) {
    CK_ULONG count = 0;
    if (f_->C_GetSlotList(1, nullptr, &count) != 0) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (f_->C_GetSlotList(1, slots.data(), &count) != 0) return false;
    for (CK_ULONG i = 0; i < count; ++i) {
      host::CK_TOKEN_INFO info{};
      if (f_->C_GetTokenInfo(slots[i], &info) != 0) continue;
      std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
      text.erase(text.find_last_not_of(' ') + 1);
      const bool initialised = (info.flags & 0x400) != 0;
      if ((*label == 0 && !initialised) || (*label != 0 && text == label)) {
        *slot = slots[i];
        return true;
      }
    }
    return false;
  }

  // The main session, logged in, on the bench token.
  bool Open() {
    if (!FindSlot(kTokenLabel, &slot_)) return Fail("no slot with the bench token");
    if (f_->C_OpenSession(slot_, kSerialRw, nullptr, nullptr, &session_) != 0) return Fail("C_OpenSession failed");
    return f_->C_Login(session_, CKU_USER, Bytes(Pin()), std::strlen(Pin())) == 0 || Fail("C_Login failed");
  }
  void CloseMain() { f_->C_CloseSession(session_); }
  CK_SLOT_ID Slot() const { return slot_; }

  // Session keys: AES-256, an ECDSA P-256 pair and an RSA-2048 pair.
  bool MakeKeys() {
    unsigned char yes = 1;
    unsigned char no = 0;
    CK_ULONG aesLength = 32;
    CK_ATTRIBUTE aes[] = {{CKA_TOKEN, &no, 1}, {CKA_ENCRYPT, &yes, 1}, {CKA_VALUE_LEN, &aesLength, sizeof aesLength}};
    CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
    if (f_->C_GenerateKey(session_, &aesGen, aes, 3, &aes_) != 0) return Fail("AES key generation failed");
    if (!GenerateEc(false, &ecPublic_, &ecPrivate_)) return Fail("EC key generation failed");
    CK_ULONG bits = 2048;
    unsigned char exponent[] = {1, 0, 1};
    CK_ATTRIBUTE rsaPublic[] = {{CKA_TOKEN, &no, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE rsaPrivate[] = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    if (f_->C_GenerateKeyPair(session_, &rsaGen, rsaPublic, 4, rsaPrivate, 3, &rsaPublic_, &rsaPrivate_) != 0)
      return Fail("RSA key generation failed");
    return true;
  }

  bool GenerateEc(bool token, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey,
                  CK_SESSION_HANDLE session = 0) {
    unsigned char yes = 1;
    unsigned char onToken = token ? 1 : 0;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &onToken, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &onToken, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    return f_->C_GenerateKeyPair(session ? session : session_, &gen, pub, 3, priv, 3, publicKey, privateKey) == 0;
  }

  // Key pairs stored on the token, each with a label of its own and a
  // CKA_ID, as applications keep their keys: made once, found again after
  // a finalisation.
  bool MakeTokenKeys() {
    if (FindTokenKeys()) return true;
    unsigned char yes = 1;
    CK_ATTRIBUTE ecPub[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(kEcLabel), std::strlen(kEcLabel)},
                            {CKA_ID, const_cast<char*>("ec"), 2},
                            {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256}};
    CK_ATTRIBUTE ecPriv[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &yes, 1},
                             {CKA_SIGN, &yes, 1},
                             {CKA_LABEL, const_cast<char*>(kEcLabel), std::strlen(kEcLabel)},
                             {CKA_ID, const_cast<char*>("ec"), 2}};
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    if (f_->C_GenerateKeyPair(session_, &ecGen, ecPub, 5, ecPriv, 5, &tokenKeys_[0].publicKey,
                              &tokenKeys_[0].privateKey) != 0)
      return Fail("EC token key generation failed");
    CK_ULONG bits = 2048;
    unsigned char exponent[] = {1, 0, 1};
    CK_ATTRIBUTE rsaPub[] = {{CKA_TOKEN, &yes, 1},
                             {CKA_VERIFY, &yes, 1},
                             {CKA_LABEL, const_cast<char*>(kRsaLabel), std::strlen(kRsaLabel)},
                             {CKA_ID, const_cast<char*>("rsa"), 3},
                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE rsaPriv[] = {{CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              {CKA_LABEL, const_cast<char*>(kRsaLabel), std::strlen(kRsaLabel)},
                              {CKA_ID, const_cast<char*>("rsa"), 3}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    if (f_->C_GenerateKeyPair(session_, &rsaGen, rsaPub, 6, rsaPriv, 5, &tokenKeys_[1].publicKey,
                              &tokenKeys_[1].privateKey) != 0)
      return Fail("RSA token key generation failed");
    return true;
  }

  bool FindTokenKeys() {
    for (int i = 0; i < 2; ++i) {
      const char* label = i == 0 ? kEcLabel : kRsaLabel;
      if (!FindObject(CKO_PUBLIC_KEY, label, &tokenKeys_[i].publicKey) ||
          !FindObject(CKO_PRIVATE_KEY, label, &tokenKeys_[i].privateKey))
        return false;
    }
    return true;
  }

  bool FindObject(CK_ULONG cls, const char* label, CK_OBJECT_HANDLE* handle) {
    unsigned char yes = 1;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    CK_ULONG count = 0;
    if (f_->C_FindObjectsInit(session_, templ, 3) != 0) return false;
    const bool found = f_->C_FindObjects(session_, handle, 1, &count) == 0 && count == 1;
    f_->C_FindObjectsFinal(session_);
    return found;
  }

  struct KeyPair {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
  };
  enum KeyKind { kEcSession, kEcToken, kRsaSession, kRsaToken };
  KeyPair Keys(KeyKind kind) const {
    switch (kind) {
      case kEcSession:
        return {ecPublic_, ecPrivate_};
      case kEcToken:
        return tokenKeys_[0];
      case kRsaSession:
        return {rsaPublic_, rsaPrivate_};
      default:
        return tokenKeys_[1];
    }
  }

  CK_OBJECT_HANDLE Aes() const { return aes_; }

  CK_RV CreateData(CK_OBJECT_HANDLE* handle) {
    static const unsigned char value[32] = {0x5A};
    CK_ULONG cls = CKO_DATA;
    unsigned char yes = 1;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>("bench object"), 12},
                            {CKA_VALUE, const_cast<unsigned char*>(value), sizeof value}};
    return f_->C_CreateObject(session_, templ, 4, handle);
  }

  // Creates or destroys data objects until the token holds `count` of them.
  bool Fill(size_t count) {
    while (objects_.size() < count) {
      CK_OBJECT_HANDLE handle = 0;
      if (CreateData(&handle) != 0) return Fail("C_CreateObject failed while filling");
      objects_.push_back(handle);
    }
    while (objects_.size() > count) {
      f_->C_DestroyObject(session_, objects_.back());
      objects_.pop_back();
    }
    return true;
  }

  // After a finalisation: every handle is gone, the objects stay on the
  // token and are found again.
  bool Reopen() {
    if (f_->C_Initialize(&g_osLocking) != 0) return Fail("C_Initialize failed");
    if (!Open() || !MakeKeys()) return false;
    if (!FindTokenKeys()) return Fail("token keys not found again");
    objects_.clear();
    CK_ULONG cls = CKO_DATA;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
    if (f_->C_FindObjectsInit(session_, templ, 1) != 0) return Fail("C_FindObjectsInit failed");
    CK_OBJECT_HANDLE found[64];
    for (CK_ULONG count = 0; f_->C_FindObjects(session_, found, 64, &count) == 0 && count > 0;)
      objects_.insert(objects_.end(), found, found + count);
    f_->C_FindObjectsFinal(session_);
    return true;
  }

  void Close() {
    if (f_) f_->C_Finalize(nullptr);
    f_ = nullptr;
  }

  bool Fail(const std::string& text) {
    error_ = text;
    return false;
  }

 private:
  const char* name_;
  bool softHsm_ = false;
  bool ready_ = false;
  std::string error_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
  CK_OBJECT_HANDLE aes_ = 0, ecPublic_ = 0, ecPrivate_ = 0, rsaPublic_ = 0, rsaPrivate_ = 0;
  KeyPair tokenKeys_[2];  // EC, RSA
  std::vector<CK_OBJECT_HANDLE> objects_;
};

Module g_vemox("vemox");
Module g_softHsm("SoftHSM2");

std::string SetUpRoot(unsigned lockMode) {
  const char* folder = getenv("TMPDIR");
  std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/vemox-module-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/home");
  std::filesystem::create_directories(root + "/softhsm");
  std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n"
                                           << "[Service PKCS11]\nLockMode=" << lockMode << "\n";
  std::ofstream(root + "/softhsm2.conf") << "directories.tokendir = " << root
                                         << "/softhsm\nobjectstore.backend = file\nlog.level = ERROR\n";
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("SOFTHSM2_CONF", (root + "/softhsm2.conf").c_str(), 1);
  unsetenv("vemoxconfig");
  return root;
}

// ---- the operations, each written once for both modules ----

bool Check(benchmark::State& state, CK_RV rv, const char* what) {
  if (rv == 0) return true;
  char text[96];
  std::snprintf(text, sizeof text, "%s (0x%lX)", what, rv);
  state.SkipWithError(text);
  return false;
}

std::vector<unsigned char>& Data() {
  static std::vector<unsigned char> data(kMiB, 0xA5);
  return data;
}

void Digest(benchmark::State& state, Module& m) {
  std::vector<unsigned char>& data = Data();
  unsigned char out[32];
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG length = sizeof out;
    if (!Check(state, m.F()->C_DigestInit(m.Session(), &mech), "C_DigestInit failed") ||
        !Check(state, m.F()->C_Digest(m.Session(), data.data(), data.size(), out, &length), "C_Digest failed"))
      break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

void Encrypt(benchmark::State& state, Module& m) {
  std::vector<unsigned char>& data = Data();
  std::vector<unsigned char> out(kMiB);
  unsigned char iv[16] = {};
  CK_MECHANISM mech{CKM_AES_CBC, iv, sizeof iv};
  for (auto _ : state) {
    CK_ULONG length = out.size();
    if (!Check(state, m.F()->C_EncryptInit(m.Session(), &mech, m.Aes()), "C_EncryptInit failed") ||
        !Check(state, m.F()->C_Encrypt(m.Session(), data.data(), data.size(), out.data(), &length),
               "C_Encrypt failed"))
      break;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}

// Sign or verify from this benchmark thread's own session: ECDSA of a
// SHA-256 value, RSA PKCS #1 v1.5 of a 32-byte value.
void SignVerify(benchmark::State& state, Module& m, Module::KeyKind kind, bool verify) {
  CK_SESSION_HANDLE session = 0;
  if (!Check(state, m.F()->C_OpenSession(m.Slot(), kSerialRw, nullptr, nullptr, &session), "C_OpenSession failed"))
    return;
  const bool ec = kind == Module::kEcSession || kind == Module::kEcToken;
  const Module::KeyPair keys = m.Keys(kind);
  unsigned char hash[32] = {1, 2, 3};
  unsigned char signature[256];
  CK_ULONG signatureLength = sizeof signature;
  CK_MECHANISM mech{ec ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
  if (!Check(state, m.F()->C_SignInit(session, &mech, keys.privateKey), "C_SignInit failed") ||
      !Check(state, m.F()->C_Sign(session, hash, sizeof hash, signature, &signatureLength),
             "C_Sign failed")) {
    m.F()->C_CloseSession(session);
    return;
  }
  // Sleeps in the module (a lock's waiters) show as voluntary switches.
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    CK_RV rv;
    if (verify) {
      rv = m.F()->C_VerifyInit(session, &mech, keys.publicKey);
      if (rv == 0) rv = m.F()->C_Verify(session, hash, sizeof hash, signature, signatureLength);
    } else {
      CK_ULONG length = sizeof signature;
      rv = m.F()->C_SignInit(session, &mech, keys.privateKey);
      if (rv == 0) rv = m.F()->C_Sign(session, hash, sizeof hash, signature, &length);
    }
    if (!Check(state, rv, verify ? "C_Verify failed" : "C_Sign failed")) break;
  }
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  state.SetItemsProcessed(state.iterations());
  state.counters["sleeps"] = benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw),
                                                benchmark::Counter::kAvgIterations);
  m.F()->C_CloseSession(session);
}
template <Module::KeyKind kind>
void Sign(benchmark::State& state, Module& m) {
  SignVerify(state, m, kind, false);
}
template <Module::KeyKind kind>
void Verify(benchmark::State& state, Module& m) {
  SignVerify(state, m, kind, true);
}

void SessionCycle(benchmark::State& state, Module& m) {
  // Login state is the token's: the main session logs out and steps aside
  // meanwhile.
  m.F()->C_Logout(m.Session());
  m.CloseMain();
  for (auto _ : state) {
    CK_SESSION_HANDLE session = 0;
    if (!Check(state, m.F()->C_OpenSession(m.Slot(), kSerialRw, nullptr, nullptr, &session), "C_OpenSession failed") ||
        !Check(state, m.F()->C_Login(session, CKU_USER, Bytes(m.Pin()), std::strlen(m.Pin())), "C_Login failed") ||
        !Check(state, m.F()->C_Logout(session), "C_Logout failed") ||
        !Check(state, m.F()->C_CloseSession(session), "C_CloseSession failed"))
      break;
  }
  // The session keys went with the main session.
  if (!m.Open() || !m.MakeKeys()) state.SkipWithError(m.Error().c_str());
}

void TokenKeyGeneration(benchmark::State& state, Module& m) {
  for (auto _ : state) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    if (!m.GenerateEc(true, &publicKey, &privateKey)) {
      state.SkipWithError("token key generation failed");
      break;
    }
    state.PauseTiming();
    m.F()->C_DestroyObject(m.Session(), publicKey);
    m.F()->C_DestroyObject(m.Session(), privateKey);
    state.ResumeTiming();
  }
}

// The token holds state.range(0) objects, its four token keys among them,
// when each new one is created.
void CreateObject(benchmark::State& state, Module& m) {
  if (!m.Fill(static_cast<size_t>(state.range(0)) - kTokenKeyObjects)) {
    state.SkipWithError(m.Error().c_str());
    return;
  }
  for (auto _ : state) {
    CK_OBJECT_HANDLE handle = 0;
    if (!Check(state, m.CreateData(&handle), "C_CreateObject failed")) break;
    state.PauseTiming();
    m.F()->C_DestroyObject(m.Session(), handle);
    state.ResumeTiming();
  }
}

// C_Initialize and C_Finalize with the library loaded, on a token with
// state.range(0) data objects.
void InitFinalize(benchmark::State& state, Module& m) {
  if (!m.Fill(static_cast<size_t>(state.range(0)))) {
    state.SkipWithError(m.Error().c_str());
    return;
  }
  m.F()->C_Finalize(nullptr);
  for (auto _ : state) {
    if (!Check(state, m.F()->C_Initialize(&g_osLocking), "C_Initialize failed") ||
        !Check(state, m.F()->C_Finalize(nullptr), "C_Finalize failed"))
      break;
  }
  if (!m.Reopen()) state.SkipWithError(m.Error().c_str());
}

using Operation = void (*)(benchmark::State&, Module&);

void Register(const char* name, Operation op, const std::function<void(benchmark::internal::Benchmark*)>& shape) {
  for (Module* m : {&g_vemox, &g_softHsm, &g_softHsm, &g_vemox}) {
    auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + m->Name()).c_str(),
                                           [op, m](benchmark::State& state) {
                                             if (!m->Ready()) {
                                               state.SkipWithError(m->Error().c_str());
                                               return;
                                             }
                                             op(state, *m);
                                           });
    b->UseRealTime();
    shape(b);
  }
}

// The console output, and at the end the time ratio vemox / SoftHSM2 of each
// operation's median over its runs and each module's throughput gain from 8
// threads over one (medians too).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // name: operation/module[/argument][/real_time][/threads:n]
      std::vector<std::string> parts;
      std::string name = run.benchmark_name();
      for (size_t start = 0; start <= name.size();) {
        const size_t slash = std::min(name.find('/', start), name.size());
        parts.push_back(name.substr(start, slash - start));
        start = slash + 1;
      }
      std::string operation = parts[0], module = parts.size() > 1 ? parts[1] : "", threads = "1";
      for (size_t i = 2; i < parts.size(); ++i) {
        if (parts[i].rfind("threads:", 0) == 0) {
          threads = parts[i].substr(8);
        } else if (parts[i] != "real_time") {
          operation += "/" + parts[i];
        }
      }
      const double seconds = run.GetAdjustedRealTime();
      times_[operation + (threads == "1" ? "" : " x" + threads)][module].push_back(seconds);
      auto rate = run.counters.find("items_per_second");
      if (rate != run.counters.end()) {
        Scaling& scaling = scaling_[operation][module][threads];
        scaling.rates.push_back(rate->second);
        // With threads the CPU time is every thread's, per operation.
        scaling.cpu.push_back(run.GetAdjustedCPUTime());
        auto sleeps = run.counters.find("sleeps");
        if (sleeps != run.counters.end()) scaling.sleeps.push_back(sleeps->second);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-34s %14s %14s %8s\n", "operation", "vemox", "SoftHSM2", "ratio");
    for (const auto& [operation, byModule] : times_) {
      auto a = byModule.find("vemox");
      auto b = byModule.find("SoftHSM2");
      if (a == byModule.end() || b == byModule.end()) continue;
      const double ours = Median(a->second), theirs = Median(b->second);
      if (theirs <= 0) continue;
      std::printf("%-34s %14.4g %14.4g %8.2f\n", operation.c_str(), ours, theirs, ours / theirs);
    }
    // The gain depends on the cores free meanwhile; the CPU time and the
    // sleeps per operation show what the module itself adds with threads:
    // on 8 free cores the gain is 8 over the CPU factor, less what sleeps
    // cost.
    for (const auto& [operation, byModule] : scaling_) {
      for (const auto& [module, byThreads] : byModule) {
        auto one = byThreads.find("1");
        auto eight = byThreads.find("8");
        if (one == byThreads.end() || eight == byThreads.end() || Median(one->second.rates) <= 0 ||
            Median(one->second.cpu) <= 0)
          continue;
        std::printf(
            "%s %s: 8 threads give %.2fx the throughput of one; per operation %.2fx the CPU time, %.3f sleeps\n",
            operation.c_str(), module.c_str(), Median(eight->second.rates) / Median(one->second.rates),
            Median(eight->second.cpu) / Median(one->second.cpu), Median(eight->second.sleeps));
      }
    }
  }

 private:
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  std::map<std::string, std::map<std::string, std::vector<double>>> times_;
  struct Scaling {
    std::vector<double> rates, cpu, sleeps;
  };
  std::map<std::string, std::map<std::string, std::map<std::string, Scaling>>> scaling_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned lockMode = 1;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--lockmode=", 11) == 0) {
      lockMode = static_cast<unsigned>(std::strtoul(argv[i] + 11, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  const std::string root = SetUpRoot(lockMode);
  if (root.empty()) {
    std::fprintf(stderr, "no private folder\n");
    return 1;
  }
  const std::string build = VEMOX_BINARY_DIR;
  const std::string created = RunProgram({build + "/vemox-mktoken", "--module", build + "/vemox.so", "--pin-min", "4",
                                   "--pin-max", "16", kTokenLabel});
  if (created.empty()) {
    g_vemox.Fail("vemox-mktoken failed");
  } else {
    g_vemox.SetUp(build + "/vemox.so", static_cast<host::CK_SLOT_ID>(std::strtoul(created.c_str(), nullptr, 10)), false);
  }
  if (!std::filesystem::exists(kSoftHsm)) {
    g_softHsm.Fail("SoftHSM2 is not installed");
  } else {
    g_softHsm.SetUp(kSoftHsm, 0, true);
  }
  for (Module* m : {&g_vemox, &g_softHsm}) {
    if (!m->Ready()) std::fprintf(stderr, "%s: %s\n", m->Name(), m->Error().c_str());
  }
  std::printf("vemox LockMode %u\n", lockMode);

  const auto plain = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); };
  Register("C_Digest SHA-256 1 MiB", Digest, plain);
  Register("C_Encrypt AES-CBC 1 MiB", Encrypt, plain);
  const auto threads = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);
  };
  Register("C_Sign ECDSA P-256", Sign<Module::kEcSession>, threads);
  Register("C_Verify ECDSA P-256", Verify<Module::kEcSession>, threads);
  Register("C_Sign RSA-2048", Sign<Module::kRsaSession>, plain);
  Register("C_Verify RSA-2048", Verify<Module::kRsaSession>, plain);
  Register("C_Sign ECDSA P-256 token key", Sign<Module::kEcToken>, threads);
  Register("C_Verify ECDSA P-256 token key", Verify<Module::kEcToken>, threads);
  Register("C_Sign RSA-2048 token key", Sign<Module::kRsaToken>, threads);
  Register("C_Verify RSA-2048 token key", Verify<Module::kRsaToken>, threads);
  Register("open+login+logout+close", SessionCycle, plain);
  Register("token key generation P-256", TokenKeyGeneration, plain);
  Register("C_CreateObject", CreateObject,
           [](auto* b) { b->Unit(benchmark::kMicrosecond)->Arg(10)->Arg(100)->Arg(250); });
  // Last: finalising drops the session keys, which Reopen makes again.
  Register("C_Initialize+C_Finalize", InitFinalize,
           [](auto* b) { b->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1)->Arg(200); });

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_vemox.Close();
  g_softHsm.Close();
  std::filesystem::remove_all(root);
  return 0;
}
