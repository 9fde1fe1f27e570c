// The Remote Desktop client add-in driven the way the client drives it:
// the entry points of a fake client record the declared channels, the
// opened and closed handles and the written replies; the test plays the
// client's init and open events, chunk by chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/WtsAddinFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperCombined.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WtsAddin.h"
#include "rpc/ChannelClientInfo.h"
#include "system/Registry.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

// Plays the Remote Desktop client to the add-in and checks what it answers. Entry hands over fake
// functions that record into g_client, and the tests drive the add-in back through WtsInitEvent
// and WtsOpenEvent. The order is configuration, VirtualChannelEntry, connected event, then data
// events with an opened handle; Connect does the first three. A newly opened channel takes a
// four-byte query as handshake before anything else, and a written reply holds a response area
// until the client reports the write as complete or cancelled. Add-in state, client information
// and settings are process-wide, so the fixture resets them around each test.
struct Written {
  u32 handle;
  Bytes bytes;
  void* area;
};

struct FakeClient {
  std::vector<WtsChannelDef> declared;
  u32 initCalls = 0;
  u32 initResult = 0;
  // Handles count up and are not reused within a test, so a handle from a closed session can be
  // told from a later one; the first appears as 0x00000100 in the trace.
  u32 nextHandle = 0x100;
  std::vector<u32> opened;
  std::vector<u32> closed;
  std::vector<Written> writes;
  u32 writeResult = 0;
};

FakeClient g_client;
// Its address alone serves as the init handle; the value is not read.
int g_initHandle;

u32 FakeInit(void** initHandle, WtsChannelDef* channels, i32 count, u32, WtsInitEventFn) {
  ++g_client.initCalls;
  *initHandle = &g_initHandle;
  g_client.declared.assign(channels, channels + count);
  return g_client.initResult;
}
u32 FakeOpen(void* initHandle, u32* openHandle, char*, WtsOpenEventFn) {
  if (initHandle != &g_initHandle) return 1;
  *openHandle = g_client.nextHandle++;
  g_client.opened.push_back(*openHandle);
  return 0;
}
u32 FakeClose(u32 openHandle) {
  g_client.closed.push_back(openHandle);
  return 0;
}
// Records the reply with the area pointer but does not report the write as done, so the area stays
// taken until the test sends that event itself. With writeResult set, the write fails and nothing
// is recorded.
u32 FakeWrite(u32 openHandle, void* data, u32 length, void* userData) {
  if (g_client.writeResult) return g_client.writeResult;
  const u8* bytes = static_cast<const u8*>(data);
  g_client.writes.push_back({openHandle, Bytes(bytes, bytes + length), userData});
  return 0;
}

WtsEntryPoints Entry(u32 size = sizeof(WtsEntryPoints)) {
  return {size, 1, FakeInit, FakeOpen, FakeClose, FakeWrite};
}

