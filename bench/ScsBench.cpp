// The local signing service's /sign round trip on a soft token (P-256,
// "vemox -service system" serving component SCS, the PIN answered by the
// simulated PIN dialog) beside the same signature made by one
// "pkcs11-tool --sign" run on the same token and key, in the same run and
// interleaved: 200 requests, a pkcs11-tool run after every tenth. The
// counters give the medians in milliseconds and the ratio service /
// pkcs11-tool (the goal: at most 1).
//
// Everything lives in a private state root in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/HttpExchange.h"
#include "common/RunProgram.h"
#include "common/ServingProcess.h"

namespace {

// Used as the SO key at initialisation, as the PIN for the import and pkcs11-tool, and as the PIN
// handed to the simulator, so these uses have to stay in step.
constexpr const char* kPin = "246813";
// Sent as the Origin header of each /sign request and listed under AllowURL in the configuration;
// both must name the same origin.
constexpr const char* kOrigin = "http://127.0.0.1:8000";
constexpr int kRequests = 200;
const std::string kBuild = VEMOX_BINARY_DIR;

std::string g_root;
int g_port = 0;
// Stays 0 until SetUp forks; TearDown stops and waits for a service only when this is positive.
pid_t g_server = 0;
std::string g_keyId;

std::string Work(const std::string& name) { return g_root + "/work/" + name; }

bool Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/usr/bin/openssl"};
  all.insert(all.end(), args.begin(), args.end());
  return ProgramSucceeds(all);
}

// Builds the state root, configuration, certificates, token and PIN simulation in turn, then
// starts the service and waits for it. The first failing step returns false and leaves what exists
// so far to TearDown.
bool SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vemox-bench-scs-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  g_root = pattern;
  // Set before the first child process starts, because vemox, pkcs11-tool and the service inherit
  // their environment from here.
  setenv("VEMOX_ROOT", g_root.c_str(), 1);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  unsetenv("vemoxconfig");
  std::filesystem::create_directories(g_root + "/home");
  std::filesystem::create_directories(g_root + "/Vemox");
  std::filesystem::create_directories(g_root + "/work");
  // Needed before the configuration is written: the service's Connect entry and the requests of
  // the benchmark use the same number.
  g_port = LoopbackFreePort();
  const std::string vemox = kBuild + "/vemox";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // vemox process can read it. The process id in SharedPrefix keeps concurrent runs apart.
  std::ofstream(g_root + "/Vemox/vemox.cfg")
      << "[PKCS11]\nSessionToken=1\n[TokenVSC]\nComponentEnable=1\n[Service]\nSharedPrefix=vemox-bench-scs-"
      << getpid() << "\nAllowLocal=0\nCheckLocation=0\nRunAsProcess=1\nActiveSystem=SCS\n[Service SCS]\n"
      << "Connect=127.0.0.1|" << g_port << "\n[Plugin]\nLogFile=" << Work("calls.log") << "\n[Plugin AllowApp]\n1="
      << vemox << ",full\n[Plugin AllowURL]\n1=" << kOrigin << ",full\n";
  std::ofstream(Work("ee.ext")) << "basicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature,nonRepudiation\n";
  // Each command uses files of the ones before: a self-signed CA, a signer's request, the
  // certificate issued from both, its DER form for the PIN simulator, and the PKCS#12 file for the
  // token import. "-nodes" leaves the keys unencrypted, so no command stops to ask for a
  // passphrase.
  if (!Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                Work("ca.key"), "-out", Work("ca.pem"), "-subj", "/CN=Bench CA", "-days", "3", "-addext",
                "basicConstraints=critical,CA:TRUE"}) ||
      !Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                Work("ec.key"), "-out", Work("ec.csr"), "-subj", "/CN=Bench Signer"}) ||
      !Openssl({"x509", "-req", "-in", Work("ec.csr"), "-CA", Work("ca.pem"), "-CAkey", Work("ca.key"),
                "-CAcreateserial", "-days", "3", "-extfile", Work("ee.ext"), "-out", Work("ec.pem")}) ||
      !Openssl({"x509", "-in", Work("ec.pem"), "-outform", "DER", "-out", Work("ec.der")}) ||
      !Openssl({"pkcs12", "-export", "-inkey", Work("ec.key"), "-in", Work("ec.pem"), "-certfile", Work("ca.pem"),
                "-passout", "pass:bench", "-out", Work("ec.p12")}))
    return false;
  // The token must exist and be initialised before the import, whose password has to equal the
  // "-passout" value of the PKCS#12 export.
  if (!ProgramSucceeds({vemox, "-token", "create", "-name", "bench", "-pin-min", "4"}) ||
      !ProgramSucceeds({vemox, "-token", "init", "-name", "bench", "-sokey", kPin, "-profile-name", "bench"}) ||
      !ProgramSucceeds({vemox, "-token", "import", "-name", "bench", "-pin", kPin, "-password", "bench", "-file",
                        Work("ec.p12"), "-label", "ec"}))
    return false;
  if (!ProgramSucceeds({kBuild + "/tests/vemox-test-simulate-pin", kPin, Work("ec.der")})) return false;
  // The key's id for pkcs11-tool.
  const std::string objects = RunProgram({"/usr/bin/pkcs11-tool", "--module", kBuild + "/vemox.so", "--token-label",
                                          "bench", "--login", "--pin", kPin, "-O", "--type", "privkey"});
  // Takes the rest of the first "ID:" line after the blanks: "ID:   01ab" gives "01ab". No match
  // means that no private key was listed.
  const size_t id = objects.find("ID:");
  if (id == std::string::npos) return false;
  const size_t start = objects.find_first_not_of(' ', id + 3);
  g_keyId = objects.substr(start, objects.find('\n', start) - start);
  g_server = fork();
  if (g_server == 0) {
    execl(vemox.c_str(), vemox.c_str(), "-service", "system", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it copied from the parent.
    _exit(127);
  }
  // Polls until the service answers, with up to 300 pauses of 100 ms, so about 30 seconds plus the
  // time of the exchanges.
  for (int i = 0; i < 300; ++i) {
    if (testhttp::Exchange(g_port, "ping", 4, 2).raw == "pong") return true;
    usleep(100000);
  }
  return false;
}

