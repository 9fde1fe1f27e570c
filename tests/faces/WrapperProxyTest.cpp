// The proxy relay in this process: its connection templates and matching,
// the plain words it takes, the Hello it passes on, and plug-in calls of a
// real client relayed over shared memory to a serving wrapper with the
// client's protection kept end to end or answered (and removed) by the
// relay; a proxy's response protects its key for the asking user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/SharedObjects.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/PluginMessage.h"
#include "core/Proxy.h"
#include "core/Trace.h"
#include "faces/WrapperPlugin.h"
#include "faces/WrapperProxy.h"
#include "system/OsPeer.h"
#include "system/OsTrust.h"

namespace {

// Runs a serving wrapper, a relay and a sending client in one process and checks what passes
// between them. A test writes its settings with Configure, or through Serve, which also loads the
// server, and then loads the relay so that its connect side meets a name already served. Calls
// that get through end in the kEntries functions, which work on the map behind g_properties, so a
// test can compare both ends directly. Settings and registered entries are process-wide, so the
// order of Configure and Load decides what each object sees.
std::map<std::string, std::string>* g_properties = nullptr;

// The first entry hands out the running fixture's map as the plug-in object and the second leaves
// it alone, as the fixture owns it. The pointer is read when the entry is called, so this constant
// table can stand before any map exists.
const PluginEntries kEntries = {
    [] { return static_cast<void*>(g_properties); },
    [](void*) {},
    [](void* plugin, const char* name) -> char* {
      auto& p = *static_cast<std::map<std::string, std::string>*>(plugin);
      auto it = p.find(name);
      return it == p.end() ? nullptr : strdup(it->second.c_str());
    },
    [](void* plugin, const char* name, const char* value) {
      (*static_cast<std::map<std::string, std::string>*>(plugin))[name] = value;
      return true;
    },
    [](void*, const char*, const char*) -> char* { return nullptr; },
    [](void*, const char* name) -> u32 { return std::strcmp(name, "sign") == 0 ? 0u : 7u; },
};

constexpr char kCurve[] = "secp256r1,aes-128-cbc";

class WrapperProxyTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    g_properties = &properties_;
    PluginRegisterEntries(&kEntries);
    // The process id keeps test programs running side by side from meeting in the same
    // shared-memory names, and lets TearDown remove its own objects by prefix.
    prefix_ = "proxy" + std::to_string(getpid());
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // The entries are unregistered before the map pointer becomes null, because they use the map
  // without a check.
  void TearDown() override {
    TraceSetCallback(nullptr);
    PluginRegisterEntries(nullptr);
    g_properties = nullptr;
    RemoveSharedObjects(prefix_);
    ConfigTestRoot::TearDown();
  }
  // The given text continues the [Service] section, so its first lines are service settings until
  // it opens a section of its own. Both caches are dropped afterwards, or a second call within one
  // test could leave the earlier settings in force.
  void Configure(const std::string& text) {
    Write(MainPath(), "[Plugin]\nComponentEnable=1\n[Service]\nSharedPrefix=Global\\" + prefix_ + "\n" + text);
    ClearPathCaches();
    ReleaseCachedConfig();
    // The client mask is computed once per configuration.
    ctx_->serviceClientMask = 0;
  }
  bool LoadProxy(CWrapperProxy* proxy, const char* type, const char* name, const char* protocol = nullptr) {
    CConfig* config = GetConfig();
    const bool ok = proxy->Load(config, type, name, protocol, nullptr, nullptr);
    ReleaseConfig(config);
    return ok;
  }
  // For Plugin and console the listen line becomes "usr Relay-Plugin-console", the name the client
  // sends to. The connect line has no placeholder, so whatever the type and name, the relay leads
  // to the one memory name that Serve's wrapper answers on.
  std::string Templates() {
    return "ProxyListen=usr Relay-{type}-{name}\nProxyConnect=mem Served-" + prefix_ + "\n";
  }
  // The serving wrapper behind the relay's connect side.
  void Serve(CWrapperPlugin* server, const char* protect = "none") {
    Configure(Templates() + "[Service Plugin]\nConnect=mem Served-" + prefix_ + "\nProtectAlgorithm=" + protect + "\n");
    CConfig* config = GetConfig();
    // A failed ASSERT leaves just this function, so callers wrap Serve in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(server->Load(config, true, false));
    ReleaseConfig(config);
  }

