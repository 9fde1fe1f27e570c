// The CT-API reader on the test CT-API library: configured lines and the
// list of them, the reader factory, the terminal's status records, the
// card's ATR, PIV signing through the terminal, the keypad's PERFORM
// VERIFICATION and PERFORM MODIFICATION with their answers, and the dump of
// commands that never shows a PIN.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cards/Card.h"
#include "cards/CardFactory.h"
#include "cards/CardPIV.h"
#include "cards/CardTestSupport.h"
#include "cards/ReaderCTAPI.h"
#include "cards/ReaderFactory.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePIV.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "system/OsTime.h"

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void SimCard(void* user, const unsigned char* command, unsigned length, unsigned char* response,
             unsigned* responseLength) {
  auto* sim = static_cast<CardSim*>(user);
  const Bytes answer = sim->Process(std::span<const u8>(command, length));
  if (answer.size() > *responseLength) {
    *responseLength = 0;
    return;
  }
  std::memcpy(response, answer.data(), answer.size());
  *responseLength = static_cast<unsigned>(answer.size());
}

struct FakeCtapi {
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*attach)(void (*)(void*, const unsigned char*, unsigned, unsigned char*, unsigned*), void*,
                 const unsigned char*, unsigned) = nullptr;
  void (*setInit)(signed char) = nullptr;
  void (*setThrow)(int) = nullptr;
  void (*setRequestStatusOnly)(int) = nullptr;
  void (*setManufacturer)(const unsigned char*, unsigned) = nullptr;
  void (*setUnits)(const unsigned char*, unsigned) = nullptr;
  void (*setKeypad)(const char*, const char*, unsigned) = nullptr;
  unsigned (*lastTerminal)(unsigned char*, unsigned) = nullptr;
  int (*state)(int) = nullptr;

  template <typename T>
  void Bind(T* function, const char* name) {
    *function = reinterpret_cast<T>(dlsym(handle, name));
  }
  bool Open() {
    handle = dlopen(VEMOX_FAKE_CTAPI, RTLD_NOW);
    if (!handle) return false;
    Bind(&reset, "FakeCtapiReset");
    Bind(&attach, "FakeCtapiAttach");
    Bind(&setInit, "FakeCtapiSetInitResult");
    Bind(&setThrow, "FakeCtapiSetThrow");
    Bind(&setRequestStatusOnly, "FakeCtapiSetRequestStatusOnly");
    Bind(&setManufacturer, "FakeCtapiSetManufacturer");
    Bind(&setUnits, "FakeCtapiSetUnits");
    Bind(&setKeypad, "FakeCtapiSetKeypad");
    Bind(&lastTerminal, "FakeCtapiLastTerminalCommand");
    Bind(&state, "FakeCtapiState");
    return reset && attach && setInit && setThrow && setRequestStatusOnly && setManufacturer && setUnits &&
           setKeypad && lastTerminal && state;
  }
  Bytes LastTerminalCommand() {
    unsigned char buffer[512];
    const unsigned n = lastTerminal(buffer, sizeof buffer);
    return n <= sizeof buffer ? Bytes(buffer, buffer + n) : Bytes();
  }
};

const std::string kLine = std::string("1,7,") + VEMOX_FAKE_CTAPI;

