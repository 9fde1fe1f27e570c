// Many threads on one soft token of vemox.so, loaded the way an application
// loads it and initialised for the operating system's locks. Each thread
// opens a session, logs in, finds the token's keys, signs and verifies with
// ECDSA P-256 and RSA, digests, enciphers and deciphers with a new session
// key, creates, reads, changes and destroys session and token objects and
// closes the session, over and over, until the time is up; one more thread
// reads the slot list, the slot and token information and slot events, and
// two more log in and out on a second token.
// Built with the thread sanitizer, a run shows whether the module is safe
// without the wrapper's call lock ("LockMode" 0).
//
//   vemox-stress [--seconds=N] [--threads=N] [--lockmode=N] BUILD_DIR
//
// BUILD_DIR holds vemox.so and vemox-mktoken. Everything else lives in a
// private state root in /tmp, removed at the end. Exit status 0: every call
// answered as expected.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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
// The soft token has one PIN, set by its initialisation.
constexpr const char* kPin = "87654321";
constexpr const char* kTokenLabel = "stress";
constexpr const char* kLoginLabel = "stress-login";
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

struct InitializeArgs {
  void* createMutex;
  void* destroyMutex;
  void* lockMutex;
  void* unlockMutex;
  host::CK_FLAGS flags;
  void* reserved;
};

unsigned char* Bytes(const char* text) { return reinterpret_cast<unsigned char*>(const_cast<char*>(text)); }

std::mutex g_errorLock;
std::string g_error;
std::atomic<bool> g_stop{false};

// Records the first unexpected answer and stops every thread.
bool Fail(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_errorLock);
  if (g_error.empty()) g_error = text;
  g_stop = true;
  return false;
}

bool Expect(CK_RV rv, const char* what, CK_RV wanted = 0) {
  if (rv == wanted) return true;
  char text[128];
  std::snprintf(text, sizeof text, "%s answered 0x%lX, expected 0x%lX", what, rv, wanted);
  return Fail(text);
}

struct Counts {
  unsigned long rounds = 0;
  unsigned long signatures = 0;
  unsigned long objects = 0;
};

class Stress {
 public:
  Stress(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f), slot_(slot) {}

