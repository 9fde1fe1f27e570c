// The signing service's first start: its TLS identity (two RSA-2048 key
// pairs on the session token, a CA and ten yearly server certificates
// signed and stored there) beside openssl making the same keys and
// certificates ("req -x509 -newkey" for the CA, "req -newkey" for the
// server key, ten "x509 -req" signings), alternated in the same run: ours,
// openssl, openssl, ours in each round. The counters give the medians in
// milliseconds and the ratio vemox / openssl (the goal: at most 3).
//
// --rounds=N (default 5) is taken from the command line first. Everything
// lives in a private state root in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "browser/ServiceSCS.h"
#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "tokens/VscAdmin.h"

namespace {

const std::string kBuild = VEMOX_BINARY_DIR;
int g_rounds = 5;
std::string g_root;

std::string Work(const std::string& name) { return g_root + "/work/" + name; }

std::string Take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

bool SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vemox-bench-scsid-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  g_root = pattern;
  setenv("VEMOX_ROOT", g_root.c_str(), 1);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  for (const char* folder : {"/home", "/Vemox", "/work"}) std::filesystem::create_directories(g_root + folder);
  // The library's own process record, named as the installed product.
  ContextEnsure(false);
  ProcessContext* context = ContextGet();
  if (!context) return false;
  std::strcpy(context->productName, "Vemox");
  std::ofstream(g_root + "/Vemox/" + context->configFileName) << "[PKCS11]\nSessionToken=1\n[Service]\nActiveSystem=0\n[Service SCS]\n"
                                             << "Connect=127.0.0.1|" << LoopbackFreePort() << "\n";
  std::ofstream(Work("web.ext")) << "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,"
                                 << "keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\n"
                                 << "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n"
                                 << "authorityInfoAccess=caIssuers;URI:http://localhost:53951/ca.crt\n"
                                 << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  return WrapperPkcs11Get().C_Initialize(nullptr) == CKR_OK;
}

void TearDown() {
  WrapperPkcs11Get().C_Finalize(nullptr);
  RunProgram({kBuild + "/tests/vemox-remove-locks", g_root});
  std::filesystem::remove_all(g_root);
}

// Everything the generation left on the session token goes, so that the
// next round generates again.
bool ClearSessionToken() {
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_SESSION_HANDLE session = 0;
  if (p11.C_OpenSession(kScsSessionSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return false;
  const std::string pin = Take(VscDerivedPassword());
  std::string hidden = Take(VscHiddenName());
  const CK_RV login = p11.C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin.data())),
                                  static_cast<CK_ULONG>(pin.size()));
  CK_ATTRIBUTE search{CKA_HIDDEN_NAME, hidden.data(), static_cast<CK_ULONG>(hidden.size())};
  CK_OBJECT_HANDLE objects[64];
  CK_ULONG count = 0;
  bool ok = (login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) &&
            p11.C_FindObjectsInit(session, &search, 1) == CKR_OK;
  if (ok) {
    p11.C_FindObjects(session, objects, 64, &count);
    p11.C_FindObjectsFinal(session);
  }
  for (CK_ULONG i = 0; ok && i < count; ++i) ok = p11.C_DestroyObject(session, objects[i]) == CKR_OK;
  if (login == CKR_OK) p11.C_Logout(session);
  p11.C_CloseSession(session);
  return ok && count > 0;
}

// One first start's generation, timed without the instance's own setup.
bool Ours(double* ms) {
  CConfig* config = GetConfig();
  if (!config) return false;
  CServiceSCS service(false);
  const bool loaded = service.LoadSettings(config);
  ReleaseConfig(config);
  if (!loaded) return false;
  const auto start = std::chrono::steady_clock::now();
  const bool made = service.LoadIdentity(true);
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  service.Shutdown();
  return made && ClearSessionToken();
}

bool Theirs(double* ms) {
  const std::string openssl = "/usr/bin/openssl";
  const std::string names = " -subj '/C=SE/O=Quenbridge AB/CN=";
  std::string script = "set -e; cd '" + Work("") + "'; " + openssl +
                       " req -x509 -newkey rsa:2048 -nodes -sha256 -keyout ca.key -out ca.pem -days 3653" + names +
                       "Vemox Local CA' -addext keyUsage=critical,keyCertSign -addext "
                       "basicConstraints=critical,CA:TRUE,pathlen:0 -addext extendedKeyUsage=serverAuth 2>/dev/null; " +
                       openssl + " req -new -newkey rsa:2048 -nodes -keyout web.key -out web.csr" + names +
                       "Vemox Signature Creation Service' 2>/dev/null; for i in 0 1 2 3 4 5 6 7 8 9; do " + openssl +
                       " x509 -req -in web.csr -CA ca.pem -CAkey ca.key -sha256 -set_serial $((i + 2)) -days 365 "
                       "-extfile web.ext -out web$i.pem 2>/dev/null; done";
  const auto start = std::chrono::steady_clock::now();
  const bool made = ProgramSucceeds({"/bin/sh", "-c", script});
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return made;
}

void BM_FirstStartIdentityBesideOpenssl(benchmark::State& state) {
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < g_rounds; ++round) {
      for (int turn = 0; turn < 4; ++turn) {
        const bool mine = turn == 0 || turn == 3;
        double ms = 0;
        if (!(mine ? Ours(&ms) : Theirs(&ms))) {
          state.SkipWithError(mine ? "the generation failed" : "openssl failed");
          return;
        }
        (mine ? ours : theirs).push_back(ms);
      }
    }
  }
  const double oursMs = RatioReporter::Median(ours), theirsMs = RatioReporter::Median(theirs);
  state.counters["vemox_ms_median"] = oursMs;
  state.counters["openssl_ms_median"] = theirsMs;
  state.counters["ratio_vemox_per_openssl"] = theirsMs > 0 ? oursMs / theirsMs : 0;
}
BENCHMARK(BM_FirstStartIdentityBesideOpenssl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      g_rounds = std::atoi(argv[i] + 9);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    std::fprintf(stderr, "no session token for the benchmark\n");
    TearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDown();
  return 0;
}