// Also runs after a failed SetUp. The service is stopped and waited for first, so it no longer
// uses the root when that is removed; the lock removal takes the root's path and therefore comes
// before the deletion.
void TearDown() {
  if (g_server > 0) {
    RunProgram({kBuild + "/vemox", "-service", "stop", "system"});
    int status = 0;
    waitpid(g_server, &status, 0);
  }
  RunProgram({kBuild + "/tests/vemox-remove-locks", g_root});
  std::filesystem::remove_all(g_root);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // For an even count this is the upper of the two middle values: index 100 of 200 requests, index
  // 10 of 20 tool runs.
  return values[values.size() / 2];
}

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Does its own sampling within a single benchmark iteration; the results are the counters set at
// the end, which an early return on failure leaves out.
void BM_SignRoundTripBesidePkcs11Tool(benchmark::State& state) {
  std::ofstream(Work("data.bin")) << "abc";
  const std::string body = R"({"content": "YWJj", "contentType": "data", "signatureType": "signature"})";
  const std::string request = std::string("POST /sign HTTP/1.1\r\nOrigin: ") + kOrigin +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  std::vector<double> service, tool;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto start = std::chrono::steady_clock::now();
      const testhttp::Reply reply = testhttp::Exchange(g_port, request);
      // The clock is read before the reply is checked, so parsing the status isn't part of the
      // measured time.
      service.push_back(Milliseconds(start));
      if (testhttp::Member(reply.body, "status") != "ok") {
        state.SkipWithError("a /sign request failed");
        return;
      }
      // Lets i = 9, 19, ... 199 through, which spreads 20 tool runs over the 200 requests so that
      // a drifting load affects both series.
      if (i % 10 != 9) continue;
      start = std::chrono::steady_clock::now();
      // The measured time covers the whole process: start, module load, login, signing and writing
      // the signature.
      const bool signed_ = ProgramSucceeds({"/usr/bin/pkcs11-tool", "--module", kBuild + "/vemox.so",
                                            "--token-label", "bench", "--login", "--pin", kPin, "--sign", "-m",
                                            "ECDSA-SHA256", "--id", g_keyId, "-i", Work("data.bin"), "-o",
                                            Work("data.sig")});
      tool.push_back(Milliseconds(start));
      if (!signed_) {
        state.SkipWithError("a pkcs11-tool run failed");
        return;
      }
    }
  }
  const double serviceMs = Median(service);
  const double toolMs = Median(tool);
  state.counters["sign_ms_median"] = serviceMs;
  state.counters["pkcs11tool_ms_median"] = toolMs;
  // Medians of 30 ms and 60 ms would give 0.5; a tool median of 0 gives 0 instead of a division by
  // zero.
  state.counters["ratio_sign_per_pkcs11tool"] = toolMs > 0 ? serviceMs / toolMs : 0;
}
// One iteration already holds all samples, so the count is fixed to keep the library from
// repeating it. Real time is used because the work happens in other processes, whose CPU time
// isn't charged to this one.
BENCHMARK(BM_SignRoundTripBesidePkcs11Tool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The service has to be up before the benchmarks run, and a failed start still needs TearDown,
  // since the root or a forked service may already exist.
  if (!SetUp()) {
    std::fprintf(stderr, "no signing service for the benchmark\n");
    TearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TearDown();
  return 0;
}
