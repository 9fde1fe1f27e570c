// The plug-in object's two roads side by side: 1,000 "getproperty
// AccessLevel" frames through the native-messaging loop of "vemox -plugin
// stdio" (one host process for the run, frames written and answered one by
// one) and the same 1,000 reads through the embedding interface's body in
// this process; the summary gives both times and their ratio, with the
// bound for the frames (under 2 s). Then a 10 MiB answer fetched in
// "MaxResponse" pieces of 1 MiB in process, with the peak of the resident
// memory the fetch adds, against its bound of 4 times the answer.
//
//   bench_PluginBench [benchmark options]
//
// Everything lives in a private folder under /tmp: a copy of the host and
// the module with the main configuration beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browser/Plugin.h"
#include "browser/PluginExports.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kReads = 1000;
constexpr size_t kAnswer = 10u << 20;
constexpr size_t kPiece = 1u << 20;

std::string g_dir;
double g_frameSeconds = 0;
double g_callSeconds = 0;
double g_peakRatio = 0;

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Prepare() {
  if (!g_dir.empty()) return true;
  char pattern[] = "/tmp/vemox-plugin-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  g_dir = pattern;
  std::error_code error;
  fs::copy_file(VEMOX_HOST, g_dir + "/vemox", error);
  fs::copy_file(std::string(VEMOX_BINARY_DIR) + "/vemox.so", g_dir + "/vemox.so", error);
  // The large answer needs a longer data entry than a page may write.
  Write(g_dir + "/vemox.cfg", "[Plugin]\nAccessSetProperty=PublicData|*,low,string,0,16777216\n");
  setenv("VEMOX_ROOT", g_dir.c_str(), 1);
  return !error;
}

void Frame(int fd, const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string data(reinterpret_cast<const char*>(&n), 4);
  data += text;
  for (size_t done = 0; done < data.size();) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

bool ReadExactly(int fd, char* buffer, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t got = read(fd, buffer + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string Reply(int fd) {
  uint32_t n = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&n), 4)) return "";
  std::string text(n, '\0');
  return ReadExactly(fd, text.data(), n) ? text : "";
}

void StdioFrames(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no private folder");
    return;
  }
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string host = g_dir + "/vemox";
  char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>("-plugin"), const_cast<char*>("stdio"),
                  nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    state.SkipWithError("the host did not start");
    return;
  }
  // One read before the clock runs: the host's start is not the loop's.
  Frame(in[1], "getproperty AccessLevel");
  const bool answered = Reply(out[0]).find("getproperty AccessLevel ") == 0;
  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) {
      Frame(in[1], "getproperty AccessLevel");
      benchmark::DoNotOptimize(Reply(out[0]));
    }
  }
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!answered) state.SkipWithError("the host did not answer");
}

// A handle of the embedding interface in this process, null (the run
// skipped) when there is none.
void* OpenHandle(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no private folder");
    return nullptr;
  }
  PluginObjectRegister();
  const std::string config = g_dir + "/vemox.cfg";
  void* handle = PluginInitialize(nullptr, config.c_str(), nullptr, nullptr);
  if (!handle) state.SkipWithError("no plug-in handle");
  return handle;
}

void InProcessCalls(benchmark::State& state) {
  void* handle = OpenHandle(state);
  if (!handle) return;
  for (auto _ : state) {
    for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(PluginGetProperty(handle, "AccessLevel"));
  }
  PluginFinalize(handle);
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, std::strlen(field), field) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

void LargeAnswerInPieces(benchmark::State& state) {
  void* handle = OpenHandle(state);
  if (!handle) return;
  {
    std::string value(kAnswer, 'v');
    PluginSetProperty(handle, "PublicData|big", value.c_str());
  }
  PluginSetProperty(handle, "MaxResponse", std::to_string(kPiece).c_str());
  double peak = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS:");
    size_t total = std::strlen(PluginGetProperty(handle, "PublicData|big"));
    for (size_t piece; (piece = std::strlen(PluginGetProperty(handle, "MoreResponse"))) != 0;) total += piece;
    const long high = StatusKiB("VmHWM:");
    if (total != kAnswer) state.SkipWithError("the pieces do not add up");
    if (before >= 0 && high >= before) peak = std::max(peak, static_cast<double>(high - before) * 1024.0);
  }
  state.counters["peak_MiB"] = peak / (1u << 20);
  g_peakRatio = peak / static_cast<double>(kAnswer);
  PluginFinalize(handle);
}

BENCHMARK(StdioFrames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(InProcessCalls)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LargeAnswerInPieces)->Unit(benchmark::kMillisecond)->Iterations(3);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const double seconds = run.GetAdjustedRealTime() / 1000.0;
      if (run.benchmark_name().find("StdioFrames") == 0) g_frameSeconds = seconds;
      if (run.benchmark_name().find("InProcessCalls") == 0) g_callSeconds = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%d reads: frames %.3f s (bound 2 s: %s), in process %.4f s, ratio frames / calls %.1f\n", kReads,
                g_frameSeconds, g_frameSeconds < 2.0 ? "met" : "MISSED", g_callSeconds,
                g_callSeconds > 0 ? g_frameSeconds / g_callSeconds : 0.0);
    std::printf("10 MiB answer in 1 MiB pieces: peak %.1f times the answer (bound 4: %s)\n", g_peakRatio,
                g_peakRatio < 4.0 ? "met" : "MISSED");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
  }
  return 0;
}
