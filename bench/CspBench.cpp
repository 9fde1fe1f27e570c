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
// the service host ("vemox -service system") over shared memory.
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

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ProviderSignRows.h"
#include "common/ServiceHostProcess.h"

namespace providerbench {
namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kSoPin = "12345678";

struct State {
  std::string root;
  std::string error;  // why the run cannot go on
  Keys keys;          // of the SoftHSM2 copy called directly
  Provider local, sent;
  bool sendReady = false;
  CServiceHostProcess* server = nullptr;
  unsigned char data[64];
};

State& S() {
  static State state;
  return state;
}

// A SoftHSM2 token with two key pairs and their certificates, through
// SoftHSM2's own interface.
bool MakeKeys(void* module) {
  Keys& k = S().keys;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList"));
  if (!get || get(&k.p11) != CKR_OK || k.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if (k.p11->C_GetSlotList(false, slots, &count) != CKR_OK || count == 0) return false;
  std::string label = "bench";
  label.resize(32, ' ');
  if (k.p11->C_InitToken(slots[0], (unsigned char*)kSoPin, std::strlen(kSoPin), (unsigned char*)label.data()) !=
      CKR_OK)
    return false;
  // Started again, the token sits in its final slot.
  k.p11->C_Finalize(nullptr);
  if (k.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  count = 8;
  if (k.p11->C_GetSlotList(true, slots, &count) != CKR_OK || count == 0) return false;
  const CK_SLOT_ID slot = slots[0];
  if (k.p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &k.session) != CKR_OK ||
      k.p11->C_Login(k.session, CKU_SO, (unsigned char*)kSoPin, std::strlen(kSoPin)) != CKR_OK ||
      k.p11->C_InitPIN(k.session, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK ||
      k.p11->C_Logout(k.session) != CKR_OK ||
      k.p11->C_Login(k.session, CKU_USER, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK)
    return false;
  return MakeKeyPairs(&k);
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
  WriteText(s.root + "/softhsm2.conf", "directories.tokendir = " + s.root +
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
  WriteText(config, base);
  void* module = LoadCopy(s.root + "/local/vemox.so", "bench_CspBench");
  if (!OpenProvider(module, s.keys, &s.local)) {
    s.error = "the provider does not find the keys in process";
    return false;
  }
  WriteText(config, base + "[Service]\nSharedPrefix=vcspbench" + std::to_string(getpid()) +
                    "\nActiveClient=8\nAllowLocal=0\n" + ServiceHostSettings("CSP") + "[Service CSP]\nConnect=mem CSPBENCH\n");
  static CServiceHostProcess server(VEMOX_BINARY_DIR "/vemox");
  s.server = &server;
  s.sendReady = access(VEMOX_BINARY_DIR "/vemox", X_OK) == 0 && server.Start() &&
                OpenProvider(LoadCopy(s.root + "/sent/vemox.so", "bench_CspBench"), s.keys, &s.sent);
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
  CpSignRow(state, sent ? S().sent : S().local, rsa, S().data, sizeof S().data);
}

// SoftHSM2 has no CKM_ECDSA_SHA256: for P-256 the provider hashes.
void Pkcs11Sign(benchmark::State& state, bool rsa) {
  if (!Ready(state)) return;
  Pkcs11SignRow(state, S().keys, rsa, true, S().data, sizeof S().data);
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
  Keys& s = S().keys;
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
  Keys& s = S().keys;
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
class Summary : public MedianReporter {
 public:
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

};

}  // namespace
}  // namespace providerbench

int main(int argc, char** argv) {
  using namespace providerbench;
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (S().server) S().server->Stop();
  if (!S().root.empty() && !std::getenv("VEMOX_CSPBENCH_KEEP"))
    RemoveRun(S().root, "vcspbench" + std::to_string(getpid()));
  std::fflush(stdout);
  // Give the copies' trace writers a moment.
  if (!TraceSection().empty()) sleep(1);
  // The loaded copies keep their process records: no leak report, no late
  // destructors.
  std::_Exit(0);
}
