// The reader base (transmit frame, delayed release), the host-driven reader,
// the reader type list and the pin-pad structures of PC/SC part 10.
#include "cards/CardTestSupport.h"
#include "cards/ReaderExtern.h"
#include "cards/ReaderFactory.h"
#include "cards/ReaderPCSC.h"
#include "core/ConfigTestRoot.h"
#include "system/OsError.h"

namespace {

using ReaderBase = CardTraceTest;

// Tests the reader layer from the transmit frame up to the choice of readers. Transmit connects,
// sends through TransmitRaw and disconnects, unless the connection is kept or a lock delay holds
// it; ScriptReader's counters make that visible. External readers are built from a record of host
// function addresses, played here by Host. The type list comes from a configuration file and is
// shared state, so its fixture releases it after each test. The pin-pad functions at the end need
// no reader: bytes go in, bytes or codes come out.
TEST_F(ReaderBase, TransmitConnectsAndDisconnectsAroundEachCommand) {
  ScriptReader reader;
  u8 response[8];
  u32 length = sizeof response;
  const Bytes command = Hex("00 A4 00 00");
  ASSERT_EQ(reader.Transmit(command.data(), 4, response, &length, 500), CKR_OK);
  EXPECT_EQ(reader.connects, 1);
  EXPECT_EQ(reader.disconnects, 1);
  EXPECT_FALSE(reader.IsConnected());
  EXPECT_TRUE(reader.LastCommand().IsEqualBytes(command.data(), 4));
  EXPECT_TRUE(reader.LastResponse().IsEqualBytes("\x90\x00", 2));
  // A failed exchange must still disconnect, and it empties the last response so that the earlier
  // 90 00 is not taken for its answer.
  reader.failTransmit = true;
  length = sizeof response;
  EXPECT_EQ(reader.Transmit(command.data(), 4, response, &length, 500), CKR_DEVICE_ERROR);
  EXPECT_EQ(reader.LastResponse().GetLength(), 0u);
  EXPECT_EQ(reader.disconnects, 2);
  // When the connection itself fails, the result is 0xE0 and not the transport error, although
  // failTransmit is still set.
  reader.connectWorks = false;
  EXPECT_EQ(reader.Transmit(command.data(), 4, response, &length, 500), 0xE0u);
  EXPECT_EQ(TraceLines::Count("Reader - Failed to lock"), 1u);

  // Kept connected: one connect for a burst, released by EndSession.
  ScriptReader kept;
  kept.SetKeepConnected(true);
  for (int i = 0; i < 3; ++i) {
    length = sizeof response;
    kept.Transmit(command.data(), 4, response, &length, 500);
  }
  EXPECT_EQ(kept.connects, 1);
  EXPECT_EQ(kept.disconnects, 0);
  kept.EndSession();
  EXPECT_EQ(kept.disconnects, 1);
}

TEST_F(ReaderBase, DelayedReleaseHoldsTheSession) {
  ScriptReader reader;
  // This value asks for the reader's own lock delay, and none is set yet.
  EXPECT_FALSE(reader.ReleaseLock(kReleaseAfterDelay));  // no lock delay: nothing
  EXPECT_FALSE(reader.IsLockDelayRunning());
  ASSERT_TRUE(reader.ReleaseLock(2));
  EXPECT_TRUE(reader.IsLockDelayRunning());
  // Counted after the delay began, so a connect made by starting it does not matter; only further
  // ones would fail the test.
  const int connects = reader.connects;
  u8 response[8];
  const Bytes command = Hex("00 B0 00 00 00");
  for (int i = 0; i < 3; ++i) {
    u32 length = sizeof response;
    ASSERT_EQ(reader.Transmit(command.data(), 5, response, &length, 500), CKR_OK);
  }
  EXPECT_EQ(reader.connects, connects);  // neither connects
  EXPECT_EQ(reader.disconnects, 0);      // nor disconnects
  // Released now: the thread ends within its tick and the session closes.
  EXPECT_FALSE(reader.ReleaseLock(0));
  EXPECT_FALSE(reader.IsLockDelayRunning());
  EXPECT_EQ(reader.disconnects, 1);
  // The line is written by the other thread, so the test waits for it instead of counting right
  // away.
  EXPECT_TRUE(TraceLines::WaitFor("Reader - Lock delay thread finished", 1));
}

TEST_F(ReaderBase, ReaderWithARunningDelayIsFreedSafely) {
  // The destructor stops and joins the lock-delay thread before the object
  // goes; the sanitizer build sees any use after free.
  auto reader = std::make_unique<ScriptReader>();
  // Zero does not mean off: the delay is raised to at least 10 seconds and the thread starts at
  // once.
  reader->SetLockDelay(0);
  EXPECT_GE(reader->GetLockDelay(), 10u);
  EXPECT_TRUE(reader->IsLockDelayRunning());
  EXPECT_EQ(TraceLines::Count("Reader - Lock delay activated (10 seconds)"), 1u) << TraceLines::Dump();
  reader.reset();
  EXPECT_TRUE(TraceLines::WaitFor("Reader - Lock delay thread finished", 1));
}

TEST_F(ReaderBase, NamesArePaddedOrTerminated) {
  ScriptReader reader;
  char field[16];
  // The padded form fills the field with spaces and adds no terminator: 13 characters and 3 spaces
  // make 16. That is why the string is built with an explicit size.
  reader.GetName(field, sizeof field, true);
  EXPECT_EQ(std::string(field, sizeof field), "Script Reader   ");
  // The other form reserves a byte for the terminator, so a size of 7 leaves six characters.
  reader.GetName(field, 7, false);
  EXPECT_STREQ(field, "Script");
  // The text is exactly nine characters long, so it fills the field and leaves no room for a
  // terminator.
  reader.GetManufacturer(field, 9);
  EXPECT_EQ(std::string(field, 9), "<Unknown>");
  // A plain CReader has no device behind it: opening and transmitting fail, while attributes and
  // control calls count as unsupported.
  CReader base;
  EXPECT_EQ(base.OpenCard(nullptr, nullptr, nullptr, 0), CKR_GENERAL_ERROR);
  u8 r[4];
  u32 n = 4;
  EXPECT_EQ(base.TransmitRaw(r, 1, r, &n, 0), CKR_GENERAL_ERROR);
  EXPECT_EQ(base.GetAttribute(0, r, &n), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(base.Control(0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(base.SetCallback(nullptr, nullptr, 0x101, 0x1FF));
  EXPECT_EQ(base.GetProtocol(), 1);
  EXPECT_EQ(base.GetMaxTransfer(), 0xFFu);
}

// ---- the host-driven reader ----

struct Host {
  // The callbacks are plain function pointers and ignore their user pointer, so what they see and
  // count lives in static members. Values carry over from one test to the next unless a test sets
  // them again.
  static inline u32 maxTransfer = 0;
  static inline int opens = 0;
  static inline int closes = 0;
  static inline int removed = 0;
  static inline Bytes lastCommand;
  // The version packs major and minor into one word: 0x0203 is read back as 2 and 3.
  static u32 Init(void*, char* name, u32 size, char* maker, u32 makerSize, u16* version, u32* max) {
    std::memset(name, 'N', size);  // not terminated on purpose
    std::snprintf(maker, makerSize, "Maker");
    *version = 0x0203;
    *max = maxTransfer;
    return 0;
  }
  // Writes four bytes without looking at the capacity, then reports that size and protocol 1,
  // which the reader must show as T=1.
  static u32 Open(void*, u8* atr, u32* length, u32* protocol) {
    ++opens;
    const u8 bytes[] = {0x3B, 0x02, 0x14, 0x50};
    std::memcpy(atr, bytes, 4);
    *length = 4;
    *protocol = 1;
    return 0;
  }
  static void Close(void*) { ++closes; }
  static void Removed(void*) { ++removed; }
  static bool Present(void*) { return true; }
  static u32 Send(void*, const u8* command, u32 length, u8* response, u32* responseLength) {
    lastCommand.assign(command, command + length);
    response[0] = 0x90;
    response[1] = 0x00;
    *responseLength = 2;
    return 0;
  }
  // Claims 100000 answer bytes without writing any, so the reader has to check the count before it
  // uses the buffer.
  static u32 Liar(void*, const u8*, u32, u8*, u32* responseLength) {
    *responseLength = 100000;
    return 0;
  }
};

// Addresses are stored as 64-bit integers. The braces zero all other fields, and a callback left
// at zero counts as missing.
ExternalSlotRecord HostRecord() {
  ExternalSlotRecord record{};
  record.kind = kExternalSlotCallbacks;
  record.initialize = reinterpret_cast<u64>(&Host::Init);
  record.open = reinterpret_cast<u64>(&Host::Open);
  record.close = reinterpret_cast<u64>(&Host::Close);
  record.removed = reinterpret_cast<u64>(&Host::Removed);
  record.cardPresent = reinterpret_cast<u64>(&Host::Present);
  record.send = reinterpret_cast<u64>(&Host::Send);
  return record;
}

TEST_F(ReaderBase, ExternalReadersClampTheirTransferSize) {
  // Fixes the record's layout: a field added, removed or resized ahead of these two moves their
  // offsets and fails here.
  ASSERT_EQ(offsetof(ExternalSlotRecord, user), 280u);
  ASSERT_EQ(offsetof(ExternalSlotRecord, send), 328u);
  // The size is kept between 64 and 255: 20 is raised to 64, 1000 lowered to 255, and 200 stays.
  for (auto [given, kept] : {std::pair<u32, u32>{20, 64}, {1000, 255}, {200, 200}}) {
    Host::maxTransfer = given;
    ExternalSlotRecord record = HostRecord();
    std::unique_ptr<CReader> reader(CreateExternalReader(&record));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->GetKind(), kReaderKindExtern);
    EXPECT_EQ(reader->GetMaxTransfer(), kept);
    // Init leaves the name without a terminator, so the reader itself has to end it after 32
    // characters.
    EXPECT_EQ(std::string(reader->Name()), std::string(32, 'N'));
    u8 major = 0;
    u8 minor = 0;
    reader->GetVersion(&major, &minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 3);
  }
  EXPECT_EQ(TraceLines::Count("transmit 1000"), 1u);
}

TEST_F(ReaderBase, ExternalReaderCallbacksCarryTheCard) {
  Host::maxTransfer = 255;
  // Reset because other tests in the same process open readers through the same static counters.
  Host::opens = Host::closes = Host::removed = 0;
  ExternalSlotRecord record = HostRecord();
  std::unique_ptr<CReader> reader(CreateExternalReader(&record));
  ASSERT_TRUE(reader);
  u8 atr[8];
  u32 length = sizeof atr;
  ASSERT_EQ(reader->ReadAtr(atr, &length), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + length), Hex("3B 02 14 50"));
  EXPECT_EQ(reader->GetProtocol(), kProtocolT1);
  EXPECT_TRUE(reader->IsCardPresent());
  {
    // The inner block makes the card end before the count of closes is checked; the reader lives
    // on.
    TestCard card(reader.get());
    u16 sw = 0;
    ASSERT_EQ(card.SendCommand(0x00, 0xA4, 0x04, 0x00, atr, 4, nullptr, nullptr, &sw), CKR_OK);
    EXPECT_EQ(Host::lastCommand, Hex("00 A4 04 00 04 3B 02 14 50"));
    EXPECT_EQ(sw, 0x9000);
  }
  EXPECT_EQ(Host::closes, 1);  // the card's end closes the card session
  reader->Release();
  EXPECT_EQ(Host::removed, 1);
  EXPECT_EQ(TraceLines::Count("ReaderExtern - Removed"), 1u);

  // Missing callbacks give their messages; a host claiming more answer
  // bytes than the buffer holds is refused.
  ExternalSlotRecord bare{};
  bare.kind = kExternalSlotCallbacks;
  EXPECT_EQ(CreateExternalReader(&bare), nullptr);
  EXPECT_EQ(TraceLines::Count("ReaderExtern - Initialize function missing"), 1u);
  // Built directly, without the record, so that only send is present. The missing open callback
  // then shows as an error when it is needed.
  ExternCallbacks callbacks{};
  callbacks.send = &Host::Liar;
  CReaderExtern liar(callbacks);
  u8 response[8];
  length = sizeof response;
  EXPECT_EQ(liar.TransmitRaw(atr, 4, response, &length, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(liar.OpenCard(atr, &length, nullptr, 0), CKR_GENERAL_ERROR);
  EXPECT_EQ(TraceLines::Count("ReaderExtern - Open function missing"), 1u);
  ExternalSlotRecord unknown{};
  unknown.kind = 7;
  EXPECT_EQ(CreateExternalReader(&unknown), nullptr);
}

// ---- the reader type list ----

class ReaderTypes : public ConfigTestRoot {
 protected:
  // The list outlives a single test, so it is released before the configuration it came from is
  // taken down.
  void TearDown() override {
    ReleaseReaderTypes();
    ConfigTestRoot::TearDown();
  }
  void Load(const std::string& text) {
    Write(MainPath(), text);
    CConfig* config = GetConfig();
    LoadReaderTypes(config);
    ReleaseConfig(config);
  }
};

TEST_F(ReaderTypes, NoneWinsAndEmptyUsesEveryPcscSource) {
  // "none" wins wherever it stands: the std entry before it has no effect, and listing or creating
  // readers by name then fails.
  Load("[SmartCardReader]\nTypeList=std;none\n");
  EXPECT_STREQ(GetReaderTypeList(), "none");
  char buffer[64];
  // The size is the capacity on entry. On failure it must come back as 0, so that a caller does
  // not read names from an unfilled buffer.
  u32 size = sizeof buffer;
  EXPECT_EQ(ListAllReaders(buffer, &size), CKR_FUNCTION_FAILED);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(CanWatchReaders());
  EXPECT_EQ(CreateReaderByName("Anything"), nullptr);
  EXPECT_EQ(CreateReaderByName(""), nullptr);

  Load("[SmartCardReader]\nTypeList=extern\n");
  EXPECT_TRUE(CanWatchReaders());
  ReleaseReaderTypes();
  // The file has no reader section at all, which gives an empty list and not "none".
  Load("[Other]\nx=1\n");
  EXPECT_STREQ(GetReaderTypeList(), "");
  // An empty list watches CT-API by default but not external readers.
  EXPECT_TRUE(CanWatchReaders());
}

TEST(ReaderNames, ListLookupNeedsTheWholeEntry) {
  // Names follow one another, each ended by a zero. The literal adds one more zero, which ends the
  // list, and sizeof counts it too.
  const char list[] = "Reader A 00 00\0Reader B 00 00\0";
  const u32 length = sizeof list;
  EXPECT_TRUE(IsNameInReaderList("Reader B 00 00", list, length));
  EXPECT_FALSE(IsNameInReaderList("Reader B 00", list, length));
  EXPECT_FALSE(IsNameInReaderList("Reader", list, length));
  // Ten bytes cut off the first entry, which needs 14 characters and its zero, so a name that
  // matches so far is not enough.
  EXPECT_FALSE(IsNameInReaderList("Reader A 00 00", list, 10));
}

// ---- PC/SC part 10 structures ----

TEST(PinPadStructures, VerifyIsByteForByte) {
  const Bytes apdu = Hex("00 20 00 80 08 FF FF FF FF FF FF FF FF");
  // A PIN size of 0 selects the default of 4 to 8 digits, stored as 08 04. Language 0x0409 is
  // stored as 09 04.
  std::vector<u8> ascii = PinPadVerifyStructure(apdu.data(), 13, false, 0, 0x0409);
  EXPECT_EQ(ascii, Hex("00 00 82 08 00 08 04 02 FF 09 04 00 000000 0D000000 00200080 08 FFFFFFFFFFFFFFFF"));
  // 0x060C asks for 6 to 12 digits: the high byte is the minimum, the low byte the maximum. Capped
  // at 8, it is stored as 08 06.
  std::vector<u8> bcd = PinPadVerifyStructure(apdu.data(), 13, true, 0x060C, 0);
  // The maximum above 8 is lowered to 8.
  EXPECT_EQ(bcd, Hex("00 00 89 48 04 08 06 02 FF 00 00 00 000000 0D000000 00200080 08 FFFFFFFFFFFFFFFF"));
}

TEST(PinPadStructures, ModifyIsByteForByte) {
  const Bytes apdu = Hex("00 24 00 80 10 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF");  // 21 bytes
  std::vector<u8> s = PinPadModifyStructure(apdu.data(), 21, false, 0, 0, 0);
  // t = 21 - 5 = 16: old 0, new (16 + 1) / 2 = 8.
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 24), Hex("00 00 02 08 00 00 08 08 04 03 02 03 00 00 000000 000000 15000000"));
  EXPECT_EQ(Bytes(s.begin() + 24, s.end()), apdu);
  // Given offsets are used as they are: 0x0109 puts the old PIN at 1 and the new one at 9. The
  // language 0x0407 ends up as 07 04.
  std::vector<u8> bcd = PinPadModifyStructure(apdu.data(), 21, true, 0, 0x0109, 0x0407);
  EXPECT_EQ(Bytes(bcd.begin(), bcd.begin() + 14), Hex("00 00 01 08 00 01 09 08 04 03 02 03 07 04"));
  // With no offsets given they are computed: (15 + 1) / 2 = 8 for the new PIN, and the old one
  // starts at 1, not at 0 as in the ASCII form.
  std::vector<u8> computed = PinPadModifyStructure(apdu.data(), 21, true, 0, 0, 0);
  // BCD: t = 15: old 1, new 8.
  EXPECT_EQ(computed[5], 1);
  EXPECT_EQ(computed[6], 8);
}

TEST(PinPadStructures, FeatureListsAndAnswers) {
  u32 codes[kFeatureSlots];
  // Four entries of six bytes. Tags that are not listed, such as the one for direct modification,
  // must come out as 0.
  const Bytes list = Hex("06 04 42 33 00 12  01 04 42 33 00 10  0B 04 42 33 00 1B  09 02 00 00 00 00");
  ASSERT_TRUE(PinPadParseFeatures(list.data(), static_cast<u32>(list.size()), codes));
  EXPECT_EQ(codes[kFeatureVerifyPinDirect], 0x42330012u);
  EXPECT_EQ(codes[kFeatureVerifyPinStart], 0x42330010u);
  EXPECT_EQ(codes[kFeatureAbort], 0x4233001Bu);
  EXPECT_EQ(codes[kFeatureModifyPinDirect], 0u);
  // The same list cut to seven bytes is refused, as seven is not a multiple of six.
  EXPECT_FALSE(PinPadParseFeatures(list.data(), 7, codes));

  // The last two bytes decide, so 01 02 90 00 counts as success, and fewer than two give 1. 63 C0
  // means locked and 63 C2 a wrong PIN, while 63 00 carries no try counter and maps to CKR_OK.
  struct Case {
    const char* answer;
    CK_RV rv;
  } cases[] = {
      {"63 C0", 0xA4}, {"63 C2", 0xA0}, {"63 00", CKR_OK}, {"64 00", 1},    {"64 01", 1},
      {"64 02", 0xA1}, {"64 03", 0xA2}, {"64 7F", 1},      {"69 83", 0xA4}, {"6B 80", CKR_DEVICE_ERROR},
      {"90 00", CKR_OK}, {"90", 1},     {"", 1},           {"01 02 90 00", CKR_OK},
  };
  for (const Case& c : cases) {
    const Bytes b = Hex(c.answer);
    EXPECT_EQ(PinPadMapAnswer(b.data(), static_cast<u32>(b.size())), c.rv) << c.answer;
  }
}

}  // namespace
