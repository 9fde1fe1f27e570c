// The key storage provider as a CNG application in another process meets
// it: vemox.so registered through BCryptRegisterProvider, the harness loads
// the library and reaches the provider through the CNG router of its
// forwarding exports, in process and in send mode (served by
// vemox-crypto-server), and openssl checks what it signs, decrypts, exports
// and derives.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "crypto/SoftDigest.h"
#include "pki/Certificate.h"
#include "platform/Cng.h"
#include "platform/PlatformText.h"
#include "system/LoadCng.h"
#include "winprov/KspSoftFixture.h"

namespace {

using namespace ksptest;

constexpr char kProvider[] = "Vemox Test KSP";

std::string Thumb(const Bytes& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), Size(der), text, sizeof text);
  return text;
}

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  u32 length = 32;
  DigestCompute(CKM_SHA256, data.data(), Size(data), digest.data(), &length);
  return digest;
}

class KspRouterTest : public KspSoftToken {
 protected:
  void SetUp() override {
    KspSoftToken::SetUp();
    if (IsSkipped()) return;
    dir_ = std::string(std::getenv("VEMOX_ROOT")) + "/harness";
    std::filesystem::create_directories(dir_);
    // The library and the serving program under this program's name, so that
    // they read its configuration and tokens.
    library_ = dir_ + "/test.so";
    server_ = dir_ + "/test.crypto-server";
    std::filesystem::copy_file(VEMOX_LIBRARY, library_);
    std::filesystem::copy_file(VEMOX_CRYPTO_SERVER, server_);
    std::filesystem::permissions(server_, std::filesystem::perms::owner_all);
    trace_ = "[Trace]\nPath=" + dir_ + "/trace.txt\n";
  }

  std::string Trace() {
    const Bytes text = ReadFile(dir_ + "/trace.txt");
    return std::string(text.begin(), text.end());
  }

  bool Harness(const std::vector<std::string>& steps, const std::string& provider = kProvider) {
    std::vector<std::string> args = {VEMOX_KSP_HARNESS, library_, dir_, provider};
    args.insert(args.end(), steps.begin(), steps.end());
    return RunProgram(args).find("done") != std::string::npos;
  }

  std::string KeyOf(const char* leaf) { return Thumb(Pki::Get()[leaf].certificate); }

