// "vemox -net download" of a 16 MiB file over loopback beside curl fetching
// it from the same server in the same run: HTTP from "python3 -m
// http.server" and HTTPS from "openssl s_server -WWW" (its CA in the
// program's "Root" store and given to curl). Both are whole processes, so
// each figure holds a program start; the runs alternate vemox, curl,
// curl, vemox. The table at the end gives the medians and the ratio
// vemox / curl (the goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "common/RunProgram.h"

namespace {

constexpr uint32_t kFileSize = 16u << 20;
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSsl[] = "/usr/bin/openssl";
constexpr char kCurl[] = "/usr/bin/curl";

struct Peers {
  std::string root;
  std::string file;
  int httpPort = 0;
  int httpsPort = 0;
  std::vector<pid_t> pids;
  std::string error;

  bool Fail(const std::string& why) {
    error = why;
    return false;
  }

  static int FreePort() {
    const std::string out = RunProgram(
        {kPython, "-c", "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"});
    return std::atoi(out.c_str());
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& folder) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      FILE* quiet = std::freopen("/dev/null", "w", stdout);
      quiet = std::freopen("/dev/null", "w", stderr);
      (void)quiet;
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0) pids.push_back(pid);
    return pid;
  }

  static bool Listens(int port) {
    const std::string probe = "import socket,sys; s=socket.socket(); print('up' if s.connect_ex(('127.0.0.1'," +
                              std::to_string(port) + "))==0 else 'down')";
    for (int i = 0; i < 100; ++i) {
      if (RunProgram({kPython, "-c", probe}).find("up") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool Start() {
    char pattern[] = "/tmp/vemox-net-bench-XXXXXX";
    if (!mkdtemp(pattern)) return Fail("no private folder");
    root = pattern;
    const std::string serve = root + "/serve";
    std::filesystem::create_directories(serve);
    std::filesystem::create_directories(root + "/Vemox");
    std::filesystem::create_directories(root + "/home");
    std::ofstream(root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=1\n";
    setenv("VEMOX_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("vemoxconfig");
    {
      std::mt19937 random(7);
      std::vector<char> bytes(kFileSize);
      for (char& b : bytes) b = static_cast<char>(random());
      std::ofstream(serve + "/file.bin", std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    // A CA in the "Root" store, a server certificate it issued.
    const std::string w = root + "/";
    RunProgram({kSsl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", w + "ca.key", "-out", w + "ca.pem",
                "-days", "2", "-subj", "/CN=Bench CA", "-addext", "basicConstraints=critical,CA:TRUE"});
    RunProgram({kSsl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", w + "server.key", "-out", w + "server.csr",
                "-subj", "/CN=127.0.0.1"});
    std::ofstream(w + "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n";
    RunProgram({kSsl, "x509", "-req", "-in", w + "server.csr", "-CA", w + "ca.pem", "-CAkey", w + "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", w + "ext.cnf", "-out", w + "server.pem"});
    std::string login = RunProgram({"/usr/bin/id", "-un"});
    while (!login.empty() && (login.back() == '\n' || login.back() == '\r')) login.pop_back();
    const std::string store = root + "/users/" + login + "/certstores/Root/";
    std::filesystem::create_directories(store);
    std::string sha1 = RunProgram({kSsl, "x509", "-in", w + "ca.pem", "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    for (size_t i = sha1.find('=') + 1; i < sha1.size(); ++i) {
      if (std::isxdigit(static_cast<unsigned char>(sha1[i]))) hex += sha1[i];
    }
    RunProgram({kSsl, "x509", "-in", w + "ca.pem", "-outform", "DER", "-out", store + hex + ".der"});
    if (hex.size() != 40 || !std::filesystem::exists(w + "server.pem")) return Fail("openssl made no certificates");

    httpPort = FreePort();
    httpsPort = FreePort();
    Spawn({kPython, "-m", "http.server", "--bind", "127.0.0.1", std::to_string(httpPort)}, serve);
    Spawn({kSsl, "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(httpsPort), "-cert",
           w + "server.pem", "-key", w + "server.key"},
          serve);
    if (!Listens(httpPort) || !Listens(httpsPort)) return Fail("the servers did not start");
    file = root + "/out.bin";
    return true;
  }

  void Stop() {
    for (pid_t pid : pids) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  std::string Url(bool secure) const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(secure ? httpsPort : httpPort) +
           "/file.bin";
  }
};

Peers g_peers;
bool g_ready = false;

bool Fetched(const std::string& path) {
  std::error_code error;
  return std::filesystem::file_size(path, error) == kFileSize && !error;
}

void Download(benchmark::State& state, bool secure, bool ours) {
  if (!g_ready) {
    state.SkipWithError(g_peers.error.c_str());
    return;
  }
  const std::string url = g_peers.Url(secure);
  for (auto _ : state) {
    std::filesystem::remove(g_peers.file);
    if (ours) {
      RunProgram({VEMOX_BINARY_DIR "/vemox", "-net", "download", "-url", url, "-file", g_peers.file});
    } else {
      std::vector<std::string> args = {kCurl, "-s", "-o", g_peers.file, url};
      if (secure) args.insert(args.begin() + 1, {"--cacert", g_peers.root + "/ca.pem"});
      RunProgram(args);
    }
    if (!Fetched(g_peers.file)) {
      state.SkipWithError(ours ? "vemox did not fetch the file" : "curl did not fetch the file");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

// The medians per operation and tool, and the ratio vemox / curl.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const std::string tool = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      figures_[name.substr(0, slash)][tool].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %10s %10s %7s\n", "operation", "vemox ms", "curl ms", "ratio");
    for (auto& [operation, tools] : figures_) {
      const double ours = RatioReporter::Median(tools["vemox"]), theirs = RatioReporter::Median(tools["curl"]);
      std::printf("%-16s %10.1f %10.1f %7.2f\n", operation.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  signal(SIGPIPE, SIG_IGN);
  g_ready = g_peers.Start();
  if (!g_ready) std::fprintf(stderr, "Net bench: %s\n", g_peers.error.c_str());
  for (const bool secure : {false, true}) {
    int round = 0;
    for (const bool ours : {true, false, false, true}) {
      const std::string name = std::string(secure ? "Download16MiB-https" : "Download16MiB-http") + "/" +
                               (ours ? "vemox" : "curl") + "/" + std::to_string(++round);
      benchmark::RegisterBenchmark(name.c_str(), [secure, ours](benchmark::State& state) {
        Download(state, secure, ours);
      })->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
    }
  }
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_peers.Stop();
  return 0;
}
