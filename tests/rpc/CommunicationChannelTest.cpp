// The virtual-channel transports against the channel stand-in of the
// remote-desktop libraries: a peer on the client side of each channel
// answers the opening request with its client information and every other
// request in channel chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../fuzz/ChannelFuzzTarget.h"
#include "CommunicationTestSupport.h"
#include "faces/ManagerVDP.h"
#include "platform/RemoteSession.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/CommunicationVDP.h"
#include "rpc/CommunicationVVC.h"
#include "rpc/CommunicationWFAPI.h"
#include "rpc/CommunicationWTS.h"

namespace {

using Bytes = std::vector<u8>;

const Bytes kOpening = {0xFF, 0xFF, 0xFF, 0xFF};
// Client "PC1", max transmit 65536.
const Bytes kClientInfo = {0x00, 0x03, 'P', 'C', '1', 0x01, 0x04, 0x00, 0x00, 0x01, 0x00};

// Stores the low byte first, the order of both chunk header words: 300 is 0x12C and becomes 2C 01
// 00 00.
void PutWord(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// The client side of a channel. Requests other than the opening one go to
// serve (echo by default); answers are cut into chunks of chunkSize bytes.
struct ChannelPeer {
  Bytes clientInfo = kClientInfo;
  u32 chunkSize = 0;          // 0: one chunk
  bool flagLast = true;       // false: no chunk carries the last flag
  bool answerOpening = true;  // false: the opening request gets no answer
  bool silent = false;        // other requests get no answer
  Bytes rawAnswer;            // when set, queued as it is instead of chunks
  // An empty result queues no chunk at all, not an empty one, since the loop in Answer then has
  // nothing to cut. Tests use this to lose a reply.
  std::function<Bytes(const Bytes&)> serve;
  std::atomic<u32> openings{0};
  std::atomic<u32> requests{0};
  // Guards seen alone; the two counters are atomic and need no lock.
  std::mutex lock;
  std::vector<Bytes> seen;

  static void OnWrite(void* context, void* channel, const u8* data, u32 length) {
    static_cast<ChannelPeer*>(context)->Take(channel, Bytes(data, data + length));
  }

  // The lock is released before an answer is queued. The checks run in a fixed order: opening
  // request, silent, rawAnswer, then serve or echo. A silent peer therefore still answers the
  // opening, so Connect succeeds and just the later calls go without a reply.
  void Take(void* channel, const Bytes& request) {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(request);
    }
    if (request == kOpening) {
      ++openings;
      if (answerOpening) Answer(channel, clientInfo);
      return;
    }
    ++requests;
    if (silent) return;
    if (!rawAnswer.empty()) {
      PlatformRemoteChannelAnswer(channel, rawAnswer.data(), static_cast<u32>(rawAnswer.size()));
      return;
    }
    Answer(channel, serve ? serve(request) : request);
  }

  void Answer(void* channel, const Bytes& answer) const {
    // With chunkSize 100, an answer of 300 bytes is cut at offsets 0, 100 and 200. An empty answer
    // makes the step 0, but the loop then ends before its first pass and cannot spin.
    const size_t step = chunkSize ? chunkSize : answer.size();
    for (size_t at = 0; at < answer.size(); at += step) {
      const size_t n = std::min(step, answer.size() - at);
      Bytes chunk(8 + n);
      PutWord(chunk.data(), static_cast<u32>(answer.size()));
      // Of those three chunks the one at 200 gets the flag, as 200 + 100 is the whole length. The
      // word before it gives 300 in all three, which is how a reader can find the end when
      // flagLast is false.
      PutWord(chunk.data() + 4, flagLast && at + n == answer.size() ? kChannelFlagLast : 0);
      std::memcpy(chunk.data() + 8, answer.data() + at, n);
      PlatformRemoteChannelAnswer(channel, chunk.data(), static_cast<u32>(chunk.size()));
    }
  }
};

// Registers the peer under the channel name for the scope.
class PeerScope {
 public:
  PeerScope(const char* name, ChannelPeer* peer) : name_(name), registration_{ChannelPeer::OnWrite, peer} {
    PlatformRemoteRegisterChannel(name, &registration_);
  }
  ~PeerScope() {
    PlatformRemoteRegisterChannel(name_.c_str(), nullptr);
    // Lifts a refusal that a test may have set, so that the next case under the same name starts
    // without one.
    PlatformRemoteRefuseChannelFlags(name_.c_str(), false);
  }

