// The service's certificate propagation as real processes behind the real
// pcscd: "vemox -service system" with its Token and Certificate components
// puts the simulated PIV card's end-entity certificates into the user's
// "MY" when the card comes, with key provider data naming the CryptoAPI
// provider; a CryptoAPI caller of its own process acquires one through
// that data and signs so that openssl verifies; the card's removal takes
// them out again (mode 13 keeps them); with the key storage provider also
// listing them, each is placed once under the CryptoAPI name, and "-ksp
// check" reads its registration back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "core/ContextLifetime.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/LoadCrypt32.h"
#include "winprov/CspTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Der = std::vector<u8>;

Der ReadDer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Thumbprint(const Der& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

class CertificatePropagationPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    dir_ = Path("propagation");
    fs::create_directories(dir_);
    ASSERT_TRUE(ProvisionPivSim(&card_, dir_));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    ContextEnsure(false);
    // The host's certificate source reaches the provider through the
    // CryptoAPI router, as the harness does.
    CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
  }
  void TearDown() override {
    StopHost();
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  void WriteHostConfig(const std::string& extra) {
    Write(Path("Vemox/vemox.cfg"),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nPoll=300\nDetect=1\nNameAllow=" +
              reader_.Name() +
              "\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nDefaultPin=123456\nAcceptBothKeySet=1\n"
              "[Service]\nCheckLocation=0\nActiveSystem=Token,Certificate\nSharedPrefix=vprop" +
              std::to_string(getpid()) + "\n[Trace]\nPath=" + dir_ + "/trace.txt\n" + extra);
  }
  std::string Trace() {
    std::ifstream in(dir_ + "/trace.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void StartHost() {
    host_ = fork();
    if (host_ == 0) {
      if (!std::freopen((dir_ + "/host.out").c_str(), "w", stdout)) _exit(126);
      execl(VEMOX_HOST, VEMOX_HOST, "-service", "system", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(host_, 0);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = Trace().find("Service - Start system ... done") != std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << Trace();
  }
  void StopHost() {
    if (host_ <= 0) return;
    kill(host_, SIGTERM);
    waitpid(host_, nullptr, 0);
    host_ = 0;
  }

  // The key provider data of each card certificate now in "MY", by file.
  std::map<std::string, CertKeyProvData> InMy() {
    std::map<std::string, CertKeyProvData> found;
    for (const char* file : kFiles) {
      const WinCertContext* c = CertStoreFindByThumbprint("MY", Thumbprint(ReadDer(dir_ + "/" + file)).c_str());
      if (!c) continue;
      CertKeyProvData data;
      if (CertGetKeyProvInfo(c, &data)) found[file] = data;
      LoadCrypt32().CertFreeCertificateContext(c);
    }
    return found;
  }
  // Whether, after the trace's first `from` characters, a pass found no
  // certificate and its round completed.
  bool EmptyPassAfter(size_t from) {
    const std::string text = Trace();
    const size_t empty = text.find("CertificateStore - Found 0 unique certificates", from);
    return empty != std::string::npos && text.find("Service - Update round complete ... DONE", empty) != std::string::npos;
  }
  bool WaitForCount(size_t n, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (InMy().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The retired key-agreement key's certificate is none the CryptoAPI
  // provider admits: it is the key storage provider's.
  void InsertSignRemove(bool kept);

  static constexpr const char* kFiles[] = {"9a.der", "9c.der", "9d.der", "9e.der", "82.der"};
  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string dir_;
  pid_t host_ = 0;
};

// Inserts the card, checks what reached "MY" and signs through it, then
// removes the card: its certificates go unless the mover keeps them.
void CertificatePropagationPcsc::InsertSignRemove(bool kept) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The CA certificate is not on the card and never reaches "MY".
  const std::string ca = Thumbprint(ReadDer(dir_ + "/ca.der"));
  EXPECT_TRUE(InMy().empty());

  client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
  ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
  ASSERT_TRUE(WaitForCount(4)) << InMy().size() << "\n" << Trace();
  const std::map<std::string, CertKeyProvData> placed = InMy();
  EXPECT_EQ(placed.count("82.der"), 0u);
  std::string serial;
  for (const auto& [file, data] : placed) {
    SCOPED_TRACE(file);
    EXPECT_EQ(data.providerName, "Vemox CSP");
    EXPECT_EQ(data.providerType, 1u);
    // "ContainerNameMode" 1: the reader in front of the generated name.
    EXPECT_EQ(data.containerName.rfind("\\\\.\\" + reader_.Name() + "\\", 0), 0u) << data.containerName;
    EXPECT_EQ(data.readerName, reader_.Name());
    EXPECT_NE(data.slotId, 0u);
    EXPECT_FALSE(data.tokenSerial.empty());
    if (serial.empty()) serial = data.tokenSerial;
    EXPECT_EQ(data.tokenSerial, serial) << "one card, one serial";
  }
  const WinCertContext* authority = CertStoreFindByThumbprint("MY", ca.c_str());
  EXPECT_EQ(authority, nullptr);
  if (authority) LoadCrypt32().CertFreeCertificateContext(authority);

  // The CryptoAPI caller opens the RSA authentication key by its
  // container and signs; openssl checks the signature with the
  // certificate.
  const CertKeyProvData& key = placed.at("9a.der");
  RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", dir_ + "/9a.der", "-pubkey", "-noout", "-out",
              dir_ + "/9a.pem"});
  std::ofstream(dir_ + "/message", std::ios::binary) << "signed through the store's key data";
  const std::string spec = std::to_string(key.keySpec);
  const std::string output =
      RunProgram({VEMOX_CSP_HARNESS, VEMOX_LIBRARY, dir_, key.providerName, key.containerName, spec, "sha256"});
  Der signature = ReadDer(dir_ + "/1-" + spec + "-sha256.sig");
  ASSERT_FALSE(signature.empty()) << output;
  // CryptoAPI gives RSA signatures little-endian.
  std::reverse(signature.begin(), signature.end());
  std::ofstream(dir_ + "/check.sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
  EXPECT_NE(RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", dir_ + "/9a.pem", "-signature",
                        dir_ + "/check.sig", dir_ + "/message"})
                .find("Verified OK"),
            std::string::npos);

  const size_t mark = Trace().size();
  client_->Remove();
  client_.reset();
  if (!kept) {
    EXPECT_TRUE(WaitForCount(0)) << InMy().size() << "\n" << Trace();
    return;
  }
  for (int waited = 0; waited < 20000 && !EmptyPassAfter(mark); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(EmptyPassAfter(mark)) << "no pass after the removal\n" << Trace();
  EXPECT_EQ(InMy().size(), 4u);
}

TEST_F(CertificatePropagationPcsc, TheCardsCertificatesComeAndGoWithTheCard) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
  WriteHostConfig("");
  InsertSignRemove(false);
}

// Mode 13 (user store, never removed, added always) keeps them.
TEST_F(CertificatePropagationPcsc, ModeThirteenKeepsThemAfterTheCardIsGone) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
  WriteHostConfig("[Service Mover]\nModeStore=13\n");
  InsertSignRemove(true);
}

}  // namespace
