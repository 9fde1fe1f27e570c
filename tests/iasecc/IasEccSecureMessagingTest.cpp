// Secure messaging of the IAS ECC family: the building blocks against the
// published worked example of ICAO Doc 9303 Part 11 (retail MAC, padding,
// send sequence counter, 87/99/8E wrapping and unwrapping, which that
// example shares with IAS ECC), the session-key derivation against
// OpenSSL, and hostile protected answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"
#include "cards/CardTestSupport.h"
#include "sim/IasEccSim.h"

namespace {

// The session fields, open to the test.
class SessionCard : public CCardIasEcc11 {
 public:
  using CCardIasEcc11::CCardIasEcc11;
  void Open(const Bytes& ksEnc, const Bytes& ksMac, const Bytes& ssc) {
    sm_.active = 1;
    std::memcpy(sm_.ksEnc, ksEnc.data(), 16);
    std::memcpy(sm_.ksMac, ksMac.data(), 16);
    std::memcpy(sm_.ssc, ssc.data(), 8);
  }
  Bytes Counter() const { return Bytes(sm_.ssc, sm_.ssc + 8); }
  using CCardIasEcc11::SendPinCommand;
  void SetDigest(u32 mechanism) { sm_.digest = mechanism; }
};

const Bytes kKsEnc = Hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kKsMac = Hex("F1CB1F1FB5ADF208806B89DC579DC1F8");
const Bytes kSsc = Hex("887022120C06C226");

class IasEccSecureMessaging : public CardTraceTest {
 protected:
  // One command through the wrapper; the response as a byte string.
  CK_RV Send(u8 ins, const Bytes& data, Bytes* out, u16* sw, u32 capacity = 64) {
    Bytes in = data;
    out->assign(capacity, 0);
    u32 got = capacity;
    CK_RV rv = card_.SendCommand(0x00, ins, 0x00, 0x00, in.empty() ? nullptr : in.data(), static_cast<u32>(in.size()),
                                 capacity ? out->data() : nullptr, capacity ? &got : nullptr, sw);
    out->resize(rv == CKR_OK && capacity ? got : 0);
    return rv;
  }
  ScriptReader reader_{kProtocolT1};
  SessionCard card_{&reader_};
};

TEST_F(IasEccSecureMessaging, CounterAndMacMatchThePublishedExample) {
  const struct {
    const char* before;
    const char* after;
  } counters[] = {{"887022120C06C226", "887022120C06C227"},
                  {"00000000000000FF", "0000000000000100"},
                  {"00FFFFFFFFFFFFFF", "0100000000000000"},
                  {"FFFFFFFFFFFFFFFF", "0000000000000000"}};
  for (const auto& row : counters) {
    Bytes counter = Hex(row.before);
    card_.IncrementCounter(counter.data());
    EXPECT_EQ(counter, Hex(row.after)) << row.before;
  }

  // With a counter: incremented first, then MACed in front of the data.
  const struct {
    const char* key;
    const char* counter;  // empty: none
    const char* data;
    const char* mac;
  } macs[] = {
      {"F1CB1F1FB5ADF208806B89DC579DC1F8", "887022120C06C226", "0CA4020C800000008709016375432908C044F6",
       "BF8B92D635FF24F8"},
      {"F1CB1F1FB5ADF208806B89DC579DC1F8", "887022120C06C227", "99029000", "FA855A5D4C50A8ED"},
      // The mutual authentication's MAC: 32 bytes get a whole padding block.
      {"7962D9ECE03D1ACD4C76089DCE131543", "",
       "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2", "5F1448EEA8AD90A7"},
  };
  for (const auto& row : macs) {
    SCOPED_TRACE(row.mac);
    const Bytes key = Hex(row.key);
    const Bytes data = Hex(row.data);
    Bytes counter = Hex(row.counter);
    u8 mac[8];
    ASSERT_TRUE(card_.ComputeMac(key.data(), counter.empty() ? nullptr : counter.data(), data.data(),
                                 static_cast<u32>(data.size()), mac));
    EXPECT_EQ(Bytes(mac, mac + 8), Hex(row.mac));
    Bytes signed_ = data;
    signed_.insert(signed_.end(), mac, mac + 8);
    Bytes again = Hex(row.counter);
    u32 length = static_cast<u32>(signed_.size());
    EXPECT_TRUE(card_.VerifyMac(key.data(), again.empty() ? nullptr : again.data(), signed_.data(), &length));
    EXPECT_EQ(length, data.size());
    signed_.back() ^= 1;
    again = Hex(row.counter);
    length = static_cast<u32>(signed_.size());
    EXPECT_FALSE(card_.VerifyMac(key.data(), again.empty() ? nullptr : again.data(), signed_.data(), &length));
  }
  u8 eight[8] = {};
  u32 length = 8;
  EXPECT_FALSE(card_.VerifyMac(kKsMac.data(), nullptr, eight, &length));
}

// SELECT EF.COM and two READ BINARY answers of the example, in the order of
// the example's counter: the command is byte-exact, the answers give their
// plain data.
TEST_F(IasEccSecureMessaging, WrapsAndUnwrapsThePublishedExchange) {
  card_.Open(kKsEnc, kKsMac, kSsc);
  reader_.answers.push_back(Hex("990290008E08FA855A5D4C50A8ED 9000"));
  u16 sw = 0;
  const Bytes fid = Hex("011E");
  ASSERT_EQ(card_.SendCommand(0x00, 0xA4, 0x02, 0x0C, fid.data(), 2, nullptr, nullptr, &sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  ASSERT_EQ(reader_.commands.size(), 1u);
  EXPECT_EQ(reader_.commands[0], Hex("0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800"));
  EXPECT_EQ(card_.Counter(), Hex("887022120C06C228"));

  // The answers do not depend on the command beyond the counter.
  reader_.answers.push_back(Hex("8709019FF0EC34F9922651990290008E08AD55CC17140B2DED 9000"));
  Bytes out;
  ASSERT_EQ(Send(0xB0, Hex("00"), &out, &sw), CKR_OK);
  EXPECT_EQ(out, Hex("60145F01"));
  // 97 01 and the expected length follow the cryptogram.
  const Bytes& sent = reader_.commands.back();
  ASSERT_GT(sent.size(), 20u);
  EXPECT_EQ(Bytes(sent.begin() + 5 + 11, sent.begin() + 5 + 14), Hex("970140"));
  reader_.answers.push_back(
      Hex("871901FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A990290008E08C8B2787EAEA07D74 9000"));
  ASSERT_EQ(Send(0xB0, Hex("04"), &out, &sw), CKR_OK);
  EXPECT_EQ(out, Hex("04303130365F36063034303030305C026175"));
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(card_.Counter(), Hex("887022120C06C22C"));
}

TEST_F(IasEccSecureMessaging, CommandObjectsFollowTheInstructionAndLength) {
  const struct {
    u8 ins;
    u32 length;
    const char* head;  // the command's first bytes after Lc
  } rows[] = {
      {0xD6, 16, "8719 01"},    // 16 bytes padded to 24
      {0xD6, 7, "8709 01"},     // to 8
      {0xB1, 8, "8510"},        // odd INS: 85 without the indicator
      {0xD6, 130, "878189 01"}, // BER length of two bytes
      {0xDB, 130, "858188"},    // PUT DATA is odd
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.head);
    card_.Open(kKsEnc, kKsMac, kSsc);
    reader_.commands.clear();
    reader_.answers.push_back(Hex("01 02 03 6988"));  // refused: no checksum
    Bytes out;
    u16 sw = 0;
    EXPECT_EQ(Send(row.ins, Bytes(row.length, 0x41), &out, &sw, 0), CKR_DEVICE_ERROR);
    ASSERT_EQ(reader_.commands.size(), 1u);
    const Bytes& c = reader_.commands[0];
    EXPECT_EQ(c[0], 0x0C);
    const Bytes head = Hex(row.head);
    EXPECT_EQ(Bytes(c.begin() + 5, c.begin() + 5 + static_cast<std::ptrdiff_t>(head.size())), head);
    // No expected data: no 97; the checksum ends the data.
    EXPECT_EQ(c[c.size() - 11], 0x8E);
  }
  // Commands without data and any command outside a session go as they are.
  card_.Open(kKsEnc, kKsMac, kSsc);
  reader_.commands.clear();
  reader_.answers.push_back(Hex("01 02 9000"));
  Bytes out;
  u16 sw = 0;
  ASSERT_EQ(Send(0xB0, {}, &out, &sw, 2), CKR_OK);
  EXPECT_EQ(reader_.commands[0], Hex("00B0000002"));
  EXPECT_EQ(out, Hex("0102"));
  card_.StopSecureMessaging();
  EXPECT_FALSE(card_.SecureMessagingActive());
  EXPECT_EQ(card_.Counter(), Bytes(8, 0));
  reader_.answers.push_back(Hex("9000"));
  ASSERT_EQ(Send(0xD6, Hex("AA"), &out, &sw, 0), CKR_OK);
  EXPECT_EQ(reader_.commands[1], Hex("00D6000001AA"));
}

// The objects of an answer with a checksum made under the counter that
// follows the card's.
Bytes Checked(const Bytes& counter, const Bytes& objects) {
  ScriptReader reader;
  SessionCard helper(&reader);
  Bytes c = counter;
  helper.IncrementCounter(c.data());  // the command's
  u8 mac[8];
  helper.ComputeMac(kKsMac.data(), c.data(), objects.data(), static_cast<u32>(objects.size()), mac);
  Bytes out = objects;
  out.push_back(0x8E);
  out.push_back(0x08);
  out.insert(out.end(), mac, mac + 8);
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

TEST_F(IasEccSecureMessaging, HostileAnswersAreErrorsNotData) {
  const Bytes good = Hex("8709019FF0EC34F992265199029000");
  const struct {
    const char* name;
    Bytes answer;
  } rows[] = {
      {"wrong checksum", Hex("8709019FF0EC34F9922651990290008E08AD55CC17140B2DEE 9000")},
      {"99 without 8E", Hex("99029000 9000")},
      {"plain refusal", Hex("6988")},
      {"checksum not last", Hex("8E08AD55CC17140B2DED 99029000 9000")},
      {"short checksum", Hex("990290008E04AD55CC17 9000")},
      {"87 longer than the answer", Checked(kSsc, Hex("8782FFFF019FF0EC34F9922651"))},
      {"87 without its cryptogram", Checked(kSsc, Hex("870101 99029000"))},
      {"87 without the indicator", Checked(kSsc, Hex("8700 99029000"))},
      {"cryptogram not of blocks", Checked(kSsc, Hex("8706019FF0EC34F9 99029000"))},
      {"no padding after deciphering", Checked(kSsc, Hex("870901 0011223344556677 99029000"))},
      {"unknown object", Checked(kSsc, Hex("5301AA 99029000"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    card_.Open(kKsEnc, kKsMac, Hex("887022120C06C228"));
    reader_.answers.push_back(row.answer);
    Bytes out;
    u16 sw = 0;
    EXPECT_EQ(Send(0xB0, Hex("00"), &out, &sw), CKR_DEVICE_ERROR);
    EXPECT_TRUE(out.empty());
  }
  // The same checksum builder gives an answer the card takes.
  Bytes out;
  u16 sw = 0;
  card_.Open(kKsEnc, kKsMac, Hex("887022120C06C228"));
  reader_.answers.push_back(Checked(Hex("887022120C06C228"), good));
  ASSERT_EQ(Send(0xB0, Hex("00"), &out, &sw), CKR_OK);
  EXPECT_EQ(out, Hex("60145F01"));
  // The answer larger than the caller's buffer is refused, not cut.
  card_.Open(kKsEnc, kKsMac, Hex("887022120C06C228"));
  reader_.answers.push_back(Checked(Hex("887022120C06C228"), good));
  EXPECT_EQ(Send(0xB0, Hex("00"), &out, &sw, 3), CKR_DEVICE_ERROR);
  // A status-only answer sets the status word.
  card_.Open(kKsEnc, kKsMac, Hex("887022120C06C228"));
  reader_.answers.push_back(Checked(Hex("887022120C06C228"), Hex("99026A82")));
  ASSERT_EQ(Send(0xB0, Hex("00"), &out, &sw), CKR_OK);
  EXPECT_EQ(sw, 0x6A82);
  EXPECT_TRUE(out.empty());
}

TEST_F(IasEccSecureMessaging, PlainDumpsNeverShowPinsOrDecipheredData) {
  SetDiagnosticMode(true);
  const Bytes counter = Hex("887022120C06C228");
  const Bytes answer = Checked(counter, Hex("8709019FF0EC34F992265199029000"));
  const struct {
    u8 ins;
    u8 p1;
    const char* data;
    bool commandShown;
    bool answerShown;
  } rows[] = {
      {0xB0, 0x00, "CAFE", true, true},
      {0x20, 0x00, "31323334", false, true},  // VERIFY
      {0x2A, 0x80, "0BADF00D", true, false},  // PSO DECIPHER: the answer is the plain value
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    TraceLines::Clear();
    card_.Open(kKsEnc, kKsMac, counter);
    reader_.answers.push_back(answer);
    const Bytes data = Hex(row.data);
    u8 out[32];
    u32 got = sizeof out;
    u16 sw = 0;
    ASSERT_EQ(card_.SendCommand(0x00, row.ins, row.p1, 0x86, data.data(), static_cast<u32>(data.size()), out, &got,
                                &sw),
              CKR_OK);
    EXPECT_EQ(TraceLines::Count(std::string("              *** ") + row.data), row.commandShown ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count(row.data), row.commandShown ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count("              --- 60145F01"), row.answerShown ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count("60145F01"), row.answerShown ? 1u : 0u);
  }
  // A key written through the PIN path (the officer's new key) stays out
  // whatever its instruction.
  TraceLines::Clear();
  card_.Open(kKsEnc, kKsMac, counter);
  reader_.answers.push_back(Checked(counter, Hex("99029000")));
  const Bytes key = Hex("00112233445566778899AABBCCDDEEFF");
  u16 sw = 0;
  ASSERT_EQ(card_.SendPinCommand(0xDB, 0x3F, 0xFF, key.data(), static_cast<u32>(key.size()), &sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(reader_.commands.back()[0], 0x0C);
  EXPECT_EQ(TraceLines::Count("***"), 0u);
  EXPECT_EQ(TraceLines::Count("00112233445566778899AABBCCDDEEFF"), 0u);
}

TEST_F(IasEccSecureMessaging, SessionKeysAreDigestsOfTheXoredHalves) {
  Bytes kIfd(32);
  Bytes kIcc(32);
  for (u32 i = 0; i < 32; ++i) {
    kIfd[i] = static_cast<u8>(i * 7 + 1);
    kIcc[i] = static_cast<u8>(0xF0 - i);
  }
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    card_.SetDigest(sha256 ? 0x250 : 0x220);
    u8 ksMac[16];
    u8 ksEnc[16];
    ASSERT_TRUE(card_.DeriveSessionKeys(kIfd.data(), kIcc.data(), ksMac, ksEnc, 16));
    for (u8 counter : {u8{1}, u8{2}}) {
      Bytes input(32);
      for (u32 i = 0; i < 32; ++i) input[i] = static_cast<u8>(kIfd[i] ^ kIcc[i]);
      input.insert(input.end(), {0, 0, 0, counter});
      u8 digest[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      EVP_Digest(input.data(), input.size(), digest, &n, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
      EXPECT_EQ(Bytes(digest, digest + 16), counter == 1 ? Bytes(ksEnc, ksEnc + 16) : Bytes(ksMac, ksMac + 16));
    }
  }
}

}  // namespace

// ---- against the simulated card ----

namespace {

const char* const kAtrV11 = "3BDF960080B1FE451F8380F9A000000077010800072353454389";
const Bytes kDeviceEnc = Hex("0123456789ABCDEFFEDCBA9876543210");
const Bytes kDeviceMac = Hex("89ABCDEF0123456776543210FEDCBA98");

// The card's terminal keys from the test instead of "SmartCard Keys".
class KeyedCard : public CCardIasEcc11 {
 public:
  using CCardIasEcc11::CCardIasEcc11;
  bool GetSecureMessagingKey(u8* encryptionKey, u8* macKey, u32 keyLength) override {
    if (enc.size() != keyLength) return false;
    std::memcpy(encryptionKey, enc.data(), keyLength);
    std::memcpy(macKey, mac.data(), keyLength);
    return true;
  }
  Bytes enc = kDeviceEnc;
  Bytes mac = kDeviceMac;
};

PinRef UserPin() {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 0x01;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  return pin;
}

CardPath PathOf(const Bytes& bytes) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

class IasEccSecureSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(kAtrV11));
    sim_->SetPin(0x01, "1234");
    sim_->SetDeviceKeys(kDeviceEnc, kDeviceMac);
    const u16 app = IasEccSim::kApplicationDf;
    // Creating in the application needs secure messaging.
    ASSERT_TRUE(sim_->SetConditions({app}, 0x7F, {0x00, 0xFF, 0xFF, 0xFF, 0x40, 0x40, 0x00}));
    ASSERT_TRUE(sim_->AddFile({app, 0x4403}, Bytes(16, 0x00), 0x00, 0x52));
    ASSERT_TRUE(sim_->AddFile({app, 0x4404}, Bytes(4, 0x11)));
    ASSERT_TRUE(sim_->SetConditions({app, 0x4404}, 0x7B, {0x40, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    sim_->PowerOn();
    reader_.card = sim_.get();
    const Bytes& atr = sim_->Atr();
    ASSERT_EQ(card_.SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    SelectApplication();
  }
  void SelectApplication() {
    const Bytes aid = IasEccSim::ApplicationAid();
    ASSERT_EQ(card_.SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  size_t Count(u8 cla, u8 ins) const {
    size_t n = 0;
    for (size_t i = mark_; i < reader_.commands.size(); ++i) {
      n += reader_.commands[i].size() > 1 && reader_.commands[i][0] == cla && reader_.commands[i][1] == ins;
    }
    return n;
  }
  std::unique_ptr<IasEccSim> sim_;
  ScriptReader reader_{kProtocolT1};
  KeyedCard card_{&reader_};
  size_t mark_ = 0;
};

TEST_F(IasEccSecureSim, ProtectedWriteCreateAndDeleteWithEitherDerivation) {
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    sim_->SetSha256Derivation(sha256);
    TraceLines::Clear();
    PinRef pin = UserPin();
    Bytes data(16, sha256 ? 0x66 : 0x11);
    ByteString in{16, data.data()};
    CardPath file = PathOf(Hex("3F00 5000 4403"));
    mark_ = reader_.commands.size();
    ASSERT_EQ(card_.WriteFile(&file, &in, &pin), CKR_OK);
    EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4403}), data);
    // VERIFY and UPDATE BINARY went protected; the session is closed after.
    EXPECT_EQ(Count(0x0C, 0x20), 1u);
    EXPECT_EQ(Count(0x0C, 0xD6), 1u);
    EXPECT_EQ(Count(0x00, 0xD6), 0u);
    EXPECT_FALSE(card_.SecureMessagingActive());
    EXPECT_EQ(TraceLines::Count(sha256 ? "CardIASECC - Secure messaging started (SHA-256)"
                                       : "CardIASECC - Secure messaging started (SHA-1)"),
              1u);
  }
  const u32 taken = sim_->SecureCommands();
  SelectApplication();
  const u8 access[5] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
  Bytes content = Hex("0A0B0C");
  ByteString data{3, content.data()};
  CardPath created = PathOf(Hex("3F00 5000 4410"));
  ASSERT_EQ(card_.CreateFile(0, &data, access, nullptr, &created), CKR_OK);
  EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4410}), content);
  EXPECT_GT(sim_->SecureCommands(), taken);
  SelectApplication();
  CardPath doomed = PathOf(Hex("3F00 5000 4404"));
  ASSERT_EQ(card_.DeleteFile(&doomed, nullptr), CKR_OK);
  EXPECT_FALSE(sim_->HasFile({IasEccSim::kApplicationDf, 0x4404}));
  EXPECT_EQ(sim_->SecureRefusals(), 0u);
}

TEST_F(IasEccSecureSim, WithoutKeysOrWithWrongKeysNothingIsSentInPlain) {
  PinRef pin = UserPin();
  Bytes data(16, 0x77);
  ByteString in{16, data.data()};
  CardPath file = PathOf(Hex("3F00 5000 4403"));
  for (const Bytes& enc : {Bytes{}, Hex("00000000000000000000000000000000")}) {
    SCOPED_TRACE(enc.size());
    card_.enc = enc;
    mark_ = reader_.commands.size();
    EXPECT_NE(card_.WriteFile(&file, &in, &pin), CKR_OK);
    EXPECT_EQ(Count(0x00, 0xD6) + Count(0x0C, 0xD6), 0u);
    EXPECT_EQ(Count(0x00, 0x20), 0u);
    EXPECT_EQ(Count(0x00, 0x82), enc.empty() ? 0u : 1u);
    EXPECT_FALSE(card_.SecureMessagingActive());
    SelectApplication();
    const u8 access[5] = {};
    ByteString none{0, nullptr};
    CardPath created = PathOf(Hex("3F00 5000 4411"));
    EXPECT_NE(card_.CreateFile(4, &none, access, nullptr, &created), CKR_OK);
    EXPECT_EQ(Count(0x00, 0xE0) + Count(0x0C, 0xE0), 0u);
  }
  EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4403}), Bytes(16, 0));
  EXPECT_FALSE(sim_->HasFile({IasEccSim::kApplicationDf, 0x4411}));
}

TEST_F(IasEccSecureSim, TheCardRefusesAForgedOrReplayedCommand) {
  ASSERT_EQ(card_.StartSecureMessaging(), CKR_OK);
  ASSERT_TRUE(sim_->SessionOpen());
  // A protected SELECT the card takes, then the same bytes again.
  const Bytes id = Hex("4404");
  u8 fcp[256];
  u32 got = sizeof fcp;
  u16 sw = 0;
  ASSERT_EQ(card_.SendCommand(0x00, 0xA4, 0x02, 0x04, id.data(), 2, fcp, &got, &sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(fcp[0], 0x62);
  const Bytes replayed = reader_.commands.back();
  EXPECT_EQ(sim_->Process(replayed), Hex("6988"));
  EXPECT_FALSE(sim_->SessionOpen());

  // A command whose checksum was altered on the way.
  ASSERT_EQ(card_.StartSecureMessaging(), CKR_OK);
  reader_.answers.push_back(Hex("6F00"));  // the command stops here
  got = sizeof fcp;
  EXPECT_NE(card_.SendCommand(0x00, 0xA4, 0x02, 0x04, id.data(), 2, fcp, &got, &sw), CKR_OK);
  Bytes forged = reader_.commands.back();
  forged[forged.size() - 2] ^= 0x01;
  EXPECT_EQ(sim_->Process(forged), Hex("6988"));
  EXPECT_FALSE(sim_->SessionOpen());
  EXPECT_EQ(sim_->SecureRefusals(), 2u);
  card_.StopSecureMessaging();
}

}  // namespace
