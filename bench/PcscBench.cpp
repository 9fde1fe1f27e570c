// One APDU round trip through the PC/SC loader, the real pcscd and its vpcd
// virtual reader to the card simulator and back; and the simulator alone,
// for the share the card itself takes.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchSession.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "sim/CardSim.h"
#include "sim/SimPcscd.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadPCSC.h"

namespace {

using Bytes = std::vector<u8>;

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x00};

// The card in its reader, connected through the process-wide loader.
class Session {
 public:
  bool Open(std::string* error) {
    if (!pcscd_.StartUnlessShared(error)) return false;
    if (!reader_.Claim()) {
      *error = reader_.Error();
      return false;
    }
    const u16 ef[] = {0x2F00};
    card_.Files().AddEf(ef, Bytes(256, 0x5A));
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ContextEnsure(false);
    CLoadPCSC& pcsc = LoadPcsc();
    if (pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) !=
            SCARD_S_SUCCESS ||
        !client_->Insert() || !WaitPresent(pcsc) ||
        pcsc.SCardConnect(nullptr, context_, reader_.Name().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                          &card, &protocol) != SCARD_S_SUCCESS) {
      *error = "the simulated card did not come up in " + reader_.Name();
      return false;
    }
    return true;
  }

  void Close() {
    CLoadPCSC& pcsc = LoadPcsc();
    if (card) pcsc.SCardDisconnect(nullptr, card, SCARD_LEAVE_CARD);
    if (context_) pcsc.SCardReleaseContext(nullptr, context_);
    if (client_) client_->Remove();
    reader_.Release();
    pcscd_.Stop();
  }

  PcscHandle card = 0;
  PcscDword protocol = 0;

 private:
  bool WaitPresent(CLoadPCSC& pcsc) {
    PcscReaderState state{};
    state.szReader = reader_.Name().c_str();
    for (int i = 0; i < 40; ++i) {
      if (pcsc.SCardGetStatusChange(nullptr, context_, 500, &state, 1) == SCARD_S_SUCCESS) {
        if (state.dwEventState & SCARD_STATE_PRESENT) return true;
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      }
    }
    return false;
  }

  SimPcscd pcscd_;
  SimReader reader_;
  CardSim card_;
  std::unique_ptr<VpcdClient> client_;
  PcscContext context_ = 0;
};

Session* gSession = nullptr;

void Transmit(benchmark::State& state, const Bytes& apdu) {
  CLoadPCSC& pcsc = LoadPcsc();
  PcscIoRequest pci{gSession->protocol, sizeof(PcscIoRequest)};
  u8 response[300];
  for (auto _ : state) {
    PcscDword length = sizeof response;
    u32 rv = pcsc.SCardTransmit(nullptr, gSession->card, &pci, apdu.data(), apdu.size(), nullptr, response,
                                &length);
    if (rv != SCARD_S_SUCCESS || length < 2) {
      state.SkipWithError("transmit failed");
      break;
    }
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PcscSelectRoundTrip(benchmark::State& state) { Transmit(state, kSelect); }
void BM_PcscReadBinary256RoundTrip(benchmark::State& state) { Transmit(state, kReadBinary); }

void BM_CardSimSelectOnly(benchmark::State& state) {
  CardSim card;
  const u16 ef[] = {0x2F00};
  card.Files().AddEf(ef, Bytes(256, 0x5A));
  for (auto _ : state) benchmark::DoNotOptimize(card.Process(kSelect));
}

BENCHMARK(BM_PcscSelectRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PcscReadBinary256RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardSimSelectOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return RunWithSession(argc, argv, "PcscBench", &gSession); }
