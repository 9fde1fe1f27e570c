// The key storage provider's SignHash and CPSignHash of vemox.so beside
// C_Sign on the same token, keys and data through the same module's PKCS#11
// interface: RSA-2048 (AT_SIGNATURE) and
// P-256 (AT_KEYEXCHANGE) on a soft token of the built-in provider. One
// iteration is one signature of 64 bytes under SHA-256: for the provider
// CPCreateHash, CPHashData, CPSignHash, CPDestroyHash (the token hashes
// with CKM_SHA256_RSA_PKCS or CKM_ECDSA_SHA256); for PKCS#11 C_SignInit and
// C_Sign with the same mechanism. The provider runs in process and in send
// mode, served by vemox-crypto-server over shared memory.
//
// The key storage provider's SignHash runs on the same keys through
// the table of GetKeyStorageInterface (the SHA-256 of the 64 bytes computed
// in each iteration, PKCS#1 for RSA, ECDSA for P-256), in process and in
// send mode.
//
// The run ends with the medians, the ratios in process / C_Sign (goal at
// most 1.2) and the time send mode adds per signature (goal at most 80 us).
//
//   bench_KspBench [benchmark options]
//   (VEMOX_KSPBENCH_TRACE=<file>: the trace of every process of the run)
//
// Everything lives in a private state root in /tmp. The in-process
// provider and the send-mode client are two copies of vemox.so in this
// process: the first loads its provider before the configuration asks for
// send mode (without a local fall-back), the second after.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "crypto/SoftDigest.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/CertificateBuilder.h"