  // Token keys for every thread to find: an ECDSA P-256 pair and an RSA pair.
  bool MakeKeys(CK_SESSION_HANDLE session) {
    unsigned char yes = 1;
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ecPublic[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_LABEL, Bytes("stress-ec"), 9},
                               {CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256}};
    CK_ATTRIBUTE ecPrivate[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &yes, 1},
                                {CKA_SIGN, &yes, 1},
                                {CKA_LABEL, Bytes("stress-ec"), 9}};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    if (!Expect(f_->C_GenerateKeyPair(session, &ecGen, ecPublic, 4, ecPrivate, 4, &publicKey, &privateKey),
                "C_GenerateKeyPair EC"))
      return false;
    // The smallest size the token makes keeps an instrumented run short.
    CK_ULONG bits = 1024;
    unsigned char exponent[] = {1, 0, 1};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE rsaPublic[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_LABEL, Bytes("stress-rsa"), 10},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, 3}};
    CK_ATTRIBUTE rsaPrivate[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_LABEL, Bytes("stress-rsa"), 10}};
    return Expect(
        f_->C_GenerateKeyPair(session, &rsaGen, rsaPublic, 5, rsaPrivate, 4, &publicKey, &privateKey),
        "C_GenerateKeyPair RSA");
  }

  // The calls that need no session, beside the others: slot list, slot and
  // token information, a look for slot events.
  void Watch(unsigned long* calls) {
    while (!g_stop) {
      CK_SLOT_ID slots[16];
      CK_ULONG count = 16;
      if (!Expect(f_->C_GetSlotList(1, slots, &count), "C_GetSlotList")) return;
      bool found = false;
      for (CK_ULONG i = 0; i < count; ++i) found = found || slots[i] == slot_;
      if (!found) {
        Fail("C_GetSlotList lost the token's slot");
        return;
      }
      host::CK_SLOT_INFO slot{};
      host::CK_TOKEN_INFO token{};
      if (!Expect(f_->C_GetSlotInfo(slot_, &slot), "C_GetSlotInfo") ||
          !Expect(f_->C_GetTokenInfo(slot_, &token), "C_GetTokenInfo"))
        return;
      CK_SLOT_ID changed = 0;
      const CK_RV rv = f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &changed, nullptr);
      if (rv != 0 && !Expect(rv, "C_WaitForSlotEvent", CKR_NO_EVENT)) return;
      ++*calls;
      // Now and then is enough: the workers are the load.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Thread(unsigned index, Counts* counts) {
    for (unsigned long round = 0; !g_stop; ++round) {
      if (!Round(index, round, counts)) return;
      ++counts->rounds;
    }
  }

 private:
  bool Round(unsigned index, unsigned long round, Counts* counts) {
    CK_SESSION_HANDLE session = 0;
    if (!Expect(f_->C_OpenSession(slot_, kSerialRw, nullptr, nullptr, &session), "C_OpenSession"))
      return false;
    const bool ok = Work(session, index, round, counts);
    return Expect(f_->C_CloseSession(session), "C_CloseSession") && ok;
  }

  bool Work(CK_SESSION_HANDLE session, unsigned index, unsigned long round, Counts* counts) {
    // The main thread's session keeps the user logged in.
    if (!Expect(f_->C_Login(session, CKU_USER, Bytes(kPin), std::strlen(kPin)), "C_Login",
                CKR_USER_ALREADY_LOGGED_IN))
      return false;
    host::CK_SESSION_INFO info{};
    if (!Expect(f_->C_GetSessionInfo(session, &info), "C_GetSessionInfo")) return false;
    if (info.state != CKS_RW_USER_FUNCTIONS) return Fail("a new session is not in the user's state");
    host::CK_TOKEN_INFO token{};
    if (!Expect(f_->C_GetTokenInfo(slot_, &token), "C_GetTokenInfo")) return false;
    if (token.ulSessionCount == 0 || token.ulSessionCount == host::CK_UNAVAILABLE_INFORMATION)
      return Fail("C_GetTokenInfo counts no session");
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (!SignAndVerify(session, "stress-ec", &ecdsa, counts) ||
        !SignAndVerify(session, "stress-rsa", &rsa, counts))
      return false;
    return DigestAndCipher(session) && Objects(session, index, round, counts);
  }

  // SHA-256 of "abc", random bytes, and an AES key of the session that
  // enciphers and deciphers them.
  bool DigestAndCipher(CK_SESSION_HANDLE session) {
    static const unsigned char kAbcDigest[32] = {
        0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40, 0xDE, 0x5D, 0xAE, 0x22, 0x23,
        0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17, 0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    unsigned char digest[32];
    CK_ULONG length = sizeof digest;
    if (!Expect(f_->C_DigestInit(session, &sha256), "C_DigestInit") ||
        !Expect(f_->C_Digest(session, Bytes("abc"), 3, digest, &length), "C_Digest"))
      return false;
    if (length != sizeof digest || std::memcmp(digest, kAbcDigest, sizeof digest) != 0)
      return Fail("C_Digest answered a wrong SHA-256");
    unsigned char plain[40];
    if (!Expect(f_->C_GenerateRandom(session, plain, sizeof plain), "C_GenerateRandom")) return false;
    // A seed reaches every thread's generator while the others draw.
    if (!Expect(f_->C_SeedRandom(session, plain, 8), "C_SeedRandom")) return false;
    unsigned char no = 0, yes = 1;
    CK_ULONG keyLength = 16;
    // Public: a logout on the other token drops every private session
    // object, of every token.
    CK_ATTRIBUTE templ[] = {{CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_ENCRYPT, &yes, 1},
                            {CKA_DECRYPT, &yes, 1},
                            {CKA_VALUE_LEN, &keyLength, sizeof keyLength}};
    CK_MECHANISM generate{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    if (!Expect(f_->C_GenerateKey(session, &generate, templ, 5, &key), "C_GenerateKey")) return false;
    unsigned char iv[16] = {7};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof iv};
    unsigned char cipher[64], back[64];
    CK_ULONG cipherLength = sizeof cipher, backLength = sizeof back;
    const bool ok = Expect(f_->C_EncryptInit(session, &cbc, key), "C_EncryptInit") &&
                    Expect(f_->C_Encrypt(session, plain, sizeof plain, cipher, &cipherLength), "C_Encrypt") &&
                    Expect(f_->C_DecryptInit(session, &cbc, key), "C_DecryptInit") &&
                    Expect(f_->C_Decrypt(session, cipher, cipherLength, back, &backLength), "C_Decrypt");
    if (!Expect(f_->C_DestroyObject(session, key), "C_DestroyObject of the AES key") || !ok) return false;
    if (backLength != sizeof plain || std::memcmp(back, plain, sizeof plain) != 0)
      return Fail("C_Decrypt did not give back what C_Encrypt enciphered");
    return true;
  }

  bool FindOne(CK_SESSION_HANDLE session, CK_ULONG objectClass, const char* label, CK_OBJECT_HANDLE* handle) {
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_LABEL, Bytes(label), std::strlen(label)}};
    if (!Expect(f_->C_FindObjectsInit(session, templ, 2), "C_FindObjectsInit")) return false;
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    const CK_RV rv = f_->C_FindObjects(session, found, 2, &count);
    if (!Expect(f_->C_FindObjectsFinal(session), "C_FindObjectsFinal") || !Expect(rv, "C_FindObjects"))
      return false;
    if (count != 1) return Fail(std::string("C_FindObjects did not find exactly one ") + label + " key");
    *handle = found[0];
    return true;
  }

  bool SignAndVerify(CK_SESSION_HANDLE session, const char* label, CK_MECHANISM* mechanism, Counts* counts) {
    CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
    if (!FindOne(session, CKO_PRIVATE_KEY, label, &privateKey) ||
        !FindOne(session, CKO_PUBLIC_KEY, label, &publicKey))
      return false;
    unsigned char data[32];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<unsigned char>(i * 7 + counts->rounds);
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    if (!Expect(f_->C_SignInit(session, mechanism, privateKey), "C_SignInit") ||
        !Expect(f_->C_Sign(session, data, sizeof data, signature, &length), "C_Sign") ||
        !Expect(f_->C_VerifyInit(session, mechanism, publicKey), "C_VerifyInit") ||
        !Expect(f_->C_Verify(session, data, sizeof data, signature, length), "C_Verify"))
      return false;
    // A changed message must not verify.
    data[0] ^= 1;
    if (!Expect(f_->C_VerifyInit(session, mechanism, publicKey), "C_VerifyInit") ||
        !Expect(f_->C_Verify(session, data, sizeof data, signature, length), "C_Verify of a changed message",
                CKR_SIGNATURE_INVALID))
      return false;
    ++counts->signatures;
    return true;
  }

  // A session object every round, a token object every eighth (each change
  // of a token object is written to disk): created, read back, changed and
  // destroyed.
  bool Objects(CK_SESSION_HANDLE session, unsigned index, unsigned long round, Counts* counts) {
    const bool onToken = round % 8 == 0;
    unsigned char token = onToken ? 1 : 0;
    CK_ULONG objectClass = CKO_DATA;
    const std::string label = "thread " + std::to_string(index) + " round " + std::to_string(round);
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_TOKEN, &token, 1},
                            {CKA_LABEL, Bytes(label.c_str()), label.size()},
                            {CKA_VALUE, Bytes(label.c_str()), label.size()}};
    CK_OBJECT_HANDLE object = 0;
    if (!Expect(f_->C_CreateObject(session, templ, 4, &object), "C_CreateObject")) return false;
    char value[64] = {};
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}};
    if (!Expect(f_->C_GetAttributeValue(session, object, read, 1), "C_GetAttributeValue")) return false;
    if (read[0].ulValueLen != label.size() || std::memcmp(value, label.data(), label.size()) != 0)
      return Fail("C_GetAttributeValue answered another object's value");
    const std::string changed = label + " changed";
    CK_ATTRIBUTE change[] = {{CKA_LABEL, Bytes(changed.c_str()), changed.size()}};
    if (!Expect(f_->C_SetAttributeValue(session, object, change, 1), "C_SetAttributeValue") ||
        !Expect(f_->C_DestroyObject(session, object), "C_DestroyObject"))
      return false;
    ++counts->objects;
    return true;
  }

  CK_FUNCTION_LIST* f_;
  CK_SLOT_ID slot_;
};