 private:
  std::string name_;
  PlatformChannelPeer registration_;
};

class ChannelTest : public rpc_test::CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    // Both remote products are installed; the session is a remote desktop
    // session, so the session list stays the session host's own.
    WriteProfile("SessionKind=rdp\nRemoteProducts=horizon;citrix\n");
    // Client information is kept outside the transports, so what an earlier test left has to go
    // before this one looks at it.
    ChannelClientInfoClear();
    ManagerVdpRegister();
  }

  std::unique_ptr<CCommunication> Make(const char* word, const char* arguments, const char* name = "PKCS11") {
    return std::unique_ptr<CCommunication>(
        CreateCommunication(config_, word, name, arguments, false, nullptr, nullptr));
  }

  // The length goes in as the buffer's capacity and comes back as the size of the reply. An empty
  // result stands for failure, and the length must then be 0, so no caller can mistake leftover
  // buffer contents for a reply.
  static Bytes Call(CCommunication* transport, const Bytes& request, u32 capacity = 4096,
                    u32 timeout = 3000) {
    Bytes response(capacity);
    u32 length = capacity;
    if (!transport->Transmit(request.data(), static_cast<u32>(request.size()), response.data(), &length,
                             timeout)) {
      EXPECT_EQ(length, 0u) << "a failure leaves no response";
      return {};
    }
    response.resize(length);
    return response;
  }
};

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

TEST_F(ChannelTest, ArgumentsOpenTheNamedChannelAndRetryWithoutFlags) {
  struct Case {
    bool refuseFlags;
    // What the channel really ends up with: 1 as asked, or 0 when the open with flags was refused
    // and a second try went without them.
    u32 openedWith;
  } cases[] = {{false, 1}, {true, 0}};
  for (const Case& c : cases) {
    ChannelPeer peer;
    PeerScope scope("ABC", &peer);
    PlatformRemoteRefuseChannelFlags("ABC", c.refuseFlags);
    TraceLines::Clear();
    auto transport = Make("wts", "current,name=ABC,flags=1");
    ASSERT_TRUE(transport->Connect(config_, false, 0x20000)) << TraceLines::Dump();
    auto* wts = static_cast<CCommunicationWTS*>(transport.get());
    EXPECT_EQ(PlatformRemoteChannelFlags(wts->GetChannel()), c.openedWith);
    EXPECT_STREQ(PlatformRemoteChannelProduct(wts->GetChannel()), "wts");
    EXPECT_EQ(transport->GetState(), kCommunicationRunning);
    EXPECT_EQ(TraceLines::Count("CommunicationWTS - Channel name:  ABC"), 1u);
    // The trace gives the flags that were asked for, so it shows 0x0001 even in the case where the
    // channel opens with 0.
    EXPECT_EQ(TraceLines::Count("CommunicationWTS - Channel flags: 0x0001"), 1u);
    EXPECT_EQ(peer.openings, 1u);
    EXPECT_EQ(Call(transport.get(), kHello), kHello);
    EXPECT_EQ(wts->GetRequestCounter(), 2) << "the opening request and one call";
  }
}

