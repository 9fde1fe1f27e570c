// The self-test tool's PKCS#11 families on the soft token ("vemox -test
// tool" with the soft families of "all pkcs11": derive, sign and encrypt on
// its temporary token TestSofty) beside "pkcs11-tool --test --login" on a
// soft token of the same module with the same PIN and an RSA-2048 and a
// P-256 key pair, in the same run: each
// iteration runs the tool, then pkcs11-tool, each timed alone. The counters
// give each run's seconds and cases per second (the tool's summary lines;
// pkcs11-tool's "OK" lines) and the ratio tool / pkcs11-tool of the times.
//
// Everything lives in a private state root in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/RunProgram.h"

namespace {

constexpr const char* kPin = "[58!eEfFgG%9302]";
constexpr const char* kSoftFamilies = "0x2A0000";
const std::string kBuild = VEMOX_BINARY_DIR;

std::string g_root;

size_t CountLines(const std::string& text, const std::string& what) {
  size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

bool SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vemox-bench-tool-XXXXXX";
  if (!mkdtemp(pattern.data())) return false;
  g_root = pattern;
  setenv("VEMOX_ROOT", g_root.c_str(), 1);
  setenv("HOME", (g_root + "/home").c_str(), 1);
  std::filesystem::create_directories(g_root + "/home");
  std::filesystem::create_directories(g_root + "/Vemox");
  std::ofstream(g_root + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n";
  const std::string vemox = kBuild + "/vemox";
  RunProgram({vemox, "-token", "create", "-name", "bench", "-pin-min", "4"});
  const std::vector<std::string> p11 = {"/usr/bin/pkcs11-tool", "--module", kBuild + "/vemox.so",
                                        "--token-label", "bench"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = p11;
    args.insert(args.end(), more.begin(), more.end());
    return !RunProgram(args).empty();
  };
  // pkcs11-tool's test signs, verifies and decrypts with the keys it finds.
  return with({"--init-token", "--so-pin", kPin, "--label", "bench"}) &&
         with({"--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:2048", "--id", "01"}) &&
         with({"--login", "--pin", kPin, "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02"});
}

void BM_SelfTestBesidePkcs11Tool(benchmark::State& state) {
  double toolSeconds = 0;
  double p11Seconds = 0;
  size_t toolCases = 0;
  size_t p11Cases = 0;
  for (auto _ : state) {
    const std::string folder = g_root + "/t";
    std::filesystem::remove_all(folder);
    auto start = std::chrono::steady_clock::now();
    const std::string tool =
        RunProgram({kBuild + "/vemox", "-test", "tool", "-test", kSoftFamilies, "-root", folder});
    toolSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream summary(folder + "/vemox/test/_summary.txt");
    std::stringstream text;
    text << summary.rdbuf();
    toolCases += CountLines(text.str(), ",");
    start = std::chrono::steady_clock::now();
    const std::string p11 = RunProgram({"/usr/bin/pkcs11-tool", "--module", kBuild + "/vemox.so",
                                        "--token-label", "bench", "--test", "--login", "--pin", kPin});
    p11Seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    p11Cases += CountLines(p11, "OK");
    if (tool.empty() || p11.empty()) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["tool_s"] = toolSeconds / runs;
  state.counters["pkcs11tool_s"] = p11Seconds / runs;
  state.counters["ratio_tool_per_pkcs11tool"] = p11Seconds > 0 ? toolSeconds / p11Seconds : 0;
  state.counters["tool_cases_per_s"] = toolSeconds > 0 ? static_cast<double>(toolCases) / toolSeconds : 0;
  state.counters["pkcs11tool_cases_per_s"] = p11Seconds > 0 ? static_cast<double>(p11Cases) / p11Seconds : 0;
}
BENCHMARK(BM_SelfTestBesidePkcs11Tool)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    std::fprintf(stderr, "no soft token for the benchmark\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
