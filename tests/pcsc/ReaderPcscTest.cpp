// The reader layer against the real pcscd with the simulated card in a vpcd
// virtual reader: listing, card recognition, APDUs of every case on T=0 and
// T=1, hostile cards, watching by status and notification threads, and the
// survival of a pcscd restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cards/Card.h"
#include "cards/CardFactory.h"
#include "cards/CardServices.h"
#include "cards/CardSettings.h"
#include "cards/PcscSettings.h"
#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "cards/ReaderPCSC.h"
#include "common/Bytes.h"
#include "core/ConfigTestRoot.h"
#include "sim/CardSim.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"

namespace {

using Bytes = std::vector<u8>;
using testbytes::Cat;
using testbytes::Counting;

// ATRs offering only one protocol.
const Bytes kAtrT0 = {0x3B, 0x88, 0x80, 0x00, 'v', 'e', 'm', 'o', 'x', ' ', 't', '0'};
Bytes AtrT1() {
  Bytes atr = {0x3B, 0x88, 0x80, 0x01, 'v', 'e', 'm', 'o', 'x', ' ', 't', '1'};
  u8 check = 0;
  for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
  atr.push_back(check);
  return atr;
}

// The card answers INS EC with its command data reversed (cases 2 and 4)
// and INS ED with no data (cases 1 and 3). INS E0 marks the card and INS E1
// asks for the mark, which the card keeps only while it stays powered (as
// a card keeps its selected file or a verified PIN).
class EchoSim : public CardSim {
 public:
  explicit EchoSim(Bytes atr) : CardSim(std::move(atr)) {
    SetHandler(0xED, [](const SimApdu&) { return SimResponse::Status(kSwOk); });
    SetHandler(0xEC, [](const SimApdu& a) {
      SimResponse r;
      r.data.assign(a.data.rbegin(), a.data.rend());
      if (r.data.empty()) r.data = {0x01, 0x02, 0x03};
      return r;
    });
    SetHandler(0xE0, [this](const SimApdu&) {
      marked_.store(true);
      return SimResponse::Status(kSwOk);
    });
    SetHandler(0xE1, [this](const SimApdu&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answerDelayMs_.load()));
      return SimResponse::Status(marked_.load() ? kSwOk : 0x6985);
    });
  }
  // INS E1 answers this late.
  void SetAnswerDelay(int ms) { answerDelayMs_.store(ms); }
  void PowerOn() override {
    Restarted();
    CardSim::PowerOn();
  }
  void Reset() override {
    Restarted();
    CardSim::Reset();
  }
  void PowerOff() override {
    Restarted();
    CardSim::PowerOff();
  }
  // Power-ons, resets and power-offs so far.
  int Restarts() const { return restarts_.load(); }

 private:
  void Restarted() {
    marked_.store(false);
    restarts_.fetch_add(1);
  }
  std::atomic<bool> marked_{false};
  std::atomic<int> restarts_{0};
  std::atomic<int> answerDelayMs_{0};
};

class ReaderPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(sim_.Claim()) << sim_.Error();
    savedCard_ = CardGetSettings();
    savedReader_ = ReaderGetSettings();
  }
  void TearDown() override {
    card_.reset();
    reader_.reset();
    if (client_) client_->Remove();
    ReleaseReaderTypes();
    CardGetSettings() = savedCard_;
    ReaderGetSettings() = savedReader_;
    ConfigTestRoot::TearDown();
  }

  void Load(const std::string& extra = "") {
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n" + extra);
    CConfig* config = GetConfig();
    ReaderLoadSettings(config);
    LoadReaderTypes(config);
    ReleaseConfig(config);
  }

  bool Listed() {
    std::vector<char> names(8192);
    u32 size = static_cast<u32>(names.size());
    if (ListAllReaders(names.data(), &size) != CKR_OK) return false;
    return IsNameInReaderList(sim_.Name().c_str(), names.data(), size);
  }

  template <typename Test>
  static bool Eventually(Test test, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (test()) return true;
      OsSleep(50);
    }
    return false;
  }

  void Open(Bytes atr) {
    card_.reset();
    reader_.reset();
    if (client_) client_->Remove();
    sim_card_ = std::make_unique<EchoSim>(std::move(atr));
    ASSERT_TRUE(Eventually([&] { return Listed(); })) << sim_.Name();
    reader_.reset(CreateReaderByName(sim_.Name().c_str()));
    ASSERT_TRUE(reader_);
    ASSERT_TRUE(reader_->Initialize());
    // The previous user's card must be out first.
    ASSERT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
    client_ = std::make_unique<VpcdClient>(sim_card_.get(), sim_.Port());
    ASSERT_TRUE(client_->Insert());
    ASSERT_TRUE(Eventually([&] { return reader_->IsCardPresent(); }));
  }

  u16 Send(u8 cla, u8 ins, const Bytes& data, u32 capacity, Bytes* out, CK_RV* rv = nullptr) {
    std::vector<u8> response(capacity);
    u32 length = capacity;
    u16 sw = 0;
    CK_RV result = card_->SendCommand(cla, ins, 0x00, 0x00, data.empty() ? nullptr : data.data(),
                                      static_cast<u32>(data.size()), capacity ? response.data() : nullptr,
                                      capacity ? &length : nullptr, &sw);
    if (rv) *rv = result;
    if (out) out->assign(response.begin(), response.begin() + (result == CKR_OK && capacity ? length : 0));
    return sw;
  }

  SimReader sim_;
  std::unique_ptr<EchoSim> sim_card_;
  std::unique_ptr<VpcdClient> client_;
  std::unique_ptr<CReader> reader_;
  std::unique_ptr<CCard> card_;
  CardSettings savedCard_;
  ReaderSettings savedReader_;
};

TEST_F(ReaderPcsc, ListsRecognisesAndCarriesApdus) {
  Load();
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  EXPECT_EQ(card_->GetCardType(), kCardTypeUnknown);
  u8 atr[64];
  u32 length = sizeof atr;
  card_->GetAtr(atr, &length);
  EXPECT_EQ(Bytes(atr, atr + length), AtrT1());
  EXPECT_EQ(reader_->GetProtocol(), kProtocolT1);

  // Configured by ATR: the MIFARE card.
  char hex[80];
  card_->GetAtrHex(hex, sizeof hex);
  Write(MainPath(), std::string("[SmartCardReader PCSC]\n[ATR]\n1=") + hex + ",MIFARE\n");
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  EXPECT_EQ(card_->GetCardType(), kCardTypeMifare);

  Bytes out;
  EXPECT_EQ(Send(0x00, 0xEC, Bytes{1, 2, 3}, 16, &out), 0x9000);
  EXPECT_EQ(out, (Bytes{3, 2, 1}));
}

// Every case, short and extended, chained or not, arrives as the card layer
// built it; on T=0 case 4 comes without Le and the data follow 61xx.
TEST_F(ReaderPcsc, EveryCaseReachesTheCardByteForByte) {
  Load();
  for (bool t1 : {true, false}) {
    SCOPED_TRACE(t1 ? "T=1" : "T=0");
    ASSERT_NO_FATAL_FAILURE(Open(t1 ? AtrT1() : kAtrT0));
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
    ASSERT_EQ(reader_->GetProtocol(), t1 ? kProtocolT1 : kProtocolT0);
    sim_card_->SetT0Behaviour(!t1);
    sim_card_->SetChaining(true);
    sim_card_->ClearReceived();
    const Bytes d5 = Counting(5, 7);
    const Bytes d300 = Counting(300, 7);
    const Bytes d600 = Counting(600, 7);
    Bytes out;
    CardGetSettings().commandChaining = 255;
    EXPECT_EQ(Send(0x00, 0xED, {}, 0, nullptr), 0x9000);                      // case 1
    EXPECT_EQ(Send(0x00, 0xEC, {}, 3, &out), 0x9000);                         // case 2
    EXPECT_EQ(Send(0x00, 0xED, d5, 0, nullptr), 0x9000);                      // case 3
    const u16 case4 = Send(0x00, 0xEC, d5, 5, &out);                          // case 4
    card_->SetNoChaining(true);
    EXPECT_EQ(Send(0x00, 0xED, d300, 0, nullptr), 0x9000);                    // case 3 extended
    card_->SetNoChaining(false);
    EXPECT_EQ(Send(0x00, 0xED, d600, 0, nullptr), 0x9000);                    // chained
    const auto received = sim_card_->Received();
    const std::vector<Bytes> expected = {
        {0x00, 0xED, 0x00, 0x00},
        {0x00, 0xEC, 0x00, 0x00, 0x03},
        Cat({{0x00, 0xED, 0x00, 0x00, 0x05}, d5}),
        t1 ? Cat({{0x00, 0xEC, 0x00, 0x00, 0x05}, d5, {0x05}}) : Cat({{0x00, 0xEC, 0x00, 0x00, 0x05}, d5}),
        Cat({{0x00, 0xED, 0x00, 0x00, 0x00, 0x01, 0x2C}, d300}),
        Cat({{0x10, 0xED, 0x00, 0x00, 0xFF}, Bytes(d600.begin(), d600.begin() + 255)}),
        Cat({{0x10, 0xED, 0x00, 0x00, 0xFF}, Bytes(d600.begin() + 255, d600.begin() + 510)}),
        Cat({{0x00, 0xED, 0x00, 0x00, 0x5A}, Bytes(d600.begin() + 510, d600.end())}),
    };
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], expected[i]) << i;
    if (t1) {
      EXPECT_EQ(case4, 0x9000);
      EXPECT_EQ(out, (Bytes{28, 21, 14, 7, 0}));
    } else {
      // The family fetches the data itself.
      EXPECT_EQ(case4, 0x6105);
      EXPECT_EQ(Send(0x00, 0xEC, d5, 5, &out), 0x6105);
      Bytes fetched;
      std::vector<u8> response(5);
      u32 length = 5;
      u16 sw = 0;
      ASSERT_EQ(card_->SendCommand(0x00, 0xC0, 0, 0, nullptr, 0, response.data(), &length, &sw), CKR_OK);
      EXPECT_EQ(sw, 0x9000);
      EXPECT_EQ(Bytes(response.begin(), response.begin() + length), (Bytes{28, 21, 14, 7, 0}));
      // A wrong Le is answered 6Cxx with the right one.
      EXPECT_EQ(Send(0x00, 0xEC, {}, 2, &out), 0x6C03);
    }
    // Injected status words reach the caller unchanged.
    sim_card_->InjectStatus({0x63C2, 0x6A82});
    EXPECT_EQ(Send(0x00, 0xED, {}, 0, nullptr), 0x63C2);
    EXPECT_EQ(Send(0x00, 0xED, {}, 0, nullptr), 0x6A82);
    EXPECT_EQ(card_->GetLastStatusWord(), 0x6A82);
  }
}