// The transports cut the setting differently. For wfapi it ends at the semicolon and then at seven
// characters, so "AB,CDEFGHIJ;X" gives "AB,CDEF" with the comma kept; for wts it ends at the comma
// or slash as well, so "XY/Z;W" gives "XY". A name in the arguments is taken whole, and without a
// setting the key of the process context is the name.
TEST_F(ChannelTest, DefaultChannelNamesFollowTheSettingAndTheCitrixLimit) {
  struct Case {
    const char* word;
    const char* setting;  // "ChannelName", or null
    const char* arguments;
    const char* opened;
  } cases[] = {
      {"wfapi", "LONGCHANNEL", "", "LONGCHA"},
      {"wfapi", "LONGCHANNEL", "current,name=LONGCHANNEL", "LONGCHANNEL"},
      {"wfapi", "AB,CDEFGHIJ;X", "", "AB,CDEF"},
      {"wts", "AB,CD", "", "AB"},
      {"wts", "XY/Z;W", "current", "XY"},
      {"vvc", "LONGCHANNEL;B", "", "LONGCHANNEL"},
      {"wts", nullptr, "", ContextText(&ProcessContext::key)},
  };
  for (const Case& c : cases) {
    UseSettings(c.setting ? std::string("ChannelName=") + c.setting + "\n" : "");
    ChannelPeer peer;
    // The peer is known under the expected name alone; a transport that opened another name would
    // leave its openings at 0.
    PeerScope scope(c.opened, &peer);
    auto transport = Make(c.word, c.arguments);
    ASSERT_TRUE(transport) << c.word;
    EXPECT_TRUE(transport->Connect(config_, false, 0x20000)) << c.word << " " << c.opened;
    EXPECT_EQ(peer.openings, 1u) << c.opened;
  }
}

TEST_F(ChannelTest, EachProductOpensThroughItsOwnLibrary) {
  struct Case {
    const char* word;
    const char* product;
    const char* type;
  } cases[] = {{"wts", "wts", "WTS"}, {"vvc", "horizon", "VVC"}, {"wfapi", "citrix", "WFAPI"}};
  for (const Case& c : cases) {
    ChannelPeer peer;
    PeerScope scope("VMXCH", &peer);
    auto transport = Make(c.word, "current,name=VMXCH");
    ASSERT_TRUE(transport->Connect(config_, false, 0x20000)) << c.word;
    EXPECT_STREQ(transport->GetTypeName(), c.type);
    // Two words of four bytes stand before the data of a chunk: total length and flags.
    EXPECT_EQ(transport->GetHeaderSize(), 8u);
    // The cast is unchecked and needs the transports of all three words to derive from
    // CCommunicationWTS.
    EXPECT_STREQ(PlatformRemoteChannelProduct(static_cast<CCommunicationWTS*>(transport.get())->GetChannel()),
                 c.product);
    EXPECT_EQ(Call(transport.get(), kHello), kHello) << c.word;
  }
}

// Three selectors lead to the one session of the profile. A state it is not in, an unknown name
// and an unknown word all find nothing: none of them falls back to the current session, and each
// leaves a single "not found" line.
TEST_F(ChannelTest, SessionSelectorsFindTheirSession) {
  struct Case {
    const char* arguments;
    bool found;
  } cases[] = {
      {"current,name=SEL", true},    {"active,name=SEL", true},        {"name:RDP-Tcp#0,name=SEL", true},
      {"connected,name=SEL", false}, {"name:Nowhere,name=SEL", false}, {"elsewhere,name=SEL", false},
  };
  for (const Case& c : cases) {
    ChannelPeer peer;
    PeerScope scope("SEL", &peer);
    TraceLines::Clear();
    auto transport = Make("wts", c.arguments);
    EXPECT_EQ(transport->Connect(config_, false, 0x20000), c.found) << c.arguments;
    EXPECT_EQ(TraceLines::Count("not found"), c.found ? 0u : 1u) << c.arguments << TraceLines::Dump();
    if (c.found) {
      EXPECT_STREQ(static_cast<CCommunicationWTS*>(transport.get())->GetSessionNameText(), "RDP-Tcp#0");
    }
  }
}

