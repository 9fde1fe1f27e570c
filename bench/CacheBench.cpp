// The card-data cache across processes: the simulated PIV card behind the
// real pcscd, listed by "pkcs11-tool --list-objects" in a first and then a
// second process, with vemox.so (the service host "vemox -service system"
// running its Cache component) beside OpenSC's opensc-pkcs11.so with its
// file cache, on the same card in the same run. Every iteration starts with
// both caches empty. "first" and "second" count the commands the card
// answered for each listing; the run ends with second / first per module
// (the goal: at most 0.5 for vemox) and vemox / OpenSC for both listings.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchSession.h"
#include "agent/service/CacheClient.h"
#include "common/RunProgram.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"

extern char** environ;

namespace {

constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";

struct Listings {
  std::vector<double> first, second;
};
std::map<std::string, Listings> g_figures;

pid_t g_service = 0;

void StopService() {
  if (g_service <= 0) return;
  kill(g_service, SIGTERM);
  waitpid(g_service, nullptr, 0);
  g_service = 0;
}

// The host from this build, with the benchmark's state root; true once its
// cache answers.
bool StartService() {
  g_service = fork();
  if (g_service == 0) {
    const char* argv[] = {VEMOX_HOST, "-service", "system", nullptr};
    execve(argv[0], const_cast<char**>(argv), environ);
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    CacheClientReleaseAll();
    if (CCacheClient* client = GetCacheClient(true, false)) {
      client->Release(false);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Both caches empty: the card texts in the service, OpenSC's cache folders.
void EmptyCaches(const std::string& root) {
  if (char* names = CacheGetNamesOfKind(kCacheKindCredential)) {
    std::string list = names;
    std::free(names);
    for (size_t start = 0; start < list.size();) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      const std::string name = list.substr(start, end - start);
      if (!name.empty()) CacheSetValue(name.c_str(), static_cast<u32>(name.size()), kCacheKindCredential, nullptr, 0);
      start = end + 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root + "/home/.cache", ignored);
  std::filesystem::remove_all(root + "/home/.eid", ignored);
}

bool List(const std::string& module) {
  return RunProgram({kPkcs11Tool, "--module", module, "--list-objects"}).find("Certificate Object") !=
         std::string::npos;
}

void Measure(benchmark::State& state, CardBenchSession* session, const char* name, const std::string& module) {
  Listings& figures = g_figures[name];
  for (auto _ : state) {
    state.PauseTiming();
    EmptyCaches(session->Root());
    state.ResumeTiming();
    const double start = session->Commands();
    const bool first = List(module);
    const double middle = session->Commands();
    const bool second = first && List(module);
    if (!second) {
      state.SkipWithError("pkcs11-tool listed no certificates");
      break;
    }
    figures.first.push_back(middle - start);
    figures.second.push_back(session->Commands() - middle);
  }
  if (!figures.first.empty()) {
    state.counters["first"] = figures.first.back();
    state.counters["second"] = figures.second.back();
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  PivSim card;
  const std::string more = "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveSystem=Cache\nActiveUser=Event\n"
                           "ActiveClient=2\nSharedPrefix=Global\\vcbench" +
                           std::to_string(getpid()) + "\n[Service Cache]\nReconnectTimeout=1\n";
  CardBenchSession session(&card, {"vemox-cachebench", "PIV-II", more, true});
  // The library's processes find the configuration under the state root.
  if (!session.OpenForProgram("CacheBench", [&] { return ProvisionPivSim(&card, ""); })) return 1;
  if (!StartService()) {
    std::fprintf(stderr, "CacheBench: the cache service did not start\n");
    StopService();
    return 1;
  }
  const std::string vemox = CardModule::VemoxPath();
  const std::string openSc = CardModule::kOpenScPath;
  // vemox, OpenSC, OpenSC, vemox: a load that drifts weighs on both.
  for (const auto& [name, module] : {std::pair<const char*, std::string>{"vemox", vemox}, {"OpenSC", openSc},
                                     {"OpenSC", openSc}, {"vemox", vemox}}) {
    benchmark::RegisterBenchmark((std::string("ListFirstAndSecondProcess/") + name).c_str(),
                                 [&session, name = name, module = module](benchmark::State& state) {
                                   Measure(state, &session, name, module);
                                 })
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopService();

  std::printf("\n%-8s %8s %8s %14s  (commands per listing, medians)\n", "module", "first", "second",
              "second/first");
  std::map<std::string, std::pair<double, double>> medians;
  for (const char* name : {"vemox", "OpenSC"}) {
    const double first = Median(g_figures[name].first);
    const double second = Median(g_figures[name].second);
    medians[name] = {first, second};
    std::printf("%-8s %8.0f %8.0f %14.2f\n", name, first, second, first ? second / first : 0.0);
  }
  const auto& [vf, vs] = medians["vemox"];
  const auto& [of, os] = medians["OpenSC"];
  std::printf("vemox / OpenSC: first %.2f, second %.2f\n", of ? vf / of : 0.0, os ? vs / os : 0.0);
  return 0;
}
