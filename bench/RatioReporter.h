// The console output of a benchmark that runs vemox.so beside OpenSC's
// module, and at the end both modules' time and commands ("apdus") per
// operation with the ratios vemox / OpenSC (below 1: vemox takes less).
// Benchmarks are named operation/module/...; an operation registered more
// than once per module (ABBA order, repetitions) is reported by the median
// of its runs, so that a load that drifts over the run weighs on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
      figures.milliseconds.push_back(run.GetAdjustedRealTime());
      auto apdus = run.counters.find("apdus");
      if (apdus != run.counters.end()) figures.apdus.push_back(apdus->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-*s %10s %10s %7s %12s %12s %7s  (medians of %s)\n", operationWidth_, "operation",
                "vemox ms", "OpenSC ms", "ratio", "vemox APDUs", "OpenSC APDUs", "ratio", "runs");
    for (const auto& [operation, byModule] : figures_) {
      auto a = byModule.find("vemox");
      auto b = byModule.find("OpenSC");
      if (a == byModule.end()) continue;
      // A card OpenSC has no driver for: vemox's figures alone.
      if (b == byModule.end()) {
        std::printf("%-*s %10.2f %10s %7s %12.1f %12s %7s  (%zu/-)\n", operationWidth_, operation.c_str(),
                    Median(a->second.milliseconds), "-", "-", Median(a->second.apdus), "-", "-",
                    a->second.milliseconds.size());
        continue;
      }
      const double ours = Median(a->second.milliseconds), theirs = Median(b->second.milliseconds);
      const double ourApdus = Median(a->second.apdus), theirApdus = Median(b->second.apdus);
      if (theirs <= 0 || theirApdus <= 0) continue;
      std::printf("%-*s %10.2f %10.2f %7.2f %12.1f %12.1f %7.2f  (%zu/%zu)\n", operationWidth_,
                  operation.c_str(), ours, theirs, ours / theirs, ourApdus, theirApdus, ourApdus / theirApdus,
                  a->second.milliseconds.size(), b->second.milliseconds.size());
    }
  }

  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  }

  // Registers the operation for vemox, OpenSC, OpenSC and vemox in this
  // order; run(state, module) measures one module.
  template <typename Module>
  static void RegisterAbba(const std::string& operation, Module* vemox, Module* openSc,
                           const std::function<void(benchmark::State&, Module*)>& run) {
    for (Module* m : {vemox, openSc, openSc, vemox}) {
      benchmark::RegisterBenchmark((operation + "/" + m->Name()).c_str(),
                                   [run, m](benchmark::State& state) { run(state, m); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  }

 private:
  struct Figures {
    std::vector<double> milliseconds;
    std::vector<double> apdus;
  };

  int operationWidth_;
  std::map<std::string, std::map<std::string, Figures>> figures_;
};