namespace {

using host::CK_ATTRIBUTE;
using host::CK_FUNCTION_LIST;
using host::CK_MECHANISM;
using host::CK_OBJECT_HANDLE;
using host::CK_RV;
using host::CK_SESSION_HANDLE;
using host::CK_SLOT_ID;
using host::CK_ULONG;

constexpr const char* kPin = "87654321";
constexpr const char* kRsaId = "bench-rsa";
constexpr const char* kEcId = "bench-ec";
constexpr unsigned kAtKeyExchange = 1;
constexpr unsigned kAtSignature = 2;
constexpr unsigned kCalgSha256 = 0x800C;
const unsigned char kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using Handle = uintptr_t;
struct CpApi {
  int (*acquire)(Handle*, const char*, unsigned, void*);
  int (*release)(Handle, unsigned);
  int (*createHash)(Handle, unsigned, Handle, unsigned, Handle*);
  int (*hashData)(Handle, Handle, const unsigned char*, unsigned, unsigned);
  int (*signHash)(Handle, Handle, unsigned, const char16_t*, unsigned, unsigned char*, unsigned*);
  int (*destroyHash)(Handle, Handle);
};

struct Provider {
  CpApi api{};
  Handle rsa = 0, ec = 0;  // contexts of the two containers
};

// The key storage table's entries the run needs, in their places.
struct KspTable {
  unsigned version;
  int (*OpenProvider)(Handle*, const char16_t*, unsigned);
  int (*OpenKey)(Handle, Handle*, const char16_t*, unsigned, unsigned);
  void* unused1[4];
  int (*SetKeyProperty)(Handle, Handle, const char16_t*, const unsigned char*, unsigned, unsigned);
  void* unused2[12];
  int (*SignHash)(Handle, Handle, const void*, const unsigned char*, unsigned, unsigned char*, unsigned, unsigned*,
                  unsigned);
};
struct Storage {
  const KspTable* t = nullptr;
  Handle provider = 0, rsa = 0, ec = 0;
};

struct State {
  std::string root;
  std::string error;  // why the run cannot go on
  CK_FUNCTION_LIST* p11 = nullptr;  // of the in-process copy
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
  std::string rsaContainer, ecContainer;
  Provider local, sent;
  Storage localKsp, sentKsp;
  CK_SLOT_ID slot = 0;
  bool sendReady = false;
  bool kspSendReady = false;
  CServingProcess* server = nullptr;
  unsigned char data[64];
};

State& S() {
  static State state;
  return state;
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct InitializeArgs {
  void* create;
  void* destroy;
  void* lock;
  void* unlock;
  CK_ULONG flags;
  void* reserved;
};
InitializeArgs g_osLocking{nullptr, nullptr, nullptr, nullptr, 0x2 /* CKF_OS_LOCKING_OK */, nullptr};

// A soft token with two key pairs and their certificates, through the
// module's PKCS#11 interface.
bool MakeKeys(void* module, CK_SLOT_ID slot) {
  State& s = S();
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList"));
  if (!get || get(&s.p11) != CKR_OK || s.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  std::string label = "bench";
  label.resize(32, ' ');
  if (s.p11->C_InitToken(slot, (unsigned char*)kPin, std::strlen(kPin), (unsigned char*)label.data()) != CKR_OK)
    return false;
  if (s.p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.session) != CKR_OK ||
      s.p11->C_Login(s.session, CKU_USER, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK)
    return false;
  unsigned char yes = 1;
  CK_ULONG bits = 2048;
  unsigned char exponent[] = {1, 0, 1};
  for (bool rsa : {true, false}) {
    const char* id = rsa ? kRsaId : kEcId;
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE publicRsa[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_ID, (void*)id, std::strlen(id)},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE publicEc[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_ID, (void*)id, std::strlen(id)},
                               {CKA_EC_PARAMS, (void*)kP256, sizeof kP256}};
    CK_ATTRIBUTE privateKey[] = {{CKA_TOKEN, &yes, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_ID, (void*)id, std::strlen(id)}};
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    if (s.p11->C_GenerateKeyPair(s.session, &mechanism, rsa ? publicRsa : publicEc, rsa ? 5 : 4, privateKey, 4,
                                 &publicHandle, &privateHandle) != CKR_OK)
      return false;
    (rsa ? s.rsaKey : s.ecKey) = privateHandle;
    // The provider chooses a key by its certificate's usage: RSA for
    // signatures (non-repudiation), P-256 for key exchange.
    testcert::Spec spec;
    spec.rsa = rsa;
    spec.keyUsage = rsa ? 0xC0 : 0x80;
    spec.serial = rsa ? 1 : 2;
    unsigned char value[600];
    CK_ATTRIBUTE read{rsa ? CKA_MODULUS : CKA_EC_POINT, value, sizeof value};
    if (s.p11->C_GetAttributeValue(s.session, publicHandle, &read, 1) != CKR_OK) return false;
    if (rsa) {
      spec.modulus.assign(value, value + read.ulValueLen);
    } else {
      // An OCTET STRING of the point; a certificate holds 04 X Y.
      const bool wrapped = read.ulValueLen > 2 && value[0] == 0x04 && value[1] == read.ulValueLen - 2;
      spec.point.assign(value + (wrapped ? 2 : 0), value + read.ulValueLen);
      if (spec.point.size() == 64) spec.point.insert(spec.point.begin(), 0x04);
    }
    const std::vector<unsigned char> der = testcert::Build(spec);
    CK_ULONG certificateClass = CKO_CERTIFICATE, x509 = CKC_X_509;
    const std::vector<unsigned char> subject = testcert::Name(spec.subject);
    CK_ATTRIBUTE certificate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                  {CKA_SUBJECT, (void*)subject.data(), subject.size()},
                                  {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                  {CKA_TOKEN, &yes, 1},
                                  {CKA_ID, (void*)id, std::strlen(id)},
                                  {CKA_VALUE, (void*)der.data(), der.size()}};
    CK_OBJECT_HANDLE object = 0;
    if (s.p11->C_CreateObject(s.session, certificate, 6, &object) != CKR_OK) return false;
    // The container is named by the certificate's SHA-1 thumbprint.
    unsigned char thumbprint[20];
    u32 length = sizeof thumbprint;
    DigestCompute(CKM_SHA_1, der.data(), static_cast<u32>(der.size()), thumbprint, &length);
    std::string& name = rsa ? s.rsaContainer : s.ecContainer;
    for (unsigned char b : thumbprint) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      name += hex;
    }
  }
  return true;
}

// A copy of vemox.so at the path, loaded.
void* LoadCopy(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(VEMOX_BINARY_DIR "/vemox.so", path, std::filesystem::copy_options::overwrite_existing);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) std::fprintf(stderr, "bench_KspBench: %s\n", dlerror());
  return module;
}

// The module's CP entries and a context for each key's certificate.
bool OpenProvider(void* module, Provider* p) {
  if (!module) return false;
  void** entries[] = {reinterpret_cast<void**>(&p->api.acquire),    reinterpret_cast<void**>(&p->api.release),
                      reinterpret_cast<void**>(&p->api.createHash), reinterpret_cast<void**>(&p->api.hashData),
                      reinterpret_cast<void**>(&p->api.signHash),   reinterpret_cast<void**>(&p->api.destroyHash)};
  const char* names[] = {"CPAcquireContext", "CPReleaseContext", "CPCreateHash",
                         "CPHashData",       "CPSignHash",       "CPDestroyHash"};
  for (size_t i = 0; i < 6; ++i) {
    *entries[i] = dlsym(module, names[i]);
    if (!*entries[i]) return false;
  }
  return p->api.acquire(&p->rsa, S().rsaContainer.c_str(), 0, nullptr) &&
         p->api.acquire(&p->ec, S().ecContainer.c_str(), 0, nullptr);
}

