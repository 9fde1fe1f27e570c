// "vemox -capi" with the simulated PIV card behind the real pcscd: the
// service's propagation puts the card's certificates into "MY", files signed
// with the card's key (SHA-1 and SHA-256) are attached signatures openssl
// verifies, an envelope openssl made for the card's key-management
// certificate opens, every placed key gives its certificate back, and the
// removal takes the card's certificates out of "MY" again.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadCrypt32.h"
#include "winprov/CspSettings.h"
#include "winprov/CspTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Der = std::vector<u8>;

Der ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CapiPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    certs_ = Path("certs");
    fs::create_directories(certs_);
    ASSERT_TRUE(ProvisionPivSim(&card_, certs_));
    for (const char* name : {"9a", "9c", "9d", "9e"}) endEntity_[name] = ReadBytes(certs_ + "/" + name + ".der");
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
    dir_ = Path("run");
    fs::create_directories(dir_);
    const std::string text =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\n"
        "Detect=1\nNameAllow=" + reader_.Name() +
        "\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=wait 8000\nDefaultPin=123456\n"
        "ProviderName=Vemox CSP\n[KSP]\nComponentEnable=0\n[Service]\nCheckLocation=0\n"
        "ActiveSystem=Token,Certificate\n"
        "[Trace]\nPath=" + dir_ + "/trace.txt\n";
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    CspFreeSettings();
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
  }
  void TearDown() override {
    StopService();
    if (client_) client_->Remove();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  std::string Trace() {
    const Der text = ReadBytes(dir_ + "/trace.txt");
    return std::string(text.begin(), text.end());
  }
  // "vemox -capi ...": true when it exited with 0.
  static bool Capi(const std::vector<std::string>& words) {
    std::vector<std::string> args = {VEMOX_HOST, "-capi"};
    args.insert(args.end(), words.begin(), words.end());
    return ProgramSucceeds(args);
  }
  // The service until it has placed the card's signing and key-management
  // certificates (generous bounds: the machine may be loaded).
  void Propagate() {
    service_ = fork();
    if (service_ == 0) {
      if (!std::freopen((dir_ + "/host.out").c_str(), "a", stdout)) _exit(126);
      execl(VEMOX_HOST, VEMOX_HOST, "-service", "system", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(service_, 0);
    for (int i = 0; i < 400 && !(InMy(endEntity_["9a"]) && InMy(endEntity_["9d"])); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopService();
  }
  void StopService() {
    if (service_ <= 0) return;
    kill(service_, SIGTERM);
    waitpid(service_, nullptr, 0);
    service_ = 0;
  }
  static bool InMy(const Der& der) {
    const WinCertContext* context = CertStoreFindDer("MY", der.data(), static_cast<u32>(der.size()));
    if (context) LoadCrypt32().CertFreeCertificateContext(context);
    return context != nullptr;
  }
  static std::string Thumbprint(const Der& der) {
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
    return text;
  }
  static bool Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return ProgramSucceeds(args);
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string certs_, dir_;
  std::map<std::string, Der> endEntity_;
  pid_t service_ = 0;
};

TEST_F(CapiPivPcsc, SignDecryptValidateAndRemoveWithTheCard) {
  ASSERT_TRUE(Openssl({"x509", "-inform", "DER", "-in", certs_ + "/ca.der", "-out", certs_ + "/ca.pem"}));
  Propagate();
  ASSERT_TRUE(InMy(endEntity_["9a"])) << Trace();
  ASSERT_TRUE(InMy(endEntity_["9d"])) << Trace();

  const std::string file = dir_ + "/a.txt";
  std::ofstream(file, std::ios::binary) << "signed by the card\n";
  for (const bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256 ? "sha256" : "sha1");
    fs::remove(file + ".p7s");
    std::vector<std::string> words = {"sign", "-file", file, "-thumbprint", Thumbprint(endEntity_["9a"])};
    if (sha256) words.push_back("-sha256");
    ASSERT_TRUE(Capi(words)) << Trace();
    EXPECT_TRUE(Openssl({"cms", "-verify", "-inform", "DER", "-in", file + ".p7s", "-CAfile", certs_ + "/ca.pem",
                         "-purpose", "any", "-out", dir_ + "/verified"}))
        << Trace();
    EXPECT_EQ(ReadBytes(dir_ + "/verified"), ReadBytes(file));
  }

  // openssl's envelope for the key-management certificate.
  ASSERT_TRUE(Openssl({"x509", "-inform", "DER", "-in", certs_ + "/9d.der", "-out", dir_ + "/9d.pem"}));
  std::ofstream(dir_ + "/b.txt", std::ios::binary) << "for the card's eyes\n";
  ASSERT_TRUE(Openssl({"cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", dir_ + "/b.txt", "-out",
                       dir_ + "/c.txt.p7m", dir_ + "/9d.pem"}));
  ASSERT_TRUE(Capi({"decrypt", "-file", dir_ + "/c.txt.p7m"})) << Trace();
  EXPECT_EQ(ReadBytes(dir_ + "/c.txt"), ReadBytes(dir_ + "/b.txt"));

  ASSERT_TRUE(Capi({"dump", "validate"}));
  EXPECT_NE(Trace().find("Helper - Validated read certificate " + std::to_string(endEntity_["9a"].size()) + " bytes"),
            std::string::npos)
      << Trace();

  ASSERT_TRUE(Capi({"remove"}));
  for (const auto& [name, der] : endEntity_) EXPECT_FALSE(InMy(der)) << name;
}

}  // namespace
