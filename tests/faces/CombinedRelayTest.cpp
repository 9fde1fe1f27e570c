// The service host's combined dispatcher (component 7, "vemox -service
// system" in a process of its own) between real callers in send mode and
// a second service host that serves PKCS#11, the CryptoAPI provider and the
// key storage provider: pkcs11-tool on vemox.so, the CryptoAPI harness and
// the key storage harness each send to the dispatcher's connections, which
// relay every call through the relaying host's own wrappers to the serving
// host; openssl checks the signatures.
//
// The callers and the serving host run under this test program's name (so
// that they share its configuration and tokens); the relaying host keeps
// the library's own name and so a configuration of its own, in which the
// connections the others serve and send to are turned round.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/SharedObjects.h"
#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/ServingProcess.h"
#include "crypto/SoftDigest.h"
#include "winprov/CspHarnessSupport.h"
#include "winprov/CspSoftFixture.h"

namespace {

using Bytes = std::vector<u8>;

constexpr char kProvider[] = "Vemox Test CSP";
constexpr char kStorage[] = "Vemox Test KSP";

// Each connection: the serving host listens on the first, the callers
// send to the second; the host listens on the second and sends to the first.
struct Route {
  const char* section;
  const char* served;
  const char* relayed;
};
const Route kRoutes[] = {{"Service PKCS11", "P11SRV", "P11"},
                         {"Service CSP", "CSPSRV", "CSP"},
                         {"Service KSP", "KSPSRV", "KSP"}};

class CombinedRelayTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    if (access("/usr/bin/openssl", X_OK) != 0 || access("/usr/bin/pkcs11-tool", X_OK) != 0)
      GTEST_SKIP() << "openssl or pkcs11-tool is missing";
    dir_ = std::string(std::getenv("VEMOX_ROOT")) + "/relay";
    const CspHarnessCopies copies = CspTestInstallHarness(dir_, kProvider);
    library_ = copies.library;
    servingHost_ = copies.host;
    MakeToken("Relay");
    Start();
    slot_ = SlotOf("Relay");
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0xC0;
    spec.subject = "Relay Signer";
    signer_ = AddKey(slot_, "relay-sign", spec);
    const std::string der = dir_ + "/signer.der";
    WriteBytes(der, signer_.der);
    RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", der, "-pubkey", "-noout", "-out", pem()});
    ASSERT_TRUE(std::filesystem::exists(pem()));
    WriteBytes(dir_ + "/message", Bytes{'r', 'e', 'l', 'a', 'y', ' ', 'm', 'e'});
    prefix_ = "vrelay" + std::to_string(getpid());
    const std::string trace = "[Trace]\nPath=" + dir_ + "/trace.txt\n";
    std::string callers = "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[TokenVSC]\nPinFailMode=0x00000A03\n"
                          "[CSP]\nDefaultPin=" + std::string(kPin) + "\n[KSP]\nComponentEnable=1\n[Service]\nSharedPrefix=" +
                          prefix_ + "\nActiveClient=0x1C\nAllowLocal=0\n" + ServiceHostSettings("PKCS11,CSP,KSP");
    std::string host = "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[CSP]\n[KSP]\nComponentEnable=1\n"
                       "[Service]\nSharedPrefix=" + prefix_ +
                       "\nActiveClient=0x1C\nActiveSystem=Combined\nCheckLocation=0\nRunAsProcess=1\n";
    for (const Route& route : kRoutes) {
      callers += std::string("[") + route.section + "]\nListen=mem " + route.served + "\nConnect=mem " + route.relayed + "\n";
      host += std::string("[") + route.section + "]\nListen=mem " + route.relayed + "\nConnect=mem " + route.served + "\n";
    }
    Write(MainPath(), callers + trace);
    Write(Path("Vemox/vemox.cfg"), host + trace);
    ClearPathCaches();
    ReleaseCachedConfig();
    CspFreeSettings();
  }
  void TearDown() override {
    StopHost();
    RemoveSharedObjects(prefix_);
    CspSoftFixture::TearDown();
  }

  std::string pem() const { return dir_ + "/signer.pem"; }
  std::string Trace() {
    const Bytes text = ReadBytes(dir_ + "/trace.txt");
    return std::string(text.begin(), text.end());
  }

  // The relaying host runs until "-service stop"; its shell says "ready"
  // at once. The serving host started first, into the same trace.
  bool StartHost() {
    if (!host_.Start({"-c", "\"$0\" -service system >/dev/null 2>&1 & echo ready; wait", VEMOX_HOST})) return false;
    constexpr char kStarted[] = "Service - Start system ... done";
    for (int i = 0; i < 200; ++i) {
      const std::string trace = Trace();
      const size_t first = trace.find(kStarted);
      if (first != std::string::npos && trace.find(kStarted, first + 1) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void StopHost() {
    if (hostStarted_) RunProgram({VEMOX_HOST, "-service", "stop", "system"});
    hostStarted_ = false;
    host_.Stop(10000);
  }

  // pkcs11-tool on the library; a sanitizer build's library needs its
  // runtime loaded first.
  std::string Tool(std::vector<std::string> arguments) {
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), {"/usr/bin/pkcs11-tool", "--module", library_});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }

  bool Verified(const std::string& signature, const std::vector<std::string>& options, const std::string& input) {
    std::vector<std::string> args = {"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pem(),
                                     "-in", input, "-sigfile", signature};
    for (const std::string& option : options) args.insert(args.end(), {"-pkeyopt", option});
    return RunProgram(args).find("Signature Verified Successfully") != std::string::npos;
  }

  u32 slot_ = 0;
  SoftKey signer_;
  std::string dir_, library_, servingHost_, prefix_;
  CServingProcess host_{"/bin/sh"};
  bool hostStarted_ = false;
};

