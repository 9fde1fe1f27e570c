// The main function of a benchmark program whose benchmarks share one
// session (a card in its reader, say): opened before the runs, reachable
// through *current while they run, closed after them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

// Session: bool Open(std::string* error); void Close().
template <typename Session>
int RunWithSession(int argc, char** argv, const char* program, Session** current) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Session session;
  std::string error;
  if (!session.Open(&error)) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    session.Close();
    return 1;
  }
  *current = &session;
  benchmark::RunSpecifiedBenchmarks();
  *current = nullptr;
  session.Close();
  benchmark::Shutdown();
  return 0;
}
