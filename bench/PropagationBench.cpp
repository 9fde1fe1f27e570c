// The certificate propagation of the service host ("vemox -service system"
// with its Token and Certificate components) on the simulated PIV card
// behind the real pcscd: from the insertion of the card to the last of its
// certificates in the user's "MY" store, and from its removal to the last
// one gone, beside "pkcs11-tool --list-objects" listing the same
// certificates through vemox.so in the same run. The goal: at most 5 s
// each. The run ends with the medians and each delay / listing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchSession.h"
#include "RatioReporter.h"
#include "common/RunProgram.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pki/CertStores.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "system/LoadCrypt32.h"
#include "system/Registry.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPkcs11Tool = "/usr/bin/pkcs11-tool";
constexpr char kProvider[] = "Vemox CSP";
// Generous: a loaded machine.
constexpr auto kPatience = std::chrono::seconds(60);

pid_t g_service = 0;
std::map<std::string, std::vector<double>> g_figures;

// The certificates of the user's "MY" that name the provider.
u32 Placed() {
  void* store = CertStoreOpenUser("MY");
  if (!store) return 0;
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 count = 0;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    CertKeyProvData data;
    if (CertGetKeyProvInfo(c, &data) && data.providerName == kProvider) ++count;
  }
  CertStoreClose(store);
  return count;
}

// Seconds until the count of placed certificates is the wanted one; a
// negative value when it never was.
template <typename Done>
double SecondsUntil(Done done) {
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > kPatience) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Trace(const std::string& root) {
  std::ifstream in(root + "/trace.txt");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartService(const std::string& root) {
  g_service = fork();
  if (g_service == 0) {
    const char* argv[] = {VEMOX_HOST, "-service", "system", nullptr};
    execve(argv[0], const_cast<char**>(argv), environ);
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    if (Trace(root).find("CertificateStore - Found ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void StopService() {
  if (g_service <= 0) return;
  kill(g_service, SIGTERM);
  waitpid(g_service, nullptr, 0);
  g_service = 0;
}

void Record(benchmark::State& state, const char* name, double seconds) {
  if (seconds < 0) {
    state.SkipWithError("the store did not follow the card");
    return;
  }
  state.SetIterationTime(seconds);
  g_figures[name].push_back(seconds);
}

}  // namespace

int main(int argc, char** argv) {
  PivSim card;
  const std::string more =
      "[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nProviderName=Vemox CSP\n"
      "[Service]\nCheckLocation=0\nActiveSystem=Token,Certificate\n"
      "[Service Mover]\nModeReadCertificate=Vemox CSP,csp,1\n";
  CardBenchSession session(&card, {"vemox-propagationbench", "", more, false});
  std::string error;
  if (!session.Open([&] { return ProvisionPivSim(&card, ""); }, &error)) {
    std::fprintf(stderr, "PropagationBench: %s\n", error.c_str());
    return 1;
  }
  {
    std::ofstream(session.Root() + "/Vemox/vemox.cfg", std::ios::app)
        << "[Trace]\nPath=" << session.Root() << "/trace.txt\n";
  }
  ContextEnsure(false);
  const std::string vemox = CardModule::VemoxPath();
  // The provider as the CryptoAPI router finds it.
  const std::string key = std::string("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + kProvider;
  if (RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Image Path", kWinRegSz, vemox.c_str(),
                       static_cast<u32>(vemox.size() + 1)) != 0 ||
      RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", 1) != 0) {
    std::fprintf(stderr, "PropagationBench: the provider could not be registered\n");
    return 1;
  }
  session.RemoveCard();
  if (!StartService(session.Root())) {
    std::fprintf(stderr, "PropagationBench: the service made no pass\n");
    StopService();
    return 1;
  }
  // A first insertion tells how many certificates the card has placed.
  u32 certificates = 0;
  if (session.InsertCard()) {
    SecondsUntil([&] { return Placed() > 0; });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    certificates = Placed();
  }
  if (!certificates) {
    std::fprintf(stderr, "PropagationBench: no certificate reached MY\n");
    StopService();
    return 1;
  }
  session.RemoveCard();
  SecondsUntil([] { return Placed() == 0; });

  benchmark::RegisterBenchmark("Propagation/insert_to_last_in_MY", [&](benchmark::State& state) {
    for (auto _ : state) {
      if (!session.InsertCard()) {
        state.SkipWithError("the card did not go in");
        break;
      }
      Record(state, "insert", SecondsUntil([&] { return Placed() >= certificates; }));
      session.RemoveCard();
      SecondsUntil([] { return Placed() == 0; });
    }
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Propagation/remove_to_last_gone", [&](benchmark::State& state) {
    for (auto _ : state) {
      session.InsertCard();
      SecondsUntil([&] { return Placed() >= certificates; });
      session.RemoveCard();
      Record(state, "remove", SecondsUntil([] { return Placed() == 0; }));
    }
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Propagation/pkcs11_tool_list_objects", [&](benchmark::State& state) {
    session.InsertCard();
    SecondsUntil([&] { return Placed() >= certificates; });
    for (auto _ : state) {
      const auto start = Clock::now();
      const bool listed = RunProgram({kPkcs11Tool, "--module", vemox, "--list-objects", "--type", "cert"})
                              .find("Certificate Object") != std::string::npos;
      if (!listed) {
        state.SkipWithError("pkcs11-tool listed no certificates");
        break;
      }
      Record(state, "listing", std::chrono::duration<double>(Clock::now() - start).count());
    }
  })->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopService();

  const double insert = RatioReporter::Median(g_figures["insert"]);
  const double remove = RatioReporter::Median(g_figures["remove"]);
  const double listing = RatioReporter::Median(g_figures["listing"]);
  std::printf("\n%u certificates; medians: insertion to last in MY %.3f s, removal to last gone %.3f s, "
              "pkcs11-tool --list-objects %.3f s\n",
              certificates, insert, remove, listing);
  std::printf("insertion / listing %.2f, removal / listing %.2f (goal: at most 5 s each)\n",
              listing ? insert / listing : 0.0, listing ? remove / listing : 0.0);
  return 0;
}
