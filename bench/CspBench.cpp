// CPSignHash of vemox.so beside C_Sign on the same token: RSA-2048
// (AT_SIGNATURE) and P-256 (AT_KEYEXCHANGE) on a SoftHSM2 token, which
// vemox.so reaches as its external PKCS#11 library ("Library" of section
// "Service PKCS11") and the peer column calls directly (a copy of
// SoftHSM2's library of its own, so that the two share no state). One
// iteration is one signature of 64 bytes under SHA-256: for the provider
// CPCreateHash, CPHashData, CPSignHash, CPDestroyHash (the token hashes
// with CKM_SHA256_RSA_PKCS; SoftHSM2 has no CKM_ECDSA_SHA256, so the
// provider hashes and the token gets CKM_ECDSA); for PKCS#11 C_SignInit
// and C_Sign with the mechanism the provider hands the token. The
// provider runs in process and in send mode, served by
// vemox-crypto-server over shared memory.
//
// The run ends with the medians, the ratios in process / C_Sign (goal at
// most 1.2) and the time send mode adds per signature (goal at most 80 us).
// Two more rows time one C_GetAttributeValue and one search on SoftHSM2's
// token objects, the cost of the checks each signature makes.
//
//   bench_CspBench [benchmark options]
//   (VEMOX_CSPBENCH_TRACE=<file>: the trace of every process of the run)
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

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoPin = "12345678";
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

