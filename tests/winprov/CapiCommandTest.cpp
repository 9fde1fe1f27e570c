// "-capi" signing, encrypting and decrypting files in a process of its own
// with certificates of "MY" whose keys are on a soft token behind the
// registered provider (the system's message functions, the router, the
// provider), openssl the oracle both ways; and what needs no provider: the
// signing time, the output names, the chain from "CA" and "ROOT", the
// sub-command table and a decryption that would overwrite its input.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "pki/CmsTestPki.h"
#include "pki/CapiStores.h"
#include "pki/CertStores.h"
#include "system/LoadCrypt32.h"
#include "winprov/CspHarnessSupport.h"
#include "winprov/CspOpenSsl.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/certs/CapiCommand.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspKeys.h"

namespace {

using Bytes = std::vector<u8>;

constexpr char kProvider[] = "Vemox Test CSP";

class CapiCommandTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    if (!cspssl::Available()) GTEST_SKIP() << "openssl is missing";
    dir_ = std::string(std::getenv("VEMOX_ROOT")) + "/capi";
    const CspHarnessCopies copies = CspTestInstallHarness(dir_, kProvider);
    host_ = copies.host;
    Configure("[Trace]\nPath=" + dir_ + "/trace.txt\n");
    MakeToken("Capi");
    Start();
    slot_ = SlotOf("Capi");
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  std::string Trace() {
    const Bytes text = cspssl::Read(Path("trace.txt"));
    return std::string(text.begin(), text.end());
  }

  // The signer: an RSA key of the token's default container, its
  // certificate in "MY" naming the provider.
  void AddSigner() {
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0xC0;
    spec.subject = "Capi Signer";
    signer_ = AddKey(slot_, "capi-sign", spec);
    PlaceInMy(signer_.der, "Slot" + std::to_string(slot_), 2);
    cspssl::Write(Path("signer.der"), signer_.der);
    ASSERT_TRUE(cspssl::Run({"x509", "-inform", "DER", "-in", Path("signer.der"), "-out", Path("signer.pem")}));
  }

  // The recipient: openssl's RSA key, imported into a key set of the
  // provider, so that openssl holds it too; its certificate in "MY".
  void AddRecipient() {
    ASSERT_TRUE(cspssl::Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                             Path("recipient.key")}));
    ASSERT_TRUE(cspssl::Run({"req", "-x509", "-new", "-key", Path("recipient.key"), "-subj", "/CN=Capi Recipient",
                             "-days", "30", "-out", Path("recipient.pem")}));
    ASSERT_TRUE(cspssl::Run({"x509", "-in", Path("recipient.pem"), "-outform", "DER", "-out", Path("recipient.der")}));
    ASSERT_TRUE(cspssl::Run({"rsa", "-in", Path("recipient.key"), "-outform", "MSBLOB", "-out", Path("recipient.blob")}));
    const Bytes blob = cspssl::Read(Path("recipient.blob"));
    const u32 context = CspTestAcquire("Recipient", 0x8);
    ASSERT_NE(context, 0u);
    fl_->C_CloseSession(Session(slot_));
    u32 key = 0;
    ASSERT_TRUE(ImportKey(context, blob.data(), static_cast<u32>(blob.size()), 0, 0, &key)) << std::hex
                                                                                             << OsGetLastError();
    recipient_ = cspssl::Read(Path("recipient.der"));
    PlaceInMy(recipient_, "Recipient", 1);
    char text[41] = {};
    CertificateGetThumbprintText(recipient_.data(), static_cast<u32>(recipient_.size()), text, sizeof text);
    recipientThumbprint_ = text;
  }

  static void PlaceInMy(const Bytes& der, const std::string& container, u32 keySpec) {
    void* store = CertStoreOpenUser("MY");
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(CertStoreAddCertificate(store, der.data(), static_cast<u32>(der.size()), kProvider, 1,
                                        container.c_str(), keySpec, "capi", true, false, 0, nullptr, nullptr, 0, 0,
                                        false));
    CertStoreClose(store);
  }

  // The host program's "-capi" run: true when it exited with 0.
  bool Capi(const std::vector<std::string>& words) {
    std::vector<std::string> args = {host_};
    if (words.empty() || words[0] != "-csp") args.push_back("-capi");
    args.insert(args.end(), words.begin(), words.end());
    return ProgramSucceeds(args);
  }

  // openssl's check of an attached signature; the content it gives back.
  Bytes Verified(const std::string& signature) {
    std::filesystem::remove(Path("verified"));
    cspssl::Run({"cms", "-verify", "-inform", "DER", "-in", signature, "-noverify", "-out", Path("verified")});
    return cspssl::Read(Path("verified"));
  }
  std::string Printed(const std::string& signature) {
    return RunProgram({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", signature});
  }

  u32 slot_ = 0;
  SoftKey signer_;
  Bytes recipient_;
  std::string recipientThumbprint_;
  std::string dir_, host_;
};

TEST_F(CapiCommandTest, SignaturesOpensslAccepts) {
  AddSigner();
  const Bytes content = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'f', 'i', 'l', 'e', '\n'};
  cspssl::Write(Path("a.txt"), content);
  ASSERT_TRUE(Capi({"sign", "-file", Path("a.txt"), "-thumbprint", signer_.thumbprint})) << Trace();
  EXPECT_EQ(Verified(Path("a.txt.p7s")), content) << Trace();
  const std::string sha1 = Printed(Path("a.txt.p7s"));
  EXPECT_NE(sha1.find("sha1"), std::string::npos) << sha1;
  EXPECT_NE(sha1.find("signingTime"), std::string::npos) << sha1;
  // Two thumbprints: one file each, the index before the extension.
  ASSERT_TRUE(Capi({"sign", "-file", Path("a.txt"), "-sha256", "-thumbprint",
                    signer_.thumbprint + "," + signer_.thumbprint}))
      << Trace();
  for (const char* name : {"a0.txt.p7s", "a1.txt.p7s"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Verified(Path(name)), content);
    EXPECT_NE(Printed(Path(name)).find("sha256"), std::string::npos);
  }
  // A thumbprint that "MY" does not hold, or no file, fails.
  EXPECT_FALSE(Capi({"sign", "-file", Path("a.txt"), "-thumbprint", std::string(40, 'a')}));
  EXPECT_FALSE(Capi({"sign", "-file", Path("missing.txt"), "-thumbprint", signer_.thumbprint}));
}