  // Everything the harness does with the provider, and openssl's checks.
  void SignDecryptExportDerive(const std::string& round = "") {
    const Bytes hash = Sha256({'d', 'a', 't', 'a'});
    WriteFile(dir_ + "/hash", hash);
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    WriteFile(dir_ + "/cipher", OpensslOaepEncrypt(dir_, Pki::Get()["rsa-both"], plain, "6c6162656c"));
    Bytes blob, z;
    ASSERT_TRUE(OpensslEcdhPeer(dir_, Pki::Get()["ecdh"], &blob, &z));
    WriteFile(dir_ + "/peer.blob", blob);
    const std::string rsa = KeyOf("rsa-both"), ec = KeyOf("ec-sign"), ecdh = KeyOf("ecdh");
    ASSERT_TRUE(Harness({"open", "keys", "algs:16", "pin:" + rsa + ":" + kPin, "sign:" + rsa + ":pkcs1",
                         "sign:" + rsa + ":pss", "sign:" + ec + ":none", "decrypt:" + rsa, "export:" + rsa,
                         "ecdh:" + ecdh + ":" + kPin, "close"}))
        << Trace() << "\nkeys:\n" << [&] { const Bytes k = ReadFile(dir_ + "/keys.txt"); return std::string(k.begin(), k.end()); }();
    const Bytes listed = ReadFile(dir_ + "/keys.txt");
    const std::string keys(listed.begin(), listed.end());
    for (const char* leaf : {"rsa-sign", "rsa-both", "ec-sign", "ecdh"})
      EXPECT_NE(keys.find(KeyOf(leaf)), std::string::npos) << leaf << "\n" << keys;
    const Bytes algs = ReadFile(dir_ + "/algs-16.txt");
    EXPECT_EQ(std::string(algs.begin(), algs.end()), "RSA\t3\nECDSA_P256\t5\nECDSA_P384\t5\nECDSA_P521\t5\n");
    EXPECT_TRUE(OpensslVerifies(dir_, Pki::Get()["rsa-both"], hash, ReadFile(dir_ + "/" + rsa + "-pkcs1.sig"),
                                {"digest:sha256"}));
    EXPECT_TRUE(OpensslVerifies(dir_, Pki::Get()["rsa-both"], hash, ReadFile(dir_ + "/" + rsa + "-pss.sig"),
                                {"digest:sha256", "rsa_padding_mode:pss", "rsa_pss_saltlen:32"}));
    const Bytes ecSignature = ReadFile(dir_ + "/" + ec + "-none.sig");
    ASSERT_EQ(ecSignature.size(), 64u);
    EXPECT_TRUE(OpensslVerifies(dir_, Pki::Get()["ec-sign"], hash, EcdsaDer(ecSignature), {}));
    EXPECT_EQ(ReadFile(dir_ + "/plain"), plain);
    // The public blob holds what openssl reads from the certificate's key.
    const Bytes exported = ReadFile(dir_ + "/" + rsa + ".blob");
    ASSERT_EQ(exported.size(), 283u);
    EXPECT_EQ(Number(Bytes(exported.begin(), exported.begin() + 4)), 0x31415352u);
    EXPECT_EQ(Bytes(exported.begin() + 24, exported.begin() + 27), (Bytes{1, 0, 1}));
    const std::string pem = dir_ + "/rsa-both.pub.pem";
    const std::string text = RunProgram({"/usr/bin/openssl", "rsa", "-pubin", "-in", pem, "-noout", "-modulus"});
    std::string hex;
    for (size_t i = 27; i < exported.size(); ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", exported[i]);
      hex += two;
    }
    EXPECT_EQ(text, "Modulus=" + hex + "\n");
    EXPECT_NE(RunProgram({"/usr/bin/openssl", "rsa", "-pubin", "-in", pem, "-noout", "-text"}).find("65537"),
              std::string::npos);
    // openssl's derivation, hashed over prepend || Z || append.
    Bytes input = {'p', 'r', 'e'};
    input.insert(input.end(), z.begin(), z.end());
    input.insert(input.end(), {'a', 'p', 'p', 'e', 'n', 'd'});
    WriteFile(dir_ + "/kdf-input", input);
    RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-binary", "-out", dir_ + "/kdf-expected",
                dir_ + "/kdf-input"});
    EXPECT_EQ(ReadFile(dir_ + "/derived"), ReadFile(dir_ + "/kdf-expected")) << round;
  }

  std::string dir_, library_, server_, trace_;
};

TEST_F(KspRouterTest, AnotherProcessUsesTheRegisteredProviderInProcess) {
  ASSERT_NO_FATAL_FAILURE(Start(trace_));
  ASSERT_TRUE(Harness({"register:" + library_, "query"})) << Trace();
  const Bytes image = ReadFile(dir_ + "/image");
  EXPECT_EQ(std::string(image.begin(), image.end()), library_);
  SignDecryptExportDerive();
  // The own provider has no keys; an unregistered name opens nothing.
  EXPECT_FALSE(Harness({"open", "keys", "sign:RSA:pkcs1"}, "Microsoft Software Key Storage Provider"));
  EXPECT_TRUE(Harness({"open", "close"}, "Microsoft Software Key Storage Provider"));
  EXPECT_FALSE(Harness({"open"}, "No Such Provider"));
}

