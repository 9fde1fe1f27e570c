// The key storage provider's SignHash and CPSignHash of vemox.so beside
// C_Sign on the same token, keys and data through the same module's PKCS#11
// interface: RSA-2048 (AT_SIGNATURE) and
// P-256 (AT_KEYEXCHANGE) on a soft token of the built-in provider. One
// iteration is one signature of 64 bytes under SHA-256: for the provider
// CPCreateHash, CPHashData, CPSignHash, CPDestroyHash (the token hashes
// with CKM_SHA256_RSA_PKCS or CKM_ECDSA_SHA256); for PKCS#11 C_SignInit and
// C_Sign with the same mechanism. The provider runs in process and in send
// mode, served by the service host ("vemox -service system") over shared
// memory.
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

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ProviderSignRows.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"

namespace providerbench {
namespace {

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
  Keys keys;          // through the in-process copy
  Provider local, sent;
  Storage localKsp, sentKsp;
  CK_SLOT_ID slot = 0;
  bool sendReady = false;
  bool kspSendReady = false;
  CServiceHostProcess* server = nullptr;
  unsigned char data[64];
};

State& S() {
  static State state;
  return state;
}

// A soft token with two key pairs and their certificates, through the
// module's PKCS#11 interface.
bool MakeKeys(void* module, CK_SLOT_ID slot) {
  Keys& k = S().keys;
  auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST**)>(dlsym(module, "C_GetFunctionList"));
  if (!get || get(&k.p11) != CKR_OK || k.p11->C_Initialize(&g_osLocking) != CKR_OK) return false;
  std::string label = "bench";
  label.resize(32, ' ');
  if (k.p11->C_InitToken(slot, (unsigned char*)kPin, std::strlen(kPin), (unsigned char*)label.data()) != CKR_OK)
    return false;
  if (k.p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &k.session) != CKR_OK ||
      k.p11->C_Login(k.session, CKU_USER, (unsigned char*)kPin, std::strlen(kPin)) != CKR_OK)
    return false;
  return MakeKeyPairs(&k);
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
    const std::string name = (rsa ? S().keys.rsaContainer : S().keys.ecContainer) + suffix;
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
  WriteText(config, base);
  const std::string local = s.root + "/local/vemox.so";
  void* module = LoadCopy(local, "bench_KspBench");
  const std::string created = RunProgram({VEMOX_BINARY_DIR "/vemox-mktoken", "--module", local, "--pin-min", "4",
                                          "--pin-max", "16", "bench"});
  if (!created.empty()) s.slot = std::stoul(created);
  if (!module || created.empty() || !MakeKeys(module, s.slot)) {
    s.error = "no token with keys";
    return false;
  }
  if (!OpenProvider(module, s.keys, &s.local)) {
    s.error = "the provider does not find the keys in process";
    return false;
  }
  if (!OpenStorage(module, &s.localKsp)) {
    s.error = "the key storage provider does not find the keys in process";
    return false;
  }
  WriteText(config, base + "[Service]\nSharedPrefix=vkspbench" + std::to_string(getpid()) +
                    "\nActiveClient=24\nAllowLocal=0\n" + ServiceHostSettings("CSP,KSP") +
                    "[Service CSP]\nConnect=mem KSPCSPBENCH\n[Service KSP]\n"
                    "Connect=mem KSPBENCH2\n");
  static CServiceHostProcess server(VEMOX_BINARY_DIR "/vemox");
  s.server = &server;
  void* sent = nullptr;
  s.sendReady = access(VEMOX_BINARY_DIR "/vemox", X_OK) == 0 && server.Start() &&
                OpenProvider(sent = LoadCopy(s.root + "/sent/vemox.so", "bench_KspBench"), s.keys, &s.sent);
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
  CpSignRow(state, sent ? S().sent : S().local, rsa, S().data, sizeof S().data);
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
  Pkcs11SignRow(state, S().keys, rsa, false, S().data, sizeof S().data);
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
class Summary : public MedianReporter {
 public:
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

};

}  // namespace
}  // namespace providerbench

int main(int argc, char** argv) {
  using namespace providerbench;
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (S().server) S().server->Stop();
  if (!S().root.empty() && !std::getenv("VEMOX_KSPBENCH_KEEP"))
    RemoveRun(S().root, "vkspbench" + std::to_string(getpid()));
  std::fflush(stdout);
  // Give the copies' trace writers a moment.
  if (!TraceSection().empty()) sleep(1);
  // The loaded copies keep their process records: no leak report, no late
  // destructors.
  std::_Exit(0);
}