  std::map<std::string, std::string> properties_{{"version", "1.2.3"}};
  std::string prefix_;
};

TEST_F(WrapperProxyTest, FillsItsTemplatesAndMatchesRequests) {
  Configure("ProxyListen=usr P-{type}-{name}-{protocol}\nProxyConnect=mem PKCS11\n");
  CWrapperProxy proxy;
  CConfig* config = GetConfig();
  char* listen = nullptr;
  char* connect = nullptr;
  ASSERT_TRUE(proxy.BuildConnections(config, "PKCS11", "3", nullptr, &listen, &connect));
  // Without a protocol the placeholder is filled with a dash, hence the double dash: "P-PKCS11-3-"
  // and then "-".
  EXPECT_STREQ(listen, "usr P-PKCS11-3--");
  EXPECT_STREQ(connect, "mem PKCS11");
  std::free(listen);
  std::free(connect);
  ASSERT_TRUE(proxy.BuildConnections(config, "PKCS11", "3", "tcp", &listen, &connect));
  EXPECT_STREQ(listen, "usr P-PKCS11-3-tcp");
  std::free(listen);
  std::free(connect);
  // A filled template longer than a connection text fails.
  EXPECT_FALSE(proxy.BuildConnections(config, std::string(250, 'x').c_str(), "3", nullptr, &listen, &connect));
  // listen still held the pointer freed above, so null here shows that a refusing call clears it
  // and leaves no stale pointer to free again.
  EXPECT_EQ(listen, nullptr);
  EXPECT_FALSE(proxy.BuildConnections(config, "", "3", nullptr, &listen, &connect));
  ReleaseConfig(config);
  Configure("ProxyConnect=mem PKCS11\n");
  config = GetConfig();
  EXPECT_FALSE(proxy.BuildConnections(config, "PKCS11", "3", nullptr, &listen, &connect)) << "no listen template";
  ReleaseConfig(config);

  CWrapperPlugin server;
  ASSERT_NO_FATAL_FAILURE(Serve(&server));
  ASSERT_TRUE(LoadProxy(&proxy, "Plugin", "console"));
  // The loaded relay is Plugin/console. In a request the word "any" matches whatever stands in
  // that place, while other words must be equal: any/console matches, Plugin/other fails on the
  // name and PKCS11/console on the type.
  const struct {
    const char* type;
    const char* name;
    bool same;
  } cases[] = {{"any", "any", true},     {"Plugin", "console", true}, {"Plugin", "other", false},
               {"PKCS11", "console", false}, {"any", "console", true}, {"Plugin", "any", true}};
  for (const auto& c : cases) EXPECT_EQ(proxy.IsSameConnection(c.type, c.name), c.same) << c.type << "/" << c.name;
  char* status = proxy.StatusText();
  ASSERT_NE(status, nullptr);
  EXPECT_NE(std::strstr(status, "' active 'usr Relay-Plugin-console|mem Served-"), nullptr) << status;
  std::free(status);
  // Alive only while both sides have their transports.
  proxy.GetConnectSide()->Unload();
  EXPECT_TRUE(proxy.IsDead());
  status = proxy.StatusText();
  EXPECT_NE(std::strstr(status, "' dead '"), nullptr) << status;
  std::free(status);
}

