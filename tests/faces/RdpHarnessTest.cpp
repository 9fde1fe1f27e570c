// The Remote Desktop add-in across processes: the client machine is the
// RDP harness (vemox.so loaded as the client loads a channel add-in) and a
// service host that owns the token; the remote session is this process's
// wrapper and a pkcs11-tool, both sending over the "wts" transport, whose
// channel joins the harness through the channel stand-in's local socket.
// openssl verifies what the token signed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "faces/RelayedTokenCalls.h"
#include "faces/WrapperPKCS11.h"
#include "platform/RemoteSession.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/CommunicationMemory.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

constexpr char kPin[] = "1357";
constexpr char kChannel[] = "P11RDP";

class RdpHarnessTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    WriteProfile("SessionKind=rdp\n");
    prefix_ = "vemox-rdph-" + std::to_string(getpid());
    const std::string host =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Service]\nSharedPrefix=" + prefix_ + "\n" +
        ServiceHostSettings("PKCS11");
    Write(Path("Vemox/vemox.cfg"), host);
    Write(MainPath(), host);
    ClearPathCaches();
    ASSERT_NE(
        RunProgram({VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "Remote"}),
        "");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    // The client machine's RDP client: its add-in's dispatcher relays to
    // the host and never works locally (the host ignores these settings).
    Write(Path("Vemox/vemox.cfg"),
          host + "ActiveClient=4\nAllowLocal=0\nChannelName=" + kChannel + "\nChannelMaxTransmit=131072\n");
    char endpoint[64] = {};
    ASSERT_TRUE(PlatformRemoteChannelEndpoint(kChannel, endpoint, sizeof endpoint));
    ASSERT_TRUE(harness_.Start({VEMOX_LIBRARY, kChannel, endpoint})) << harness_.Output();
    ChannelClientInfoClear();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    sessionText_ =
        "[Service]\nSharedPrefix=" + prefix_ +
        "-session\nActiveClient=4\nAllowLocal=0\n[Service PKCS11]\nConnect=wts current,name=" + kChannel +
        "\n";
    session_.OpenMemory(sessionText_.c_str(), static_cast<u32>(sessionText_.size()), true);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    harness_.Stop();
    WrapperPkcs11Get().Unload();
    WrapperPkcs11Get().SetSendName("");
    ContextGet()->serviceClientMask = 0;
    ChannelClientInfoClear();
    server_.Stop();
    SoftTokenFixture::TearDown();
  }

  // pkcs11-tool in the remote session. Its library is a copy under a name
  // of its own, so that it reads a configuration of its own: it sends over
  // "wts" and never works locally (a sanitizer build's library needs its
  // runtime loaded first).
  std::string Tool(const std::vector<std::string>& arguments) {
    const std::string library = Path("session/rdps.so");
    if (!std::filesystem::exists(library)) {
      std::filesystem::create_directories(Path("session"));
      std::filesystem::copy_file(VEMOX_LIBRARY, library);
      Write(Path("Vemox/rdps.cfg"),
            std::string("[PKCS11]\nSessionToken=0\n[Service]\nCheckLocation=0\nActiveClient=4\nAllowLocal=0\n"
                        "[Service PKCS11]\nConnect=wts current,name=") +
                kChannel + "\n[Trace]\nPath=" + Path("session-trace.txt") + "\n");
    }
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), {"/usr/bin/pkcs11-tool", "--module", library});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }

  CServiceHostProcess server_{VEMOX_HOST};
  CServingProcess harness_{VEMOX_RDP_HARNESS};
  std::string prefix_;
  std::string sessionText_;
  CConfig session_;
};

TEST_F(RdpHarnessTest, SessionCallsReachTheClientMachineInAnotherProcess) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.Load(&session_, false, false, false)) << TraceLines::Dump();
  ASSERT_TRUE(wrapper.IsSending());
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK) << TraceLines::Dump();
  u8 limit[4] = {};
  u32 length = 0;
  ASSERT_TRUE(ChannelClientInfoGet(kChannelInfoMaxTransmit, limit, sizeof limit, &length));
  EXPECT_EQ(limit[2], 0x02) << "the add-in's limit, 131072";
  RelayedTokenCalls(wrapper, "Remote", kPin, 5000);
  ASSERT_FALSE(HasFatalFailure());
  wrapper.C_Finalize(nullptr);
  wrapper.Unload();

  // A real client in another session process: it lists the client
  // machine's token, makes a key there and signs; openssl verifies.
  if (access("/usr/bin/pkcs11-tool", X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
    GTEST_SKIP() << "pkcs11-tool or openssl is missing";
  const std::string listed = Tool({"--list-slots"});
  EXPECT_NE(listed.find("Remote"), std::string::npos) << listed << [&] {
    const std::vector<u8> t = ReadBytes(Path("session-trace.txt"));
    return std::string(t.begin(), t.end());
  }();
  const std::string login[] = {"--login", "--pin", kPin};
  std::vector<std::string> generate(std::begin(login), std::end(login));
  generate.insert(generate.end(), {"--keypairgen", "--key-type", "rsa:2048", "--id", "51", "--label", "rdp"});
  const std::string made = Tool(generate);
  ASSERT_NE(made.find("Key pair generated"), std::string::npos) << made << [&] {
    const std::vector<u8> t = ReadBytes(Path("session-trace.txt"));
    return std::string(t.begin(), t.end());
  }();
  const std::string message = Path("message"), signature = Path("message.sig"), key = Path("key.der");
  WriteBytes(message, std::vector<u8>{'o', 'v', 'e', 'r', ' ', 'r', 'd', 'p'});
  std::vector<std::string> sign(std::begin(login), std::end(login));
  sign.insert(sign.end(), {"--sign", "-m", "SHA256-RSA-PKCS", "--id", "51", "-i", message, "-o", signature});
  Tool(sign);
  ASSERT_EQ(ReadBytes(signature).size(), 256u);
  Tool({"--read-object", "--type", "pubkey", "--id", "51", "-o", key});
  std::string pem = RunProgram({"/usr/bin/openssl", "pkey", "-pubin", "-inform", "DER", "-in", key});
  if (pem.find("BEGIN PUBLIC KEY") == std::string::npos)
    pem =
        RunProgram({"/usr/bin/openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", key, "-pubout"});
  ASSERT_NE(pem.find("BEGIN PUBLIC KEY"), std::string::npos) << pem;
  WriteBytes(Path("key.pem"), std::vector<u8>(pem.begin(), pem.end()));
  EXPECT_NE(RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", Path("key.pem"), "-signature",
                        signature, message})
                .find("Verified OK"),
            std::string::npos);
  // Every call took the channel: without the RDP client nothing crosses.
  harness_.Stop();
  EXPECT_EQ(Tool({"--list-slots"}).find("Remote"), std::string::npos) << [&] {
    const std::vector<u8> t = ReadBytes(Path("session-trace.txt"));
    return std::string(t.begin(), t.end());
  }();
}

}  // namespace