// The registration stays out of the primitives' reach: the library's own
// generators find CNG not available and never load the registered image.
TEST_F(KspRouterTest, TheKeyGeneratorsNeverReachARegisteredProvider) {
  ASSERT_NO_FATAL_FAILURE(Start(trace_));
  std::u16string image = PlatformToUtf16(library_);
  char16_t* functions[] = {const_cast<char16_t*>(u"GetKeyStorageInterface")};
  WinCryptInterfaceReg storage{kWinNcryptKeyStorageInterface, 0, 1, functions};
  WinCryptInterfaceReg* list[] = {&storage};
  WinCryptImageReg um{image.data(), 1, list};
  WinCryptProviderReg registration{0, nullptr, &um, nullptr};
  const std::u16string name = PlatformToUtf16(kProvider);
  ASSERT_EQ(LoadCngRegistration().BCryptRegisterProvider(name.c_str(), kWinCryptOverwrite, &registration), 0);
  EXPECT_EQ(LoadCngRegistration().BCryptRegisterProvider(name.c_str(), 0, &registration),
            kWinStatusObjectNameCollision);
  EXPECT_FALSE(LoadBCrypt().Resolve());
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_EC_PARAMS, const_cast<u8*>(P256().data()), Size(P256())},
                                   {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  EXPECT_EQ(f_->C_GenerateKeyPair(session, &mechanism, publicTemplate, 2, privateTemplate, 1, &publicKey,
                                  &privateKey),
            CKR_OK);
  f_->C_CloseSession(session);
  EXPECT_EQ(dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(LoadCngRegistration().BCryptUnregisterProvider(name.c_str()), 0);
  EXPECT_EQ(LoadCngRegistration().BCryptUnregisterProvider(name.c_str()), kWinStatusNotFound);
}

TEST_F(KspRouterTest, InSendModeTheServingProcessDoesTheSameAndTheLastFreeUnloads) {
  const std::string prefix = "vksprouter" + std::to_string(getpid());
  ASSERT_NO_FATAL_FAILURE(Start("[Service]\nSharedPrefix=" + prefix +
                                "\nActiveClient=16\nAllowLocal=0\nCommunicationAutoRelease=1\n[Service KSP]\n"
                                "Connect=mem KSP-" + prefix + "\n" + trace_));
  ASSERT_TRUE(Harness({"register:" + library_})) << Trace();
  CServingProcess server(server_);
  ASSERT_TRUE(server.Start({"--provider"})) << server.Output() << Trace();
  EXPECT_NE(server.Output().find("ready ksp"), std::string::npos) << server.Output();
  SignDecryptExportDerive("send");
  if (HasFailure()) {
    server.Stop();
    std::printf("server: %s\n", server.Output().c_str());
  }
  // One connection's PIN serves no other: while a caller holds its login,
  // a second caller without the PIN cannot sign.
  const std::string rsa = KeyOf("rsa-both");
  CServingProcess holder(VEMOX_KSP_HARNESS);
  ASSERT_TRUE(holder.Start({library_, dir_, kProvider, "open", "keys", "pin:" + rsa + ":" + kPin,
                            "sign:" + rsa + ":pkcs1", "--pause"},
                           60000))
      << holder.Output();
  EXPECT_FALSE(Harness({"open", "keys", "sign:" + rsa + ":pss"}));
  EXPECT_TRUE(Harness({"open", "keys", "pin:" + rsa + ":" + kPin, "sign:" + rsa + ":pss", "close"}));
  holder.Stop(60000);
  EXPECT_FALSE(ReadFile(dir_ + "/2-" + rsa + "-pkcs1.sig").empty());
  // The caller's last provider took its connection with it.
  EXPECT_NE(Trace().find("WrapperKSP - Released"), std::string::npos);
  EXPECT_NE(Trace().find("send='"), std::string::npos);
  // Without the serving process, and with no local work allowed, nothing opens.
  server.Stop();
  EXPECT_FALSE(Harness({"open"}));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    if (entry.path().filename().string().find(prefix) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace
