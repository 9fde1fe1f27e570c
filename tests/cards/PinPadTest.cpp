// The pin pad through CReaderPCSC on a stand-in PC/SC library with CCID
// features: the feature list read at open, the PC/SC part 10 structures as
// they reach SCardControl, the START/KEY/FINISH dialogue and the answers.
#include <dlfcn.h>

#include "cards/CardTestSupport.h"
#include "cards/PcscSettings.h"
#include "cards/ReaderPCSC.h"
#include "core/ConfigTestRoot.h"
#include "system/LoadPCSC.h"

namespace {

// Runs the real PC/SC reader class on a fake library that the fixture steers through function
// pointers. SetUp loads the library and the settings; Open then installs a feature list, starts
// the reader, reads the ATR and puts a card on top. Verify sends a PIN command through card and
// reader, and Controls returns what arrived at the library, in order. Features must be set before
// the reader opens, and scripted keys or answers before the command that uses them.
class PinPad : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The loader below gets the same path. The system maps a library once per process, so values
    // set through this handle are the ones the reader's calls see.
    handle_ = dlopen(VEMOX_FAKE_CCID, RTLD_NOW);
    ASSERT_NE(handle_, nullptr) << dlerror();
    setFeatures_ = reinterpret_cast<void (*)(const u8*, unsigned)>(dlsym(handle_, "FakeCcidSetFeatures"));
    setKeys_ = reinterpret_cast<void (*)(const u8*, unsigned)>(dlsym(handle_, "FakeCcidSetKeys"));
    setAnswer_ = reinterpret_cast<void (*)(const u8*, unsigned)>(dlsym(handle_, "FakeCcidSetAnswer"));
    control_ = reinterpret_cast<bool (*)(unsigned, unsigned*, u8*, unsigned*)>(dlsym(handle_, "FakeCcidControl"));
    reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "FakeCcidReset"));
    ASSERT_TRUE(setFeatures_ && setKeys_ && setAnswer_ && control_ && reset_);
    reset_();
    loader_ = std::make_unique<CLoadPCSC>(VEMOX_FAKE_CCID);
    pcsc_internal::SetLoader(loader_.get());
    // The settings are read from this file by LoadPcscSettings, so it has to be written first.
    Write(MainPath(), "[SmartCardReader PCSC]\nModeCheckPinPad=yes\n");
    CConfig* config = GetConfig();
    LoadPcscSettings(config, false);
    ReleaseConfig(config);
  }
  // Users go before what they use: the card before its reader, the reader before the PC/SC state,
  // the loader pointer before the loader, and the library handle after all of them.
  void TearDown() override {
    card_.reset();
    reader_.reset();
    PcscShutdown();
    pcsc_internal::SetLoader(nullptr);
    loader_.reset();
    if (handle_) dlclose(handle_);
    ConfigTestRoot::TearDown();
  }

  // A failed ASSERT only leaves this helper, not the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Open(const Bytes& features) {
    setFeatures_(features.data(), static_cast<unsigned>(features.size()));
    reader_ = std::make_unique<CReaderPCSC>("Fake CCID 00 00", nullptr);
    ASSERT_TRUE(reader_->Initialize());
    u8 atr[64];
    u32 length = sizeof atr;
    ASSERT_EQ(reader_->ReadAtr(atr, &length), CKR_OK);
    card_ = std::make_unique<TestCard>(reader_.get());
  }

  // The control calls that carried a structure (codes of the list's tags).
  std::vector<std::pair<unsigned, Bytes>> Controls() {
    std::vector<std::pair<unsigned, Bytes>> all;
    for (unsigned n = 0;; ++n) {
      unsigned code = 0;
      u8 input[512];
      // Holds the capacity on entry and the real size on return, so it has to start afresh for
      // each call.
      unsigned length = sizeof input;
      if (!control_(n, &code, input, &length)) break;
      all.emplace_back(code, Bytes(input, input + length));
    }
    return all;
  }

  // The pin-pad mark is cleared after each exchange, so it is set here every time. The eight FF
  // bytes only reserve the PIN block; the digits come from the pin pad.
  CK_RV Verify(u16* sw) {
    const Bytes apdu = Hex("00 20 00 80 08 FF FF FF FF FF FF FF FF");
    reader_->SetPinPadCommand(kPinPadVerify);
    return card_->SendCommand(0x00, 0x20, 0x00, 0x80, apdu.data() + 5, 8, nullptr, nullptr, sw);
  }

  void* handle_ = nullptr;
  void (*setFeatures_)(const u8*, unsigned) = nullptr;
  void (*setKeys_)(const u8*, unsigned) = nullptr;
  void (*setAnswer_)(const u8*, unsigned) = nullptr;
  bool (*control_)(unsigned, unsigned*, u8*, unsigned*) = nullptr;
  void (*reset_)() = nullptr;
  std::unique_ptr<CLoadPCSC> loader_;
  std::unique_ptr<CReaderPCSC> reader_;
  std::unique_ptr<TestCard> card_;
};

