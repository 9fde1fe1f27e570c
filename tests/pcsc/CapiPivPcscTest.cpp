// "vemox -capi" with the simulated PIV card behind the real pcscd: the
// service's propagation puts the card's certificates into "MY", files signed
// with the card's key (SHA-1 and SHA-256) are attached signatures openssl
// verifies, an envelope openssl made for the card's key-management
// certificate opens, every placed key gives its certificate back, and the
// removal takes the card's certificates out of "MY" again; a one-shot move
// places them without the service; "vemox -net download -certificate"
// signs the TLS handshake with the card's key for a server that insists on
// a client certificate.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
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
#include "common/ServingProcess.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/CertStores.h"
#include "platform/CertStore.h"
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
    config_ = text;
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
  std::string certs_, dir_, config_;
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

// A one-shot "-capi move" with the card sitting in the reader: the program
// reads the card while it starts up, with the reader asked directly and with
// a status thread watching it ("StateTimeout"), places the card's
// certificates, and "-capi remove" takes them out again.
TEST_F(CapiPivPcsc, OneShotMovePlacesTheCardsCertificates) {
  WaitForReaderCard(reader_.Name(), true);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "status thread" : "asked directly");
    std::string text = config_;
    if (watched) text.replace(text.find("WaitService=yes\n"), 16, "WaitService=yes\nStateTimeout=1\n");
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    for (const auto& [name, der] : endEntity_) ASSERT_FALSE(InMy(der)) << name;
    ASSERT_TRUE(Capi({"move"})) << Trace();
    EXPECT_TRUE(InMy(endEntity_["9a"])) << Trace();
    EXPECT_TRUE(InMy(endEntity_["9d"])) << Trace();
    ASSERT_TRUE(Capi({"remove"}));
    for (const auto& [name, der] : endEntity_) EXPECT_FALSE(InMy(der)) << name;
  }
}

namespace {

// "openssl s_server -WWW" in its own folder, serving from there; stopped at
// the end.
class WwwServer {
 public:
  WwwServer(const std::string& folder, const std::vector<std::string>& options) : port_(LoopbackFreePort()) {
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), options.begin(), options.end());
    const std::string log = folder + "/s_server.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (chdir(folder.c_str()) != 0 || out < 0) _exit(126);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~WwwServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitOrKill(&pid_, 5000);
  }
  WwwServer(const WwwServer&) = delete;
  WwwServer& operator=(const WwwServer&) = delete;

  // True once the port takes connections (generous: the machine may be busy).
  bool Up() const {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      const int s = LoopbackConnect(port_);
      if (s >= 0) {
        close(s);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  int Port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = 0;
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// "vemox -net download -certificate" names the card's authentication
// certificate (placed in "MY" by a one-shot move): a server that insists on
// a client certificate from the card's authority serves the file byte for
// byte, the card's PIN asked once and the handshake signed on the card; the
// same download without the certificate is refused.
TEST_F(CapiPivPcsc, NetDownloadSignsTheHandshakeWithTheCardsKey) {
  WaitForReaderCard(reader_.Name(), true);
  // Certificate checks run in a token session.
  std::string text = config_;
  text.replace(text.find("SessionToken=0"), 14, "SessionToken=1");
  Write(MainPath(), text);
  Write(Path("Vemox/vemox.cfg"), text);
  ASSERT_TRUE(Capi({"move"})) << Trace();
  ASSERT_TRUE(InMy(endEntity_["9a"])) << Trace();

  // The server's own authority, trusted through "Root".
  const std::string pki = Path("pki");
  const std::string serve = Path("serve");
  fs::create_directories(pki);
  fs::create_directories(serve);
  ASSERT_TRUE(Openssl({"x509", "-inform", "DER", "-in", certs_ + "/ca.der", "-out", pki + "/card-ca.pem"}));
  ASSERT_TRUE(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/ca.key", "-out",
                       pki + "/ca.pem", "-days", "2", "-subj", "/CN=Net Test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign"}));
  ASSERT_TRUE(Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/server.key", "-out",
                       pki + "/server.csr", "-subj", "/CN=127.0.0.1"}));
  std::ofstream(pki + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n";
  ASSERT_TRUE(Openssl({"x509", "-req", "-in", pki + "/server.csr", "-CA", pki + "/ca.pem", "-CAkey", pki + "/ca.key",
                       "-CAcreateserial", "-days", "2", "-extfile", pki + "/ext.cnf", "-out", pki + "/server.pem"}));
  ASSERT_TRUE(Openssl({"x509", "-in", pki + "/ca.pem", "-outform", "DER", "-out", pki + "/ca.der"}));
  const Der ca = ReadBytes(pki + "/ca.der");
  char root[kMaxPath] = {};
  ASSERT_TRUE(PlatformCertStorePath("Root", false, root, sizeof root));
  fs::create_directories(root);
  fs::copy_file(pki + "/ca.der", std::string(root) + Thumbprint(ca) + ".der");

  // A file over several records.
  Der big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 131 + (i >> 9));
  std::ofstream(serve + "/big.bin", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());

  WwwServer server(serve, {"-cert", pki + "/server.pem", "-key", pki + "/server.key", "-Verify", "1",
                           "-verify_return_error", "-CAfile", pki + "/card-ca.pem"});
  ASSERT_TRUE(server.Up()) << "s_server did not come up";
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";
  const std::string target = dir_ + "/big.bin";
  auto net = [&](bool withCertificate) {
    std::vector<std::string> args = {VEMOX_HOST, "-net", "download", "-url", url, "-file", target};
    if (withCertificate) args.insert(args.end(), {"-certificate", Thumbprint(endEntity_["9a"])});
    return ProgramSucceeds(args);
  };

  EXPECT_FALSE(net(false)) << "served without a client certificate";
  EXPECT_NE(Trace().find("0x00002F0C"), std::string::npos) << Trace();

  // The PIN dialog's answer for the card's certificate, stored as a user's
  // script stores it.
  ASSERT_TRUE(ProgramSucceeds({VEMOX_SIMULATE_PIN, "123456", certs_ + "/9a.der"}));
  Write(dir_ + "/trace.txt", "");
  ASSERT_TRUE(net(true)) << Trace();
  EXPECT_EQ(ReadBytes(target), big);
  const std::string trace = Trace();
  EXPECT_EQ(CountOf(trace, "PKCS11 - Login ...\n"), 1u) << trace;
  EXPECT_NE(trace.find("Encode handshake 'CERTIFICATE_VERIFY'"), std::string::npos) << trace;
  ASSERT_TRUE(Capi({"remove"}));
}
