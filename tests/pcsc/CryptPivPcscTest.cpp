// Encrypted volumes opened by key files for the simulated PIV card behind
// the real pcscd, with the real plug-in object: "-crypt file" writes an
// envelope for the card's key-management certificate that openssl reads as
// DES-EDE3-CBC, the plug-in opens it again with the card, a configured
// volume mounts on the first round with the card present and, without
// "DriveKeepConnected", goes once the card is taken out; a key file for a
// certificate on no token leaves its volume alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/crypt/CryptComponent.h"
#include "agent/crypt/CryptKeyFile.h"
#include "agent/crypt/VolumeDriver.h"
#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/driver/TestDriverAccess.h"
#include "browser/Plugin.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "faces/WrapperPKCS11.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "platform/Devices.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/Registry.h"

namespace {

namespace fs = std::filesystem;
using Der = std::vector<u8>;

constexpr char kPassword[] = "correct horse";  // what the test driver takes
constexpr u32 kE = 4;

Der ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Thumbprint(const Der& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

class CryptPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (HasFatalFailure()) return;
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    certs_ = Path("certs");
    fs::create_directories(certs_);
    ASSERT_TRUE(ProvisionPivSim(&card_, certs_));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    driver_ = TheTestDriver();
    ASSERT_NE(driver_->request, nullptr) << dlerror();
    driver_->reset(0x720);
    ASSERT_TRUE(RegisterTestDriver());
    PlatformDrivesClear();
    char self[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    volumes_ = Path("volumes");
    fs::create_directories(volumes_);
    volume_ = volumes_ + "/data.tc";
    other_ = volumes_ + "/other.tc";
    std::ofstream(volume_) << "container";
    std::ofstream(other_) << "container";
    // The test program is a host program trusted at "full".
    config_ = "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
              "[SmartCardReader PCSC]\nComponentEnable=1\nWaitService=yes\n[SmartCardReader]\nPoll=300\n"
              "Detect=1\nNameAllow=" + reader_.Name() + "\n[Plugin]\nComponentEnable=1\n[Plugin AllowApp]\n1=" + std::string(self) +
              ",full\n[Service]\nCheckLocation=0\n[Service Crypt]\nDriveKeepConnected=0\n1=E;Data;" + volume_ +
              "\n2=F;Other;" + other_ + "\n";
    Write(MainPath(), config_);
    ClearPathCaches();
    ReleaseCachedConfig();
    PluginObjectRegister();
    TraceLines::Clear();
    savedTrace_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    traced_ = true;
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    ASSERT_TRUE(WaitFor([&] { return SlotOfCard(); })) << "no PIV token in " << reader_.Name();
    keyManagement_ = ReadBytes(certs_ + "/9d.der");
    ASSERT_TRUE(DlgSetSimulatedPin("123456", keyManagement_.data(), static_cast<u32>(keyManagement_.size())));
  }
  void TearDown() override {
    ServiceCrypt(kCryptStop, nullptr);
    if (CryptIsInitialized()) CryptFinalize();
    CryptReleasePlugin();
    if (started_) WrapperPkcs11Get().C_Finalize(nullptr);
    if (client_) client_->Remove();
    if (driver_) driver_->reset(0x720);
    PlatformDrivesClear();
    if (traced_) TraceSetCallback(savedTrace_);
    ConfigTestRoot::TearDown();
  }

  bool SlotOfCard() {
    CK_SLOT_ID slot = 0;
    CK_FUNCTION_LIST* functions = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    return functions && FindSlotOfReader(functions, reader_.Name(), &slot);
  }
  template <typename Condition>
  static bool WaitFor(Condition condition) {
    for (int attempt = 0; attempt < 120; ++attempt) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return condition();
  }
  std::vector<std::string> MountPasswords() { return TestDriverMountPasswords(driver_); }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string certs_, volumes_, volume_, other_, config_;
  Der keyManagement_;
  bool started_ = false;
  TraceOutputCallback savedTrace_ = nullptr;
  bool traced_ = false;
  TestDriver* driver_ = nullptr;
};

TEST_F(CryptPivPcsc, KeyFilesOpenWithTheCardAndVolumesFollowIt) {
  const std::string keyFile = volumes_ + "/data.p7m";
  const std::string command =
      "file -path " + volume_ + " -password \"" + kPassword + "\" -keyid " + Thumbprint(keyManagement_);
  ASSERT_EQ(DriveCommand(command.c_str()), 0u) << TraceLines::Dump();
  ASSERT_TRUE(fs::exists(keyFile));
  // openssl reads an envelope for the card's key-management certificate
  // with the content in DES-EDE3-CBC.
  const std::string printed =
      RunProgram({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", keyFile});
  EXPECT_NE(printed.find("des-ede3-cbc"), std::string::npos) << printed;
  EXPECT_NE(printed.find("envelopedData"), std::string::npos) << printed;
  // The plug-in opens it again with the card's key.
  char* password = nullptr;
  ASSERT_TRUE(CryptReadKeyFile(keyFile.c_str(), &password));
  EXPECT_STREQ(password, kPassword);
  std::free(password);
  EXPECT_TRUE(CryptKeyAvailable(volume_.c_str()));

  // A key file for a certificate of no token present: openssl's envelope
  // for the card authority's certificate.
  ASSERT_TRUE(ProgramSucceeds({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", certs_ + "/ca.der", "-out",
                               certs_ + "/ca.pem"}));
  std::ofstream(volumes_ + "/plain.txt") << kPassword;
  ASSERT_TRUE(ProgramSucceeds({"/usr/bin/openssl", "cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in",
                               volumes_ + "/plain.txt", "-out", volumes_ + "/other.p7m", certs_ + "/ca.pem"}));
  EXPECT_FALSE(CryptKeyAvailable(other_.c_str()));

  // The component's first round mounts the volume whose key the card holds.
  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  ServiceCrypt(kCryptStart, config);
  ReleaseConfig(config);
  ServiceCrypt(kCryptRound, nullptr);
  u32 drive = 0;
  ASSERT_TRUE(CryptIsMounted(volume_.c_str(), &drive));
  EXPECT_EQ(drive, kE);
  EXPECT_FALSE(CryptIsMounted(other_.c_str(), nullptr));
  EXPECT_EQ(MountPasswords(), std::vector<std::string>{kPassword});
  ServiceCrypt(kCryptRound, nullptr);
  EXPECT_TRUE(CryptIsMounted(volume_.c_str(), nullptr));
  EXPECT_EQ(MountPasswords().size(), 1u);

  // The card goes: the next round dismounts.
  client_->Remove();
  client_.reset();
  ASSERT_TRUE(WaitFor([&] { return !SlotOfCard(); }));
  ServiceCrypt(kCryptRound, nullptr);
  EXPECT_FALSE(CryptIsMounted(volume_.c_str(), nullptr));
  EXPECT_EQ(PlatformDriveFolder(kE), "");
  EXPECT_EQ(MountPasswords().size(), 1u);
}

}  // namespace
