// The Horizon VDP plug-in manager and channel objects against a stand-in
// of the host's VDP service: the client plug-in through its exports, the
// server side as the "vdp" transport makes it, both joined by the
// stand-in in this process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/VdpStreamFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "faces/ChannelObjectVDPClient.h"
#include "faces/ChannelObjectVDPServer.h"
#include "faces/ManagerVDP.h"
#include "faces/ManagerVDPClient.h"
#include "faces/ServiceVDP.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "faces/fake/FakeVdpService.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/Communication.h"
#include "rpc/CommunicationVDP.h"
#include "system/Registry.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kSession = 3;
const Bytes kQueryAll = {0xFF, 0xFF, 0xFF, 0xFF};

class ManagerVdpTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    host_ = FakeVdpReset();
    ManagerVDPClient().SetChannelType(kVdpTypeMain);
    Configure("");
    ChannelClientInfoClear();
    VdpResetProtocolForTest();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    // The host's stream reader calls into the client: it ends first.
    FakeVdpStreamStop();
    if (client_) VDPService_PluginDestroyInstance(client_);
    client_ = nullptr;
    VDPService_PluginExit();
    FakeVdpPump();
    while (ServiceVDP().GetServerCount()) ServiceVDP().ServerExit(host_->lastSession);
    TraceSetCallback(nullptr);
    WrapperKspGet().Unload();
    WrapperCspGet().Unload();
    WrapperPkcs11Get().Unload();
    KspFreeSettings();
    ChannelClientInfoClear();
    FakeVdpReset();
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& service) {
    Write(MainPath(), std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                          "\n[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n"
                          "[Service]\nActiveClient=0\nChannelName=VMX\nDebug=1\n" +
                          service);
    ClearPathCaches();
    ReleaseCachedConfig();
    ContextGet()->serviceClientMask = 0;
  }
  // The client machine's plug-in with one instance.
  void StartClient() {
    VdpInterfaceRecord record{};
    FakeVdpClientRecord(&record);
    char name[40] = {};
    ASSERT_TRUE(VDPService_PluginGetTokenName(name, sizeof name));
    EXPECT_STREQ(name, "VMX");
    ASSERT_TRUE(VDPService_PluginInit(&record)) << TraceLines::Dump();
    ASSERT_TRUE(VDPService_PluginCreateInstance(FakeVdpInstance(kFakeVdpClient), &client_))
        << TraceLines::Dump();
  }
  CChannelObjectVDPClient* Client() const { return static_cast<CChannelObjectVDPClient*>(client_); }

  static Bytes Remote(CChannelObjectVDPServer& server, const Bytes& request, u32 capacity = 4096) {
    Bytes reply(capacity);
    u32 length = capacity;
    if (!server.RemoteCall(request.data(), static_cast<u32>(request.size()), reply.data(), &length, 3000))
      return {};
    reply.resize(length);
    return reply;
  }

  FakeVdpState* host_ = nullptr;
  void* client_ = nullptr;
};

TEST_F(ManagerVdpTest, ChannelNamesCommandNamesAndTransmitSizes) {
  const std::string key = ContextText(&ProcessContext::key);
  struct Case {
    const char* text;
    bool ok;
    std::string channel, command, object;
  } cases[] = {
      {"default", true, key, "ChannelType", key + "Obj"},
      {"ABC/Kind", true, "ABC", "Kind", "ABCObj"},
      {"ABC/", true, "ABC", "ChannelType", "ABCObj"},
      {"ABC/012345678901234567890123456", true, "ABC", "012345678901234567890123456", "ABCObj"},
      {"ABC/0123456789012345678901234567", false, "", "ChannelType", ""},
      {"0123456789012345678901234567890", true, "0123456789012345678901234567890", "ChannelType",
       "0123456789012345678901234567890Obj"},
      {"01234567890123456789012345678901", false, "", "ChannelType", ""},
  };
  for (const Case& c : cases) {
    CManagerVDP manager(nullptr, false);
    EXPECT_EQ(manager.SetChannelName(c.text), c.ok) << c.text;
    EXPECT_EQ(manager.GetChannelName(), c.channel) << c.text;
    EXPECT_EQ(manager.GetTypeCommand(), c.command) << c.text;
    EXPECT_EQ(manager.GetObjectName(), c.object) << c.text;
  }
  CManagerVDP none(nullptr, false);
  EXPECT_FALSE(none.SetChannelName(nullptr));

  struct Setting {
    const char* text;
    const char* channel;
    u32 transmit;
  } settings[] = {
      {"ChannelName=0123456789012345678901234567890123456789;SECOND\nChannelMaxTransmit=100\n", "SECOND",
       256},
      {"ChannelName=ONE;TWO\nChannelMaxTransmit=2000000\n", "ONE", 1048576},
      {"ChannelName=;TWO\n", nullptr, 65536},
  };
  for (const Setting& s : settings) {
    Write(MainPath(), std::string("[Service]\n") + s.text);
    ClearPathCaches();
    ReleaseCachedConfig();
    CManagerVDP manager(nullptr, false);
    EXPECT_EQ(manager.ReadSettings(), s.channel != nullptr) << s.text;
    EXPECT_STREQ(manager.GetChannelName(), s.channel ? s.channel : "") << s.text;
    EXPECT_EQ(manager.GetMaxTransmit(), s.transmit) << s.text;
  }
  EXPECT_EQ(TraceLines::Count("VDP - Max transmit size 256 bytes"), 1u);

  EXPECT_STREQ(VdpStateName(-1), "UNINITIALIZED");
  EXPECT_STREQ(VdpStateName(2), "CONNECTED");
  EXPECT_STREQ(VdpStateName(3), "UNKNOWN 3");
  EXPECT_STREQ(VdpObjectStateName(4), "SIDE_CHANNEL_CONNECTED");
  EXPECT_STREQ(VdpChannelTypeName(4), "TCPRAW");
  EXPECT_STREQ(VdpChannelTypeName(9), "UNKNOWN 9");
}