TEST_F(CapiCommandTest, EnvelopesBothWaysWithOpenssl) {
  AddRecipient();
  const Bytes content = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'l', 'e', 't', 't', 'e', 'r', '\n'};
  struct Cipher {
    const char* oid;
    const char* name;
  };
  for (const Cipher& cipher : {Cipher{"", "aes-128-cbc"}, Cipher{"2.16.840.1.101.3.4.1.42", "aes-256-cbc"},
                               Cipher{"1.2.840.113549.3.7", "des-ede3-cbc"}}) {
    SCOPED_TRACE(cipher.name);
    cspssl::Write(Path("b.txt"), content);
    std::vector<std::string> words = {"encrypt", "-file", Path("b.txt"), "-thumbprint", recipientThumbprint_};
    if (*cipher.oid) words.insert(words.end(), {"-algorithm", cipher.oid});
    ASSERT_TRUE(Capi(words)) << Trace();
    ASSERT_TRUE(cspssl::Run({"cms", "-decrypt", "-inform", "DER", "-in", Path("b.txt.p7m"), "-inkey",
                             Path("recipient.key"), "-recip", Path("recipient.pem"), "-out", Path("b.opened")}));
    EXPECT_EQ(cspssl::Read(Path("b.opened")), content);
    const std::string printed = RunProgram({"/usr/bin/openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                                            Path("b.txt.p7m")});
    EXPECT_NE(printed.find(cipher.name), std::string::npos) << printed;
  }
  // openssl's envelope for the certificate: the provider's key opens it.
  for (const char* cipher : {"-aes128", "-aes256", "-des3"}) {
    SCOPED_TRACE(cipher);
    cspssl::Write(Path("c.txt"), content);
    ASSERT_TRUE(cspssl::Run({"cms", "-encrypt", "-binary", cipher, "-outform", "DER", "-in", Path("c.txt"), "-out",
                             Path("c.txt.p7m"), Path("recipient.pem")}));
    std::filesystem::remove(Path("c.txt"));
    ASSERT_TRUE(Capi({"decrypt", "-file", Path("c.txt.p7m")})) << Trace();
    EXPECT_EQ(cspssl::Read(Path("c.txt")), content);
  }
  // Without ".p7m" in its name nothing is written and the input stays.
  std::filesystem::copy_file(Path("c.txt.p7m"), Path("c.env"));
  const Bytes envelope = cspssl::Read(Path("c.env"));
  EXPECT_FALSE(Capi({"decrypt", "-file", Path("c.env")}));
  EXPECT_EQ(cspssl::Read(Path("c.env")), envelope);
  // An envelope for someone else names no certificate here.
  ASSERT_TRUE(cspssl::Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("other.key"), "-subj",
                           "/CN=Other", "-out", Path("other.pem")}));
  ASSERT_TRUE(cspssl::Run({"cms", "-encrypt", "-aes128", "-outform", "DER", "-in", Path("b.txt"), "-out",
                           Path("d.txt.p7m"), Path("other.pem")}));
  EXPECT_FALSE(Capi({"decrypt", "-file", Path("d.txt.p7m")}));
  EXPECT_FALSE(std::filesystem::exists(Path("d.txt")));
}