// Logins and logouts on a second token from two threads at once: each
// answer is one that some order of the two threads' calls gives.
void LoginCycles(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, unsigned long* cycles) {
  while (!g_stop) {
    CK_SESSION_HANDLE session = 0;
    if (!Expect(f->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &session), "C_OpenSession")) return;
    CK_RV rv = f->C_Login(session, CKU_USER, Bytes(kPin), std::strlen(kPin));
    bool ok = rv == CKR_USER_ALREADY_LOGGED_IN || Expect(rv, "C_Login");
    host::CK_SESSION_INFO info{};
    ok = ok && Expect(f->C_GetSessionInfo(session, &info), "C_GetSessionInfo");
    if (ok && info.state != CKS_RW_USER_FUNCTIONS && info.state != CKS_RW_PUBLIC_SESSION)
      ok = Fail("C_GetSessionInfo answered a state of neither user nor public");
    rv = ok ? f->C_Logout(session) : 0;
    ok = ok && (rv == CKR_USER_NOT_LOGGED_IN || Expect(rv, "C_Logout"));
    if (!Expect(f->C_CloseSession(session), "C_CloseSession") || !ok) return;
    ++*cycles;
  }
}

std::string SetUpRoot(unsigned lockMode) {
  char pattern[] = "/tmp/vemox-stress-XXXXXX";
  if (!mkdtemp(pattern)) return "";
  const std::string root = pattern;
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/home");
  std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n"
                                           << "[Service PKCS11]\nLockMode=" << lockMode << "\n";
  setenv("VEMOX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  return root;
}

int Usage() {
  std::fprintf(stderr, "usage: vemox-stress [--seconds=N] [--threads=N] [--lockmode=N] BUILD_DIR\n");
  return 2;
}

int Main(const std::string& build, double seconds, unsigned threads) {
  const std::string module = build + "/vemox.so";
  CK_SLOT_ID slots[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const std::string created = RunProgram({build + "/vemox-mktoken", "--module", module, "--pin-min", "4",
                                     "--pin-max", "16", i == 0 ? kTokenLabel : kLoginLabel});
    if (created.empty()) return Fail("vemox-mktoken failed"), 1;
    slots[i] = std::strtoul(created.c_str(), nullptr, 10);
  }
  const CK_SLOT_ID slot = slots[0];
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return Fail(std::string("cannot load ") + module + ": " + dlerror()), 1;
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!getList || getList(&f) != 0 || !f) return Fail("no function list"), 1;
  InitializeArgs args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
  if (!Expect(f->C_Initialize(&args), "C_Initialize")) return 1;
  std::string padded(kTokenLabel), loginPadded(kLoginLabel);
  padded.resize(32, ' ');
  loginPadded.resize(32, ' ');
  CK_SESSION_HANDLE main = 0;
  Stress stress(f, slot);
  if (Expect(f->C_InitToken(slot, Bytes(kPin), std::strlen(kPin), Bytes(padded.c_str())), "C_InitToken") &&
      Expect(f->C_InitToken(slots[1], Bytes(kPin), std::strlen(kPin), Bytes(loginPadded.c_str())),
             "C_InitToken") &&
      Expect(f->C_OpenSession(slot, kSerialRw, nullptr, nullptr, &main), "C_OpenSession") &&
      Expect(f->C_Login(main, CKU_USER, Bytes(kPin), std::strlen(kPin)), "C_Login") &&
      stress.MakeKeys(main)) {
    std::vector<Counts> counts(threads);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
      pool.emplace_back([&stress, &counts, i] { stress.Thread(i, &counts[i]); });
    unsigned long watched = 0;
    pool.emplace_back([&stress, &watched] { stress.Watch(&watched); });
    unsigned long cycles[2] = {0, 0};
    for (unsigned long& c : cycles) pool.emplace_back([f, &slots, &c] { LoginCycles(f, slots[1], &c); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_stop = true;
    for (std::thread& t : pool) t.join();
    Counts total;
    for (const Counts& c : counts) {
      total.rounds += c.rounds;
      total.signatures += c.signatures;
      total.objects += c.objects;
      if (g_error.empty() && c.rounds == 0) Fail("a thread finished no round");
    }
    if (g_error.empty() && (watched == 0 || cycles[0] == 0 || cycles[1] == 0))
      Fail("a watching or logging-in thread finished no round");
    std::printf(
        "%u threads, a watcher and two logging in, %.1f s: %lu rounds, %lu signature pairs, %lu objects, "
        "%lu looks at the slot, %lu login cycles\n",
        threads, seconds, total.rounds, total.signatures, total.objects, watched, cycles[0] + cycles[1]);
    Expect(f->C_CloseSession(main), "C_CloseSession");
  }
  Expect(f->C_Finalize(nullptr), "C_Finalize");
  // The library stays loaded: what its statics hold is no leak.
  return g_error.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  unsigned threads = 8;
  unsigned lockMode = 0;
  std::string build;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    char* end = nullptr;
    if (std::strncmp(arg, "--seconds=", 10) == 0) {
      seconds = std::strtod(arg + 10, &end);
      if (*end != 0 || !(seconds > 0)) return Usage();
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      threads = static_cast<unsigned>(std::strtoul(arg + 10, &end, 10));
      if (*end != 0 || threads == 0 || threads > 256) return Usage();
    } else if (std::strncmp(arg, "--lockmode=", 11) == 0) {
      lockMode = static_cast<unsigned>(std::strtoul(arg + 11, &end, 10));
      if (*end != 0) return Usage();
    } else if (arg[0] != '-' && build.empty()) {
      build = arg;
    } else {
      return Usage();
    }
  }
  if (build.empty()) return Usage();
  const std::string root = SetUpRoot(lockMode);
  if (root.empty()) {
    std::fprintf(stderr, "vemox-stress: no private folder\n");
    return 1;
  }
  const int rc = Main(build, seconds, threads);
  RunProgram({VEMOX_REMOVE_LOCKS, root});
  std::filesystem::remove_all(root);
  if (rc != 0) std::fprintf(stderr, "vemox-stress: %s\n", g_error.c_str());
  return rc;
}