// Where no usable size item arrives, the limit stays at the 0x20000 given to Connect. In the
// second case 00 10 00 00 is 0x1000, or 4096. In the third, item 7 is passed over by its length of
// 2, the name ZZ is kept, and the size item promises four bytes where one is left.
TEST_F(ChannelTest, ClientInformationSetsTheFrameLimitAndIsKept) {
  struct Case {
    Bytes info;
    u32 maxTransmit;
    const char* client;  // null: none kept
  } cases[] = {
      {{0x01, 0x04, 0x00, 0x00, 0x01, 0x00}, 65536, nullptr},
      {{0x00, 0x03, 'P', 'C', '1', 0x01, 0x04, 0x00, 0x10, 0x00, 0x00}, 4096, "PC1"},
      // An unknown item is skipped; a cut item at the end is not read.
      {{0x07, 0x02, 0xAA, 0xBB, 0x00, 0x02, 'Z', 'Z', 0x01, 0x04, 0x00}, 0x20000, "ZZ"},
      // A size item of another length is no size.
      {{0x01, 0x02, 0x00, 0x04}, 0x20000, nullptr},
  };
  for (const Case& c : cases) {
    // Without this the ZZ kept by the third case would still be there in the fourth, which expects
    // no name.
    ChannelClientInfoClear();
    ChannelPeer peer;
    peer.clientInfo = c.info;
    PeerScope scope("INFO", &peer);
    auto transport = Make("wts", "current,name=INFO");
    ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
    EXPECT_EQ(transport->GetMaxTransmitSize(false), c.maxTransmit);
    u8 name[16];
    u32 length = 0;
    EXPECT_EQ(ChannelClientInfoGet(kChannelInfoClientName, name, sizeof name, &length), c.client != nullptr);
    if (c.client) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), c.client);
    }
  }
}

