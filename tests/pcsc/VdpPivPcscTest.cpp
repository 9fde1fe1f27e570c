// A Horizon remote desktop across processes: pkcs11-tool in the session
// process (a copy of vemox.so with a configuration of its own) sends over
// the "vdp" transport; the stand-in of the host's VDP service carries each
// call to this process, the client machine, whose plug-in's combined
// dispatcher relays it to the service host over shared memory; the host
// runs it on the simulated PIV card behind pcscd. openssl verifies the
// signature. Once in message mode and once over the raw stream.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "faces/ManagerVDPClient.h"
#include "faces/WrapperPKCS11.h"
#include "faces/fake/FakeVdpService.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "rpc/ChannelClientInfo.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

namespace {

constexpr char kPkcs11Tool[] = "/usr/bin/pkcs11-tool";
constexpr int kFakeClientSide = 1;

class VdpPivPcsc : public ConfigTestRoot, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kPkcs11Tool, X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
      GTEST_SKIP() << "pkcs11-tool or openssl is missing";
    // The stand-in of the host's library, as the plug-in loads it.
    fake_ = dlopen(VEMOX_FAKE_VDP, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(fake_, nullptr) << dlerror();
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));

    // The client machine's service host owns the card.
    const std::string prefix = "vemox-vdpp-" + std::to_string(getpid());
    const std::string host = "[Service]\n" + ServiceHostSettings("PKCS11") + "SharedPrefix=" + prefix +
                             "\n[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\n"
                             "ComponentEnable=1\n[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\n"
                             "NameAllow=" +
                             reader_.Name() + "\n[Trace]\nPath=" + Path("trace.txt") + "\n";
    Write(Path("Vemox/vemox.cfg"), host);
    ClearPathCaches();
    ASSERT_TRUE(host_.Start(20000)) << host_.Output();

    // This process is the client machine's Horizon client: its plug-in
    // serves channel "VMX" and relays to the host.
    Write(MainPath(), std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                          "\n[PKCS11]\nSessionToken=0\n[Service]\nSharedPrefix=" + prefix +
                          "\nActiveClient=4\nAllowLocal=0\nChannelName=VMX\nChannelMaxTransmit=131072\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    ContextGet()->serviceClientMask = 0;
    ChannelClientInfoClear();
    ChannelClientInfoPrepare();
    Bind(&reset_, "FakeVdpReset");
    Bind(&clientRecord_, "FakeVdpClientRecord");
    Bind(&instance_, "FakeVdpInstance");
    Bind(&serve_, "FakeVdpServePeer");
    Bind(&stopPeer_, "FakeVdpStopPeer");
    Bind(&frames_, "FakeVdpStreamFrames");
    Bind(&state_, "FakeVdpGetState");
    reset_();
    VdpInterfaceRecord record{};
    clientRecord_(&record);
    ASSERT_TRUE(VDPService_PluginInit(&record));
    ASSERT_TRUE(VDPService_PluginCreateInstance(instance_(kFakeClientSide), &plugin_));
    socket_ = Path("vdp.sock");
    ASSERT_TRUE(serve_(socket_.c_str()));

    // The remote session's module.
    std::filesystem::create_directories(Path("session"));
    std::filesystem::copy_file(VEMOX_LIBRARY, Path("session/rdps.so"));
    Write(Path("Vemox/rdps.cfg"), std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                                      "\n[PKCS11]\nSessionToken=0\n[Service]\nCheckLocation=0\nActiveClient=4\n"
                                      "AllowLocal=0\n[Service PKCS11]\nConnect=vdp current,name=VMX,type=" +
                                      GetParam() + ",ready=5000,poll=5\n[Trace]\nPath=" +
                                      Path("session-trace.txt") + "\n");
  }
  void TearDown() override {
    if (stopPeer_) stopPeer_();
    if (plugin_) VDPService_PluginDestroyInstance(plugin_);
    plugin_ = nullptr;
    if (reset_) {
      VDPService_PluginExit();
      reset_();
    }
    WrapperPkcs11Get().Unload();
    ContextGet()->serviceClientMask = 0;
    ChannelClientInfoClear();
    host_.Stop();
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  template <typename F>
  void Bind(F** function, const char* name) {
    *function = reinterpret_cast<F*>(dlsym(fake_, name));
    ASSERT_NE(*function, nullptr) << name;
  }

  // pkcs11-tool in the session (a sanitizer build's library needs its
  // runtime loaded first).
  std::string Tool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                        "VEMOX_FAKE_VDP_PEER=" + socket_};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), {kPkcs11Tool, "--module", Path("session/rdps.so")});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }
  std::string Traces() const {
    std::string text;
    for (const char* name : {"session-trace.txt", "trace.txt"}) {
      std::ifstream in(Path(name));
      std::stringstream lines;
      lines << in.rdbuf();
      text += std::string("--- ") + name + "\n" + lines.str();
    }
    return text;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CServiceHostProcess host_{VEMOX_HOST};
  void* fake_ = nullptr;
  void* plugin_ = nullptr;
  std::string socket_;
  FakeVdpState* (*reset_)() = nullptr;
  void (*clientRecord_)(VdpInterfaceRecord*) = nullptr;
  void* (*instance_)(int) = nullptr;
  bool (*serve_)(const char*) = nullptr;
  void (*stopPeer_)() = nullptr;
  uint32_t (*frames_)(uint32_t*) = nullptr;
  FakeVdpState* (*state_)() = nullptr;
};

TEST_P(VdpPivPcsc, TheSessionSignsWithTheClientMachinesCard) {
  const PivTool tool = [this](const std::vector<std::string>& arguments) { return Tool(arguments); };
  const std::string slot = PivToolSlot(tool, reader_.Name());
  ASSERT_FALSE(slot.empty()) << "no slot of " << reader_.Name() << " in the session\n" << Tool({"-L"}) << Traces();
  ASSERT_NO_FATAL_FAILURE(PivToolSignAndVerify(tool, slot, Path(""), [this] { return Traces(); }));
  // Message mode carries each call as a message, the raw stream as a frame.
  if (std::string(GetParam()) == "tcpraw") {
    EXPECT_GE(frames_(nullptr), 10u);
  } else {
    EXPECT_EQ(frames_(nullptr), 0u);
    EXPECT_GE(state_()->invokes, 10u);
  }
  // Every call took the channel: without the client's plug-in the session
  // sees no card.
  stopPeer_();
  EXPECT_EQ(Tool({"-L"}).find(reader_.Name()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ChannelTypes, VdpPivPcsc, ::testing::Values("main", "tcpraw"));

}  // namespace
