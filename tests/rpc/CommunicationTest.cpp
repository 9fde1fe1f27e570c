#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/ServiceClient.h"
#include "core/StringUtil.h"
#include "rpc/Communication.h"
#include "rpc/CommunicationTestSupport.h"
#include "system/OsTrust.h"

using rpc_test::CommunicationFixture;
using rpc_test::Echo;
using rpc_test::EchoState;

namespace {

class CommunicationTest : public CommunicationFixture {};

std::unique_ptr<CCommunication> Open(CConfig* config, const char* list, bool listen) {
  return std::unique_ptr<CCommunication>(
      OpenCommunication("Test", config, "Service Test", listen, 4096, nullptr, list, nullptr, nullptr));
}

TEST_F(CommunicationTest, ConnectionListsFallBackToTheNextAlternative) {
  EchoState echo;
  auto server = Open(config_, "mem X", true);
  ASSERT_NE(server, nullptr) << TraceLines::Dump();
  server->SetRequestHandler(Echo, &echo);

  struct Case {
    const char* list;
    bool connects;
    std::vector<std::string> lines;  // in the order written
  };
  const Case kCases[] = {
      {"none;mem X", true, {"Communication - Protocol 'none -' unavailable"}},
      {"bogus 1;mem X",
       true,
       {"Communication - Unknown protocol 'bogus'", "Communication - Protocol 'bogus 1' unavailable"}},
      {"net 127.0.0.1 5;wts;mem X",
       true,
       {"Communication - Protocol 'net 127.0.0.1 5' unavailable",
        "Communication - Protocol 'wts -' unavailable"}},
      {"mem NOSERVER;mem X", true, {"Communication - Protocol 'mem NOSERVER' unavailable"}},
      {"mem;mem ,2048;mem X",
       true,
       {"Communication - Protocol 'mem -' unavailable", "Communication - Protocol 'mem ,2048' unavailable"}},
      {"{no-such-name} 1;mem X", true, {"Communication - Protocol '{no-such-name} 1 -' unavailable"}},
      {"none;mem NOSERVER;vvc",
       false,
       {"Communication - Protocol 'none -' unavailable",
        "Communication - Protocol 'mem NOSERVER' unavailable",
        "Communication - Protocol 'vvc -' unavailable"}},
  };
  for (const Case& c : kCases) {
    TraceLines::Clear();
    auto client = Open(config_, c.list, false);
    EXPECT_EQ(client != nullptr, c.connects) << c.list;
    size_t at = 0;
    std::string all = TraceLines::Dump();
    for (const std::string& line : c.lines) {
      size_t found = all.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.list << ": " << line << "\n" << all;
      if (found != std::string::npos) at = found + line.size();
    }
    size_t unavailable = 0;
    for (const std::string& line : c.lines) unavailable += line.find("unavailable") != std::string::npos;
    EXPECT_EQ(TraceLines::Count("unavailable"), unavailable) << c.list;
    if (!client) continue;
    EXPECT_STREQ(client->GetLabel(), "mem X");
    EXPECT_TRUE(client->HasProtocol("mem"));
    u8 response[64];
    u32 length = sizeof(response);
    ASSERT_TRUE(client->Transmit(reinterpret_cast<const u8*>("hi"), 2, response, &length, 3000)) << c.list;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response), length), "echo:hi");
  }
}

TEST_F(CommunicationTest, TheLabelIsTheAlternativeAsWritten) {
  auto server = Open(config_, "mem LABEL", true);
  ASSERT_NE(server, nullptr);
  auto client = OpenCommunication("Test", config_, nullptr, false, 4096, "LABEL",
                                  "none;mem {wts:win-station-name}", nullptr, nullptr);
  ASSERT_NE(client, nullptr) << TraceLines::Dump();
  EXPECT_STREQ(client->GetLabel(), "mem {wts:win-station-name}");
  EXPECT_STREQ(client->GetInfo(), "mem LABEL");
  delete client;
}

