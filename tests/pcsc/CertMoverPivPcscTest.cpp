// The certificate propagation of "vemox -service system" (its Token and
// Certificate components) behind the real pcscd: inserting the simulated
// PIV card puts its end-entity certificates into the user's "MY" with key
// provider data of the CryptoAPI provider (container, slot, reader and the
// token's serial), never its authority; a CryptoAPI caller of its own
// process acquires by that data and signs so that openssl verifies; the
// key storage provider finds the same certificates, and they stay under the
// CryptoAPI name; removing the card takes them out again, a certificate of
// another provider outlives every pass, and a source of mode 13 keeps its
// certificates after the card is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "pki/CertificateBuilder.h"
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

constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";
constexpr char kOtherProvider[] = "Another Smart Card Provider";

Der ReadDer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Der& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A card's certificate object: 70 (the certificate), 71 (not compressed).
Der CertificateObject(const Der& der) {
  Der out = {0x70, 0x82, static_cast<u8>(der.size() >> 8), static_cast<u8>(der.size())};
  out.insert(out.end(), der.begin(), der.end());
  out.insert(out.end(), {0x71, 0x01, 0x00, 0xFE, 0x00});
  return out;
}

struct Placed {
  CertKeyProvData data;
  bool hasData = false;
  bool rsa = false;
};

class CertMoverPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    certs_ = Path("certs");
    fs::create_directories(certs_);
    // The retired reference holds the authority's certificate, without key.
    ASSERT_TRUE(ProvisionPivSim(&card_, certs_, 0x82));
    authority_ = ReadDer(certs_ + "/ca.der");
    ASSERT_FALSE(authority_.empty());
    card_.SetObject(0x5FC10D, CertificateObject(authority_));
    for (const char* name : {"9a", "9c", "9d", "9e"}) endEntity_[name] = ReadDer(certs_ + "/" + name + ".der");
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    CspTestRegister("Vemox CSP", VEMOX_LIBRARY);
    dir_ = Path("run");
    fs::create_directories(dir_);
    // A certificate of another provider, with the same reader and serial
    // as a token's would have.
    testcert::Spec spec;
    spec.subject = "Someone else's";
    spec.serial = 77;
    other_ = testcert::Build(spec);
    CertificateRecord* record = CertificateCreate(other_.data(), static_cast<u32>(other_.size()));
    ASSERT_TRUE(CertStoreAddEntry(record, kOtherProvider, 1, "theirs", 2, 1, reader_.Name().c_str(), "00000000",
                                  0, 0, kCertModeUserStore));
    CertificateFree(record);
  }
  void TearDown() override {
    StopService();
    if (client_) client_->Remove();
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // For this program and for the library's processes (the service host,
  // the CryptoAPI caller).
  void Configure(const std::string& mover) {
    const std::string text =
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\n"
          "Detect=1\nNameAllow=" + reader_.Name() +
              "\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nDefaultPin=123456\n"
              "ProviderName=Vemox CSP\n[KSP]\nProviderName=Vemox KSP\nDefaultPin=123456\n"
              "[Service]\nCheckLocation=0\nActiveSystem=Token,Certificate\n"
              "[Service Mover]\n" + mover + "[Trace]\nPath=" + dir_ + "/trace.txt\n";
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    CspFreeSettings();
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string Trace() { return ReadText(dir_ + "/trace.txt"); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Generous bounds: the machine may be loaded.
  static bool WaitUntil(const std::function<bool()>& done, int seconds = 40) {
    for (int waited = 0; waited < seconds * 10; ++waited) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }
  size_t Passes() { return Count(Trace(), "CertificateStore - Found "); }
  // Until no pass has started for a while.
  void Settle() {
    for (int i = 0; i < 20; ++i) {
      const size_t passes = Passes();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (Passes() == passes) return;
    }
  }
  // What the last load of the source found; -1 when none ran.
  long LastFound(const std::string& source) {
    const std::string trace = Trace();
    const std::string part = "CertificateStore - Load '" + source + "' found ";
    const size_t at = trace.rfind(part);
    return at == std::string::npos ? -1 : std::strtol(trace.c_str() + at + part.size(), nullptr, 10);
  }

  void StartService() {
    service_ = fork();
    if (service_ == 0) {
      if (!std::freopen((dir_ + "/host.out").c_str(), "a", stdout)) _exit(126);
      execl(VEMOX_HOST, VEMOX_HOST, "-service", "system", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= 1; })) << Trace() << ReadText(dir_ + "/host.out");
  }
  void StopService() {
    if (service_ <= 0) return;
    kill(service_, SIGTERM);
    waitpid(service_, nullptr, 0);
    service_ = 0;
  }

  // The certificates of the user's "MY" with their key provider data.
  std::map<Der, Placed> My() {
    std::map<Der, Placed> all;
    void* store = CertStoreOpenUser("MY");
    CLoadCrypt32& crypt = LoadCrypt32();
    for (const WinCertContext* c = store ? crypt.CertEnumCertificatesInStore(store, nullptr) : nullptr; c;
         c = crypt.CertEnumCertificatesInStore(store, c)) {
      Placed& placed = all[Der(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded)];
      placed.hasData = CertGetKeyProvInfo(c, &placed.data);
      placed.rsa = std::strcmp(c->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, kRsaOid) == 0;
    }
    CertStoreClose(store);
    return all;
  }
  size_t CardCertificatesInMy() {
    const std::map<Der, Placed> my = My();
    size_t n = 0;
    for (const auto& [name, der] : endEntity_) n += my.count(der);
    return n;
  }

  void Insert() {
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
  }
  void Remove() {
    client_->Remove();
    client_.reset();
  }

  // The CryptoAPI caller signs with the container the store names; openssl
  // checks the signature with the certificate's key.
  void SignsThroughItsKeyProviderData(const std::string& name, const Der& der, const CertKeyProvData& data) {
    const std::string run = dir_ + "/sign-" + name;
    fs::create_directories(run);
    WriteBytes(run + "/cert.der", der);
    std::ofstream(run + "/message", std::ios::binary) << "placed by the propagation";
    RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", run + "/cert.der", "-pubkey", "-noout",
                "-out", run + "/cert.pem"});
    const std::string spec = std::to_string(data.keySpec);
    const std::string output = RunProgram(
        {VEMOX_CSP_HARNESS, VEMOX_LIBRARY, run, data.providerName, data.containerName, spec, "sha256"});
    Der signature = ReadDer(run + "/1-" + spec + "-sha256.sig");
    ASSERT_FALSE(signature.empty()) << name << " '" << data.containerName << "' " << output;
    // CryptoAPI gives RSA signatures little-endian.
    std::reverse(signature.begin(), signature.end());
    WriteBytes(run + "/check.sig", signature);
    EXPECT_NE(RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", run + "/cert.pem", "-signature",
                          run + "/check.sig", run + "/message"})
                  .find("Verified OK"),
              std::string::npos)
        << name;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string certs_, dir_;
  Der authority_, other_;
  std::map<std::string, Der> endEntity_;
  pid_t service_ = 0;
};

