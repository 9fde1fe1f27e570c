// The logon code's token monitor on the simulated PIV card behind the real
// pcscd: the time from a card insertion to the monitor's update that shows
// the card, beside the time pcscd's own SCardGetStatusChange takes to
// report the same insertion. Each iteration takes the card out, waits
// until both have seen it go, then puts it in and times both. The run ends
// with both medians, their ratio monitor / pcscd, and the bound: "Poll"
// plus the monitor's interval (1.5 s with the defaults).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CardBenchSession.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialSettings.h"
#include "logon/TokenMonitor.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "system/LoadPCSC.h"
#include "tokens/TokenList.h"

namespace {

using Clock = std::chrono::steady_clock;

// The provider's side: the card's presence at every update.
struct Probe {
  std::string reader;
  std::atomic<bool> present{false};
  std::atomic<i64> seenAt{0};  // steady-clock nanoseconds of the last change

  // Every pass reads the list: what is timed is the monitor and the
  // layer's view of the reader, not a change report that a quick removal
  // and insertion may fold into one.
  static bool Check(void*) {
    TokenListRefreshForce();
    return true;
  }
  static void Update(void* self, bool) {
    auto* probe = static_cast<Probe*>(self);
    bool now = false;
    TokenListEntry entry{};
    u32 index = 0;
    while (TokenListNext(true, false, &entry, &index))
      if (entry.present && std::string(entry.description).rfind(probe->reader, 0) == 0) now = true;
    if (now != probe->present.load()) {
      probe->seenAt.store(Clock::now().time_since_epoch().count());
      probe->present.store(now);
    }
  }
};

// pcscd's view of the reader.
class PcscWatch {
 public:
  bool Open(const std::string& reader) {
    reader_ = reader;
    return LoadPcsc().SCardEstablishContext(nullptr, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) ==
           SCARD_S_SUCCESS;
  }
  void Close() {
    if (context_) LoadPcsc().SCardReleaseContext(nullptr, context_);
    context_ = 0;
  }
  // Blocks until the reader shows the state (or the seconds pass); the
  // time it was reported.
  bool WaitFor(bool present, int seconds, Clock::time_point* at) {
    PcscReaderState state{};
    state.szReader = reader_.c_str();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (LoadPcsc().SCardGetStatusChange(nullptr, context_, 250, &state, 1) == SCARD_S_SUCCESS ||
          state.dwEventState) {
        const bool now = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (now == present) {
          *at = Clock::now();
          return true;
        }
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      }
    }
    return false;
  }

 private:
  std::string reader_;
  PcscContext context_ = 0;
};

bool WaitProbe(const Probe& probe, bool present, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (probe.present.load() == present) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<double> g_monitorMs, g_pcscdMs;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Insertion(benchmark::State& state, CardBenchSession* session, Probe* probe, PcscWatch* watch) {
  for (auto _ : state) {
    state.PauseTiming();
    session->RemoveCard();
    Clock::time_point gone;
    if (!WaitProbe(*probe, false, 20) || !watch->WaitFor(false, 20, &gone)) {
      state.SkipWithError("the card did not go");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.ResumeTiming();
    Clock::time_point reported{};
    bool pcscdSaw = false;
    std::thread pcscd([&] { pcscdSaw = watch->WaitFor(true, 20, &reported); });
    const auto start = Clock::now();
    const bool inserted = session->InsertCard();
    const bool monitorSaw = inserted && WaitProbe(*probe, true, 20);
    pcscd.join();
    if (!monitorSaw || !pcscdSaw) {
      state.SkipWithError(!inserted ? "the card did not go in"
                                    : !monitorSaw ? "the monitor did not see the card" : "pcscd did not report the card");
      break;
    }
    const Clock::time_point seen{Clock::duration(probe->seenAt.load())};
    g_monitorMs.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
    g_pcscdMs.push_back(std::chrono::duration<double, std::milli>(reported - start).count());
  }
  state.counters["monitor_ms"] = Median(g_monitorMs);
  state.counters["pcscd_ms"] = Median(g_pcscdMs);
}

}  // namespace

int main(int argc, char** argv) {
  PivSim card;
  CardBenchSession session(&card, {"vemox-monitorbench", "", "[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\n"});
  if (!session.OpenForProgram("TokenMonitorBench", [&] { return ProvisionPivSim(&card, ""); })) return 1;
  PcscWatch watch;
  Probe probe;
  probe.reader = session.Reader();
  TokenMonitor* monitor = nullptr;
  const TokenMonitorCalls calls{Probe::Check, Probe::Update};
  bool ok = watch.Open(session.Reader()) && WrapperPkcs11Get().C_Initialize(nullptr) == CKR_OK &&
            TokenMonitorStart(true, &probe, &calls, &monitor) && WaitProbe(probe, true, 30);
  if (!ok) {
    std::fprintf(stderr, "TokenMonitorBench: the monitor did not see the card in %s\n", session.Reader().c_str());
  } else {
    benchmark::RegisterBenchmark("TokenMonitor/InsertionToEvent",
                                 [&](benchmark::State& state) { Insertion(state, &session, &probe, &watch); })
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ours = Median(g_monitorMs), theirs = Median(g_pcscdMs);
    const double bound = 999.0 + CredentialGetMonitorInterval();
    std::printf("\ninsertion to event (medians of %zu): monitor %.0f ms, pcscd %.0f ms, monitor / pcscd %.2f; "
                "bound %.0f ms: %s\n",
                g_monitorMs.size(), ours, theirs, theirs > 0 ? ours / theirs : 0.0, bound,
                ours <= bound ? "met" : "MISSED");
  }
  TokenMonitorStop(&monitor);
  WrapperPkcs11Get().C_Finalize(nullptr);
  watch.Close();
  session.Close();
  return ok ? 0 : 1;
}