TEST_F(CommunicationTest, TransmitSizesOnlyShrinkAndHeadersNeedRoom) {
  CCommunication c("Test", "", false);
  EXPECT_EQ(c.SetHeaderSize(8), 0u);  // no size yet: ignored
  EXPECT_EQ(c.GetHeaderSize(), 4u);
  EXPECT_EQ(c.SetMaxTransmitSize(500), 1024u);
  EXPECT_EQ(c.SetMaxTransmitSize(65536), 1024u);
  EXPECT_EQ(c.SetHeaderSize(2), 1024u);
  EXPECT_EQ(c.GetHeaderSize(), 4u);
  EXPECT_EQ(c.SetHeaderSize(129), 1024u);  // 1024 < 8 * 129
  EXPECT_EQ(c.GetHeaderSize(), 4u);
  c.SetHeaderSize(128);
  EXPECT_EQ(c.GetHeaderSize(), 128u);
  EXPECT_EQ(c.GetMaxTransmitSize(true), 1024u - 128u);

  CCommunication big("Test", "", false);
  EXPECT_EQ(big.SetMaxTransmitSize(0x80000000u), 134217728u);
  CCommunication fresh("Test", "", false);
  EXPECT_EQ(fresh.GetMaxTransmitSize(false), 1024u);  // unset reads as the lower bound
}

TEST_F(CommunicationTest, SettingsByProtocolWord) {
  UseSettings(
      "CommunicationTransmitSize=mem,2048;net,4096\nCommunicationTransmitHeader=net,16;vdp,16\n"
      "CommunicationDelay=net,0x00020001\nCommunicationAutoRelease=Unknown,1\n");
  CCommunication c("Test", "", true);
  c.ReadConfig(config_, "net");
  EXPECT_EQ(c.GetMaxTransmitSize(false), 4096u);
  EXPECT_EQ(c.GetHeaderSize(), 16u);
  EXPECT_EQ(c.GetDelay(), 0x00020001u);
  EXPECT_EQ(TraceLines::Count("Communication - Delay active 0x00020001"), 1u);
  ASSERT_TRUE(c.Connect(config_, false, 131072));
  EXPECT_EQ(c.GetMaxTransmitSize(false), 4096u);
  EXPECT_TRUE(c.GetAutoRelease());

  CCommunication other("Test", "", false);
  other.ReadConfig(config_, "wts");  // no pair for the word: nothing set
  EXPECT_EQ(other.GetDelay(), 0u);
  EXPECT_EQ(other.GetHeaderSize(), 4u);
  other.ReadConfig(config_, "vdp");  // a header needs a size set before it
  EXPECT_EQ(other.GetHeaderSize(), 4u);
}

TEST_F(CommunicationTest, TransmitChecksBuffersAndSize) {
  CCommunication c("Test", "", false);
  c.SetMaxTransmitSize(1024);
  std::vector<u8> big(1025, 1);
  u8 out[8];
  u32 n = sizeof(out);
  EXPECT_FALSE(c.Transmit(big.data(), 1025, out, &n, 0));
  EXPECT_EQ(TraceLines::Count("Communication - Data buffer too big (1025 1024)"), 1u);
  u32 zero = 0;
  EXPECT_FALSE(c.Transmit(big.data(), 4, out, &zero, 0));
  EXPECT_FALSE(c.Transmit(nullptr, 4, out, &n, 0));
  EXPECT_EQ(TraceLines::Count("Communication - Bad transmit buffers"), 2u);
  u32 huge = 5000;
  std::vector<u8> room(5000);
  EXPECT_TRUE(c.Transmit(big.data(), 1024, room.data(), &huge, 0));
  EXPECT_EQ(huge, 1024u);
}

TEST_F(CommunicationTest, MessageCompleteness) {
  struct Case {
    std::vector<u8> bytes;
    bool complete;
    u32 total;
  };
  const Case kCases[] = {
      {{0, 0, 0}, false, 0},
      {{0, 0, 0, 2, 0x41, 0x42}, true, 6},
      {{0, 0, 0, 2, 0x41}, false, 6},
      {{0, 0, 0, 0}, true, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF}, false, 0xFFFFFFFFu},
  };
  CCommunication c("Test", "", false);
  EXPECT_TRUE(c.UsesLengthPrefix());
  for (const Case& k : kCases) {
    u32 total = 99;
    EXPECT_EQ(c.IsMessageComplete(k.bytes.data(), static_cast<u32>(k.bytes.size()), &total), k.complete);
    EXPECT_EQ(total, k.total);
  }
  c.SetCompletionCallback(
      [](void*, const u8*, u32 length, u32* total) {
        *total = 3;
        return length >= 3;
      },
      nullptr);
  EXPECT_FALSE(c.UsesLengthPrefix());
  u32 total = 0;
  const u8 abc[] = {'a', 'b', 'c'};
  EXPECT_TRUE(c.IsMessageComplete(abc, 3, &total));
  EXPECT_EQ(total, 3u);
}