// A query is a four-byte little-endian number: all bits set asks for the whole client information,
// another value for the single entry with that index, here 1 for the transmit limit.
const Bytes kQueryAll = {0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kQueryMax = {0x01, 0x00, 0x00, 0x00};

class WtsAddinTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    g_client = FakeClient{};
    WtsResetForTest();
    ChannelClientInfoClear();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // The add-in lets go first; then the process-wide wrappers that a call may have loaded are
  // unloaded, so the next test does not meet them with this test's settings.
  void TearDown() override {
    WtsResetForTest();
    TraceSetCallback(nullptr);
    WrapperKspGet().Unload();
    WrapperCspGet().Unload();
    WrapperPkcs11Get().Unload();
    KspFreeSettings();
    ChannelClientInfoClear();
    ConfigTestRoot::TearDown();
  }
  // The given text continues the [Service] section. The client mask is cleared along with the
  // caches because it is kept once read and would outlast the new settings.
  void Configure(const std::string& service) {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[Service]\nActiveClient=0\n" + service);
    ClearPathCaches();
    ReleaseCachedConfig();
    ContextGet()->serviceClientMask = 0;
  }
  // Declares the channels and connects the session.
  void Connect(const std::string& service = "ChannelName=SCARD\n") {
    Configure(service);
    WtsEntryPoints entry = Entry();
    ASSERT_EQ(VirtualChannelEntry(&entry), 1);
    WtsInitEvent(&g_initHandle, kWtsEventConnected, nullptr, 0);
    ASSERT_FALSE(g_client.opened.empty()) << TraceLines::Dump();
  }
  static void Send(u32 handle, const Bytes& message) {
    WtsOpenEvent(handle, kWtsEventDataReceived, const_cast<u8*>(message.data()), static_cast<u32>(message.size()),
                 static_cast<u32>(message.size()), kWtsChunkFirst | kWtsChunkLast);
  }
  // The announced total is separate from the part's size, so a test can announce more than it
  // delivers.
  static void Chunk(u32 handle, const Bytes& part, u32 total, u32 flags) {
    WtsOpenEvent(handle, kWtsEventDataReceived, const_cast<u8*>(part.data()), static_cast<u32>(part.size()), total,
                 flags);
  }
  // Puts a name of known length in place of this machine's description, so the test calls it after
  // Connect, when that description has been made.
  static void SetName(u32 length) {
    Bytes name(length, 'n');
    ASSERT_TRUE(ChannelClientInfoSet(kChannelInfoClientName, name.data(), length));
  }
};

