// The trace service: one trace line sent to the separate trace process
// ("vemox -trace listen", started by the Trace component with its monitor
// thread) beside the same line appended to this process's own trace file,
// in the same run; the end prints service / file per line. Then the trace
// process is killed a few times and the time until it serves again is
// measured (the goal: within about one second, the monitor's check).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/service/ServiceTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/TraceTarget.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"

namespace {

const std::string kLine = "00001234 12:00:00.000 TraceServiceBench - a line of the usual length for a call\n";

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void ServiceLine(benchmark::State& state) {
  for (auto _ : state) {
    if (!TraceServiceWrite(kLine.c_str())) {
      state.SkipWithError("the trace service refused the line");
      return;
    }
  }
}

void FileLine(benchmark::State& state) {
  for (auto _ : state) {
    if (!TraceAppendToFile(kLine.c_str(), static_cast<u32>(kLine.size()))) {
      state.SkipWithError("the trace file refused the line");
      return;
    }
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const double perLine = run.GetAdjustedRealTime();
      if (run.benchmark_name().rfind("Line/service", 0) == 0) service.push_back(perLine);
      if (run.benchmark_name().rfind("Line/file", 0) == 0) file.push_back(perLine);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<double> service, file;
};

size_t Count(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Milliseconds from killing the trace process until the monitor has
// started it again and it answered (the monitor file says so); a negative
// value when that did not happen within ten seconds.
double Restart() {
  const std::string monitor = TraceMonitorPath();
  const size_t before = Count(monitor, "Service restart success");
  const u32 old = TraceServiceProcessId();
  if (!old || kill(static_cast<pid_t>(old), SIGKILL) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (Count(monitor, "Service restart success") > before)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    usleep(5000);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "/tmp/vemox-tracebench-XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  setenv("VEMOX_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/Vemox");
  std::filesystem::create_directories(root + "/tmp");
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  if (!ctx) return 1;
  const std::string id = std::to_string(getpid());
  const std::string settings = "[Service]\nCheckLocation=0\nSharedPrefix=Global\\vtbench" + id +
                               "\n[Service Trace]\nConnect=mem TRACE-B" + id + "\nPath=" + root +
                               "/tmp/service.txt\nFlushTimeout=20\nSeparateProcess=7\n";
  std::ofstream(root + "/Vemox/vemox.cfg") << settings;
  std::ofstream(root + "/Vemox/" + ctx->configFileName) << settings;
  // The trace process is the host program of this build.
  std::snprintf(ctx->hostProgramName, sizeof ctx->hostProgramName, "vemox");
  OsSetInstallDirectory(VEMOX_BINARY_DIR);
  CConfig* config = GetConfig();
  void* component = config ? ServiceTraceStart(nullptr, config) : nullptr;
  if (config) ReleaseConfig(config);
  if (!component || !TraceServiceProcessId()) {
    ServiceTraceFree(component);
    std::fprintf(stderr, "TraceServiceBench: the trace process did not start\n");
    return 1;
  }
  TraceSetPath((root + "/tmp/own.txt").c_str());

  for (const char* name : {"Line/service", "Line/file", "Line/file", "Line/service"})
    benchmark::RegisterBenchmark(name, std::string(name) == "Line/service" ? ServiceLine : FileLine)
        ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::vector<double> restarts;
  for (int i = 0; i < 3; ++i) restarts.push_back(Restart());
  TraceSetPath(nullptr);
  ServiceTraceFree(component);

  const double service = Median(reporter.service);
  const double file = Median(reporter.file);
  std::printf("\n%-28s %12.2f us\n%-28s %12.2f us\n%-28s %12.2f\n", "line via the trace service", service,
              "line into the own file", file, "service / file", file > 0 ? service / file : 0.0);
  bool bound = true;
  for (double ms : restarts) {
    std::printf("%-28s %12.0f ms%s\n", "killed trace process serves", ms, ms < 0 ? " (never)" : "");
    bound = bound && ms >= 0 && ms <= 1000;
  }
  std::printf("%-28s %s (about 1000 ms: the monitor checks the process every second)\n", "restart bound",
              bound ? "met" : "MISSED");
  std::filesystem::remove_all(root);
  return 0;
}