struct State {
  std::string root;
  std::string error;  // why the run cannot go on
  CK_FUNCTION_LIST* p11 = nullptr;  // of the SoftHSM2 copy called directly
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
  std::string rsaContainer, ecContainer;
  Provider local, sent;
  bool sendReady = false;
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

// A SoftHSM2 token with two key pairs and their certificates, through
// SoftHSM2's own interface.
bool MakeKeys(void* module) {
  State& s = S();
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList"));
  if (!get || get(&s.p11) != CKR_OK || s.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (s.p11->C_GetSlotList(false, slots, &count) != CKR_OK || count == 0) return false;
  std::string label = "bench";
  label.resize(32, ' ');
  if (s.p11->C_InitToken(slots[0], (unsigned char*)kSoPin, std::strlen(kSoPin), (unsigned char*)label.data()) !=
      CKR_OK)
    return false;
  // Started again, the token sits in its final slot.
  s.p11->C_Finalize(nullptr);
  if (s.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  count = 8;
  if (s.p11->C_GetSlotList(true, slots, &count) != CKR_OK || count == 0) return false;
  const CK_SLOT_ID slot = slots[0];
  if (s.p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.session) != CKR_OK ||
      s.p11->C_Login(s.session, CKU_SO, (unsigned char*)kSoPin, std::strlen(kSoPin)) != CKR_OK ||
      s.p11->C_InitPIN(s.session, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK ||
      s.p11->C_Logout(s.session) != CKR_OK ||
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
  if (!module) std::fprintf(stderr, "bench_CspBench: %s\n", dlerror());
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

// VEMOX_CSPBENCH_TRACE names a trace file for every process of the run.
std::string TraceSection() {
  const char* path = std::getenv("VEMOX_CSPBENCH_TRACE");
  return path && path[0] ? "[Trace]\nPath=" + std::string(path) + "\n" : std::string();
}

bool Setup() {
  State& s = S();
  char pattern[] = "/tmp/vemox-cspbench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  s.root = pattern;
  setenv("VEMOX_ROOT", s.root.c_str(), 1);
  std::filesystem::create_directories(s.root + "/home");
  setenv("HOME", (s.root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  for (unsigned i = 0; i < sizeof s.data; ++i) s.data[i] = static_cast<unsigned char>(i * 7);
  const std::string config = s.root + "/Vemox/vemox.cfg";
  std::filesystem::create_directories(s.root + "/softhsm");
  Write(s.root + "/softhsm2.conf", "directories.tokendir = " + s.root +
                                       "/softhsm\nobjectstore.backend = file\nlog.level = ERROR\n");
  setenv("SOFTHSM2_CONF", (s.root + "/softhsm2.conf").c_str(), 1);
  if (access(kSoftHsm, R_OK) != 0) {
    s.error = "SoftHSM2 is not installed";
    return false;
  }
  const std::string direct = s.root + "/direct/libsofthsm2.so";
  std::filesystem::create_directories(s.root + "/direct");
  std::filesystem::copy_file(kSoftHsm, direct);
  void* softHsm = dlopen(direct.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!softHsm || !MakeKeys(softHsm)) {
    s.error = "no SoftHSM2 token with keys";
    return false;
  }
  const std::string base = "[PKCS11]\nComponentEnable=1\n[Service PKCS11]\nLibrary=" + std::string(kSoftHsm) +
                           "\n[CSP]\nAllowToken=0\nDefaultPin=" + std::string(kPin) + "\n" + TraceSection();
  Write(config, base);
  void* module = LoadCopy(s.root + "/local/vemox.so");
  if (!OpenProvider(module, &s.local)) {
    s.error = "the provider does not find the keys in process";
    return false;
  }
  Write(config, base + "[Service]\nSharedPrefix=vcspbench" + std::to_string(getpid()) +
                    "\nActiveClient=8\nAllowLocal=0\n[Service CSP]\nConnect=mem CSPBENCH\n");
  static CServingProcess server(VEMOX_BINARY_DIR "/vemox-crypto-server");
  s.server = &server;
  s.sendReady = access(VEMOX_BINARY_DIR "/vemox-crypto-server", X_OK) == 0 && server.Start({"--provider"}) &&
                OpenProvider(LoadCopy(s.root + "/sent/vemox.so"), &s.sent);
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

void Pkcs11Sign(benchmark::State& state, bool rsa) {
  if (!Ready(state)) return;
  State& s = S();
  unsigned char signature[512];
  // What the provider hands the token: the data with the combined
  // mechanism for RSA, the SHA-256 value with CKM_ECDSA for P-256.
  CK_MECHANISM mechanism{rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  unsigned char value[32];
  u32 valueLength = sizeof value;
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    CK_RV rv = s.p11->C_SignInit(s.session, &mechanism, rsa ? s.rsaKey : s.ecKey);
    if (rv == CKR_OK && rsa) rv = s.p11->C_Sign(s.session, s.data, sizeof s.data, signature, &length);
    if (rv == CKR_OK && !rsa) {
      DigestCompute(CKM_SHA256, s.data, sizeof s.data, value, &valueLength);
      rv = s.p11->C_Sign(s.session, value, sizeof value, signature, &length);
    }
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
BENCHMARK(BM_Rsa_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_Pkcs11)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// What one call costs on SoftHSM2's token objects (each call rereads the
// token's object files), the floor under the provider's checks: the
// cached public key and the private key are each checked with one call
// per signature.
void BM_SoftHsm_GetAttributeValue(benchmark::State& state) {
  if (!Ready(state)) return;
  State& s = S();
  for (auto _ : state) {
    CK_ULONG objectClass = 0;
    CK_ATTRIBUTE read{CKA_CLASS, &objectClass, sizeof objectClass};
    if (s.p11->C_GetAttributeValue(s.session, s.ecKey, &read, 1) != CKR_OK) {
      state.SkipWithError("C_GetAttributeValue failed");
      return;
    }
  }
}
void BM_SoftHsm_FindObjects(benchmark::State& state) {
  if (!Ready(state)) return;
  State& s = S();
  for (auto _ : state) {
    CK_ULONG objectClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, (void*)kEcId, std::strlen(kEcId)}};
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    if (s.p11->C_FindObjectsInit(s.session, search, 2) != CKR_OK ||
        s.p11->C_FindObjects(s.session, found, 2, &count) != CKR_OK || s.p11->C_FindObjectsFinal(s.session) != CKR_OK) {
      state.SkipWithError("C_FindObjects failed");
      return;
    }
  }
}
BENCHMARK(BM_SoftHsm_GetAttributeValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoftHsm_FindObjects)->Unit(benchmark::kMicrosecond);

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
    std::printf("\n%-6s %12s %12s %12s %9s %14s\n", "key", "C_Sign us", "in proc us", "send us", "ratio",
                "send adds us");
    for (const char* key : {"Rsa", "P256"}) {
      const double direct = medians_["BM_" + std::string(key) + "_Pkcs11"];
      const double local = medians_["BM_" + std::string(key) + "_InProcess"];
      const double sent = medians_["BM_" + std::string(key) + "_SendMode"];
      if (direct <= 0 || local <= 0) continue;
      std::printf("%-6s %12.1f %12.1f %12.1f %9.3f %14.1f\n", key, direct, local, sent, local / direct,
                  sent > 0 ? sent - local : 0.0);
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
  if (!S().root.empty() && !std::getenv("VEMOX_CSPBENCH_KEEP")) {
    std::error_code error;
    std::filesystem::remove_all(S().root, error);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find("vcspbench" + std::to_string(getpid())) != std::string::npos)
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