TEST_F(WrapperProxyTest, TakesOnlyPlainWordsForTypeAndName) {
  Configure(Templates());
  // Each of these would change the text it is put into: a space or semicolon splits it, a bar
  // separates the parts of a response, braces look like a template's placeholder, a leading dash
  // reads as an option, and the empty word leaves a gap.
  for (const char* bad : {"a b", "a;b", "a|b", "x{type}", "-user root", ""}) {
    CWrapperProxy proxy;
    EXPECT_FALSE(LoadProxy(&proxy, bad, "console")) << bad;
    EXPECT_FALSE(LoadProxy(&proxy, "Plugin", bad)) << bad;
    EXPECT_FALSE(ProxyIsPlainWord(bad)) << bad;
    CConfig* config = GetConfig();
    char* text = nullptr;
    // ProxyStart takes the name before the type, the reverse of Load, so the bad word stands in
    // the name's place here.
    EXPECT_FALSE(ProxyStart(config, bad, "Plugin", &text)) << bad;
    EXPECT_EQ(text, nullptr);
    ReleaseConfig(config);
  }
  for (const char* good : {"PKCS11", "console", "RDP-Tcp_1.2"}) EXPECT_TRUE(ProxyIsPlainWord(good)) << good;
  EXPECT_EQ(TraceLines::Count("Run command"), 0u);
}