// Each entry is a tag, the length 04 and a control code with its high byte first: 06 04 00 42 33
// 06 gives 0x00423306 for tag 06.
const Bytes kDirectOnly = Hex("06 04 00 42 33 06");
// Has no entry for tag 06, so verification has to take the dialogue instead of the direct call.
const Bytes kStartFinish = Hex("01 04 00 42 33 01  02 04 00 42 33 02  05 04 00 42 33 05  0B 04 00 42 33 0B");

TEST_F(PinPad, VerifyDirectSendsThePart10Structure) {
  ASSERT_NO_FATAL_FAILURE(Open(kDirectOnly));
  EXPECT_TRUE(reader_->HasPinPad());
  EXPECT_EQ(reader_->FeatureCode(kFeatureVerifyPinDirect), 0x00423306u);
  u16 sw = 0;
  ASSERT_EQ(Verify(&sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(reader_->GetPinPadCommand(), 0);  // cleared after the exchange
  const auto controls = Controls();
  ASSERT_EQ(controls.size(), 2u);  // the feature request, then VERIFY_PIN_DIRECT
  EXPECT_EQ(controls[0].first, 0x42000000u + 3400);
  EXPECT_EQ(controls[1].first, 0x00423306u);
  // Taken from the loaded settings rather than fixed, and stored low byte first in the structure.
  const u16 language = PcscGetState().pinPadLanguage;
  Bytes expected = Hex("00 00 82 08 00 08 04 02 FF");
  expected.push_back(static_cast<u8>(language));
  expected.push_back(static_cast<u8>(language >> 8));
  // 0D000000 is the length of the command that follows, 13 bytes, low byte first.
  const Bytes tail = Hex("00 000000 0D000000 00 20 00 80 08 FF FF FF FF FF FF FF FF");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(controls[1].second, expected);

  // Answers of the pin pad become PIN results.
  const Bytes incorrect = Hex("63 C2");
  setAnswer_(incorrect.data(), 2);
  // The low digit of 63 Cx counts the tries left: 2 gives 0xA0 for a wrong PIN, 0 gives 0xA4 for a
  // locked one.
  EXPECT_EQ(Verify(&sw), 0xA0u);
  const Bytes locked = Hex("63 C0");
  setAnswer_(locked.data(), 2);
  EXPECT_EQ(Verify(&sw), 0xA4u);
  // Modify without MODIFY_PIN_DIRECT nor the START/FINISH trio: cancelled.
  reader_->SetPinPadCommand(kPinPadChange);
  const Bytes change = Hex("FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF");
  EXPECT_EQ(card_->SendCommand(0x00, 0x24, 0x00, 0x80, change.data(), 16, nullptr, nullptr, &sw), 1u);
}

TEST_F(PinPad, StartKeysFinishDialogue) {
  ASSERT_NO_FATAL_FAILURE(Open(kStartFinish));
  EXPECT_TRUE(reader_->HasPinPad());
  const Bytes keys = Hex("2B 2B 2B 08 2B 2B 0D");
  // Queued before Verify, because that call runs the dialogue to its end.
  setKeys_(keys.data(), static_cast<unsigned>(keys.size()));
  u16 sw = 0;
  ASSERT_EQ(Verify(&sw), CKR_OK);
  EXPECT_EQ(sw, 0x9000);
  const auto controls = Controls();
  // Feature request, START, at least one key query and FINISH. How often keys are asked for is
  // left open, so FINISH is looked up from the back.
  ASSERT_GE(controls.size(), 4u);
  EXPECT_EQ(controls[1].first, 0x00423301u);  // START with the structure
  // 19 bytes of fixed fields and the 13-byte command.
  EXPECT_EQ(controls[1].second.size(), 19u + 13);
  EXPECT_EQ(controls[2].first, 0x00423305u);  // keys
  EXPECT_EQ(controls.back().first, 0x00423302u);  // FINISH
}

TEST_F(PinPad, AFeatureListOfSevenBytesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Open(Hex("06 04 00 42 33 06 00")));
  // Entries take six bytes, so seven cannot be a valid list. The complete first entry is dropped
  // with the rest.
  EXPECT_FALSE(reader_->HasPinPad());
  EXPECT_EQ(reader_->FeatureCode(kFeatureVerifyPinDirect), 0u);
}

}  // namespace