// The module's key storage table, a provider and the two keys by the
// names the provider gives them: the certificate's thumbprint and the slot.
bool OpenStorage(void* module, Storage* st) {
  if (!module) return false;
  auto get = reinterpret_cast<int (*)(const char16_t*, const KspTable**, unsigned)>(
      dlsym(module, "GetKeyStorageInterface"));
  if (!get || get(nullptr, &st->t, 0) != 0 || !st->t) return false;
  if (st->t->OpenProvider(&st->provider, u"Vemox KSP", 0) != 0) return false;
  const std::string suffix = " (" + std::to_string(S().slot) + ")";
  const std::u16string pin(kPin, kPin + std::strlen(kPin));
  for (bool rsa : {true, false}) {
    const std::string name = (rsa ? S().rsaContainer : S().ecContainer) + suffix;
    const std::u16string wide(name.begin(), name.end());
    Handle& key = rsa ? st->rsa : st->ec;
    if (st->t->OpenKey(st->provider, &key, wide.c_str(), 0, 0) != 0 ||
        st->t->SetKeyProperty(st->provider, key, u"SmartCardPin", reinterpret_cast<const unsigned char*>(pin.data()),
                              static_cast<unsigned>(pin.size() * 2), 0) != 0)
      return false;
  }
  return true;
}

// VEMOX_KSPBENCH_TRACE names a trace file for every process of the run.
std::string TraceSection() {
  const char* path = std::getenv("VEMOX_KSPBENCH_TRACE");
  return path && path[0] ? "[Trace]\nPath=" + std::string(path) + "\n" : std::string();
}