TEST_F(ManagerVdpTest, TheServerChannelIsSharedPerSessionAndName) {
  CServiceVDP& service = ServiceVDP();
  VdpInterfaceRecord record{};
  void* instance = nullptr;
  ASSERT_TRUE(service.ServerInit(kSession, "VMX", &record, &instance));
  EXPECT_EQ(instance, FakeVdpInstance(kFakeVdpServer));
  VdpInterfaceRecord again{};
  void* second = nullptr;
  EXPECT_TRUE(service.ServerInit(kSession, "VMX", &again, &second)) << "the same session and name only count";
  EXPECT_EQ(second, instance);
  EXPECT_EQ(host_->serverInits, 1u);
  EXPECT_FALSE(service.ServerInit(kSession + 1, "VMX", &again, &second));
  EXPECT_FALSE(service.ServerInit(kSession, "OTHER", &again, &second));
  EXPECT_FALSE(service.ServerExit(kSession + 1));
  EXPECT_TRUE(service.ServerExit(kSession));
  EXPECT_EQ(host_->serverExits, 0u);
  EXPECT_TRUE(service.ServerExit(kSession));
  EXPECT_EQ(host_->serverExits, 1u);
  EXPECT_FALSE(service.ServerExit(kSession));
}

TEST_F(ManagerVdpTest, MainChannelConnectsCarriesRemoteFramesAndPings) {
  ChannelClientInfoPrepare();
  StartClient();
  EXPECT_EQ(host_->side[kFakeVdpClient].connects, 1u) << "simulated connect at registration";
  EXPECT_TRUE(Client()->IsChannelConnected());

  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  manager.SetMaxTransmit(8192);
  ASSERT_TRUE(manager.ServerInit(kSession, kVdpTypeMain, true, true, &server, 3000, 5)) << TraceLines::Dump();
  EXPECT_TRUE(server.IsReady());
  EXPECT_TRUE(Client()->IsReady());
  EXPECT_STREQ(host_->lastChannel, "VMX");
  EXPECT_EQ(host_->side[kFakeVdpServer].createOptions, 1u | 4u | 8u);
  EXPECT_FALSE(manager.GetEncryption()) << "encryption is switched off on MAIN";
  EXPECT_TRUE(manager.GetCompression());
  EXPECT_EQ(TraceLines::Count("VDP - Encryption option not supported for channel type MAIN (disable)"), 1u);
  EXPECT_EQ(TraceLines::Count("VDP - Channel type MAIN"), 1u);
  EXPECT_EQ(TraceLines::Count("VDP - Simulating connect callback"), 2u) << "both ends were connected at once";

  // The client-information query is answered by the client's dispatcher.
  const Bytes info = Remote(server, kQueryAll);
  EXPECT_FALSE(info.empty()) << TraceLines::Dump();
  EXPECT_EQ(host_->lastMessageOptions, kVdpObjectCompression) << "the optioned form once ready";
  EXPECT_EQ(server.GetPendingCount(), 0u);

  // A refused send leaves nothing pending behind it.
  host_->refuseInvoke = true;
  EXPECT_TRUE(Remote(server, kQueryAll).empty());
  EXPECT_EQ(server.GetPendingCount(), 0u);
  EXPECT_EQ(TraceLines::Count("VDP - Failed to send message (invoke failed)"), 1u);
  host_->refuseInvoke = false;
  EXPECT_EQ(Remote(server, kQueryAll), info);

  // An aborted call has no answer: it fails, and the next call gets its own.
  host_->abortRequests = true;
  Bytes reply(64);
  u32 length = static_cast<u32>(reply.size());
  EXPECT_FALSE(server.RemoteCall(kQueryAll.data(), 4, reply.data(), &length, 3000));
  EXPECT_EQ(length, 0u);
  host_->abortRequests = false;
  EXPECT_EQ(Remote(server, kQueryAll), info);

  // A reply larger than the buffer fails the call instead of being passed
  // on cut short.
  length = 8;
  EXPECT_FALSE(server.RemoteCall(kQueryAll.data(), 4, reply.data(), &length, 3000));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(TraceLines::Count("VDP - Response too big (" + std::to_string(info.size()) + " 8)"), 1u);

  EXPECT_TRUE(server.Ping(3, 5, 3000));
  EXPECT_EQ(server.GetPingsSent(), 3u);
  EXPECT_EQ(server.GetPingReplies(), 3u);
  EXPECT_EQ(TraceLines::Count("VDP - Execute ping success"), 1u);

  // Requests that are never answered are discarded from the count.
  host_->dropRequests = true;
  length = static_cast<u32>(reply.size());
  EXPECT_FALSE(server.RemoteCall(kQueryAll.data(), 4, reply.data(), &length, 50));
  EXPECT_EQ(TraceLines::Count("VDP - There are 1 message(s) still pending (discarded)"), 1u);
  EXPECT_EQ(server.GetPendingCount(), 0u);
  host_->dropRequests = false;
  // Pings that are never answered fail the run.
  host_->dropRequests = true;
  EXPECT_FALSE(server.Ping(2, 0, 50));
  host_->dropRequests = false;
  EXPECT_EQ(Remote(server, kQueryAll), info) << "the next call gets its own answer";

  EXPECT_TRUE(manager.ServerExit(kSession, &server));
  EXPECT_EQ(host_->serverExits, 1u);
  EXPECT_FALSE(manager.IsInitialized());
  EXPECT_EQ(host_->side[kFakeVdpServer].registered, 0u);
  FakeVdpPump();
  EXPECT_FALSE(Client()->HasHostObject()) << "the server's disconnect ends the client's object";
  EXPECT_FALSE(Client()->IsReady());
}