TEST_F(ReaderPcsc, HostileCardsGetCleanErrors) {
  Load();
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  CK_RV rv = 0;
  Bytes out;
  // An empty frame is left out here: vpcd never answers it and pcscd,
  // which has no time-out of its own for an exchange, waits for good (the
  // card layer's answer to an empty response is checked on the scripted
  // reader).
  for (CardSim::Hostile mode : {CardSim::Hostile::ShortAnswer, CardSim::Hostile::LongAnswer}) {
    sim_card_->SetHostile(mode);
    Send(0x00, 0xEC, {}, 16, &out, &rv);
    EXPECT_NE(rv, CKR_OK) << static_cast<int>(mode);
    EXPECT_TRUE(out.empty());
    // The card answers normally again.
    EXPECT_EQ(Send(0x00, 0xEC, Bytes{9}, 16, &out, &rv), 0x9000) << static_cast<int>(mode);
    EXPECT_EQ(rv, CKR_OK);
  }
  sim_card_->SetHostile(CardSim::Hostile::Disconnect);
  Send(0x00, 0xEC, {}, 16, &out, &rv);
  EXPECT_NE(rv, CKR_OK);
  EXPECT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
  Send(0x00, 0xEC, {}, 16, &out, &rv);
  EXPECT_EQ(rv, 0xE0u);  // no card: the session cannot be opened
}

// pcscd powers a card down soon after its last connection closed, and
// another program may reset it: the reader keeps its connection between
// sessions, so what the card was told outlasts an idle second and a late
// answer, and a reset by another connection is reported before the next
// command goes.
std::atomic<int> gResets{0};