TEST_F(WrapperProxyTest, AListenConnectionWithoutAnnouncementFailsAtOnce) {
  Configure("ProxyListen=net 127.0.0.1 1\nProxyConnect=mem PKCS11\n");
  CConfig* config = GetConfig();
  char* text = nullptr;
  // A "net" listen connection is refused after one trace line. The count of "Run command" below
  // shows that this is decided before a process is started, so there is none to clean up.
  EXPECT_FALSE(ProxyStart(config, "console", "PKCS11", &text));
  ReleaseConfig(config);
  EXPECT_EQ(TraceLines::Count("No process announcement"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Run command"), 0u) << "no process started";
}

TEST_F(WrapperProxyTest, RebuildsTheHelloForTheConnectSide) {
  CWrapperPlugin server;
  ASSERT_NO_FATAL_FAILURE(Serve(&server));
  CWrapperProxy proxy;
  ASSERT_TRUE(LoadProxy(&proxy, "Plugin", "console"));
  // A client's Hello: header, then the items as a client writes them.
  CSerialize writer;
  // The head is 29 bytes: the filled text takes offsets 4 to 27, byte 28 stays zero, and the items
  // begin at offset 29.
  std::vector<u8> frame(29, 0);
  frame[0] = 0;
  frame[1] = 3;
  std::memcpy(frame.data() + 4, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
  std::vector<u8> items(512);
  u32 used = 0;
  const u8 point[] = {4, 1, 2, 3};
  ASSERT_TRUE(writer.PutU32Tag1(0x101, items.data(), &used, 512) &&
              writer.PutU32Tag1(0x01040035, items.data(), &used, 512) &&
              writer.PutString("client", items.data(), &used, 512) &&
              writer.PutU32Value(kTagProcessId, 4242, items.data(), &used, 512) &&
              writer.PutString("secp256r1", items.data(), &used, 512) &&
              writer.PutString("aes", items.data(), &used, 512) &&
              writer.PutBlob(point, sizeof point, items.data(), &used, 512) &&
              writer.PutString("WinSta0", items.data(), &used, 512) &&
              writer.PutItem(kTagPeerTicket, 3, "tkt", items.data(), &used, 512));
  frame.insert(frame.end(), items.begin(), items.begin() + used);
  std::vector<u8> out(1024);
  u32 outLength = static_cast<u32>(out.size());
  ASSERT_TRUE(proxy.RebuildHello(frame.data(), static_cast<u32>(frame.size()), "none", "none", nullptr, 0,
                                 out.data(), &outLength));
  EXPECT_EQ(std::memcmp(out.data(), frame.data(), 29), 0) << "the head stays";
  u8* area = out.data() + 29;
  const u32 total = outLength - 29;
  u32 value = 0;
  char* text = nullptr;
  // The calls pass the same area each time and still get successive items, so the object keeps the
  // read position itself and the order of these reads must follow the order of the items.
  ASSERT_TRUE(writer.GetU32Tag1(&value, area, total));
  EXPECT_EQ(value, 0x101u);
  ASSERT_TRUE(writer.GetU32Tag1(&value, area, total));
  EXPECT_EQ(value, 0x01040035u);
  ASSERT_TRUE(writer.GetU32Tag3(&value, area, total));
  // The client wrote no such item: the relay inserts the limit of its own connect side after the
  // first two values. Further on, the client's curve, cipher and point give way to the "none",
  // "none" and empty key passed to RebuildHello.
  EXPECT_EQ(value, proxy.GetConnectSide()->GetMaxTransmitSize());
  ASSERT_TRUE(writer.GetAnsiRef(&text, area, total));
  EXPECT_STREQ(text, "client");
  ASSERT_TRUE(writer.GetU32(kTagProcessId, &value, area, total));
  EXPECT_EQ(value, 4242u);
  ASSERT_TRUE(writer.GetAnsiRef(&text, area, total));
  EXPECT_STREQ(text, "none");
  ASSERT_TRUE(writer.GetAnsiRef(&text, area, total));
  EXPECT_STREQ(text, "none");
  u8* blob = nullptr;
  u32 blobLength = 99;
  ASSERT_TRUE(writer.GetBlobRef(&blob, &blobLength, area, total));
  EXPECT_EQ(blobLength, 0u);
  ASSERT_TRUE(writer.GetU32(kTagCallCounter, &value, area, total));
  EXPECT_EQ(value, 0u);
  // The window station and the ticket of the client's own link stay behind.
  EXPECT_FALSE(writer.GetAnsiRef(&text, area, total));
  u32 ticketLength = 0;
  EXPECT_FALSE(writer.GetItemRef(kTagPeerTicket, &ticketLength, &blob, area, total));

  // Damaged Hellos are not rebuilt.
  for (u32 cut : {30u, 35u, 40u}) {
    // outLength is the capacity going in and the written length coming out, so it is restored for
    // each pass. The cuts leave 1, 6 and 11 bytes behind the 29-byte head, and the item list
    // breaks off early.
    outLength = static_cast<u32>(out.size());
    EXPECT_FALSE(proxy.RebuildHello(frame.data(), cut, "none", "none", nullptr, 0, out.data(), &outLength)) << cut;
  }
}

// Plug-in calls of a sending client through the relay to a serving
// wrapper, for each protection of the client's and the relay's.
TEST_F(WrapperProxyTest, RelaysCallsKeepingOrRemovingProtection) {
  // Whether a case works depends on what reaches the server. A protected client against a clear
  // server is refused while the relay passes the protection on, and works once the relay ends it
  // and speaks "none" on the connect side; the last two cases differ in the remove flag alone.
  const struct {
    const char* name;
    const char* server;  // the serving side's ProtectAlgorithm
    const char* client;
    bool remove;
    bool works;
  } cases[] = {
      {"clear", "none", "none", false, true},
      {"kept end to end", kCurve, kCurve, false, true},
      {"kept, so a clear server refuses it", "none", kCurve, false, false},
      {"removed by the relay", "none", kCurve, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CWrapperPlugin server;
    ASSERT_NO_FATAL_FAILURE(Serve(&server, c.server));
    // This replaces the text Serve wrote and has no Connect line for the server, so it must come
    // after the server has loaded.
    Configure(Templates() + "ProxyRemoveProtection=" + (c.remove ? "1" : "0") +
              "\n[Service Generic]\nProtectAlgorithm=" + kCurve + "\n[Service Plugin]\nAllowLocal=0\nProtectAlgorithm=" +
              c.client + "\n");
    CWrapperProxy proxy;
    ASSERT_TRUE(LoadProxy(&proxy, "Plugin", "console"));
    EXPECT_FALSE(proxy.IsDead());
    CWrapperPlugin client;
    client.SetSendName("usr Relay-Plugin-console");
    const bool initialised = client.InitializePlugin();
    EXPECT_EQ(initialised, c.works) << TraceLines::Dump();
    if (initialised) {
      EXPECT_TRUE(client.IsSending());
      // With all three parties in one process, this proves that the call went through the relay
      // and did not reach the server or the map directly.
      EXPECT_TRUE(proxy.IsHelloSeen());
      char* version = client.GetProperty("version");
      EXPECT_STREQ(version ? version : "<none>", "1.2.3");
      std::free(version);
      client.SetProperty("Data", c.name);
      EXPECT_EQ(properties_["Data"], c.name);
      // The last function of kEntries gives 0 for "sign" and 7 for other names, so the two results
      // show the name arriving and the code coming back.
      EXPECT_EQ(client.Invoke("sign"), 0u);
      EXPECT_EQ(client.Invoke("other"), 7u);
      client.FinalizePlugin();
    }
    // Taken down from the sender towards the server, also after a refused start, because the next
    // case uses the same connection names again.
    client.Unload();
    proxy.Unload();
    server.Unload();
  }
}

TEST_F(WrapperProxyTest, TheResponseCarriesTheKeyOnlyProtected) {
  CWrapperPlugin server;
  ASSERT_NO_FATAL_FAILURE(Serve(&server));
  OsPeerIdentity self;
  ASSERT_TRUE(OsGetSelfIdentity(&self));
  CWrapperProxy proxy;
  CConfig* config = GetConfig();
  char* response = nullptr;
  // The system account's key is this process's own protection.
  ASSERT_TRUE(proxy.Load(config, "Plugin", "console", nullptr, "root", &response)) << TraceLines::Dump();
  ReleaseConfig(config);
  ASSERT_NE(response, nullptr);
  const std::string text = response;
  std::free(response);
  const size_t bar = text.find('|');
  const size_t second = text.find('|', bar + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.substr(0, bar), "usr Relay-Plugin-console");
  std::string key = text.substr(bar + 1, second - bar - 1);
  // rfind with position 0 can match only at the start, so the check is that the key does not begin
  // with "##".
  EXPECT_NE(key.rfind("##", 0), 0u) << "never the key in the clear";
  std::vector<char> buffer(key.begin(), key.end());
  // The added zero ends the text; the buffer is turned back in place and its length counts that
  // zero.
  buffer.resize(buffer.size() + 1, 0);
  ASSERT_TRUE(OsProtectUserData(false, buffer.data(), static_cast<u32>(buffer.size())));
  EXPECT_GT(std::strlen(buffer.data()), 16u) << "the Base64 key";
  EXPECT_TRUE(proxy.HasKey());
  EXPECT_EQ(TraceLines::Count("WrapperProxy - Loaded Plugin/console"), 1u);
}

// The service's proxy list makes its relays with this module.
TEST_F(WrapperProxyTest, TheProxyListUsesTheRelay) {
  CWrapperPlugin server;
  ASSERT_NO_FATAL_FAILURE(Serve(&server));
  char* reply = nullptr;
  ASSERT_EQ(ProxyAdd("Plugin", "console", "", "root", &reply), 0u) << TraceLines::Dump();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply).rfind("usr Relay-Plugin-console|", 0), 0u) << reply;
  std::free(reply);
  // A second request for the same type and name shares it.
  ASSERT_EQ(ProxyAdd("Plugin", "console", "", "root", nullptr), 0u);
  ASSERT_EQ(ProxyStatus(&reply), 0u);
  // The reply counts relays, not requests: two requests share one relay, so it reads 1 while the
  // traced line says "count 2". ProxyRemoveAll then drops the relay although both requests are
  // still counted.
  EXPECT_STREQ(reply, "1");
  std::free(reply);
  // Its status line: active, with both connections.
  EXPECT_EQ(TraceLines::Count("Plugin/console count 2 - '"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("' active 'usr Relay-Plugin-console|mem Served-"), 1u) << TraceLines::Dump();
  ProxyRemoveAll();
  ASSERT_EQ(ProxyStatus(&reply), 0u);
  EXPECT_STREQ(reply, "0");
  std::free(reply);
}

}  // namespace