TEST_F(ChannelTest, AnUnansweredOpeningClosesTheTransport) {
  ChannelPeer peer;
  peer.answerOpening = false;
  PeerScope scope("MUTE", &peer);
  auto transport = Make("wts", "current,name=MUTE");
  EXPECT_FALSE(transport->Connect(config_, false, 0x20000));
  EXPECT_EQ(TraceLines::Count("CommunicationWTS - Unable to retrieve client information"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationWTS - Virtual channel open FAILED"), 1u);
  // A channel that opened but gave no client information must not stay half open: it is closed
  // again before Connect reports failure.
  EXPECT_TRUE(static_cast<CCommunicationWTS*>(transport.get())->IsChannelClosed());
  EXPECT_FALSE(transport->IsConnected());
}

// A reply comes in chunks up to the last one (or its announced length); one
// larger than the caller's buffer is an error, never cut, and the next call
// still gets its own answer.
TEST_F(ChannelTest, ChunkedResponsesAreJoinedAndOversizedOnesRefused) {
  Bytes big(300);
  // Steps of 7 repeat only after 256 bytes, so a lost, doubled or swapped chunk changes the
  // contents and not just the length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
  // The 300 bytes outgrow a buffer of 150 in the second chunk and one of 200 in the third; 299 is
  // one byte short for a single chunk. Steps of 7 make 42 full chunks and a last one of 6 bytes.
  struct Case {
    u32 chunkSize;
    bool flagLast;
    u32 capacity;
    size_t expected;  // 0: refused
  } cases[] = {
      {100, true, 4096, 300},  // joined up to the last chunk
      {100, false, 4096, 300}, // no last flag: the announced length ends it
      {100, true, 150, 0},     // larger than the buffer
      {100, false, 200, 0},
      {7, true, 4096, 300},
      {300, true, 299, 0},
  };
  for (const Case& c : cases) {
    ChannelPeer peer;
    peer.chunkSize = c.chunkSize;
    peer.flagLast = c.flagLast;
    peer.serve = [&](const Bytes& request) { return request == kHello ? big : request; };
    PeerScope scope("CHUNK", &peer);
    auto transport = Make("wts", "current,name=CHUNK");
    ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
    TraceLines::Clear();
    const auto start = std::chrono::steady_clock::now();
    const Bytes response = Call(transport.get(), kHello, c.capacity, 5000);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(response.size(), c.expected) << c.chunkSize << "/" << c.capacity;
    EXPECT_TRUE(std::equal(response.begin(), response.end(), big.begin()));
    // Far below the 5000 ms the call may take: a refused reply, or one without the last flag, has
    // to end the call by its contents and not by running out of time.
    EXPECT_LT(spent, std::chrono::milliseconds(900));
    if (!c.expected) {
      EXPECT_EQ(TraceLines::Count("CommunicationWTS - Response data is too big"), 1u);
    }
    const Bytes next = {'n', 'e', 'x', 't'};
    // A refusal can come while chunks of the big reply are still queued, such as the third one at
    // capacity 150; they must not be read as the answer to this request.
    EXPECT_EQ(Call(transport.get(), next), next) << c.chunkSize << "/" << c.capacity;
    EXPECT_TRUE(transport->IsConnected());
  }
}

// A reply that comes after its call timed out is dropped, whether it is
// there before the next request goes out or arrives after it: the next
// call gets its own answer. Replies lost for two calls reopen the channel.
TEST_F(ChannelTest, ALateReplyIsDroppedAndNeverTakenByTheNextCall) {
  ChannelPeer peer;
  std::atomic<int> mode{0};
  // Filled in after Connect. That is early enough, because the opening request is answered without
  // serve, and serve is the one reader of this pointer.
  void* channel = nullptr;
  const Bytes late = {'l', 'a', 't', 'e'};
  peer.serve = [&](const Bytes& request) {
    switch (mode.load()) {
      case 1:
        return Bytes{};  // no answer in time
      case 2:
        // The late reply comes just before this request's own.
        peer.Answer(channel, late);
        return request;
      default:
        return request;
    }
  };
  PeerScope scope("LATE", &peer);
  const u32 before = PlatformRemoteChannelOpenCount("LATE");
  auto transport = Make("wts", "current,name=LATE");
  ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
  auto* wts = static_cast<CCommunicationWTS*>(transport.get());
  channel = wts->GetChannel();
  const Bytes first = {'1'}, second = {'2'}, third = {'3'};
  // Late, and there before the next request.
  mode = 1;
  EXPECT_TRUE(Call(transport.get(), first, 4096, 999).empty());
  peer.Answer(channel, late);
  mode = 0;
  EXPECT_EQ(Call(transport.get(), second), second);
  // Late, and arriving after the next request went out.
  mode = 1;
  EXPECT_TRUE(Call(transport.get(), first, 4096, 999).empty());
  mode = 2;
  EXPECT_EQ(Call(transport.get(), third), third);
  mode = 0;
  EXPECT_EQ(Call(transport.get(), second), second);
  // Both late replies did arrive and were dropped on the same channel, so the open made by Connect
  // is still the only one.
  EXPECT_EQ(PlatformRemoteChannelOpenCount("LATE") - before, 1u);
  // Two replies that never come: the channel starts over.
  mode = 1;
  EXPECT_TRUE(Call(transport.get(), first, 4096, 999).empty());
  EXPECT_TRUE(Call(transport.get(), first, 4096, 999).empty());
  // The transport goes on with another channel from here, while the local pointer still names the
  // first one; mode 0 does not use it.
  mode = 0;
  EXPECT_EQ(Call(transport.get(), third), third);
  EXPECT_EQ(PlatformRemoteChannelOpenCount("LATE") - before, 2u);
}

// The opens include the one made by Connect: a limit of 0 leaves it at 1, and one reconnection
// makes 2. Without the setting a failed write is also repaired, so the default allows at least
// one.
TEST_F(ChannelTest, BrokenChannelsReopenAsOftenAsAllowed) {
  struct Case {
    const char* maxReconnect;  // null: the default
    u32 fault;                 // of the first channel
    bool headerless;           // the first channel answers 4 bytes
    bool ok;
    u32 opens;
  } cases[] = {
      {"0", kPlatformChannelWriteFails, false, false, 1},
      {nullptr, kPlatformChannelWriteFails, false, true, 2},
      {"1", kPlatformChannelShortWrite, false, true, 2},
      {"0", 0, true, false, 1},
      {"1", 0, true, true, 2},
  };
  for (const Case& c : cases) {
    UseSettings(c.maxReconnect ? std::string("CommunicationMaxReconnect=") + c.maxReconnect + "\n" : "");
    ChannelPeer peer;
    std::atomic<bool> first{true};
    void* firstChannel = nullptr;
    PeerScope scope("BROKEN", &peer);
    const u32 before = PlatformRemoteChannelOpenCount("BROKEN");
    auto transport = Make("wts", "current,name=BROKEN");
    ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
    auto* wts = static_cast<CCommunicationWTS*>(transport.get());
    firstChannel = wts->GetChannel();
    // The fault belongs to this one channel. A reopened channel works, and the same request can
    // then succeed there within the same call.
    PlatformRemoteChannelFault(firstChannel, c.fault);
    if (c.headerless) {
      peer.serve = [&](const Bytes& request) {
        // Only the first channel's answer lacks its header.
        if (first.exchange(false)) {
          const u8 raw[4] = {1, 2, 3, 4};
          PlatformRemoteChannelAnswer(firstChannel, raw, sizeof raw);
          return Bytes{};
        }
        return request;
      };
    }
    const Bytes response = Call(transport.get(), kHello);
    EXPECT_EQ(!response.empty(), c.ok) << TraceLines::Dump();
    if (c.ok) {
      EXPECT_EQ(response, kHello);
    }
    EXPECT_EQ(PlatformRemoteChannelOpenCount("BROKEN") - before, c.opens);
  }
}

TEST_F(ChannelTest, ATimeOutFailsWithoutReopening) {
  ChannelPeer peer;
  peer.silent = true;
  PeerScope scope("SILENT", &peer);
  const u32 before = PlatformRemoteChannelOpenCount("SILENT");
  auto transport = Make("wts", "current,name=SILENT");
  ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
  EXPECT_TRUE(Call(transport.get(), kHello, 4096, 999).empty());
  // One missing reply is no reason to reopen; it takes two in a row, as the test of late replies
  // shows.
  EXPECT_EQ(PlatformRemoteChannelOpenCount("SILENT") - before, 1u);
  EXPECT_TRUE(transport->IsConnected()) << "a time-out keeps the channel";
}

TEST_F(ChannelTest, ReopeningRefusesAnInactiveSession) {
  UseSettings("ChannelMode=WTS,1\n");
  ChannelPeer peer;
  PeerScope scope("GONE", &peer);
  auto transport = Make("wts", "current,name=GONE");
  ASSERT_TRUE(transport->Connect(config_, false, 0x20000));
  EXPECT_EQ(TraceLines::Count("CommunicationWTS - Channel mode: 0x0001"), 1u);
  // The session the channel was opened in now has another name.
  WriteProfile("SessionKind=rdp\nRemoteProducts=horizon;citrix\nWinStation=RDP-Tcp#7\n");
  // The failing write is what starts the reopening. The transport still holds the name RDP-Tcp#0
  // from its first open, finds the session gone under that name and gives up instead of opening a
  // channel in RDP-Tcp#7.
  PlatformRemoteChannelFault(static_cast<CCommunicationWTS*>(transport.get())->GetChannel(),
                             kPlatformChannelWriteFails);
  EXPECT_TRUE(Call(transport.get(), kHello).empty());
  EXPECT_EQ(TraceLines::Count("CommunicationWTS - Reconnect skipped ('RDP-Tcp#0' inactive)"), 1u)
      << TraceLines::Dump();
}

TEST_F(ChannelTest, BadOptionValuesFailTheOpen) {
  // The first value has a letter after its digit and the second does not fit 32 bits. Neither may
  // be cut to a usable number, and both must fail before anything is sent, so the peer sees no
  // opening request.
  const char* cases[] = {"current,name=BAD,flags=1x", "current,name=BAD,flags=99999999999"};
  for (const char* arguments : cases) {
    ChannelPeer peer;
    PeerScope scope("BAD", &peer);
    auto transport = Make("wts", arguments);
    EXPECT_FALSE(transport->Connect(config_, false, 0x20000)) << arguments;
    EXPECT_EQ(peer.openings, 0u);
  }
  const char* vdpCases[] = {"current,name=BAD,type=udp", "current,name=BAD,encrypt=maybe",
                            "current,name=BAD,ready=-1"};
  for (const char* arguments : vdpCases) {
    auto transport = Make("vdp", arguments);
    EXPECT_FALSE(transport->Connect(config_, false, 0x20000)) << arguments;
  }
}

// The Horizon plug-in's own tests carry calls over "vdp" through a stand-in
// of the host's VDP service; without the host library the open fails.
TEST_F(ChannelTest, VdpChannelsNeedTheHostsServiceLibrary) {
  TraceLines::Clear();
  // Blanks around commas and equal signs, and values in mixed case such as On, are accepted: the
  // trace lines below show the parsed values. They are written before the connection fails, which
  // is why they can be checked here at all.
  auto transport =
      Make("vdp", "current, name = HZN, type=tcp, encrypt=On, compress=false, ready=500, poll=5");
  EXPECT_FALSE(transport->Connect(config_, false, 0x20000));
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Channel type:     TCP"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Channel encrypt:  ON"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Channel compress: OFF"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Channel ready:    500"), 1u);
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Initialize channel connection failed"), 1u);
  EXPECT_TRUE(static_cast<CCommunicationVDP*>(transport.get())->IsChannelClosed());
}