TEST_F(ReaderPcsc, CardStateOutlastsIdleTimeAndResetsAreReported) {
  CardLayerServices services{};
  services.smartCardReset = [](const char*) { gResets.fetch_add(1); };
  CardRegisterServices(&services);
  Load();
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  ASSERT_EQ(Send(0x00, 0xE0, {}, 0, nullptr), 0x9000);
  const int restarts = sim_card_->Restarts();
  // Twice pcscd's poll period and more: a card without a connection would
  // have been powered down by now. The answer comes late as well: nothing
  // on the way gives up on a slow card.
  OsSleep(1500);
  sim_card_->SetAnswerDelay(1000);
  EXPECT_EQ(Send(0x00, 0xE1, {}, 0, nullptr), 0x9000);
  sim_card_->SetAnswerDelay(0);
  EXPECT_EQ(sim_card_->Restarts(), restarts);

  CLoadPCSC& pcsc = LoadPcsc();
  PcscContext context = 0;
  ASSERT_EQ(pcsc.SCardEstablishContext(nullptr, SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  PcscHandle other = 0;
  PcscDword protocol = 0;
  EXPECT_EQ(pcsc.SCardConnect(nullptr, context, sim_.Name().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, &other,
                              &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(pcsc.SCardDisconnect(nullptr, other, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  pcsc.SCardReleaseContext(nullptr, context);
  EXPECT_GT(sim_card_->Restarts(), restarts);
  gResets.store(0);
  // The reset card answers as a reset card does; the layers above heard of
  // the reset first, once.
  CK_RV rv = 0;
  EXPECT_EQ(Send(0x00, 0xE1, {}, 0, nullptr, &rv), 0x6985);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(gResets.load(), 1);
  EXPECT_EQ(Send(0x00, 0xE0, {}, 0, nullptr), 0x9000);
  EXPECT_EQ(Send(0x00, 0xE1, {}, 0, nullptr), 0x9000);
  EXPECT_EQ(gResets.load(), 1);
  CardRegisterServices(nullptr);
}

TEST_F(ReaderPcsc, WatchesCardsAndReadersWithItsThreads) {
  // StateTimeout starts a status thread per reader and the plug-and-play
  // notification thread; both end on their own cancel.
  Load("StateTimeout=1\n");
  ASSERT_TRUE(PcscGetState().notification.load());
  ASSERT_TRUE(Eventually([&] { return PcscGetState().notificationRunning.load() && Listed(); }));
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  auto* pcsc = static_cast<CReaderPCSC*>(reader_.get());
  EXPECT_TRUE(pcsc->IsStatusThreadRunning());
  client_->Remove();
  EXPECT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
  ASSERT_TRUE(client_->Insert());
  EXPECT_TRUE(Eventually([&] { return reader_->IsCardPresent(); }));
  // Freed while its status thread waits: the thread is stopped and joined.
  reader_.reset();
  ReleaseReaderTypes();
  EXPECT_FALSE(PcscGetState().notificationRunning.load());
}

// Stops and starts the shared pcscd: runs alone (see tests/CMakeLists.txt).
// The old reader asks for a reader detection when the service goes; as the
// supervisor does then, the readers are listed and opened again and the
// card answers through the new contexts.
std::atomic<int> gDetects{0};

TEST_F(ReaderPcsc, SurvivesAPcscdRestart) {
  if (!std::getenv("VEMOX_PCSC_RESTART")) GTEST_SKIP() << "runs alone as ReaderPcscRestart";
  CardLayerServices services{};
  services.requestReaderDetect = [] { gDetects.fetch_add(1); };
  CardRegisterServices(&services);
  Load("ReloadOnError=1\n");
  ReaderGetSettings().reloadOnError = 1;
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  Bytes out;
  ASSERT_EQ(Send(0x00, 0xEC, Bytes{1}, 4, &out), 0x9000);
  const std::string fixture = std::string(VEMOX_SOURCE_DIR) + "/tests/sim/pcscd-fixture.sh";
  const std::string dir = SimReader::FixtureDir();
  ASSERT_EQ(std::system((fixture + " stop " + dir).c_str()), 0);
  CK_RV rv = 0;
  Send(0x00, 0xEC, Bytes{1}, 4, &out, &rv);
  EXPECT_NE(rv, CKR_OK);
  EXPECT_FALSE(reader_->IsCardPresent());
  EXPECT_GT(gDetects.load(), 0);
  card_.reset();
  reader_.reset();
  ASSERT_EQ(std::system((fixture + " start " + dir).c_str()), 0);
  client_->Remove();
  ASSERT_NO_FATAL_FAILURE(Open(AtrT1()));
  card_.reset(CreateCard(reader_.get()));
  ASSERT_TRUE(card_);
  EXPECT_EQ(Send(0x00, 0xEC, Bytes{2}, 4, &out), 0x9000);
  EXPECT_EQ(out, Bytes{2});
  CardRegisterServices(nullptr);
}

}  // namespace
