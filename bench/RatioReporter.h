// The console output of a benchmark that runs vemox.so beside OpenSC's
// module, and at the end both modules' time and commands ("apdus") per
// operation with the ratios vemox / OpenSC (below 1: vemox takes less).
// Benchmarks are named operation/module/...
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // operationWidth: the width of the table's first column.
  explicit RatioReporter(int operationWidth) : operationWidth_(operationWidth) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.find('/');
      const std::string operation = name.substr(0, slash);
      const std::string module = name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      Figures& figures = figures_[operation][module];
      figures.milliseconds = run.GetAdjustedRealTime();
      auto apdus = run.counters.find("apdus");
      if (apdus != run.counters.end()) figures.apdus = apdus->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-*s %10s %10s %7s %12s %12s %7s\n", operationWidth_, "operation", "vemox ms", "OpenSC ms",
                "ratio", "vemox APDUs", "OpenSC APDUs", "ratio");
    for (const auto& [operation, byModule] : figures_) {
      auto a = byModule.find("vemox");
      auto b = byModule.find("OpenSC");
      if (a == byModule.end() || b == byModule.end() || b->second.milliseconds <= 0 || b->second.apdus <= 0)
        continue;
      std::printf("%-*s %10.2f %10.2f %7.2f %12.1f %12.1f %7.2f\n", operationWidth_, operation.c_str(),
                  a->second.milliseconds, b->second.milliseconds,
                  a->second.milliseconds / b->second.milliseconds, a->second.apdus, b->second.apdus,
                  a->second.apdus / b->second.apdus);
    }
  }

 private:
  struct Figures {
    double milliseconds = 0;
    double apdus = 0;
  };
  int operationWidth_;
  std::map<std::string, std::map<std::string, Figures>> figures_;
};
