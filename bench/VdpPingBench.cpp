// One PING round trip over the Horizon channel: the "vdp" transport's
// server end in this process, the tests' stand-in of the host's VDP service
// library, and the client plug-in answering on the same host; in message
// mode (MAIN) and over the raw stream beside the channel (TCPRAW). Beside
// them an empty call over shared memory ("mem", client and server in this
// process), the send-mode round trip. A ping run sends 32 pings one after
// the other (on the raw stream each run starts and stops its worker, which
// the figure per ping includes). Each way runs five times; the summary
// gives the medians per round trip and each way's ratio to "mem". The goal
// for both ping ways is a median of at most 1 ms on loopback.
//
// The stand-in delivers message-mode notifications when the server polls
// the host: the transport polls every millisecond here ("poll=1").
//
//   bench_VdpPingBench [benchmark options]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MemEmptyCall.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "faces/ManagerVDP.h"
#include "faces/ManagerVDPClient.h"
#include "faces/fake/FakeVdpService.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/Communication.h"
#include "rpc/CommunicationVDP.h"

namespace {

constexpr u32 kPayload = 16;
// Pings per run: on the raw stream each run starts and stops its worker.
constexpr u32 kBatch = 32;

void VdpPing(benchmark::State& state, const char* type) {
  const std::string param = std::string("current,name=VMX,type=") + type + ",ready=3000,poll=1";
  std::unique_ptr<CCommunication> ping(CreateCommunication(nullptr, "vdp", "PING", param.c_str(), false, nullptr,
                                                           nullptr));
  if (!ping || !ping->Connect(nullptr, false, 0x20000)) {
    state.SkipWithError("the channel did not open");
    return;
  }
  auto* vdp = static_cast<CCommunicationVDP*>(ping.get());
  for (auto _ : state) {
    if (!vdp->Ping(kBatch, kPayload, 3000)) {
      state.SkipWithError("a ping went unanswered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ping->Close();
}

// The medians of the repetitions and their ratios to the "mem" call.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime() / PerRun(run.run_name.function_name));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double mem = Median("MemCall");
    std::printf("\n%-14s %12s %12s\n", "way", "median us", "ratio/mem");
    for (const char* name : {"VdpPing/main", "VdpPing/tcpraw", "MemCall"}) {
      const double us = Median(name);
      if (us <= 0) {
        std::printf("%-14s %12s %12s\n", name, "-", "-");
        continue;
      }
      std::printf("%-14s %12.1f %12.2f%s\n", name, us, mem > 0 ? us / mem : 0.0,
                  std::string(name).rfind("VdpPing", 0) == 0 && us > 1000 ? "  (above the 1 ms goal)" : "");
    }
  }

 private:
  static double PerRun(const std::string& name) { return name.rfind("VdpPing", 0) == 0 ? kBatch : 1; }
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> times_;
};

// A private state root whose configuration loads the stand-in, and the
// client machine's plug-in with one instance on it.
bool StartHost(std::string* root) {
  char pattern[] = "/tmp/vemox-vdp-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  *root = pattern;
  std::filesystem::create_directories(*root + "/Vemox");
  setenv("VEMOX_ROOT", root->c_str(), 1);
  unsetenv("vemoxconfig");
  ContextEnsure(false);
  const std::string text = std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                           "\n[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n"
                           "[Service]\nActiveClient=0\nChannelName=VMX\n";
  std::ofstream(*root + "/Vemox/" + ContextGet()->configFileName) << text;
  std::ofstream(*root + "/Vemox/vemox.cfg") << text;
  ChannelClientInfoPrepare();
  ManagerVdpRegister();
  FakeVdpReset();
  VdpInterfaceRecord record{};
  FakeVdpClientRecord(&record);
  void* instance = nullptr;
  return VDPService_PluginInit(&record) && VDPService_PluginCreateInstance(FakeVdpInstance(kFakeVdpClient), &instance);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (!StartHost(&root)) {
    std::fprintf(stderr, "the client plug-in did not start on the stand-in host\n");
    return 1;
  }
  auto add = [](const char* name, auto run) {
    benchmark::RegisterBenchmark(name, run)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
  };
  add("VdpPing/main", [](benchmark::State& state) { VdpPing(state, "main"); });
  add("VdpPing/tcpraw", [](benchmark::State& state) { VdpPing(state, "tcpraw"); });
  add("MemCall", [](benchmark::State& state) { MemEmptyCall(state, "mem"); });
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  FakeVdpStreamStop();
  std::filesystem::remove_all(root);
  return 0;
}