TEST_F(ChannelTest, CitrixMessagesAndTheHorizonSessionTest) {
  ChannelPeer peer;
  PeerScope scope("MSG", &peer);
  CCommunicationWFAPI transport("PKCS11", "current,name=MSG", false);
  // The stand-in has no message window: the message times out.
  EXPECT_EQ(transport.SendMessage("-message \"Card removed\" -title Vemox -timeout 5"), 32000u);
  EXPECT_EQ(TraceLines::Count("CommunicationWFAPI - Send message success (32000)"), 1u);
  EXPECT_EQ(peer.openings, 0u);
  EXPECT_EQ(transport.SendMessage("-ping"), 1u) << "without a message: the opening exchange";
  EXPECT_EQ(peer.openings, 1u);
  // No session has this name, so the result is 0, apart from both the time-out and the 1 of a
  // successful exchange.
  CCommunicationWFAPI elsewhere("PKCS11", "name:Nowhere", false);
  EXPECT_EQ(elsewhere.SendMessage("-message Hi"), 0u);

  // Having the Horizon product installed is not enough, as it is in this profile too; the kind of
  // the session decides.
  EXPECT_FALSE(IsViewSession());
  WriteProfile("SessionKind=vdp\nRemoteProducts=horizon;citrix\n");
  EXPECT_TRUE(IsViewSession());
}

}  // namespace

