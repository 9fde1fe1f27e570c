// The CryptoAPI provider on the tokens of another maker's PKCS#11 library:
// SoftHSM2 as "Library" of section "Service PKCS11". A caller in its own
// process (the harness) signs through the router, in process and in send
// mode, and OpenSSL verifies every signature against the certificate the
// token holds. Its slots lie in none of the library's token kinds, so
// "AllowToken" 0 admits them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/SharedObjects.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "crypto/SoftDigest.h"
#include "pki/Certificate.h"
#include "winprov/CspHarnessSupport.h"
#include "winprov/KspTestSupport.h"

namespace {

using namespace ksptest;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kProvider[] = "Vemox HSM CSP";
constexpr char kSoPin[] = "87654321";
constexpr char kUserPin[] = "246810";

std::string Thumbprint(const Bytes& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), Size(der), text, sizeof text);
  return text;
}

struct HashCase {
  const char* name;  // as the harness takes it
  u32 mechanism;
};
const HashCase kHashes[] = {{"sha1", CKM_SHA_1}, {"sha256", CKM_SHA256}, {"sha384", CKM_SHA384}, {"sha512", CKM_SHA512}};

class CspSoftHsm : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!Pki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    const std::string tokens = Path("softhsm");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    Write(Path("softhsm2.conf"), "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    const char* saved = std::getenv("SOFTHSM2_CONF");
    hadConf_ = saved != nullptr;
    if (saved) savedConf_ = saved;
    setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
    dir_ = Path("harness");
    const CspHarnessCopies copies = CspTestInstallHarness(dir_, kProvider);
    library_ = copies.library;
    server_ = copies.host;
    Configure("");
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    message_ = Bytes{'h', 's', 'm', ' ', 's', 'i', 'g', 'n', 's'};
    WriteFile(dir_ + "/message", message_);
  }
  void TearDown() override {
    if (hadConf_) {
      setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    } else {
      unsetenv("SOFTHSM2_CONF");
    }
    ConfigTestRoot::TearDown();
  }

  // The external library and the provider's section; every process traces
  // into the harness folder.
  void Configure(const std::string& more) {
    Write(MainPath(), std::string("[PKCS11]\nComponentEnable=1\n[Service PKCS11]\nLibrary=") + kSoftHsm +
                          "\n[CSP]\nAllowToken=0\nAcceptBothKeySet=1\nDefaultPin=" + kUserPin + "\n[Trace]\nPath=" +
                          dir_ + "/trace.txt\n" + more);
    ClearPathCaches();
    ReleaseCachedConfig();
  }

  // A SoftHSM2 token with the user PIN, an RSA-2048 and a P-256 key with
  // their certificates, made through this process's wrapper, which lets
  // the library go again.
  void MakeToken() {
    WrapperUse wrapper;
    ASSERT_EQ(wrapper.Start(), CKR_OK);
    ASSERT_FALSE(WrapperPkcs11Get().IsBuiltIn());
    CK_SLOT_ID slot = 0;
    MakeSoftHsmToken("csp-hsm", kSoPin, kUserPin, "csp-", {"rsa-both", "ec-sign"}, &slot);
    wrapper.Stop();
  }

  std::string Trace() {
    const Bytes text = ReadFile(dir_ + "/trace.txt");
    return std::string(text.begin(), text.end());
  }

  // The harness's run on the leaf's container: true when it succeeded.
  bool Harness(const Leaf& leaf, u32 keySpec, const std::vector<std::string>& hashes) {
    std::vector<std::string> args = {VEMOX_CSP_HARNESS, library_, dir_, kProvider, Thumbprint(leaf.certificate),
                                     std::to_string(keySpec)};
    args.insert(args.end(), hashes.begin(), hashes.end());
    return !RunProgram(args).empty();
  }

  // openssl's verdict on the signature the harness wrote for the hash.
  bool Verified(const Leaf& leaf, u32 keySpec, const std::string& spec, const HashCase& hash) {
    Bytes signature = ReadFile(dir_ + "/1-" + std::to_string(keySpec) + "-" + spec + ".sig");
    if (signature.empty()) return false;
    Bytes data = message_;
    if (spec.find(":big") != std::string::npos)
      while (data.size() <= 65536) data.insert(data.end(), message_.begin(), message_.end());
    Bytes value(64);
    u32 length = Size(value);
    if (!DigestCompute(hash.mechanism, data.data(), Size(data), value.data(), &length)) return false;
    value.resize(length);
    const bool rsa = leaf.name.rfind("rsa", 0) == 0;
    std::vector<std::string> options;
    if (rsa) {
      // RSA comes little-endian, EC as r then s.
      std::reverse(signature.begin(), signature.end());
      if (spec.find(":bare") == std::string::npos) options.push_back(std::string("digest:") + hash.name);
    } else {
      signature = EcdsaDer(signature);
    }
    return OpensslVerifies(dir_, leaf, value, signature, options);
  }

  // Both keys sign every hash; the RSA key also more than 64 KiB, a set
  // value and the bare value.
  void SignEverything() {
    const Leaf& rsa = Pki::Get()["rsa-both"];
    const Leaf& ec = Pki::Get()["ec-sign"];
    Bytes value(32);
    u32 length = 32;
    ASSERT_TRUE(DigestCompute(CKM_SHA256, message_.data(), Size(message_), value.data(), &length));
    WriteFile(dir_ + "/value", value);
    const std::vector<std::string> all = {"sha1", "sha256", "sha384", "sha512"};
    std::vector<std::string> withRsa = all;
    withRsa.insert(withRsa.end(), {"sha256:big", "sha256:set", "sha256:bare"});
    ASSERT_TRUE(Harness(rsa, 2, withRsa)) << Trace();
    ASSERT_TRUE(Harness(ec, 1, all)) << Trace();
    for (const HashCase& hash : kHashes) {
      SCOPED_TRACE(hash.name);
      EXPECT_TRUE(Verified(rsa, 2, hash.name, hash));
      EXPECT_TRUE(Verified(ec, 1, hash.name, hash));
    }
    for (const char* spec : {"sha256:big", "sha256:set", "sha256:bare"}) {
      SCOPED_TRACE(spec);
      EXPECT_TRUE(Verified(rsa, 2, spec, kHashes[1]));
    }
  }

  std::string dir_, library_, server_;
  Bytes message_;
  bool hadConf_ = false;
  std::string savedConf_;
};

TEST_F(CspSoftHsm, TheExternalLibrarysKeysSignThroughTheRouter) {
  SignEverything();
  // The harness's provider found the certificates on SoftHSM2's token.
  const std::string trace = Trace();
  EXPECT_NE(trace.find("from 'SoftHSM slot ID"), std::string::npos) << trace;
}

TEST_F(CspSoftHsm, InSendModeTheServingProcessSignsOnTheExternalLibrary) {
  const std::string prefix = "vcsphsm" + std::to_string(getpid());
  Configure("[Service]\nSharedPrefix=" + prefix + "\nActiveClient=8\nAllowLocal=0\n" + ServiceHostSettings("CSP") +
            "[Service CSP]\nConnect=mem CSP-" + prefix + "\n");
  CServiceHostProcess server(server_, "test");
  ASSERT_TRUE(server.Start()) << server.Output() << Trace();
  SignEverything();
  server.Stop();
  RemoveSharedObjects(prefix);
}

}  // namespace