bool Setup() {
  State& s = S();
  char pattern[] = "/tmp/vemox-kspbench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  s.root = pattern;
  setenv("VEMOX_ROOT", s.root.c_str(), 1);
  std::filesystem::create_directories(s.root + "/home");
  setenv("HOME", (s.root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  for (unsigned i = 0; i < sizeof s.data; ++i) s.data[i] = static_cast<unsigned char>(i * 7);
  const std::string config = s.root + "/Vemox/vemox.cfg";
  const std::string base = "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[TokenVSC]\nComponentEnable=1\n"
                           "[CSP]\nDefaultPin=" + std::string(kPin) + "\n[KSP]\nComponentEnable=1\n" +
                           TraceSection();
  Write(config, base);
  const std::string local = s.root + "/local/vemox.so";
  void* module = LoadCopy(local);
  const std::string created = RunProgram({VEMOX_BINARY_DIR "/vemox-mktoken", "--module", local, "--pin-min", "4",
                                          "--pin-max", "16", "bench"});
  if (!created.empty()) s.slot = std::stoul(created);
  if (!module || created.empty() || !MakeKeys(module, s.slot)) {
    s.error = "no token with keys";
    return false;
  }
  if (!OpenProvider(module, &s.local)) {
    s.error = "the provider does not find the keys in process";
    return false;
  }
  if (!OpenStorage(module, &s.localKsp)) {
    s.error = "the key storage provider does not find the keys in process";
    return false;
  }
  Write(config, base + "[Service]\nSharedPrefix=vkspbench" + std::to_string(getpid()) +
                    "\nActiveClient=24\nAllowLocal=0\n[Service CSP]\nConnect=mem KSPCSPBENCH\n[Service KSP]\n"
                    "Connect=mem KSPBENCH2\n");
  static CServingProcess server(VEMOX_BINARY_DIR "/vemox-crypto-server");
  s.server = &server;
  void* sent = nullptr;
  s.sendReady = access(VEMOX_BINARY_DIR "/vemox-crypto-server", X_OK) == 0 && server.Start({"--provider"}) &&
                OpenProvider(sent = LoadCopy(s.root + "/sent/vemox.so"), &s.sent);
  s.kspSendReady = s.sendReady && OpenStorage(sent, &s.sentKsp);
  return true;
}

bool Ready(benchmark::State& state) {
  static const bool ok = Setup();
  if (!ok) state.SkipWithError(S().error.empty() ? "setup failed" : S().error.c_str());
  return ok;
}

void CpSign(benchmark::State& state, bool sent, bool rsa) {
  if (!Ready(state)) return;
  if (sent && !S().sendReady) {
    state.SkipWithError("no serving process");
    return;
  }
  const Provider& p = sent ? S().sent : S().local;
  const Handle context = rsa ? p.rsa : p.ec;
  unsigned char signature[512];
  for (auto _ : state) {
    Handle hash = 0;
    unsigned length = sizeof signature;
    if (!p.api.createHash(context, kCalgSha256, 0, 0, &hash) ||
        !p.api.hashData(context, hash, S().data, sizeof S().data, 0) ||
        !p.api.signHash(context, hash, rsa ? kAtSignature : kAtKeyExchange, nullptr, 0, signature, &length) ||
        !p.api.destroyHash(context, hash)) {
      state.SkipWithError("CPSignHash failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void KspSign(benchmark::State& state, bool sent, bool rsa) {
  if (!Ready(state)) return;
  if (sent && !S().kspSendReady) {
    state.SkipWithError("no serving process");
    return;
  }
  const Storage& st = sent ? S().sentKsp : S().localKsp;
  struct {
    const char16_t* algorithm;
  } pkcs1{u"SHA256"};
  unsigned char signature[512];
  for (auto _ : state) {
    unsigned char hash[32];
    u32 hashLength = sizeof hash;
    DigestCompute(CKM_SHA256, S().data, sizeof S().data, hash, &hashLength);
    unsigned length = 0;
    if (st.t->SignHash(st.provider, rsa ? st.rsa : st.ec, rsa ? &pkcs1 : nullptr, hash, hashLength, signature,
                       sizeof signature, &length, rsa ? 2 : 0) != 0) {
      state.SkipWithError("SignHash failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void Pkcs11Sign(benchmark::State& state, bool rsa) {
  if (!Ready(state)) return;
  State& s = S();
  unsigned char signature[512];
  CK_MECHANISM mechanism{rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, nullptr, 0};
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    CK_RV rv = s.p11->C_SignInit(s.session, &mechanism, rsa ? s.rsaKey : s.ecKey);
    if (rv == CKR_OK) rv = s.p11->C_Sign(s.session, s.data, sizeof s.data, signature, &length);
    if (rv != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void BM_Rsa_Pkcs11(benchmark::State& state) { Pkcs11Sign(state, true); }
void BM_Rsa_InProcess(benchmark::State& state) { CpSign(state, false, true); }
void BM_Rsa_SendMode(benchmark::State& state) { CpSign(state, true, true); }
void BM_P256_Pkcs11(benchmark::State& state) { Pkcs11Sign(state, false); }
void BM_P256_InProcess(benchmark::State& state) { CpSign(state, false, false); }
void BM_P256_SendMode(benchmark::State& state) { CpSign(state, true, false); }
void BM_Rsa_KspInProcess(benchmark::State& state) { KspSign(state, false, true); }
void BM_Rsa_KspSendMode(benchmark::State& state) { KspSign(state, true, true); }
void BM_P256_KspInProcess(benchmark::State& state) { KspSign(state, false, false); }
void BM_P256_KspSendMode(benchmark::State& state) { KspSign(state, true, false); }
BENCHMARK(BM_Rsa_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_KspInProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_KspSendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_KspInProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_KspSendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The medians, then the ratios and the added time.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.aggregate_name == "median")
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-9s %9s %12s %12s %9s %14s\n", "face key", "C_Sign us", "in proc us", "send us", "ratio",
                "send adds us");
    for (const char* face : {"", "Ksp"}) {
      for (const char* key : {"Rsa", "P256"}) {
        const double direct = medians_["BM_" + std::string(key) + "_Pkcs11"];
        const double local = medians_["BM_" + std::string(key) + "_" + face + "InProcess"];
        const double sent = medians_["BM_" + std::string(key) + "_" + face + "SendMode"];
        if (direct <= 0 || local <= 0) continue;
        const std::string row = std::string(*face ? "KSP " : "CSP ") + key;
        std::printf("%-9s %9.1f %12.1f %12.1f %9.3f %14.1f\n", row.c_str(), direct, local, sent, local / direct,
                    sent > 0 ? sent - local : 0.0);
      }
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (S().server) S().server->Stop();
  if (!S().root.empty() && !std::getenv("VEMOX_KSPBENCH_KEEP")) {
    std::error_code error;
    std::filesystem::remove_all(S().root, error);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find("vkspbench" + std::to_string(getpid())) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    }
  }
  std::fflush(stdout);
  // Give the copies' trace writers a moment.
  if (!TraceSection().empty()) sleep(1);
  // The loaded copies keep their process records: no leak report, no late
  // destructors.
  std::_Exit(0);
}