namespace {

Bytes Step(u8 kind, const Bytes& bytes) {
  // A scripted read is a kind byte, a length of two bytes with the high one first, and the data.
  // 300 bytes are announced as 01 2C, the reverse of the order in chunk headers.
  Bytes out = {kind, static_cast<u8>(bytes.size() >> 8), static_cast<u8>(bytes.size())};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// total: the length of the whole reply the chunk belongs to (0: its own).
Bytes Chunk(u32 flags, const std::string& data, u32 total = 0) {
  Bytes out(8);
  // Chunk(0, "ab", 4) gives 04 00 00 00, four zero bytes and "ab": two bytes now, two more to
  // come.
  PutWord(out.data(), total ? total : static_cast<u32>(data.size()));
  PutWord(out.data() + 4, flags);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The chunk reader over scripted reads (kind 1: a time-out, 3: the pipe is
// gone).
TEST_F(ChannelTest, TheChunkReaderTakesEveryKindOfRead) {
  // close is the reader's word on whether the channel must be given up. A header that is cut or
  // has no data behind it sets it; a time-out, a missing rest or a reply of 65 bytes for a buffer
  // of 64 does not. A first read that times out or is empty is followed by another, but a lost
  // pipe ends the call even with a good chunk behind it.
  struct Case {
    const char* what;
    Bytes script;
    bool ok;
    std::string response;
    bool close;
  } cases[] = {
      {"time-out first", Join({Step(1, {}), Step(0, Chunk(kChannelFlagLast, "late"))}), true, "late", false},
      {"empty read first", Join({Step(0, {}), Step(0, Chunk(kChannelFlagLast, "again"))}), true, "again",
       false},
      {"pipe gone", Join({Step(3, {}), Step(0, Chunk(kChannelFlagLast, "never"))}), false, "", false},
      {"header only", Step(0, Chunk(0, "")), false, "", true},
      {"cut header", Step(0, {1, 2, 3, 4}), false, "", true},
      {"two chunks", Join({Step(0, Chunk(0, "ab", 4)), Step(0, Chunk(kChannelFlagLast, "cd", 4))}), true,
       "abcd", false},
      {"no last chunk, its length reached", Step(0, Chunk(0, "part")), true, "part", false},
      {"no last chunk, more to come", Step(0, Chunk(0, "part", 8)), false, "", false},
      {"larger than the buffer", Step(0, Chunk(kChannelFlagLast, std::string(65, 'x'))), false, "", false},
      {"nothing", {}, false, "", false},
  };
  for (const Case& c : cases) {
    fuzz::ChannelFuzzTransport transport(c.script.data(), c.script.size(), false);
    u8 response[64];
    u32 length = sizeof response;
    // Starts as the opposite of what is expected, so a reader that never sets it fails the case.
    bool close = !c.close;
    const u8 request[] = {'r'};
    EXPECT_EQ(transport.TransmitChunks(request, 1, response, &length, 2997, &close), c.ok) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response), length), c.response) << c.what;
    EXPECT_EQ(close, c.close) << c.what;
  }
}

TEST_F(ChannelTest, StaleBytesAreFlushedBeforeTheOpening) {
  struct Case {
    u32 reads;  // each of 10 bytes
    u32 flushed;
    const char* line;
  } cases[] = {
      {0, 0, "CommunicationWTS - No stale bytes in channel buffer"},
      {3, 30, "CommunicationWTS - Flushed 30 stale bytes from channel buffer (3 reads)"},
      {40, 320, "CommunicationWTS - Flushed 320 stale bytes from channel buffer (32 reads)"},
  };
  for (const Case& c : cases) {
    Bytes script;
    for (u32 i = 0; i < c.reads; ++i) script = Join({script, Step(0, Bytes(10, 0x5A))});
    TraceLines::Clear();
    fuzz::ChannelFuzzTransport transport(script.data(), script.size(), false);
    // The flush stops after 32 reads, so eight of the 40 in the last case stay unread. The bound
    // keeps a channel that never runs dry from holding up the opening.
    transport.FlushStale();
    // Each read of 10 bytes delivers 2 past a chunk header: the reads taken.
    EXPECT_EQ(transport.delivered.size() / 2, c.flushed / 10) << c.reads;
    EXPECT_EQ(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
  }
}

}  // namespace