// "-csp move" places what the provider reads, "-capi dump validate" finds
// each key giving its certificate back, "-csp remove" and "-capi remove"
// take them out again; reads, the algorithm table and an error text.
TEST_F(CapiCommandTest, TheProviderCommandsThroughTheRouter) {
  Configure("ProviderName=" + std::string(kProvider) + "\n[Trace]\nPath=" + dir_ + "/trace.txt\n");
  AddSigner();
  void* my = CertStoreOpenUser("MY");
  ASSERT_NE(my, nullptr);
  ASSERT_EQ(CertStoreRemoveNamedProvider(my, kProvider, nullptr, "Test"), 1u);
  CertStoreClose(my);
  auto count = [&](const std::string& line) {
    const std::string text = Trace();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Capi({"-csp", "move"})) << Trace();
  EXPECT_EQ(count("CSP - Added '" + std::string(kProvider) + "/"), 1u) << Trace();
  auto inMy = [&] {
    const WinCertContext* context = CertStoreFindByThumbprint("MY", signer_.thumbprint.c_str());
    if (context) LoadCrypt32().CertFreeCertificateContext(context);
    return context != nullptr;
  };
  EXPECT_TRUE(inMy());
  ASSERT_TRUE(Capi({"dump", "validate"})) << Trace();
  EXPECT_EQ(count("User certificate:"), 1u) << Trace();
  EXPECT_EQ(count("Helper - Validated read certificate " + std::to_string(signer_.der.size()) + " bytes"), 1u)
      << Trace();
  EXPECT_EQ(count("Helper - Validate read user certificate failed"), 0u);
  ASSERT_TRUE(Capi({"-csp", "read", "-count", "3"}));
  EXPECT_EQ(count("CSP - Read 3/3"), 1u) << Trace();
  ASSERT_TRUE(Capi({"-csp", "algorithms"}));
  EXPECT_EQ(count("CSP - Algorithm "), 17u);
  ASSERT_TRUE(Capi({"error", "5"}));
  EXPECT_EQ(count("CAPI - Error "), 1u);
  ASSERT_TRUE(Capi({"-csp", "remove"}));
  EXPECT_EQ(count("CSP - Removed '" + std::string(kProvider) + "/"), 1u) << Trace();
  EXPECT_FALSE(inMy());
}

// "-csp token" shows the reader's token and signs with its first
// certificate; "-csp generate" makes a key pair in a new container of a
// fresh GUID name.
TEST_F(CapiCommandTest, TokenAndGenerateThroughTheProvider) {
  Configure("ProviderName=" + std::string(kProvider) + "\n[Trace]\nPath=" + dir_ + "/trace.txt\n");
  AddSigner();
  char description[65] = {};
  ASSERT_TRUE(HelperPkcs11GetSlotDescription(slot_, description, sizeof description));
  ASSERT_TRUE(Capi({"-csp", "token", "-reader", description, "-sign"})) << Trace();
  EXPECT_NE(Trace().find("CSP - Signature "), std::string::npos) << Trace();
  ASSERT_TRUE(Capi({"-csp", "generate", "-reader", description}));
  const std::string text = Trace();
  const std::string prefix = "CSP - Generated key pair '\\\\.\\" + std::string(description) + "\\";
  const size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('\'', at + prefix.size());
  // A GUID text without braces, and the default size.
  EXPECT_EQ(end - at - prefix.size(), 36u) << text.substr(at, 120);
  EXPECT_EQ(text.compare(end, 13, "' (2048 bits)"), 0) << text.substr(at, 120);
}

class CapiCommandLocalTest : public CspSoftFixture {};

TEST_F(CapiCommandLocalTest, SigningTimeIsThirteenCharactersOfUtcTime) {
  CapiAttributeSet attributes;
  // Noon UTC on the 15th of December 2026.
  ASSERT_TRUE(CapiSigningAttributes(nullptr, 1797336000, &attributes, 3));
  ASSERT_EQ(attributes.count, 1u);
  EXPECT_STREQ(attributes.items[0].pszObjId, "1.2.840.113549.1.9.5");
  const Bytes& value = attributes.buffers[0];
  ASSERT_EQ(value.size(), 15u);
  EXPECT_EQ(value[0], 0x17);
  EXPECT_EQ(std::string(value.begin() + 2, value.end()), "261215120000Z");
  // No time, no attribute.
  ASSERT_TRUE(CapiSigningAttributes(nullptr, 0, &attributes, 3));
  EXPECT_EQ(attributes.count, 0u);
}