TEST_F(CertMoverPivPcsc, TheCardsCertificatesComeAndGoWithIt) {
  // Both providers are sources: the key storage provider (registered in
  // the CNG stand-in) finds the same certificates as the CryptoAPI one.
  const std::string ksp = dir_ + "/ksp";
  fs::create_directories(ksp);
  ASSERT_NE(RunProgram({VEMOX_KSP_HARNESS, VEMOX_LIBRARY, ksp, "Vemox KSP", "register:" VEMOX_LIBRARY}), "");
  Configure("");
  StartService();
  // The first pass found an empty reader and placed nothing.
  EXPECT_EQ(CardCertificatesInMy(), 0u);
  EXPECT_NE(Trace().find("CertificateStore - Load 'CSP' for 'Vemox CSP' started"), std::string::npos) << Trace();
  EXPECT_NE(Trace().find("CertificateStore - Load 'KSP' for 'Vemox KSP' started"), std::string::npos);

  Insert();
  ASSERT_TRUE(WaitUntil([&] { return CardCertificatesInMy() >= 2; })) << Trace();
  Settle();
  EXPECT_GT(LastFound("KSP' for 'Vemox KSP"), 0) << "the key storage provider found none of the card's certificates";
  EXPECT_GT(LastFound("CSP' for 'Vemox CSP"), 0);
  std::map<Der, Placed> my = My();
  EXPECT_EQ(my.count(authority_), 0u) << "the card's authority reached MY";
  ASSERT_EQ(my.count(other_), 1u);
  EXPECT_EQ(my[other_].data.providerName, kOtherProvider);
  u32 signedWith = 0;
  for (const auto& [name, der] : endEntity_) {
    if (!my.count(der)) continue;
    const Placed& placed = my[der];
    ASSERT_TRUE(placed.hasData) << name;
    // Placed once, under the CryptoAPI name and type.
    EXPECT_EQ(placed.data.providerName, "Vemox CSP") << name;
    EXPECT_EQ(placed.data.providerType, 1u) << name;
    EXPECT_FALSE(placed.data.containerName.empty()) << name;
    EXPECT_NE(placed.data.slotId, 0u) << name;
    EXPECT_EQ(placed.data.readerName.rfind(reader_.Name(), 0), 0u) << name << " '" << placed.data.readerName << "'";
    EXPECT_FALSE(placed.data.tokenSerial.empty()) << name;
    if (placed.rsa) {
      SignsThroughItsKeyProviderData(name, der, placed.data);
      ++signedWith;
    }
  }
  EXPECT_GE(signedWith, 1u) << "no RSA certificate of the card in MY";

  // The card goes: so do its certificates, at the latest at the pass after
  // the next; the other provider's stays.
  Remove();
  ASSERT_TRUE(WaitUntil([&] { return CardCertificatesInMy() == 0; })) << Trace();
  Settle();
  const size_t passes = Passes();
  Insert();
  ASSERT_TRUE(WaitUntil([&] { return CardCertificatesInMy() >= 2; })) << Trace();
  Remove();
  ASSERT_TRUE(WaitUntil([&] { return CardCertificatesInMy() == 0 && Passes() >= passes + 2; })) << Trace();
  Settle();
  my = My();
  ASSERT_EQ(my.count(other_), 1u) << "another provider's certificate was removed";
  EXPECT_EQ(my[other_].data.providerName, kOtherProvider);
}

TEST_F(CertMoverPivPcsc, ASourceOfModeThirteenKeepsItsCertificates) {
  // User store, add always, never remove.
  Configure("ModeReadCertificate=Vemox CSP,csp,1,13\n");
  StartService();
  Insert();
  ASSERT_TRUE(WaitUntil([&] { return CardCertificatesInMy() >= 2; })) << Trace();
  Settle();
  const size_t placed = CardCertificatesInMy();
  // A removal, an insertion and a removal again: the withdrawal and, from
  // the second pass on, the sweep of "MY" ran.
  for (int step = 0; step < 3; ++step) {
    const size_t passes = Passes();
    if (step == 1)
      Insert();
    else
      Remove();
    ASSERT_TRUE(WaitUntil([&] { return Passes() > passes; })) << Trace();
    Settle();
  }
  EXPECT_EQ(CardCertificatesInMy(), placed) << Trace();
  EXPECT_EQ(My().count(other_), 1u);
}

}  // namespace