TEST_F(ManagerVdpTest, SideChannelTypesBecomeReadyAfterTheSideChannelConnects) {
  struct Case {
    u32 type;
    bool encrypt, compress;
    u32 serverOptions;
    bool ok;
    u32 kind;
    const char* line;
  } cases[] = {
      {kVdpTypeTcpRaw, true, true, 0x400800, true, 2,
       "VDP - Compression option not supported for channel type TCPRAW (disable)"},
      {kVdpTypeVchan, false, false, 0x400800, true, 1, nullptr},
      {kVdpTypeTcp, true, false, 0x800, false, 2, "VDP - Peer does not supported encryption"},
      {kVdpTypeMain, false, true, 0x400000, false, 0, "VDP - Peer does not supported compression"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VdpChannelTypeName(c.type));
    FakeVdpReset();
    host_->side[kFakeVdpServer].objectOptions = c.serverOptions;
    TraceLines::Clear();
    StartClient();
    CManagerVDP manager(nullptr, true);
    CChannelObjectVDPServer server(&manager, true);
    EXPECT_EQ(manager.ServerInit(kSession, c.type, c.encrypt, c.compress, &server, 3000, 5), c.ok)
        << TraceLines::Dump();
    EXPECT_EQ(host_->side[kFakeVdpServer].sideKind, c.kind);
    if (c.kind) {
      EXPECT_EQ(host_->side[kFakeVdpClient].sideKind, c.kind) << "the client asks for the same kind";
      EXPECT_STREQ(host_->side[kFakeVdpServer].sideName, "VMX");
    }
    if (c.line) {
      EXPECT_EQ(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
    }
    EXPECT_EQ(manager.IsInitialized(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(server.IsReady());
      EXPECT_TRUE(manager.ServerExit(kSession, &server));
    } else {
      EXPECT_EQ(host_->serverExits, 1u) << "a failed start gives the server channel back";
      EXPECT_EQ(host_->side[kFakeVdpServer].registered, 0u);
    }
    EXPECT_EQ(ServiceVDP().GetServerCount(), 0u);
    ASSERT_TRUE(VDPService_PluginDestroyInstance(client_));
    client_ = nullptr;
    ASSERT_TRUE(VDPService_PluginExit());
  }
}

// A server side that only has a host object: the client hears what the
// test sends, in the order the test chooses.
class RawServer {
 public:
  RawServer() {
    VdpInterfaceRecord record{};
    VDPService_GetQueryInterface("VMX", &record);
    char id[kVdpInterfaceIdSize];
    VdpInterfaceId(0x0F, id);
    record.query(record.context, id, &objects_);
  }
  bool Create() {
    return objects_.createObject(FakeVdpInstance(kFakeVdpServer), "VMXObj", &kSink, nullptr, 1, &object_);
  }

 private:
  static void OnInvoke(void*, void*) {}
  static void OnState(void*) {}
  static constexpr VdpObjectSink kSink = {1, OnInvoke, OnState};
  VdpChannelObjectTable objects_{};
  void* object_ = nullptr;
};

VdpVariant Number(u32 n) {
  VdpVariant v{};
  v.type = kVdpVariantNumber;
  v.number = n;
  return v;
}

TEST_F(ManagerVdpTest, TheClientChecksTheChannelTypeCommand) {
  ChannelClientInfoPrepare();
  StartClient();
  RawServer server;
  ASSERT_TRUE(server.Create());
  FakeVdpPump();
  ASSERT_TRUE(Client()->HasHostObject()) << TraceLines::Dump();
  EXPECT_FALSE(Client()->IsReady());

  VdpVariant seven = Number(7);
  ASSERT_TRUE(FakeVdpInject(kFakeVdpServer, "ChannelType", 0, &seven, 1));
  FakeVdpPump();
  EXPECT_EQ(TraceLines::Count("VDP - Invalid channel type (7)"), 1u);
  EXPECT_FALSE(Client()->IsReady());

  VdpVariant text{};
  text.type = kVdpVariantText;
  text.text = const_cast<char*>("MAIN");
  ASSERT_TRUE(FakeVdpInject(kFakeVdpServer, "ChannelType", 0, &text, 1));
  FakeVdpPump();
  EXPECT_EQ(TraceLines::Count("VDP - Bad parameter type (30)"), 1u);
  EXPECT_FALSE(Client()->IsReady());

  // An old agent sends its call at once: the client takes it as ready and
  // answers only the frame.
  VdpVariant frame{};
  frame.type = kVdpVariantBlob;
  frame.blob.size = 4;
  frame.blob.data = const_cast<u8*>(kQueryAll.data());
  VdpVariant params[] = {Number(1), frame};
  ASSERT_TRUE(FakeVdpInject(kFakeVdpServer, "REMOTE", 0, params, 2));
  FakeVdpPump();
  EXPECT_EQ(TraceLines::Count("VDP - Received unexpect cmd 'REMOTE' (could be old agent)"), 1u);
  EXPECT_EQ(TraceLines::Count("VDP - Unsuppoprted message data parameter at index 0 (bad type 19)"), 1u);
  EXPECT_TRUE(Client()->IsReady());
  VdpVariant returns[2]{};
  ASSERT_EQ(FakeVdpLastReturns(kFakeVdpClient, returns, 2), 1);
  EXPECT_EQ(returns[0].type, kVdpVariantBlob);
  EXPECT_GT(returns[0].blob.size, 0u);
  std::free(returns[0].blob.data);

  VdpVariant unknown = Number(1);
  ASSERT_TRUE(FakeVdpInject(kFakeVdpServer, "NOPE", 0, &unknown, 1));
  FakeVdpPump();
  EXPECT_EQ(TraceLines::Count("VDP - Unknown command 'NOPE'"), 1u);
}

TEST_F(ManagerVdpTest, ConnectionStatesDriveTheChannel) {
  host_->side[kFakeVdpClient].connection = kVdpStateDisconnected;
  StartClient();
  EXPECT_EQ(host_->side[kFakeVdpClient].connects, 0u) << "not connected: no simulated connect";
  FakeVdpSetConnection(kFakeVdpClient, kVdpStateConnected);
  FakeVdpPump();
  EXPECT_EQ(host_->side[kFakeVdpClient].connects, 1u);
  EXPECT_TRUE(Client()->IsChannelConnected());
  FakeVdpSetConnection(kFakeVdpClient, kVdpStateDisconnected);
  FakeVdpPump();
  EXPECT_EQ(host_->side[kFakeVdpClient].disconnects, 1u);
  EXPECT_FALSE(Client()->IsChannelConnected());
  FakeVdpSetConnection(kFakeVdpClient, kVdpStateConnected);
  FakeVdpPump();
  // Unregistering while connected disconnects the same way.
  EXPECT_TRUE(Client()->UnregisterSink());
  EXPECT_EQ(host_->side[kFakeVdpClient].disconnects, 2u);
  EXPECT_EQ(TraceLines::Count("VDP - Simulating disconnect callback"), 1u);
  EXPECT_TRUE(Client()->UnregisterSink()) << "a second unregister has nothing to do";
}

TEST_F(ManagerVdpTest, InterfacesAreAskedForByIdentifierWithFallbacks) {
  struct Case {
    std::vector<u32> refused;
    bool ok;
    const char* line;
    bool options;
  } cases[] = {
      {{}, true, nullptr, true},
      {{0x10, 0x0F, 0x08, 0x0E}, true, nullptr, false},
      {{0x0F, 0x0A}, true, nullptr, false},
      {{0x10, 0x06}, false, "VDP - Failed to get service channel interface", false},
      {{0x0F, 0x0A, 0x02}, false, "VDP - Failed to get channel object interface", false},
      {{0x00}, false, "VDP - Failed to get variant interface", false},
      {{0x07, 0x05}, false, "VDP - Failed to get overlay client interface", false},
      {{0x0D}, false, "VDP - Failed to get observer interface", false},
  };
  for (const Case& c : cases) {
    FakeVdpReset();
    for (size_t i = 0; i < c.refused.size(); ++i) host_->refuse[i] = c.refused[i] + 1;
    TraceLines::Clear();
    CManagerVDP manager(nullptr, false);
    VdpInterfaceRecord record{};
    FakeVdpClientRecord(&record);
    EXPECT_EQ(manager.Init(false, &record), c.ok) << (c.line ? c.line : "");
    if (c.line) {
      EXPECT_EQ(TraceLines::Count(c.line), 1u);
    }
    if (c.ok) {
      EXPECT_EQ(manager.ChannelObject().objectOptions != nullptr, c.options);
    }
  }
  // The overlay guest interface is the server's only.
  FakeVdpReset();
  host_->refuse[0] = 0x04 + 1;
  CManagerVDP server(nullptr, false);
  VdpInterfaceRecord record{};
  FakeVdpClientRecord(&record);
  EXPECT_FALSE(server.Init(true, &record));
  EXPECT_EQ(TraceLines::Count("VDP - Failed to get overlay guest interface"), 1u);
  EXPECT_FALSE(VDPService_PluginInit(nullptr));
  EXPECT_FALSE(VDPService_PluginDestroyInstance(nullptr));
  EXPECT_FALSE(VDPService_PluginCreateInstance(FakeVdpInstance(kFakeVdpClient), &client_))
      << "no instance before the plug-in is initialised";
}

TEST_F(ManagerVdpTest, RemoteSessionQuestionAndPluginRegistration) {
  struct Case {
    i32 protocol;
    bool remote;
    const char* name;
  } cases[] = {{1, true, "BLAST"}, {0, true, "PCOIP"}, {-1, true, "NONE"}, {5, false, "-"}};
  for (const Case& c : cases) {
    VdpResetProtocolForTest();
    host_->protocol = c.protocol;
    EXPECT_EQ(VdpIsRemoteSession("VMX"), c.remote) << c.name;
    char probed[8] = {};
    EXPECT_STREQ(VdpDetectedProtocol(probed, sizeof probed), c.name);
    host_->protocol = 1;
    EXPECT_EQ(VdpIsRemoteSession("VMX"), c.remote) << "probed once per process";
  }
  const OsHandle user = RegistryParseRoot("HKEY_CURRENT_USER");
  const char* value = "RDP";
  RegistrySetValue(user, "Volatile Environment", "ViewClient_Protocol", 1, value, 3);
  if (!IsRunningAsSystem()) {
    EXPECT_FALSE(VdpIsRemoteSession(nullptr));
    RegistrySetValue(user, "Volatile Environment", "ViewClient_Protocol", 1, "BLAST", 5);
    EXPECT_TRUE(VdpIsRemoteSession(nullptr));
  }
  RegistryDeleteKey(user, "Volatile Environment");

  const OsHandle machine = RegistryParseRoot("HKEY_LOCAL_MACHINE");
  const std::string vendor = "SOFTWARE\\Omnissa\\Horizon\\VDPService\\Plugins";
  const std::string older = "SOFTWARE\\VMware, Inc.\\VMware VDPService\\Plugins";
  const std::string key = ContextText(&ProcessContext::key);
  EXPECT_FALSE(VdpSetupPlugin(true, "-file /opt/vemox/vemox.so")) << "no vendor root: nothing written";
  ASSERT_EQ(RegistrySetDword(machine, vendor.c_str(), "Marker", 1), 0);
  ASSERT_TRUE(VdpSetupPlugin(true, "-file /opt/vemox/vemox.so"));
  char dll[260] = {};
  u32 length = sizeof dll;
  ASSERT_EQ(RegistryGetString(machine, (vendor + "\\" + key).c_str(), "dll", dll, &length), 0);
  EXPECT_STREQ(dll, "/opt/vemox/vemox.so");
  EXPECT_FALSE(RegistryKeyExists(machine, (older + "\\" + key).c_str()));
  ASSERT_TRUE(VdpSetupPlugin(false, ""));
  EXPECT_FALSE(RegistryKeyExists(machine, (vendor + "\\" + key).c_str()));
  RegistryDeleteKey(machine, "SOFTWARE\\Omnissa");
}

TEST_F(ManagerVdpTest, TheVdpTransportCarriesCallsToTheClientPlugin) {
  ChannelClientInfoPrepare();
  ManagerVdpRegister();
  StartClient();
  Configure("CommunicationMaxReconnect=1\n");
  std::unique_ptr<CCommunication> transport(CreateCommunication(
      nullptr, "vdp", "PKCS11", "current,name=VMX,type=main,ready=3000,poll=5", false, nullptr, nullptr));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(transport->Connect(nullptr, false, 0x20000)) << TraceLines::Dump();
  EXPECT_EQ(transport->GetState(), kCommunicationRunning) << "the client information came back";
  transport->Close();
  EXPECT_EQ(host_->serverExits, 1u);

  std::unique_ptr<CCommunication> ping(CreateCommunication(
      nullptr, "vdp", "PING", "current,name=VMX,type=main,ready=3000,poll=5", false, nullptr, nullptr));
  ASSERT_TRUE(ping->Connect(nullptr, false, 0x20000)) << TraceLines::Dump();
  EXPECT_TRUE(static_cast<CCommunicationVDP*>(ping.get())->Ping(2, 16, 3000));
  ping->Close();

  TraceLines::Clear();
  VdpTestCommand("-ping 2 -size 3 -param current,name=VMX,type=main,ready=3000,poll=5");
  EXPECT_EQ(TraceLines::Count("VDP - Execute ping success"), 1u) << TraceLines::Dump();
  VdpTestCommand("-create -param current,name=VMX,type=main,ready=3000,poll=5");
  EXPECT_EQ(TraceLines::Count("CommunicationVDP - Virtual channel open OK"), 2u)
      << "the ping and the creation";
}

TEST_F(ManagerVdpTest, TheVdpTransportCarriesCallsAndPingsOverTheRawStream) {
  ChannelClientInfoPrepare();
  ManagerVdpRegister();
  StartClient();
  Configure("CommunicationMaxReconnect=1\n");
  const char* param = "current,name=VMX,type=tcpraw,ready=3000,poll=5";
  std::unique_ptr<CCommunication> transport(
      CreateCommunication(nullptr, "vdp", "PKCS11", param, false, nullptr, nullptr));
  ASSERT_TRUE(transport);
  ASSERT_TRUE(transport->Connect(nullptr, false, 0x20000)) << TraceLines::Dump();
  EXPECT_EQ(transport->GetState(), kCommunicationRunning) << "the client information came back";
  EXPECT_GE(FakeVdpStreamFrames(nullptr), 1u) << "over the stream";
  transport->Close();

  std::unique_ptr<CCommunication> ping(CreateCommunication(nullptr, "vdp", "PING", param, false, nullptr, nullptr));
  ASSERT_TRUE(ping->Connect(nullptr, false, 0x20000)) << TraceLines::Dump();
  EXPECT_TRUE(static_cast<CCommunicationVDP*>(ping.get())->Ping(3, 16, 3000)) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("VDP - Ping took"), 3u);
  ping->Close();

  // The test command's form: each round trip is reported.
  TraceLines::Clear();
  VdpTestCommand((std::string("-ping 4 -size 12 -timeout 3000 -param ") + param).c_str());
  EXPECT_EQ(TraceLines::Count("VDP - Execute ping success"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("VDP - Ping took"), 4u);
  EXPECT_EQ(TraceLines::Count("VDP - Worker thread start OK"), 1u) << "over the raw stream";
}

// A server end on the raw stream type with its worker and the host's
// stream reader; the client answers through its dispatcher.
class VdpStreamTest : public ManagerVdpTest {
 protected:
  void Start(CManagerVDP& manager, CChannelObjectVDPServer& server) {
    ChannelClientInfoPrepare();
    StartClient();
    manager.SetMaxTransmit(8192);
    ASSERT_TRUE(manager.ServerInit(kSession, kVdpTypeTcpRaw, true, true, &server, 3000, 5)) << TraceLines::Dump();
    ASSERT_TRUE(server.IsReady());
  }
  static void Options(const FakeVdpStreamOptions& options) { FakeVdpStreamSetup(&options); }
  static FakeVdpStreamOptions Hostile(bool manual, u32 delay = 0, u32 chunk = 0, u32 pad = 0, u32 command = 0,
                                      bool silent = false, bool staleFirst = false) {
    return {manual, delay, chunk, pad, command, silent, staleFirst};
  }
  // The block of the next request frame the host read (manual mode).
  static std::string NextRequest(u32* command) {
    u8 block[256] = {};
    u32 sequence = 0;
    const i32 n = FakeVdpStreamRead(5000, &sequence, command, block, sizeof block);
    if (n < 0) return "(none)";
    return std::string(reinterpret_cast<char*>(block), static_cast<size_t>(n));
  }
};

TEST_F(VdpStreamTest, RemoteFramesAndPingsTravelOverTheRawStream) {
  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  Start(manager, server);
  const Bytes info = Remote(server, kQueryAll);
  ASSERT_FALSE(info.empty()) << TraceLines::Dump();
  EXPECT_EQ(Remote(server, kQueryAll), info) << "the worker stays for later calls";
  EXPECT_EQ(TraceLines::Count("VDP - Worker thread start OK"), 1u);
  u32 options = 0;
  EXPECT_EQ(FakeVdpStreamFrames(&options), 2u);
  EXPECT_EQ(options, 0x400000u) << "encryption on, compression off on the raw type";

  // A remote worker refuses pings until it is stopped.
  EXPECT_FALSE(server.StartWorker(kVdpWorkerPing, 1000));
  server.StopWorker();
  EXPECT_FALSE(server.IsWorkerRunning());
  EXPECT_EQ(TraceLines::Count("VDP - Worker thread stop OK"), 1u);

  EXPECT_TRUE(server.Ping(62, 5, 3000)) << TraceLines::Dump();
  EXPECT_EQ(server.GetPingsSent(), 62u);
  EXPECT_EQ(server.GetPingReplies(), 62u);
  EXPECT_FALSE(server.IsWorkerRunning()) << "a ping worker lives for one run";
  EXPECT_EQ(TraceLines::Count("VDP - Execute ping success"), 1u);

  // The payload after 62 and after 64 pings, as the host reads it.
  struct Case {
    u32 before;
    const char* text;
  } cases[] = {{62, "no012"}, {64, "01234"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    while (server.GetPingsSent() < c.before) ASSERT_TRUE(server.Ping(1, 5, 3000));
    Options(Hostile(true));
    EXPECT_FALSE(server.Ping(1, 5, 300)) << "nobody answers in manual mode";
    u32 command = 0;
    const std::string block = NextRequest(&command);
    EXPECT_EQ(command, kVdpStreamPing);
    ASSERT_EQ(block.size(), 9u);
    EXPECT_EQ(block.substr(4), c.text);
    Options(Hostile(false));
  }
  EXPECT_EQ(Remote(server, kQueryAll), info);
  EXPECT_TRUE(manager.ServerExit(kSession, &server));
}

TEST_F(VdpStreamTest, AHostilePeerGetsCleanErrorsAndTheNextCallItsOwnReply) {
  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  Start(manager, server);
  const Bytes info = Remote(server, kQueryAll);
  ASSERT_FALSE(info.empty()) << TraceLines::Dump();
  struct Case {
    const char* name;
    FakeVdpStreamOptions options;
    u32 timeout;
    bool ok;
    const char* line;
  } cases[] = {
      {"late", Hostile(false, 600), 100, false, nullptr},
      {"one byte at a time", Hostile(false, 0, 1), 5000, true, nullptr},
      {"pieces of 8", Hostile(false, 0, 8), 5000, true, nullptr},
      {"pieces of 3", Hostile(false, 0, 3), 5000, true, nullptr},
      {"oversized", Hostile(false, 0, 0, 8192), 3000, false, "VDP - Response too big ("},
      {"larger than the reader's buffer", Hostile(false, 0, 0, 40000), 3000, false, "VDP - Response too big ("},
      {"unknown command", Hostile(false, 0, 0, 0, 7), 300, false, "VDP - Unknwon tcp raw response (7)"},
      {"silent", Hostile(false, 0, 0, 0, 0, true), 300, false, nullptr},
      {"a stale reply ahead", Hostile(false, 0, 0, 0, 0, false, true), 3000, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    Options(c.options);
    Bytes reply(4096);
    u32 length = static_cast<u32>(reply.size());
    const bool ok = server.RemoteCall(kQueryAll.data(), 4, reply.data(), &length, c.timeout);
    EXPECT_EQ(ok, c.ok) << TraceLines::Dump();
    if (ok) {
      reply.resize(length);
      EXPECT_EQ(reply, info);
    } else {
      EXPECT_EQ(length, 0u);
    }
    if (c.line) EXPECT_GE(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
    Options(Hostile(false));
    EXPECT_EQ(Remote(server, kQueryAll), info) << "the next call gets its own reply";
  }
  EXPECT_TRUE(manager.ServerExit(kSession, &server));
}

TEST_F(VdpStreamTest, TheReaderHandlesWholeFramesAndKeepsAPartialOne) {
  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  Start(manager, server);
  // The socket is taken by the first request.
  ASSERT_FALSE(Remote(server, kQueryAll).empty());
  auto frame = [](u32 sequence, u32 command, const Bytes& block) {
    Bytes out(kFakeVdpStreamHeader + block.size());
    FakeVdpStreamFrame(sequence, command, block.data(), static_cast<u32>(block.size()), out.data(),
                       static_cast<u32>(out.size()));
    return out;
  };
  TraceLines::Clear();
  Bytes bytes = frame(90, 7, {1, 2, 3});
  const Bytes second = frame(91, 9, {});
  const Bytes third = frame(92, 11, {4, 5, 6, 7, 8});
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + 10);
  EXPECT_EQ(server.FeedStreamReplies(bytes.data(), static_cast<u32>(bytes.size())), 0)
      << "frames of no request complete nothing";
  EXPECT_EQ(TraceLines::Count("VDP - Unknwon tcp raw response (7)"), 1u);
  EXPECT_EQ(TraceLines::Count("VDP - Unknwon tcp raw response (9)"), 1u);
  EXPECT_EQ(TraceLines::Count("VDP - Unknwon tcp raw response (11)"), 0u) << "the partial third waits";
  EXPECT_EQ(server.FeedStreamReplies(third.data() + 10, static_cast<u32>(third.size() - 10)), 0);
  EXPECT_EQ(TraceLines::Count("VDP - Unknwon tcp raw response (11)"), 1u) << "completed at the buffer's start";

  // A ping reply shorter than a stamp is ignored; a late remote reply is dropped.
  TraceLines::Clear();
  const Bytes shortPing = frame(93, kVdpStreamPingReply, {1, 2});
  EXPECT_EQ(server.FeedStreamReplies(shortPing.data(), static_cast<u32>(shortPing.size())), 0);
  EXPECT_EQ(TraceLines::Count("VDP - Ping took"), 0u);
  EXPECT_EQ(TraceLines::Count("VDP - Late reply dropped"), 0u);
  const Bytes late = frame(1, kVdpStreamRemoteReply, {1, 2, 3, 4});
  EXPECT_EQ(server.FeedStreamReplies(late.data(), static_cast<u32>(late.size())), 0);
  EXPECT_EQ(TraceLines::Count("VDP - Late reply dropped (id 1)"), 1u);

  // Bytes that are no frame are let go of.
  const Bytes garbage = {'X', 'X', 'X', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(server.FeedStreamReplies(garbage.data(), static_cast<u32>(garbage.size())), -1);
  EXPECT_EQ(TraceLines::Count("VDP - Get stream data info failed"), 1u);
  EXPECT_FALSE(Remote(server, kQueryAll).empty()) << "the stream still works";
  EXPECT_TRUE(manager.ServerExit(kSession, &server));
}

TEST_F(VdpStreamTest, AHostWithoutStreamDataModeAbortsEveryRequest) {
  host_->noStreamMode = true;
  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  Start(manager, server);
  EXPECT_TRUE(Remote(server, kQueryAll).empty());
  server.StopWorker();
  EXPECT_FALSE(server.Ping(2, 4, 1000));
  EXPECT_EQ(TraceLines::Count("VDP - Service is too old to support stream data mode"), 2u) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("VDP - Command internal abort with reason"), 2u);
  EXPECT_EQ(TraceLines::Count("VDP - Remote component response missing"), 1u);
  EXPECT_TRUE(manager.ServerExit(kSession, &server));
}

TEST_F(VdpStreamTest, TheClientAnswersNumberedCommandsOnly) {
  CManagerVDP manager(nullptr, true);
  CChannelObjectVDPServer server(&manager, true);
  Start(manager, server);
  const u32 invokes = host_->invokes;
  VdpVariant block{};
  block.type = kVdpVariantBlob;
  block.blob.size = 4;
  block.blob.data = const_cast<u8*>(kQueryAll.data());
  ASSERT_TRUE(FakeVdpInject(kFakeVdpServer, "", 5, &block, 1));
  FakeVdpPump();
  EXPECT_EQ(TraceLines::Count("VDP - Unknown command 0x00000005"), 1u) << TraceLines::Dump();
  EXPECT_EQ(host_->invokes, invokes + 1) << "only the injected message, no answer";
  EXPECT_TRUE(manager.ServerExit(kSession, &server));
}

TEST(ChannelObjectVdpServer, PingPayloadsCountModulo64) {
  char text[8];
  CChannelObjectVDPServer::PingText(62, 5, text);
  EXPECT_STREQ(text, "no012");
  CChannelObjectVDPServer::PingText(64, 3, text);
  EXPECT_STREQ(text, "012");
}

TEST(VdpStreamCorpus, ReplaysEveryInput) { testcorpus::Replay("vdpstream", fuzz::VdpStreamFuzzOne); }

}  // namespace
