// Time per APDU through the card layer (CCard::SendCommand over
// CReaderPCSC, with the session kept open as the smart-card handler keeps
// it during an operation) beside the raw SCardTransmit round trip of the
// same SELECT to the same simulated card, in the same run.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/ReaderPCSC.h"
#include "BenchSession.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "sim/CardSim.h"
#include "sim/SimPcscd.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"

namespace {

using Bytes = std::vector<u8>;

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};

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
    pcsc_ = std::make_unique<CReaderPCSC>(reader_.Name().c_str(), nullptr);
    if (!pcsc_->Initialize() || !client_->Insert()) {
      *error = "the reader " + reader_.Name() + " did not open";
      return false;
    }
    for (int i = 0; i < 100 && !pcsc_->IsCardPresent(); ++i) OsSleep(50);
    cardObject_ = std::make_unique<CCard>(pcsc_.get());
    // The handler holds the session across an operation's commands.
    pcsc_->SetKeepConnected(true);
    u16 sw = 0;
    if (cardObject_->SendCommand(0x00, 0xA4, 0x00, 0x0C, kSelect.data() + 5, 2, nullptr, nullptr, &sw) != CKR_OK ||
        sw != 0x9000) {
      *error = "the simulated card did not answer in " + reader_.Name();
      return false;
    }
    return true;
  }

  void Close() {
    if (pcsc_) pcsc_->EndSession();
    cardObject_.reset();
    pcsc_.reset();
    if (client_) client_->Remove();
    reader_.Release();
    pcscd_.Stop();
  }

  CCard* card() { return cardObject_.get(); }

  // A second, raw connection for the peer figure.
  bool OpenRaw() {
    CLoadPCSC& pcsc = LoadPcsc();
    return pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) == SCARD_S_SUCCESS &&
           pcsc.SCardConnect(nullptr, context_, reader_.Name().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                             &raw, &protocol) == SCARD_S_SUCCESS;
  }
  void CloseRaw() {
    CLoadPCSC& pcsc = LoadPcsc();
    if (raw) pcsc.SCardDisconnect(nullptr, raw, SCARD_LEAVE_CARD);
    if (context_) pcsc.SCardReleaseContext(nullptr, context_);
    raw = 0;
    context_ = 0;
  }

  PcscHandle raw = 0;
  PcscDword protocol = 0;

 private:
  SimPcscd pcscd_;
  SimReader reader_;
  CardSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::unique_ptr<CReaderPCSC> pcsc_;
  std::unique_ptr<CCard> cardObject_;
  PcscContext context_ = 0;
};

Session* gSession = nullptr;

void BM_CardSendCommandSelect(benchmark::State& state) {
  CCard* card = gSession->card();
  for (auto _ : state) {
    u16 sw = 0;
    if (card->SendCommand(0x00, 0xA4, 0x00, 0x0C, kSelect.data() + 5, 2, nullptr, nullptr, &sw) != CKR_OK ||
        sw != 0x9000) {
      state.SkipWithError("SendCommand failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawTransmitSelect(benchmark::State& state) {
  // The card layer's transaction is open on the other connection; end it
  // for the raw figure and take it up again after.
  gSession->card()->GetReader()->EndSession();
  if (!gSession->OpenRaw()) {
    state.SkipWithError("raw connect failed");
    return;
  }
  CLoadPCSC& pcsc = LoadPcsc();
  PcscIoRequest pci{gSession->protocol, sizeof(PcscIoRequest)};
  u8 response[300];
  for (auto _ : state) {
    PcscDword length = sizeof response;
    if (pcsc.SCardTransmit(nullptr, gSession->raw, &pci, kSelect.data(), kSelect.size(), nullptr, response,
                           &length) != SCARD_S_SUCCESS ||
        length < 2) {
      state.SkipWithError("transmit failed");
      break;
    }
  }
  gSession->CloseRaw();
  gSession->card()->GetReader()->SetKeepConnected(true);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CardSendCommandSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTransmitSelect)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return RunWithSession(argc, argv, "CardBench", &gSession); }