TEST_F(CapiCommandLocalTest, OutputNamesKeepTheExtensionBehindTheIndex) {
  struct Row {
    const char* path;
    bool indexed;
    u32 index;
    const char* name;
  };
  for (const Row& row : {Row{"a.txt", false, 0, "a.txt.p7s"}, Row{"a.txt", true, 0, "a0.txt.p7s"},
                         Row{"a.txt", true, 1, "a1.txt.p7s"}, Row{"dir.d/file", true, 2, "dir.d/file2.p7s"},
                         Row{"noext", false, 0, "noext.p7s"}})
    EXPECT_EQ(CapiOutputName(row.path, row.indexed, row.index, ".p7s"), row.name) << row.path;
}

TEST_F(CapiCommandLocalTest, SubCommandsOutsideTheTableDoNothing) {
  for (const char* text : {"dumpx", "Dump", "", "signer", "error"}) EXPECT_EQ(CapiCommand(text), 0u) << text;
  EXPECT_EQ(CapiCommand("error 5"), 0u);
  EXPECT_EQ(CapiCommand("dump"), 0u);
  // A sign without file options is a failure.
  EXPECT_EQ(CapiCommand("sign -thumbprint 00"), 6u);
}

TEST_F(CapiCommandLocalTest, ChainHoldsTheRootOnlyWhenAsked) {
  cmstest::TestPki pki;
  ASSERT_TRUE(pki.Build());
  for (auto [store, name] : {std::pair{"CA", "ca"}, std::pair{"Root", "root"}}) {
    const Bytes der = pki.Der(name);
    void* handle = CertStoreOpenUser(store);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(LoadCrypt32().CertAddEncodedCertificateToStore(handle, kWinX509AsnEncoding, der.data(),
                                                               static_cast<u32>(der.size()), 3, nullptr));
    CertStoreClose(handle);
  }
  const Bytes leaf = pki.Der("rsa");
  for (bool includeRoot : {false, true}) {
    const WinCertContext* chain[16] = {
        LoadCrypt32().CertCreateCertificateContext(kWinX509AsnEncoding, leaf.data(), static_cast<u32>(leaf.size()))};
    u32 count = 16;
    EXPECT_TRUE(CapiBuildChain(chain, &count, includeRoot));
    EXPECT_EQ(count, includeRoot ? 3u : 2u);
    for (u32 i = 0; i < count; ++i) LoadCrypt32().CertFreeCertificateContext(chain[i]);
  }
}

// A signed message inside a signed message: both signers come back when
// there is room for more than one, the outer one alone otherwise.
TEST_F(CapiCommandLocalTest, NestedSignaturesAreVerifiedInTurn) {
  cmstest::TestPki pki;
  ASSERT_TRUE(pki.Build());
  pki.WriteBytes("m", Bytes{'n', 'e', 's', 't'});
  for (auto [in, out, who] : {std::tuple{"m", "inner", "rsa"}, std::tuple{"inner", "outer", "ca"}})
    ASSERT_TRUE(cmstest::OpensslQuiet({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", pki.Path(in),
                                       "-signer", pki.Path(who) + ".pem", "-inkey", pki.Path(who) + ".key", "-out",
                                       pki.Path(out)}));
  const Bytes outer = pki.File("outer");
  CertificateRecord* signers[4] = {};
  u32 count = 4;
  u8* content = nullptr;
  u32 length = 0;
  ASSERT_EQ(CapiVerifyMessage(false, outer.data(), static_cast<u32>(outer.size()), &content, &length, signers, &count),
            0u);
  EXPECT_EQ(count, 2u);
  for (u32 i = 0; i < count; ++i) CertificateFree(signers[i]);
  std::free(content);
  count = 1;
  ASSERT_EQ(CapiVerifyMessage(false, outer.data(), static_cast<u32>(outer.size()), &content, &length, signers, &count),
            0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Bytes(content, content + length), pki.File("inner"));
  CertificateFree(signers[0]);
  std::free(content);
  // A changed byte of the signature fails at the outer message.
  Bytes broken = outer;
  broken[broken.size() - 3] ^= 1;
  count = 4;
  EXPECT_NE(CapiVerifyMessage(false, broken.data(), static_cast<u32>(broken.size()), &content, &length, signers, &count),
            0u);
  EXPECT_EQ(count, 0u);
}

}  // namespace