TEST_F(CommunicationTest, DefaultConnections) {
  struct Case {
    const char* component;
    u32 size;
    const char* expected;  // null: none
  };
  const Case kCases[] = {
      {"pkcs11", 256, "mem PKCS11"},
      {"Event", 256, IsRunningAsSystem() ? "mem EVENT-Console" : "mem EVENT-{wts:win-station-name}"},
      {"Cache", 256, "mem CACHE"},
      {"Cache", 33, "mem CACHE"},
      {"Cache", 32, "net 127.0.0.1 26949"},  // too small for the memory form
      {"Cache", 25, nullptr},
      {"NoSuchComponent", 256, nullptr},
  };
  for (const Case& c : kCases) {
    char buffer[256] = "x";
    bool found = CommunicationDefaultConnection(c.component, buffer, c.size);
    EXPECT_EQ(found, c.expected != nullptr) << c.component << " " << c.size;
    if (c.expected) {
      EXPECT_STREQ(buffer, c.expected);
    }
  }
  EXPECT_TRUE(CommunicationIsProtocolUsable("memory x"));
  EXPECT_TRUE(CommunicationIsProtocolUsable("net"));
  EXPECT_FALSE(CommunicationIsProtocolUsable("proxy mem x"));
  EXPECT_FALSE(CommunicationTestConnection("mem NOSERVER"));
  auto server = Open(config_, "mem TESTED", true);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(CommunicationTestConnection("mem TESTED"));
}

TEST_F(CommunicationTest, ListeningRetriesButClientsTryOnce) {
  UseSettings("CommunicationMaxConnect=mem,3\n");
  std::string tooLong = "mem " + std::string(240, 'N');  // no object name that long
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open(config_, tooLong.c_str(), true), nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(TraceLines::Count("Communication - Unable to connect will retry (1 of 3)"), 1u);
  EXPECT_EQ(TraceLines::Count("Communication - Unable to connect will retry (2 of 3)"), 1u);
  EXPECT_EQ(TraceLines::Count("Communication - Unable to connect will not retry (3 of 3)"), 1u);
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  TraceLines::Clear();
  EXPECT_EQ(Open(config_, "mem NOSERVER", false), nullptr);
  EXPECT_EQ(TraceLines::Count("retry"), 0u);
}

TEST_F(CommunicationTest, SendLockOnlyWhileConnected) {
  CCommunication c("Test", "name:Console", false);
  EXPECT_FALSE(c.LockSend());
  c.SetState(kCommunicationRunning);
  ASSERT_TRUE(c.LockSend());
  EXPECT_TRUE(c.IsSending());
  c.SetState(kCommunicationStopping);
  c.UnlockSend();
  EXPECT_FALSE(c.IsSending());
  EXPECT_EQ(c.GetState(), static_cast<u32>(kCommunicationStopped));
}

// ---- proxy connections against a stand-in of the service's request sender ----

struct ProxyService {
  std::vector<std::string> requests;
  std::string reply;
};
ProxyService* g_proxy = nullptr;

u32 ProxySender(const char* verb, const char* text, char** reply) {
  g_proxy->requests.push_back(std::string(verb) + " " + text);
  if (reply) *reply = StrDuplicate(g_proxy->reply.c_str());
  return 0;
}

std::string ProtectedKey(const std::string& base64) {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), "%s", base64.c_str());
  EXPECT_TRUE(OsProtectUserData(true, buffer, sizeof(buffer)));
  return buffer;
}

class CommunicationProxyTest : public CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    UseSettings("ProxyListen=mem\n");
    g_proxy = &service_;
    ServiceClientFunctions functions;
    functions.sendRequest = ProxySender;
    ServiceClientRegister(&functions);
    server_.reset(
        OpenCommunication("Test", config_, nullptr, true, 4096, nullptr, "mem RELAY", nullptr, nullptr));
    ASSERT_NE(server_, nullptr);
    service_.requests.clear();  // a listener without administrator rights asks for its area first
  }
  void TearDown() override {
    server_.reset();
    ServiceClientRegister(nullptr);
    g_proxy = nullptr;
    CommunicationFixture::TearDown();
  }
  ProxyService service_;
  std::unique_ptr<CCommunication> server_;
};

