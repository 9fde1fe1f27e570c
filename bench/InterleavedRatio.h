// Both modules' operations alternated one by one, vemox, OpenSC, OpenSC,
// vemox in each round, every operation timed alone: on a shared machine
// whose load drifts within seconds both meet the same load, where runs of
// a second or more each do not. The table gives each module's median time
// and commands per operation and the ratios vemox / OpenSC.
//
// --abba_rounds=N (default 30, 0 leaves the pass out) is taken from the
// command line before the benchmark library sees it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "RatioReporter.h"

class InterleavedRatio {
 public:
  // One operation of one module: false when it failed.
  using Operation = std::function<bool()>;
  // The commands the card answered so far.
  using Counter = std::function<double()>;

  // Takes --abba_rounds=N out of the arguments.
  explicit InterleavedRatio(int* argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
      if (std::strncmp(argv[i], "--abba_rounds=", 14) == 0) {
        rounds_ = std::atoi(argv[i] + 14);
      } else {
        argv[kept++] = argv[i];
      }
    }
    *argc = kept;
  }

  int Rounds() const { return rounds_; }

  void Measure(const std::string& operation, const Operation& vemox, const Operation& openSc,
               const Counter& commands) {
    if (rounds_ <= 0) return;
    Row row{operation, {}, {}, {}, {}};
    for (int round = 0; round < rounds_; ++round) {
      for (int turn = 0; turn < 4; ++turn) {
        const bool ours = turn == 0 || turn == 3;
        const double before = commands();
        const auto start = std::chrono::steady_clock::now();
        if (!(ours ? vemox : openSc)()) {
          std::fprintf(stderr, "%s: %s failed in round %d\n", operation.c_str(), ours ? "vemox" : "OpenSC",
                       round);
          return;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        (ours ? row.ourMs : row.theirMs).push_back(ms);
        (ours ? row.ourApdus : row.theirApdus).push_back(commands() - before);
      }
    }
    rows_.push_back(std::move(row));
  }

  void Print() const {
    if (rows_.empty()) return;
    size_t width = 10;
    for (const Row& row : rows_) width = std::max(width, row.operation.size());
    std::printf("\nInterleaved, %d rounds of vemox, OpenSC, OpenSC, vemox (medians):\n", rounds_);
    std::printf("%-*s %10s %10s %7s %12s %12s %7s\n", static_cast<int>(width), "operation", "vemox ms",
                "OpenSC ms", "ratio", "vemox APDUs", "OpenSC APDUs", "ratio");
    for (const Row& row : rows_) {
      const double ours = RatioReporter::Median(row.ourMs), theirs = RatioReporter::Median(row.theirMs);
      const double ourApdus = RatioReporter::Median(row.ourApdus),
                   theirApdus = RatioReporter::Median(row.theirApdus);
      std::printf("%-*s %10.2f %10.2f %7.2f %12.1f %12.1f %7.2f\n", static_cast<int>(width),
                  row.operation.c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0, ourApdus, theirApdus,
                  theirApdus > 0 ? ourApdus / theirApdus : 0.0);
    }
  }

 private:
  struct Row {
    std::string operation;
    std::vector<double> ourMs;
    std::vector<double> theirMs;
    std::vector<double> ourApdus;
    std::vector<double> theirApdus;
  };

  int rounds_ = 30;
  std::vector<Row> rows_;
};