TEST_F(CombinedRelayTest, CallersInSendModeReachTheServingHostThroughTheRelayingHost) {
  CServiceHostProcess serving(servingHost_, "test");
  ASSERT_TRUE(serving.Start()) << serving.Output() << Trace();
  hostStarted_ = true;
  ASSERT_TRUE(StartHost()) << Trace();
  ASSERT_NE(Trace().find("WrapperCombined - Load OK"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("Component 'Combined' running"), std::string::npos);

  // pkcs11-tool signs with the token's key; openssl verifies.
  const std::string message = dir_ + "/message", p11sig = dir_ + "/p11.sig";
  Tool({"--slot", std::to_string(slot_), "--login", "--pin", kPin, "--sign", "-m", "SHA256-RSA-PKCS", "--id",
        Hex(signer_.id), "-i", message, "-o", p11sig});
  ASSERT_EQ(ReadBytes(p11sig).size(), 256u) << Trace();
  EXPECT_NE(RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", pem(), "-signature", p11sig, message})
                .find("Verified OK"),
            std::string::npos);

  // The CryptoAPI harness signs a SHA-256 hash with the signature key; the
  // provider answers little-endian.
  ASSERT_FALSE(RunProgram({VEMOX_CSP_HARNESS, library_, dir_, kProvider, "Slot" + std::to_string(slot_), "2", "sha256"})
                   .empty())
      << Trace();
  Bytes signature = ReadBytes(dir_ + "/1-2-sha256.sig");
  ASSERT_EQ(signature.size(), 256u);
  std::reverse(signature.begin(), signature.end());
  WriteBytes(dir_ + "/csp.sig", signature);
  Bytes data = ReadBytes(message), hash(32);
  u32 length = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, data.data(), static_cast<u32>(data.size()), hash.data(), &length));
  WriteBytes(dir_ + "/hash", hash);
  EXPECT_TRUE(Verified(dir_ + "/csp.sig", {"digest:sha256"}, dir_ + "/hash"));

  // The key storage harness, registered by name, signs the same hash with
  // PKCS#1 and PSS.
  ASSERT_NE(RunProgram({VEMOX_KSP_HARNESS, library_, dir_, kStorage, "register:" + library_, "open", "keys",
                        "pin:RSA:" + std::string(kPin), "sign:RSA:pkcs1", "sign:RSA:pss", "close"})
                .find("done"),
            std::string::npos)
      << Trace();
  EXPECT_TRUE(Verified(dir_ + "/RSA-pkcs1.sig", {"digest:sha256"}, dir_ + "/hash"));
  EXPECT_TRUE(Verified(dir_ + "/RSA-pss.sig", {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:32"},
                       dir_ + "/hash"));

  // Every call crossed the relaying host: the serving host saw the callers'
  // own hellos, and the callers sent rather than worked locally.
  const std::string trace = Trace();
  EXPECT_NE(trace.find("'pkcs11-tool|"), std::string::npos) << trace;
  EXPECT_NE(trace.find("'vemox-csp-harness|"), std::string::npos) << trace;
  EXPECT_NE(trace.find("'vemox-ksp-harness|"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Remote connection failed"), std::string::npos) << trace;
  StopHost();
  EXPECT_NE(Trace().find("WrapperCombined - Released"), std::string::npos);
  // Without the relaying host nothing reaches the serving host.
  std::filesystem::remove(p11sig);
  Tool({"--slot", std::to_string(slot_), "--login", "--pin", kPin, "--sign", "-m", "SHA256-RSA-PKCS", "--id",
        Hex(signer_.id), "-i", message, "-o", p11sig});
  EXPECT_TRUE(ReadBytes(p11sig).empty());
}

}  // namespace