class ReaderCtapi : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(fake_.Open()) << dlerror();
    fake_.reset();
    unsetenv("CTAPI_DEBUG");
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    sim_.SetPin("123456");
  }
  void TearDown() override {
    card_.reset();
    reader_.reset();
    ReleaseCtapiList();
    fake_.reset();
    unsetenv("CTAPI_DEBUG");
    TraceSetCallback(saved_);
    if (fake_.handle) dlclose(fake_.handle);
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& body) {
    Write(MainPath(), "[SmartCardReader CTAPI]\n" + body);
    CConfig* config = GetConfig();
    LoadCtapiSettings(config);
    ReleaseConfig(config);
  }
  void InsertPiv() { fake_.attach(&SimCard, &sim_, sim_.Atr().data(), static_cast<unsigned>(sim_.Atr().size())); }
  CReaderCTAPI& Start(const std::string& line = kLine) {
    reader_ = std::make_unique<CReaderCTAPI>(line.c_str());
    EXPECT_TRUE(reader_->Initialize());
    return *reader_;
  }
  std::string Name() {
    char name[33] = {};
    reader_->GetName(name, sizeof name, false);
    return name;
  }

  FakeCtapi fake_;
  PivSim sim_;
  std::unique_ptr<CReaderCTAPI> reader_;
  std::unique_ptr<CCard> card_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(ReaderCtapi, LinesNameTerminalPortAndLibrary) {
  struct Case {
    std::string line;
    bool valid;
    u16 ctn;
    u16 pn;
  };
  const Case cases[] = {
      {"1,2,/lib/ctapi.so", true, 1, 2},
      {"12,65535,/x,with,commas.so", true, 12, 65535},
      {"1,2", false, 0, 0},
      {"1,2,", false, 0, 0},
      {"1", false, 0, 0},
      {"a,2,/x.so", false, 0, 0},
      {"1,70000,/x.so", false, 0, 0},
      {"1,2,/" + std::string(259, 'p'), false, 0, 0},
      {"1,2,/" + std::string(258, 'p'), true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CReaderCTAPI reader(c.line.c_str());
    EXPECT_EQ(reader.IsValid(), c.valid);
    EXPECT_EQ(reader.GetKind(), kReaderKindCtapi);
    if (!c.valid) {
      EXPECT_FALSE(reader.Initialize());
      u8 atr[40];
      u32 length = sizeof atr;
      EXPECT_EQ(reader.OpenCard(atr, &length, nullptr, 0), CKR_FUNCTION_FAILED);
      continue;
    }
    EXPECT_EQ(reader.Terminal(), c.ctn);
    EXPECT_EQ(reader.Port(), c.pn);
    EXPECT_EQ(std::string(reader.LibraryPath()), c.line.substr(c.line.find(',', c.line.find(',') + 1) + 1));
  }
}

TEST_F(ReaderCtapi, ConfiguredListStopsBeforeItsCapacity) {
  u32 length = 0;
  Configure("Mode=0\n1=1,1,/x.so\n");
  EXPECT_EQ(GetCtapiReaderList(nullptr, &length), CKR_FUNCTION_FAILED);

  // Three lines of 1000 bytes: the third would reach 2600.
  const std::string a = "1,1,/" + std::string(995, 'a');
  const std::string b = "2,1,/" + std::string(995, 'b');
  const std::string c = "3,1,/" + std::string(995, 'c');
  Configure("Mode=3\n1=" + a + "\n2=" + b + "\n3=" + c + "\n4=4,1,/d.so\n");
  ASSERT_EQ(GetCtapiReaderList(nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 2002u);
  std::string list(length, '\0');
  u32 small = 10;
  EXPECT_EQ(GetCtapiReaderList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 2002u);
  ASSERT_EQ(GetCtapiReaderList(list.data(), &length), CKR_OK);
  EXPECT_EQ(list, a + '\0' + b + '\0');
  EXPECT_EQ(TraceLines::Count("CTAPI - Configured: '3,1,"), 1u);
  // Mode 0x2 switches the dump on for the readers made after it.
  ASSERT_NE(getenv("CTAPI_DEBUG"), nullptr);
  EXPECT_STREQ(getenv("CTAPI_DEBUG"), "1");
  ReleaseCtapiList();
  EXPECT_EQ(GetCtapiReaderList(nullptr, &length), CKR_FUNCTION_FAILED);
}

TEST_F(ReaderCtapi, FactoryListsTheTerminalBesideThePcscReadersAndCreatesIt) {
  Write(MainPath(), "[SmartCardReader CTAPI]\nMode=1\n1=" + kLine + "\n");
  CConfig* config = GetConfig();
  LoadReaderTypes(config);
  ReleaseConfig(config);
  std::string all(8192, '\0');
  u32 size = static_cast<u32>(all.size());
  ASSERT_EQ(ListAllReaders(all.data(), &size), CKR_OK);
  all.resize(size);
  // The terminal's line comes last, after whatever PC/SC readers exist.
  ASSERT_GE(all.size(), kLine.size() + 2);
  EXPECT_EQ(all.substr(all.size() - kLine.size() - 2), kLine + '\0' + '\0');
  std::unique_ptr<CReader> made(CreateReaderByName(kLine.c_str()));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetKind(), kReaderKindCtapi);
  EXPECT_EQ(CreateReaderByName("2,7,/elsewhere.so"), nullptr);
  EXPECT_TRUE(CanWatchReaders());
  ReleaseReaderTypes();
  size = 8192;
  all.assign(8192, '\0');
  ListAllReaders(all.data(), &size);
  EXPECT_EQ(std::string(all.data(), size).find(kLine), std::string::npos);
}

TEST_F(ReaderCtapi, TerminalRecordsGiveNameManufacturerVersionAndKeypad) {
  struct Case {
    const char* what;
    Bytes record;
    Bytes units;
    u32 mode;
    std::string name;
    std::string manufacturer;
    u8 major;
    u8 minor;
    bool keypad;
  };
  const Bytes units = Hex("81 03 01 40 50 90 00");
  const Case cases[] = {
      {"V2.10", Hex("46 0F") + Bytes{'D', 'E', 'V', 'M', 'Q', 'K', 'P', '1', '0', '0', 'V', '2', '.', '1', '0'} +
                    Hex("90 00"),
       units, 1, "DEVMQ KP1007", "DEVMQ", 2, 10, false},
      {"keypad", Hex("46 0F") + Bytes{'D', 'E', 'V', 'M', 'Q', 'K', 'P', '1', '0', '0', 'V', '2', '.', '1', '0'} +
                     Hex("90 00"),
       units, 5, "DEVMQ KP1007", "DEVMQ", 2, 10, true},
      {"1.2.3 short type", Hex("46 0F") + Bytes{'A', 'B', 'C', 'D', 'E', 'T', '1', ' ', ' ', ' ', '1', '.', '2', '.', '3'} +
                               Hex("90 00"),
       Hex("81 02 01 40 90 00"), 5, "ABCDE T17", "ABCDE", 1, 23, false},
      {"other version", Hex("46 0F") + Bytes{'A', 'B', 'C', 'D', 'E', 'T', 'Y', 'P', 'E', '1', 'x', '.', '2', '.', '3'} +
                            Hex("90 00"),
       units, 1, "ABCDE TYPE17", "ABCDE", 0, 0, false},
      {"length byte wrong", Hex("46 10") + Bytes(15, 'A') + Hex("90 00"), units, 1, "SEVMQ DUMMY7", "SEVMQ", 1, 0,
       false},
      {"too short", Hex("46 02 41 41 90 00"), units, 1, "SEVMQ DUMMY7", "SEVMQ", 1, 0, false},
      {"no 9000", Hex("46 0F") + Bytes(15, 'A') + Hex("6A 00"), units, 1, "SEVMQ DUMMY7", "SEVMQ", 1, 0, false},
      {"unprintable", Hex("46 0F") + Bytes(15, 0x07) + Hex("90 00"), units, 1, "????? ?????7", "?????", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.reset();
    Configure("Mode=" + std::to_string(c.mode) + "\n");
    fake_.setManufacturer(c.record.data(), static_cast<unsigned>(c.record.size()));
    fake_.setUnits(c.units.data(), static_cast<unsigned>(c.units.size()));
    Start();
    ASSERT_TRUE(reader_->IsValid());
    EXPECT_EQ(Name(), c.name);
    char manufacturer[6] = {};
    reader_->GetManufacturer(manufacturer, 5);
    EXPECT_EQ(std::string(manufacturer), c.manufacturer);
    u8 major = 9;
    u8 minor = 9;
    reader_->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(reader_->HasPinPad(), c.keypad);
    EXPECT_EQ(fake_.state(4), 7);
    reader_.reset();
    EXPECT_EQ(fake_.state(3), 0) << "CT_close ends the terminal's session";
  }
}

TEST_F(ReaderCtapi, TerminalThatFailsIsReleasedAndInvalid) {
  struct Case {
    const char* what;
    signed char init;
    bool throws;
    Bytes units;
    const char* trace;
    int closes;
  };
  const Case cases[] = {
      {"CT_init fails", -8, false, Hex("81 01 01 90 00"), "CTAPI - Function CT_init failed CT_ERR_CT", 0},
      {"CT_init other code", -3, false, Hex("81 01 01 90 00"), "CTAPI - Function CT_init failed -3", 0},
      {"CT_data throws", 0, true, Hex("81 01 01 90 00"), "CTAPI - Exception thrown by CT_data", 1},
      {"units without 9000", 0, false, Hex("81 01 01 6F 00"), "CTAPI - Bad data status response", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.reset();
    TraceLines::Clear();
    fake_.setInit(c.init);
    fake_.setThrow(c.throws ? 1 : 0);
    fake_.setUnits(c.units.data(), static_cast<unsigned>(c.units.size()));
    InsertPiv();
    CReaderCTAPI reader(kLine.c_str());
    EXPECT_FALSE(reader.Initialize());
    EXPECT_FALSE(reader.IsValid());
    EXPECT_GE(TraceLines::Count(c.trace), 1u);
    EXPECT_EQ(fake_.state(1), c.closes);
    fake_.setThrow(0);
    u8 atr[40];
    u32 length = sizeof atr;
    EXPECT_EQ(reader.OpenCard(atr, &length, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(reader.IsCardPresent());
    u8 answer[8];
    u32 answerLength = sizeof answer;
    const u8 select[] = {0x00, 0xA4, 0x04, 0x00};
    EXPECT_EQ(reader.TransmitRaw(select, sizeof select, answer, &answerLength, 0), CKR_FUNCTION_FAILED);
  }
}

TEST_F(ReaderCtapi, DriverLogsFollowTheDebugFlags) {
  Start();
  EXPECT_EQ(fake_.state(2), 2);
  reader_.reset();
  setenv("CTAPI_DEBUG", "3", 1);
  Start();
  EXPECT_EQ(fake_.state(2), 1);
  EXPECT_EQ(TraceLines::Count("CTAPI - Enable driver trace"), 1u);
  EXPECT_GT(TraceLines::Count("CTAPI - Send: 01 01 02  2013004600"), 0u);
}

TEST_F(ReaderCtapi, CardPresenceAndAtrWithoutTheTerminalsStatusBytes) {
  Start();
  EXPECT_FALSE(reader_->IsCardPresent());
  u8 atr[64];
  u32 length = sizeof atr;
  EXPECT_NE(reader_->OpenCard(atr, &length, nullptr, 0), CKR_OK);
  InsertPiv();
  EXPECT_TRUE(reader_->IsCardPresent());
  for (int statusOnly : {0, 1}) {
    SCOPED_TRACE(statusOnly);
    fake_.setRequestStatusOnly(statusOnly);
    const int resets = fake_.state(5);
    length = sizeof atr;
    ASSERT_EQ(reader_->OpenCard(atr, &length, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(atr, atr + length), sim_.Atr());
    EXPECT_EQ(fake_.state(5) - resets, statusOnly) << "RESET ICC follows a bare status";
  }
  u8 tiny[4];
  length = sizeof tiny;
  EXPECT_EQ(reader_->OpenCard(tiny, &length, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CTAPI - Buffer too small"), 1u);
}

TEST_F(ReaderCtapi, PivCardIsRecognisedAndSignsThroughTheTerminal) {
  ASSERT_TRUE(sim_.GenerateKey(0x9A, false, 2048));
  InsertPiv();
  Start();
  u8 atr[64];
  u32 length = sizeof atr;
  ASSERT_EQ(reader_->ReadAtr(atr, &length), CKR_OK);
  card_.reset(CreateCard(reader_.get()));
  ASSERT_NE(card_, nullptr);
  EXPECT_NE(dynamic_cast<CCardPIV*>(card_.get()), nullptr);
  std::unique_ptr<CProfile> profile(CreateProfilePIV(card_.get(), nullptr));
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(profile->Initialize(), CKR_OK);

  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[200] = 0x00;
  for (u32 i = 201; i < 256; ++i) block[i] = static_cast<u8>(i);
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = 6;
  std::memcpy(pin.value, "123456", 6);
  CardPath key{};
  key.value = key.inlineStorage;
  key.reference = 0x9A;
  Bytes input = block;
  Bytes output(256);
  ByteString in{static_cast<u32>(input.size()), input.data()};
  ByteString out{static_cast<u32>(output.size()), output.data()};
  ASSERT_EQ(profile->Sign(CKM_RSA_X_509, &key, &pin, &in, &out), CKR_OK);
  output.resize(out.length);
  EXPECT_TRUE(sim_.VerifySignature(0x9A, block, output));
}

TEST_F(ReaderCtapi, KeypadVerificationFrameAndAnswers) {
  Configure("Mode=5\n");
  InsertPiv();
  Start();
  ASSERT_TRUE(reader_->HasPinPad());
  const Bytes selectPiv = Hex("00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00");
  u8 selected[258];
  u32 selectedLength = sizeof selected;
  ASSERT_EQ(reader_->TransmitRaw(selectPiv.data(), static_cast<u32>(selectPiv.size()), selected, &selectedLength, 0),
            CKR_OK);
  struct Case {
    const char* what;
    const char* typed;
    unsigned status;
    bool bcd;
    Bytes command;
    Bytes frame;
    CK_RV result;
    Bytes answer;
  };
  const Bytes verify = Hex("00 20 00 80 08 FF FF FF FF FF FF FF FF");
  const Bytes ascii = Hex("20 18 01 00 14 52 0F 01 06") + verify + Hex("80 01 0A");
  // A format-2 block: the length nibble goes into the control byte and the
  // digits start after the control byte of the block.
  const Bytes block = Hex("00 20 00 80 08 24 FF FF FF FF FF FF FF");
  const Case cases[] = {
      {"typed right", "123456", 0, false, verify, ascii, CKR_OK, Hex("90 00")},
      {"typed wrong", "654321", 0, false, verify, ascii, CKR_OK, Hex("63 C2")},
      {"time-out", "", 0x6400, false, verify, ascii, 1, Hex("64 00")},
      {"cancel", "", 0x6401, false, verify, ascii, 1, Hex("64 01")},
      {"bcd block", "", 0x6401, true, block, Hex("20 18 01 00 14 52 0F 40 07") + block + Hex("80 01 0A"), 1,
       Hex("64 01")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.SetPin("123456");
    fake_.setKeypad(c.typed, nullptr, c.status);
    reader_->SetPinPadCommand(static_cast<u8>(kPinPadVerify | (c.bcd ? kPinPadBcd : 0)));
    u8 answer[16];
    u32 length = sizeof answer;
    EXPECT_EQ(reader_->TransmitRaw(c.command.data(), static_cast<u32>(c.command.size()), answer, &length, 0),
              c.result);
    EXPECT_EQ(Bytes(answer, answer + length), c.answer);
    EXPECT_EQ(fake_.LastTerminalCommand(), c.frame);
    EXPECT_EQ(reader_->GetPinPadCommand(), 0) << "the pending pin-pad command is cleared";
  }
  // The modification carries both positions.
  fake_.setKeypad("", "", 0x6400);
  reader_->SetPinPadCommand(kPinPadChange);
  const Bytes change = Hex("00 24 00 80 10") + Bytes(16, 0xFF);
  u8 answer[16];
  u32 length = sizeof answer;
  EXPECT_EQ(reader_->TransmitRaw(change.data(), static_cast<u32>(change.size()), answer, &length, 0), 1u);
  EXPECT_EQ(fake_.LastTerminalCommand(), Hex("20 19 01 00 1D 52 18 01 06 0E") + change + Hex("80 01 0A"));
  reader_->SetPinPadCommand(kPinPadUnlock);
  EXPECT_EQ(reader_->TransmitRaw(change.data(), static_cast<u32>(change.size()), answer, &length, 0),
            CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ReaderCtapi, KeypadTimeoutAndCancelAreCleanErrorsOfTheLogin) {
  Configure("Mode=5\n");
  InsertPiv();
  Start();
  u8 atr[64];
  u32 length = sizeof atr;
  ASSERT_EQ(reader_->ReadAtr(atr, &length), CKR_OK);
  card_.reset(CreateCard(reader_.get()));
  ASSERT_NE(card_, nullptr);
  std::unique_ptr<CProfile> profile(CreateProfilePIV(card_.get(), nullptr));
  ASSERT_NE(profile, nullptr);
  ASSERT_EQ(profile->Initialize(), CKR_OK);
  struct Case {
    const char* typed;
    unsigned status;
    bool ok;
  };
  for (const Case& c : {Case{"", 0x6400, false}, Case{"", 0x6401, false}}) {
    SCOPED_TRACE(c.status);
    fake_.setKeypad(c.typed, nullptr, c.status);
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.empty = 1;
    const CK_RV rv = profile->VerifyPin(&pin, true);
    if (c.ok) {
      EXPECT_EQ(rv, CKR_OK);
    } else {
      EXPECT_NE(rv, CKR_OK);
      EXPECT_NE(rv, CKR_PIN_INCORRECT);
    }
    EXPECT_EQ(sim_.PinTries(), 3u) << "nothing reached the card's retry counter";
    EXPECT_EQ(fake_.LastTerminalCommand().size() > 2 ? fake_.LastTerminalCommand()[1] : 0, 0x18);
  }
}

TEST_F(ReaderCtapi, DumpShowsCommandsButNoPin) {
  setenv("CTAPI_DEBUG", "1", 1);
  InsertPiv();
  Start();
  const Bytes select = Hex("00 A4 04 00 09 A0 00 00 03 08 00 00 10 00 00");
  const Bytes verify = Hex("00 20 00 80 08 31 32 33 34 35 36 FF FF");
  // A storage card's LOAD KEYS carries a sector key.
  const Bytes loadKey = Hex("FF 82 20 00 06 B0 B1 B2 B3 B4 B5");
  u8 answer[258];
  for (const Bytes& command : {select, verify, loadKey}) {
    u32 length = sizeof answer;
    ASSERT_EQ(reader_->TransmitRaw(command.data(), static_cast<u32>(command.size()), answer, &length, 0), CKR_OK);
  }
  EXPECT_EQ(TraceLines::Count("CTAPI - Send: 01 00 02  00A4040009A0000003080000100000"), 1u);
  EXPECT_EQ(TraceLines::Count("CTAPI - Send: 01 00 02  0020008008 [8 bytes]"), 1u);
  EXPECT_EQ(TraceLines::Count("313233343536"), 0u);
  EXPECT_EQ(TraceLines::Count("CTAPI - Send: 01 00 02  FF82200006 [6 bytes]"), 1u);
  EXPECT_EQ(TraceLines::Count("B0B1B2B3B4B5"), 0u);
  EXPECT_EQ(TraceLines::Count("CTAPI - Receive: 9000"), 2u);
}

}  // namespace

namespace {

// The whole module: the terminal is a reader of the supervisor, its PIV
// card a token that logs in and signs.
class ModuleCtapi : public ReaderCtapi {
 protected:
  void TearDown() override {
    if (initialized_) {
      EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
    ReaderCtapi::TearDown();
  }
  CK_FUNCTION_LIST* f_ = nullptr;
  bool initialized_ = false;
};

TEST_F(ModuleCtapi, TerminalIsAReaderWhosePivCardSigns) {
  ASSERT_TRUE(ProvisionPivSim(&sim_, ""));
  InsertPiv();
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
                    "[SmartCardReader]\nTypeList=ctapi\nDetect=1\n[SmartCardReader CTAPI]\nMode=1\n1=" +
                        kLine + "\n");
  ClearPathCaches();
  ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  initialized_ = true;
  CK_SLOT_ID slot = 0;
  bool found = false;
  for (int attempt = 0; attempt < 40 && !found; ++attempt) {
    CK_ULONG count = 8;
    CK_SLOT_ID slots[8];
    if (f_->C_GetSlotList(true, slots, &count) == CKR_OK) {
      for (CK_ULONG i = 0; i < count && !found; ++i) {
        CK_SLOT_INFO info{};
        if (f_->C_GetSlotInfo(slots[i], &info) != CKR_OK) continue;
        const std::string description(reinterpret_cast<const char*>(info.slotDescription), 12);
        if (description == "DEVMQ KP1007") {
          slot = slots[i];
          found = true;
        }
      }
    }
    if (!found) OsSleep(250);
  }
  ASSERT_TRUE(found) << "no token in the terminal";
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  u8 pin[] = {'1', '2', '3', '4', '5', '6'};
  ASSERT_EQ(f_->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  u8 id = 0x9A;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
  ASSERT_EQ(f_->C_FindObjectsInit(session, find, 2), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG keys = 0;
  ASSERT_EQ(f_->C_FindObjects(session, &key, 1, &keys), CKR_OK);
  ASSERT_EQ(f_->C_FindObjectsFinal(session), CKR_OK);
  ASSERT_EQ(keys, 1u);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(session, &mechanism, key), CKR_OK);
  Bytes info = Hex("3031300D060960864801650304020105000420");
  for (u8 i = 0; i < 32; ++i) info.push_back(static_cast<u8>(i * 3));
  u8 signature[256];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(f_->C_Sign(session, info.data(), static_cast<CK_ULONG>(info.size()), signature, &length), CKR_OK);
  ASSERT_EQ(length, 256u);
  // The card's public key (OpenSSL's side) sees a PKCS#1 v1.5 block over
  // the DigestInfo.
  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[256 - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
  EXPECT_TRUE(sim_.VerifySignature(0x9A, block, Bytes(signature, signature + length)));
  EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

}  // namespace