TEST_F(CommunicationProxyTest, TakesTheKeyProtectedForTheUser) {
  const u8 secret[] = {1, 2, 3, 4, 5};
  char* base64 = Base64Encode(secret, sizeof(secret));
  ASSERT_NE(base64, nullptr);
  service_.reply = "mem RELAY|" + ProtectedKey(base64) + "|relay info";
  std::free(base64);
  u8* key = nullptr;
  u32 keyLength = 0;
  CCommunication* client =
      OpenCommunication("Test", config_, nullptr, false, 4096, nullptr, "proxy mem TARGET", &key, &keyLength);
  ASSERT_NE(client, nullptr) << TraceLines::Dump();
  ASSERT_EQ(keyLength, sizeof(secret));
  EXPECT_EQ(std::memcmp(key, secret, sizeof(secret)), 0);
  std::free(key);
  EXPECT_STREQ(client->GetProxyIdentity(), "mem TARGET");
  EXPECT_STREQ(client->GetInfo(), "proxy mem TARGET|relay info|mem RELAY");
  EXPECT_TRUE(client->HasProtocol("proxy"));
  ASSERT_EQ(service_.requests.size(), 1u);
  EXPECT_EQ(service_.requests[0].rfind("proxy start Test mem TARGET ", 0), 0u) << service_.requests[0];
  delete client;  // the service-hosted proxy is told to stop
  ASSERT_EQ(service_.requests.size(), 2u);
  EXPECT_EQ(service_.requests[1].rfind("proxy stop Test mem TARGET ", 0), 0u) << service_.requests[1];
}

TEST_F(CommunicationProxyTest, RefusesClearKeysAndBadReplies) {
  const std::string kReplies[] = {
      "mem RELAY|##AQIDBAU=|info",  // the clear form
      "mem RELAY",                  // no key
      "proxy mem RELAY|x|y",        // a proxy of a proxy
      "mem RELAY|not protected",    // not the user's protected form
  };
  for (const std::string& reply : kReplies) {
    service_.requests.clear();
    service_.reply = reply;
    u8* key = reinterpret_cast<u8*>(1);
    u32 keyLength = 7;
    CCommunication* client = OpenCommunication("Test", config_, nullptr, false, 4096, nullptr,
                                               "proxy mem TARGET", &key, &keyLength);
    EXPECT_EQ(client, nullptr) << reply;
    delete client;
    EXPECT_EQ(key, nullptr) << reply;
    EXPECT_EQ(keyLength, 0u) << reply;
    ASSERT_EQ(service_.requests.size(), 2u) << reply;
    EXPECT_EQ(service_.requests[1].rfind("proxy stop Test mem TARGET ", 0), 0u) << reply;
  }
}

TEST_F(CommunicationProxyTest, AUserProxyProcessGivesNoKey) {
  UseSettings("ProxyListen=usr\n");
  static std::string asked;
  CommunicationSetProxyStarter([](CConfig*, const char* connection, const char* name, char** reply) {
    asked = std::string(name) + " " + connection;
    *reply = StrDuplicate("mem RELAY|user proxy");
    return true;
  });
  u8* key = reinterpret_cast<u8*>(1);
  u32 keyLength = 7;
  CCommunication* client =
      OpenCommunication("Test", config_, nullptr, false, 4096, nullptr, "proxy mem TARGET", &key, &keyLength);
  CommunicationSetProxyStarter(nullptr);
  ASSERT_NE(client, nullptr) << TraceLines::Dump();
  EXPECT_EQ(asked, "Test mem TARGET");
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(keyLength, 0u);
  EXPECT_STREQ(client->GetInfo(), "proxy mem TARGET|user proxy|mem RELAY");
  delete client;
  EXPECT_TRUE(service_.requests.empty());  // a proxy process ends by itself
  // Without a starter there is no user proxy.
  EXPECT_EQ(
      OpenCommunication("Test", config_, nullptr, false, 4096, nullptr, "proxy mem TARGET", nullptr, nullptr),
      nullptr);
}

}  // namespace
