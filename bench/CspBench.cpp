// CPSignHash of vemox.so over SoftHSM2 as its external PKCS#11 library,
// beside C_Sign on SoftHSM2 directly, with the same keys and data: RSA-2048
// (AT_SIGNATURE, CKM_SHA256_RSA_PKCS on SoftHSM2) and P-256
// (AT_KEYEXCHANGE; SoftHSM2 has no CKM_ECDSA_SHA256, so both hash in
// software and sign with CKM_ECDSA). One iteration is one signature of 64
// bytes under SHA-256: for the provider CPCreateHash, CPHashData,
// CPSignHash, CPDestroyHash; for SoftHSM2 C_SignInit and C_Sign (for P-256
// after the digest of our own code). The provider runs in process and in
// send mode, served by vemox-crypto-server over shared memory.
//
// The run ends with the medians, the ratios in process / SoftHSM2 (goal at
// most 1.2) and the time send mode adds per signature (goal at most 80 us).
//
//   bench_CspBench [benchmark options]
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
constexpr const char* kSoftHsmUtil = "/usr/bin/softhsm2-util";
constexpr const char* kPin = "123456";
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
  CK_FUNCTION_LIST* hsm = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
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

// Two key pairs on a fresh SoftHSM2 token, named by their identifiers.
bool MakeKeys() {
  State& s = S();
  if (RunProgram({kSoftHsmUtil, "--init-token", "--free", "--label", "bench", "--pin", kPin, "--so-pin", kPin})
          .empty())
    return false;
  void* module = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
  auto get = module ? reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList")) : nullptr;
  if (!get || get(&s.hsm) != CKR_OK || s.hsm->C_Initialize(nullptr) != CKR_OK) return false;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (s.hsm->C_GetSlotList(1, slots, &count) != CKR_OK || count == 0) return false;
  if (s.hsm->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s.session) != CKR_OK ||
      s.hsm->C_Login(s.session, CKU_USER, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK)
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
    if (s.hsm->C_GenerateKeyPair(s.session, &mechanism, rsa ? publicRsa : publicEc, rsa ? 5 : 4, privateKey, 4,
                                 &publicHandle, &privateHandle) != CKR_OK)
      return false;
    (rsa ? s.rsaKey : s.ecKey) = privateHandle;
  }
  return true;
}

// A copy of vemox.so at the path, its CP entries and a context for each
// container.
bool LoadProvider(const std::string& path, Provider* p) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(VEMOX_BINARY_DIR "/vemox.so", path, std::filesystem::copy_options::overwrite_existing);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  return p->api.acquire(&p->rsa, kRsaId, 0, nullptr) && p->api.acquire(&p->ec, kEcId, 0, nullptr);
}

bool Setup() {
  State& s = S();
  char pattern[] = "/tmp/vemox-cspbench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  s.root = pattern;
  setenv("VEMOX_ROOT", s.root.c_str(), 1);
  Write(s.root + "/softhsm/conf", "directories.tokendir = " + s.root + "/softhsm/tokens\n");
  std::filesystem::create_directories(s.root + "/softhsm/tokens");
  setenv("SOFTHSM2_CONF", (s.root + "/softhsm/conf").c_str(), 1);
  for (unsigned i = 0; i < sizeof s.data; ++i) s.data[i] = static_cast<unsigned char>(i * 7);
  if (access(kSoftHsm, R_OK) != 0 || access(kSoftHsmUtil, X_OK) != 0) {
    s.error = "SoftHSM2 is not installed";
    return false;
  }
  if (!MakeKeys()) {
    s.error = "no keys on SoftHSM2";
    return false;
  }
  const std::string config = s.root + "/Vemox/vemox.cfg";
  const std::string base = "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[Service PKCS11]\nLibrary=" +
                           std::string(kSoftHsm) + "\n[CSP]\nDefaultPin=" + kPin + "\n";
  Write(config, base);
  if (!LoadProvider(s.root + "/local/vemox.so", &s.local)) {
    s.error = "the provider does not find the keys in process";
    return false;
  }
  Write(config, base + "[Service]\nSharedPrefix=vcspbench" + std::to_string(getpid()) +
                    "\nActiveClient=8\nAllowLocal=0\n[Service CSP]\nConnect=mem CSPBENCH\n");
  static CServingProcess server(VEMOX_BINARY_DIR "/vemox-crypto-server");
  s.server = &server;
  s.sendReady = access(VEMOX_BINARY_DIR "/vemox-crypto-server", X_OK) == 0 && server.Start({"--provider"}) &&
                LoadProvider(s.root + "/sent/vemox.so", &s.sent);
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

void HsmSign(benchmark::State& state, bool rsa) {
  if (!Ready(state)) return;
  State& s = S();
  unsigned char signature[512];
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    CK_RV rv;
    if (rsa) {
      CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
      rv = s.hsm->C_SignInit(s.session, &mechanism, s.rsaKey);
      if (rv == CKR_OK) rv = s.hsm->C_Sign(s.session, s.data, sizeof s.data, signature, &length);
    } else {
      unsigned char value[32];
      u32 valueLength = sizeof value;
      DigestCompute(CKM_SHA256, s.data, sizeof s.data, value, &valueLength);
      CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
      rv = s.hsm->C_SignInit(s.session, &mechanism, s.ecKey);
      if (rv == CKR_OK) rv = s.hsm->C_Sign(s.session, value, valueLength, signature, &length);
    }
    if (rv != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      return;
    }
    benchmark::DoNotOptimize(signature);
  }
}

void BM_Rsa_SoftHsm(benchmark::State& state) { HsmSign(state, true); }
void BM_Rsa_InProcess(benchmark::State& state) { CpSign(state, false, true); }
void BM_Rsa_SendMode(benchmark::State& state) { CpSign(state, true, true); }
void BM_P256_SoftHsm(benchmark::State& state) { HsmSign(state, false); }
void BM_P256_InProcess(benchmark::State& state) { CpSign(state, false, false); }
void BM_P256_SendMode(benchmark::State& state) { CpSign(state, true, false); }
BENCHMARK(BM_Rsa_SoftHsm)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rsa_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_SoftHsm)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_InProcess)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_P256_SendMode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
    std::printf("\n%-6s %12s %12s %12s %9s %14s\n", "key", "SoftHSM2 us", "in proc us", "send us", "ratio",
                "send adds us");
    for (const char* key : {"Rsa", "P256"}) {
      const double hsm = medians_["BM_" + std::string(key) + "_SoftHsm"];
      const double local = medians_["BM_" + std::string(key) + "_InProcess"];
      const double sent = medians_["BM_" + std::string(key) + "_SendMode"];
      if (hsm <= 0 || local <= 0) continue;
      std::printf("%-6s %12.1f %12.1f %12.1f %9.3f %14.1f\n", key, hsm, local, sent, local / hsm,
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
  if (!S().root.empty()) {
    std::error_code error;
    std::filesystem::remove_all(S().root, error);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find("vcspbench" + std::to_string(getpid())) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    }
  }
  std::fflush(stdout);
  // The loaded copies keep their process records: no leak report, no late
  // destructors.
  std::_Exit(0);
}