TEST_F(WtsAddinTest, DeclaresTheChannelNamesItCanTake) {
  struct Case {
    const char* setting;
    std::vector<std::string> declared;
    u32 options;
  };
  // BBBBBBBB has eight characters, one over the limit, and takes up none of the four places, so
  // EEE still fits and FFF is the one too many. An empty name ends the list, which is why B is not
  // declared. Options of 0 mean the default.
  const Case cases[] = {
      {"ChannelName=AAA;BBBBBBBB;CCC;DDDDDDD;EEE;FFF\n", {"AAA", "CCC", "DDDDDDD", "EEE"}, kWtsDefaultChannelOptions},
      {"ChannelName=ONE\nChannelOptions=0\n", {"ONE"}, kWtsDefaultChannelOptions},
      {"ChannelName=ONE;TWO\nChannelOptions=0x1234\n", {"ONE", "TWO"}, 0x1234},
      {"ChannelName=A;;B\n", {"A"}, kWtsDefaultChannelOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    g_client = FakeClient{};
    WtsResetForTest();
    Configure(c.setting);
    WtsEntryPoints entry = Entry();
    ASSERT_EQ(VirtualChannelEntry(&entry), 1);
    ASSERT_EQ(g_client.declared.size(), c.declared.size());
    for (size_t i = 0; i < c.declared.size(); ++i) {
      EXPECT_EQ(std::string(g_client.declared[i].name), c.declared[i]);
      EXPECT_EQ(g_client.declared[i].options, c.options);
    }
  }
  // The trace is not cleared between the cases, so a count of 1 also says that no other case wrote
  // this line.
  EXPECT_EQ(TraceLines::Count("WTS - Channel name 'BBBBBBBB' skipped (name too big, max 7 characters allowed)"), 1u);
  EXPECT_EQ(TraceLines::Count("WTS - Channel name 'FFF' skipped (max 4 allowed)"), 1u);
}

TEST_F(WtsAddinTest, RefusesWithoutAnyChannelOrWithAShortRecord) {
  Configure("ChannelName=TOOLONGNAME;EIGHTCHR\n");
  WtsEntryPoints entry = Entry();
  EXPECT_EQ(VirtualChannelEntry(&entry), 0);
  EXPECT_EQ(g_client.initCalls, 0u);

  Configure("ChannelName=SCARD\n");
  WtsEntryPoints shortEntry = Entry(kWtsMinEntryPointsSize - 1);
  EXPECT_EQ(VirtualChannelEntry(&shortEntry), 0);
  EXPECT_EQ(VirtualChannelEntry(nullptr), 0);
  // Still no init call: the record's size is checked before its function pointers are used.
  EXPECT_EQ(g_client.initCalls, 0u);

  g_client.initResult = 5;
  EXPECT_EQ(VirtualChannelEntry(&entry), 0);
  EXPECT_EQ(TraceLines::Count("WTS - Channel initialize failed (5)"), 1u);
}

TEST_F(WtsAddinTest, OpensOnTheFirstConnectAndClosesOnTheLastDisconnect) {
  Connect("ChannelName=ONE;TWO\n");
  ASSERT_EQ(g_client.opened.size(), 2u);
  WtsInitEvent(&g_initHandle, kWtsEventConnected, nullptr, 0);
  // Connects are counted: the second one opens nothing, and it takes as many disconnects as
  // connects before the channels close.
  EXPECT_EQ(g_client.opened.size(), 2u);
  EXPECT_EQ(WtsOpenCount(), 2u);
  WtsInitEvent(&g_initHandle, kWtsEventDisconnected, nullptr, 0);
  EXPECT_TRUE(g_client.closed.empty());
  // Still served.
  Send(g_client.opened[0], kQueryAll);
  EXPECT_EQ(g_client.writes.size(), 1u);
  WtsInitEvent(&g_initHandle, kWtsEventDisconnected, nullptr, 0);
  EXPECT_EQ(g_client.closed, g_client.opened);
  EXPECT_EQ(WtsOpenCount(), 0u);
  // A closed channel is no longer known.
  Send(g_client.opened[0], kQueryAll);
  EXPECT_EQ(g_client.writes.size(), 1u);
  EXPECT_EQ(TraceLines::Count("WTS - Channel missing (0x00000100)"), 1u);
  // A later session opens them afresh, each with its handshake to make.
  WtsInitEvent(&g_initHandle, kWtsEventConnected, nullptr, 0);
  ASSERT_EQ(g_client.opened.size(), 4u);
  // Index 2 is the first handle of the second session. Had the earlier handshake still counted,
  // these five bytes would be taken as a call and not be discarded as stale.
  Send(g_client.opened[2], {1, 2, 3, 4, 5});
  EXPECT_EQ(TraceLines::Count("WTS - WARNING: Discarding stale data (5 bytes, expected 4 for handshake)"), 1u);
}

TEST_F(WtsAddinTest, AnswersTheHandshakeWithTheClientInformation) {
  Connect();
  const u32 handle = g_client.opened[0];
  SetName(40);
  Send(handle, {0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  EXPECT_EQ(TraceLines::Count("WTS - WARNING: Discarding stale data (5 bytes, expected 4 for handshake)"), 1u);
  EXPECT_TRUE(g_client.writes.empty());
  Send(handle, kQueryAll);
  EXPECT_EQ(TraceLines::Count("WTS - Handshake validated"), 1u);
  ASSERT_EQ(g_client.writes.size(), 1u);
  // Each entry is a tag, a length and its bytes: tag 0 with 0x28, the 40 characters set above,
  // then tag 1 with 4 bytes, 00 00 01 00, which is 65536 in little-endian order. That makes 48
  // bytes.
  Bytes expected = {0x00, 0x28};
  expected.insert(expected.end(), 40, 'n');
  expected.insert(expected.end(), {0x01, 0x04, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(g_client.writes[0].bytes, expected);
  EXPECT_EQ(g_client.writes[0].handle, handle);
  // Single entries by index; an unknown index fails and writes nothing.
  Send(handle, {1, 0, 0, 0});
  ASSERT_EQ(g_client.writes.size(), 2u);
  // A single entry comes back bare, without the tag and length it has in the full answer.
  EXPECT_EQ(g_client.writes[1].bytes, (Bytes{0x00, 0x00, 0x01, 0x00}));
  Send(handle, {7, 0, 0, 0});
  EXPECT_EQ(g_client.writes.size(), 2u);
  EXPECT_EQ(TraceLines::Count("WTS - Process data failed"), 1u);
  // A call whose wrapper works here without a connection fails.
  Send(handle, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Eight bytes are not a query, so after the handshake they go to a wrapper as a call. Its
  // failure is itself a reply that is written, unlike the unknown index above.
  ASSERT_EQ(g_client.writes.size(), 3u);
  EXPECT_EQ(g_client.writes[2].bytes, (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x80}));
}

TEST_F(WtsAddinTest, BuildsTheClientDescriptionOfThisMachine) {
  Connect();
  u8 name[kChannelInfoMaxLength];
  u32 length = 0;
  ASSERT_TRUE(ChannelClientInfoGet(kChannelInfoClientName, name, sizeof name, &length));
  // The length counts the closing zero, so the text below is one shorter; two bars divide it into
  // three parts.
  ASSERT_GT(length, 4u);
  EXPECT_EQ(name[length - 1], 0);
  const std::string text(reinterpret_cast<const char*>(name), length - 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 2) << text;
  EXPECT_EQ(text.substr(text.rfind('|') + 1).find('.') != std::string::npos, true) << text;
}

TEST_F(WtsAddinTest, GathersChunksUpToTheAnnouncedTotal) {
  Connect();
  const u32 handle = g_client.opened[0];
  Chunk(handle, {0xFF, 0xFF}, 4, kWtsChunkFirst);
  EXPECT_TRUE(g_client.writes.empty());
  Chunk(handle, {0xFF, 0xFF}, 4, kWtsChunkLast);
  ASSERT_EQ(g_client.writes.size(), 1u);
  // A first chunk drops what an unfinished message left.
  Chunk(handle, {9, 9, 9}, 8, kWtsChunkFirst);
  Chunk(handle, {1, 0}, 4, kWtsChunkFirst);
  Chunk(handle, {0, 0}, 4, kWtsChunkLast);
  ASSERT_EQ(g_client.writes.size(), 2u);
  // Had the three bytes of the unfinished message stayed, seven would have stood against an
  // announced total of 4 and there would be no second reply.
  EXPECT_EQ(g_client.writes[1].bytes, (Bytes{0x00, 0x00, 0x01, 0x00}));
  // A total that the chunks do not make is not processed.
  Chunk(handle, {1, 0}, 6, kWtsChunkFirst);
  Chunk(handle, {0, 0}, 6, kWtsChunkLast);
  EXPECT_EQ(g_client.writes.size(), 2u);
  EXPECT_EQ(TraceLines::Count("WTS - Bad data, expected 6 bytes, got 4 bytes"), 1u);
}

TEST_F(WtsAddinTest, DropsWhatDoesNotFitTheLimitOrTheAreas) {
  Connect("ChannelName=SCARD\nChannelMaxTransmit=16\nChannelMemoryCount=1\n");
  const u32 handle = g_client.opened[0];
  // The whole client information is larger than 16 bytes: ask for the limit.
  Send(handle, kQueryMax);
  ASSERT_EQ(g_client.writes.size(), 1u);
  Bytes big(20, 1);
  // The only area is still held by the first reply, so getting the size message here shows that
  // the length is checked before an area is looked for.
  Send(handle, big);
  EXPECT_EQ(TraceLines::Count("WTS - Data 20 bytes is too big (max 16 bytes)"), 1u);
  // The one area is held until the client reports the write done.
  Send(handle, kQueryMax);
  EXPECT_EQ(g_client.writes.size(), 1u);
  EXPECT_EQ(TraceLines::Count("WTS - No free response memory area, unable to process new data"), 1u);
  // The pointer that came with the write tells the add-in which area is free again.
  WtsOpenEvent(handle, kWtsEventWriteComplete, g_client.writes[0].area, 0, 0, 0);
  Send(handle, kQueryMax);
  ASSERT_EQ(g_client.writes.size(), 2u);
  WtsOpenEvent(handle, kWtsEventWriteCancelled, g_client.writes[1].area, 0, 0, 0);
  // A failed write gives the area back at once.
  g_client.writeResult = 9;
  // Reaching the write, and failing there with 9, shows that the cancelled write before it also
  // gave the area back; otherwise the trace would say that no area is free.
  Send(handle, kQueryMax);
  EXPECT_EQ(TraceLines::Count("WTS - Unable to write result to channel (9)"), 1u);
  g_client.writeResult = 0;
  Send(handle, kQueryMax);
  EXPECT_EQ(g_client.writes.size(), 3u);
}

TEST_F(WtsAddinTest, WithoutResponseAreasEveryRequestIsDropped) {
  Connect("ChannelName=SCARD\nChannelMemoryCount=0\n");
  // Even the handshake query needs an area for its answer, so with a count of 0 the session cannot
  // get past it.
  Send(g_client.opened[0], kQueryAll);
  Send(g_client.opened[0], {1, 0, 0, 0});
  EXPECT_TRUE(g_client.writes.empty());
  EXPECT_EQ(TraceLines::Count("WTS - No free response memory area, unable to process new data"), 2u);
}

TEST_F(WtsAddinTest, RegistersTheAddinForTheUser) {
  const OsHandle user = RegistryParseRoot("HKCU");
  const char* key = "SOFTWARE\\Microsoft\\Terminal Server Client\\Default\\Addins\\Vemox";
  ASSERT_TRUE(WtsSetupAddin(true));
  char name[300] = {};
  u32 length = sizeof name;
  ASSERT_EQ(RegistryGetString(user, key, "Name", name, &length), 0);
  EXPECT_NE(std::string(name).find('/'), std::string::npos) << name;
  u32 enabled = 0;
  EXPECT_EQ(RegistryGetDword(user, key, "View Enabled", &enabled), 0);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(RegistryGetDword(user, key, "Horizon Enabled", &enabled), 0);
  // Taking the add-in out removes the whole key, not just its values.
  EXPECT_TRUE(WtsSetupAddin(false));
  EXPECT_FALSE(RegistryKeyExists(user, key));
}

// The fuzz corpus with a channel the add-in opens.
TEST_F(WtsAddinTest, ReplaysTheFuzzCorpus) {
  Configure("ChannelName=FUZZ\n");
  testcorpus::Replay("wtsaddin", fuzz::WtsAddinFuzzOne);
  // Guards the corpus itself: if too few inputs passed the handshake, the replay would hardly
  // reach the code behind it.
  EXPECT_GE(TraceLines::Count("WTS - Handshake validated"), 5u);
}

TEST(ChannelClientInfoItems, LoadsTheCachedFormUntilAnItemDoesNotFit) {
  struct Case {
    Bytes bytes;
    u32 stored;
  };
  // An item is a tag, a length and that many bytes. In the first case 0, 2, a, b is one item and
  // 1, 1, 7 another, so 2 are stored. A bad item ends the walk but those before it stay counted.
  // The walk needs at least 3 bytes: after 0, 1, a only 2 are left, so the rest is ignored.
  const Case cases[] = {
      {{0, 2, 'a', 'b', 1, 1, 7}, 2},
      {{0, 2, 'a', 'b', 3, 1, 7}, 1},    // a tag above 2 stops
      {{0, 2, 'a', 'b', 2, 1, 7}, 1},    // tag 2 is refused
      {{0, 9, 'a', 'b', 1, 1, 7}, 0},    // does not fit
      {{0, 1, 'a', 1, 1}, 1},            // fewer than 3 bytes remain
      {{0, 0}, 0},                       // 2 bytes are not walked
  };
  for (const Case& c : cases) {
    ChannelClientInfoClear();
    EXPECT_EQ(ChannelClientInfoLoadItems(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.stored);
  }
  // This test has no fixture to clean up after it, and the cache would carry its last items into
  // later tests.
  ChannelClientInfoClear();
}

TEST_F(WtsAddinTest, DumpsMessagesInUpperCaseHex) {
  const u8 bytes[] = {0xAB, 0x01};
  TraceChannelBlob("WTS", true, bytes, 2);
  // The flag chooses between RESP and DATA in the line, and a length of 0 writes no line at all.
  TraceChannelBlob("WTS", false, bytes, 0);
  EXPECT_EQ(TraceLines::Count("WTS - Blob RESP 2 0xAB01"), 1u);
  EXPECT_EQ(TraceLines::Count("Blob DATA"), 0u);
}

}  // namespace
