// The provider as a CryptoAPI application in another process meets it:
// vemox.so registered as a provider, the harness loads the library and
// reaches it through the router of its forwarding exports, in process and
// in send mode (served by the service host's CSP component), and openssl checks every
// signature against the certificate's public key.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/SharedObjects.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/ServingProcess.h"
#include <dlfcn.h>

#include "crypto/KeyGenBackendName.h"
#include "crypto/SoftDigest.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "winprov/CspHarnessSupport.h"
#include "winprov/CspOpenSsl.h"
#include "winprov/CspSoftFixture.h"

namespace {

using Bytes = std::vector<u8>;

// The name the test library is registered under and the harness asks for, unless a test passes
// another one.
constexpr char kProvider[] = "Vemox Test CSP";

struct HashCase {
  const char* name;  // as the harness takes it
  u32 mechanism;
};
// SignEverything takes SHA-256 by its index, 1, so the order matters.
const HashCase kHashes[] = {{"sha1", CKM_SHA_1}, {"sha256", CKM_SHA256}, {"sha384", CKM_SHA384}, {"sha512", CKM_SHA512}};

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A missing file reads as empty. Verified relies on this and counts an empty signature as a
// failure.
Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// r || s as the DER ECDSA-Sig-Value.
Bytes EcDer(const Bytes& raw) {
  // A DER integer is signed and as short as possible. Leading zeros go while the next byte stays
  // below 0x80, and a first byte of 0x80 or more gets a zero in front: 00 7F becomes 7F, 00 8F
  // stays, and 8F becomes 00 8F.
  auto integer = [](Bytes half) {
    while (half.size() > 1 && half[0] == 0 && !(half[1] & 0x80)) half.erase(half.begin());
    if (half[0] & 0x80) half.insert(half.begin(), 0);
    // One length byte is enough below 128. With 32-byte halves an integer has at most 33 bytes,
    // and the body at most 2 * 35 = 70.
    Bytes out = {0x02, static_cast<u8>(half.size())};
    out.insert(out.end(), half.begin(), half.end());
    return out;
  };
  const size_t n = raw.size() / 2;
  Bytes body = integer(Bytes(raw.begin(), raw.begin() + n));
  const Bytes s = integer(Bytes(raw.begin() + n, raw.end()));
  body.insert(body.end(), s.begin(), s.end());
  Bytes out = {0x30, static_cast<u8>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The work runs in other processes, and the folder dir_ ties them together: the fixture writes
// keys and the message there, the harness leaves signatures, and every process adds to one trace.
// Harness() starts a run, Verified() has openssl judge one signature, and SignedWith() counts in
// the trace how the token was asked to sign. The key specification selects the key: 2 is the RSA
// signer, 1 the EC exchange key.
class CspRouterTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    // The skip leaves only this SetUp. A derived SetUp goes on after calling it and has to ask
    // IsSkipped() itself.
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is missing";
    dir_ = std::string(std::getenv("VEMOX_ROOT")) + "/harness";
    // The processes work with copies of the library and the service host, whose paths come back
    // here.
    const CspHarnessCopies copies = CspTestInstallHarness(dir_, kProvider);
    library_ = copies.library;
    server_ = copies.host;
    MakeToken("Router");
    Start();
    slot_ = SlotOf("Router");
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0xC0;
    spec.subject = "Router Signer";
    signer_ = AddKey(slot_, "router-sign", spec);
    spec.rsa = false;
    spec.keyUsage = 0x80;
    spec.subject = "Router Exchange";
    spec.serial = 2;
    exchange_ = AddKey(slot_, "router-exchange", spec);
    message_ = Bytes{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    WriteFile(dir_ + "/message", message_);
    for (const SoftKey* key : {&signer_, &exchange_}) {
      // Named after the key specification: 2.der for the signer and 1.der for the exchange key.
      // Verified() builds the same name to find the PEM file beside it.
      const std::string der = dir_ + "/" + std::to_string(key == &signer_ ? 2 : 1) + ".der";
      WriteFile(der, key->der);
      RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", der, "-pubkey", "-noout", "-out", der + ".pem"});
      // openssl's result is judged by its output file, as the text of the run is not looked at.
      ASSERT_TRUE(std::filesystem::exists(der + ".pem"));
    }
    // Every process traces into the harness folder: the mechanisms the
    // token was given are read there.
    traceSection_ = "[Trace]\nPath=" + dir_ + "/trace.txt\n";
    Configure(traceSection_);
  }

  // The trace of every process.
  std::string Trace() {
    const Bytes text = ReadBytes(dir_ + "/trace.txt");
    return std::string(text.begin(), text.end());
  }
  // How often the token was given the mechanism to sign with.
  size_t SignedWith(const std::string& mechanism) {
    // The words around the name make it match as a whole: CKM_RSA_PKCS does not count a mechanism
    // whose name merely starts that way. The trace grows through the whole test, so the counts
    // cover all runs so far.
    const std::string text = Trace(), line = "Mechanism " + mechanism + " with";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  // The harness's run: true when it succeeded.
  bool Harness(u32 keySpec, const std::vector<std::string>& hashes, const std::string& provider = kProvider) {
    std::vector<std::string> args = {VEMOX_CSP_HARNESS, library_, dir_, provider,
                                      "Slot" + std::to_string(slot_), std::to_string(keySpec)};
    args.insert(args.end(), hashes.begin(), hashes.end());
    // RunProgram returns the program's output, and an empty one counts as a failed run.
    return !RunProgram(args).empty();
  }

  // What the token signed for the hash of the harness's data.
  Bytes Value(u32 mechanism, bool big) {
    // The digest is computed here, apart from the provider, so openssl checks the signature
    // against a value the provider had no part in.
    Bytes data = message_;
    if (big)
      while (data.size() <= 65536) data.insert(data.end(), message_.begin(), message_.end());
    // 64 bytes hold the longest digest used, SHA-512; the result is cut to the length reported.
    u8 value[64];
    u32 length = sizeof value;
    EXPECT_TRUE(DigestCompute(mechanism, data.data(), static_cast<u32>(data.size()), value, &length));
    return Bytes(value, value + length);
  }

  // openssl's verdict on a signature the harness wrote.
  bool Verified(int round, u32 keySpec, const std::string& spec, const HashCase& hash) {
    // The harness names its output by round, key specification and hash step, such as
    // "1-2-sha256:big.sig".
    const std::string file = dir_ + "/" + std::to_string(round) + "-" + std::to_string(keySpec) + "-" + spec;
    Bytes signature = ReadBytes(file + ".sig");
    if (signature.empty()) return false;
    const bool rsa = keySpec == 2;
    // RSA comes little-endian, EC as r then s.
    if (rsa)
      std::reverse(signature.begin(), signature.end());
    else
      signature = EcDer(signature);
    WriteFile(file + ".check", signature);
    // pkeyutl verifies against the hash and not the message, so the digest goes into the file.
    WriteFile(file + ".value", Value(hash.mechanism, spec.find(":big") != std::string::npos));
    std::vector<std::string> args = {"/usr/bin/openssl", "pkeyutl", "-verify",      "-pubin",
                                     "-inkey",           dir_ + "/" + std::to_string(keySpec) + ".der.pem",
                                     "-in",              file + ".value",           "-sigfile",
                                     file + ".check"};
    // With a digest option openssl expects the hash's OID inside the RSA padding. A ":bare"
    // signature has none, so the option is left out; EC signatures carry no such wrapping.
    if (rsa && spec.find(":bare") == std::string::npos) {
      args.push_back("-pkeyopt");
      args.push_back(std::string("digest:") + hash.name);
    }
    return RunProgram(args).find("Signature Verified Successfully") != std::string::npos;
  }

  // Signs nothing itself: it checks the files that earlier harness runs left for this round. The
  // key list must name only keys that were used in that round.
  void SignEverything(int round, std::vector<u32> keySpecs = {2, 1}) {
    for (u32 keySpec : keySpecs) {
      for (const HashCase& hash : kHashes) {
        SCOPED_TRACE(testing::Message() << "round " << round << " key " << keySpec << " " << hash.name);
        EXPECT_TRUE(Verified(round, keySpec, hash.name, hash));
      }
    }
    // The three extra steps were run with the RSA key only, so a list without key 2 ends here.
    if (std::find(keySpecs.begin(), keySpecs.end(), 2u) == keySpecs.end()) return;
    for (const char* spec : {"sha256:big", "sha256:set", "sha256:bare"}) {
      SCOPED_TRACE(spec);
      EXPECT_TRUE(Verified(round, 2, spec, kHashes[1]));
    }
  }

  // Besides the names, it leaves the SHA-256 of the message in the folder as "value". The signing
  // tests call it before their first harness run.
  std::vector<std::string> AllHashes() {
    WriteFile(dir_ + "/value", Value(CKM_SHA256, false));
    return {"sha1", "sha256", "sha384", "sha512"};
  }

  u32 slot_ = 0;
  SoftKey signer_, exchange_;
  std::string dir_;
  // The copies made by SetUp: the library is given to the harness, and the host is started for
  // send mode.
  std::string library_, server_;
  std::string traceSection_;
  Bytes message_;
};

// Two runs, one for each key, sign small data with four hashes; a third adds the steps the token
// cannot hash itself. The trace tells which mechanism was used, openssl whether the signature is
// right.
TEST_F(CspRouterTest, AnotherProcessSignsThroughTheRouterInProcess) {
  std::vector<std::string> hashes = AllHashes();
  ASSERT_TRUE(Harness(1, hashes)) << Trace();
  ASSERT_TRUE(Harness(2, hashes)) << Trace();
  // Small data: the token hashes, with the combined mechanisms.
  for (const char* mechanism : {"CKM_SHA1_RSA_PKCS", "CKM_SHA256_RSA_PKCS", "CKM_SHA384_RSA_PKCS",
                                "CKM_SHA512_RSA_PKCS", "CKM_ECDSA_SHA1", "CKM_ECDSA_SHA256", "CKM_ECDSA_SHA384",
                                "CKM_ECDSA_SHA512"})
    EXPECT_EQ(SignedWith(mechanism), 1u) << mechanism;
  // Taken before the third run, because the trace is cumulative.
  EXPECT_EQ(SignedWith("CKM_RSA_PKCS"), 0u);
  // More than 64 KiB, a set value, no OID: CKM_RSA_PKCS.
  ASSERT_TRUE(Harness(2, {"sha256:big", "sha256:set", "sha256:bare"})) << Trace();
  EXPECT_EQ(SignedWith("CKM_RSA_PKCS"), 3u);
  // Still 1 from the small data: none of the three extra SHA-256 steps went through the combined
  // mechanism.
  EXPECT_EQ(SignedWith("CKM_SHA256_RSA_PKCS"), 1u);
  SignEverything(1);
  // The null name stays the stand-in's own provider, which has no keys; an
  // unregistered name is refused.
  EXPECT_FALSE(Harness(2, {"sha256"}, ""));
  EXPECT_FALSE(Harness(2, {"sha256"}, "Microsoft Enhanced Cryptographic Provider v1.0"));
  EXPECT_FALSE(Harness(2, {"sha256"}, "No Such Provider"));
}

// The library's own key-pair generators ask for a container without a
// provider name: the stand-in's provider refuses it, and neither the
// registered provider nor the type's default is ever loaded.
TEST_F(CspRouterTest, TheKeyGeneratorsNeverReachARegisteredProvider) {
  // Makes the test provider the default of provider type 1. A request without a name that followed
  // the registry would then load it.
  OsHandle key = nullptr;
  ASSERT_EQ(PlatformRegCreateKeyExW(kWinHkeyLocalMachine,
                                    u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 001", 0,
                                    nullptr, 0, kWinKeyAllAccess, nullptr, &key, nullptr),
            0);
  const std::u16string name = PlatformToUtf16(kProvider);
  // The size of a REG_SZ is in bytes and includes the NUL: 14 characters and the NUL make 15 * 2 =
  // 30.
  EXPECT_EQ(PlatformRegSetValueExW(key, u"Name", 0, kWinRegSz, reinterpret_cast<const u8*>(name.c_str()),
                                   static_cast<u32>((name.size() + 1) * 2)),
            0);
  PlatformRegCloseKey(key);
  uintptr_t provider = 0;
  EXPECT_FALSE(KeyGenOpenCryptoApiContainer(&provider));
  EXPECT_EQ(provider, 0u);
  char text[64];
  EXPECT_FALSE(KeyGenCryptoApiName(text, sizeof text));
  // RTLD_NOLOAD returns a handle only for a library already in the process, so null proves it was
  // not loaded, and the check does not load it.
  EXPECT_EQ(dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The harness runs as the client and the service host does the signing. The second caller lives
// through a kill and a new start of the host and must sign both before and after.
TEST_F(CspRouterTest, InSendModeTheServingProcessSignsAlsoAfterARestart) {
  // The process id keeps the shared objects of test runs at the same time apart.
  const std::string prefix = "vcsprouter" + std::to_string(getpid());
  // Replaces the whole configuration. AllowLocal=0 keeps the client from doing the work itself, so
  // a signature proves that the host served it. The trace section comes last.
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[CSP]\nDefaultPin=" +
                        std::string(kPin) + "\n[Service]\nSharedPrefix=" + prefix +
                        "\nActiveClient=8\nAllowLocal=0\n" + ServiceHostSettings("CSP") + "[Service CSP]\nConnect=mem CSP-" +
                        prefix + "\n" + traceSection_);
  CServiceHostProcess server(server_, "test");
  ASSERT_TRUE(server.Start()) << server.Output() << Trace();
  std::vector<std::string> hashes = AllHashes();
  ASSERT_TRUE(Harness(1, hashes)) << Trace();
  // One caller across a restart of the host.
  hashes.insert(hashes.end(), {"sha256:big", "sha256:set", "sha256:bare"});
  // The same arguments Harness() builds, without the program, which CServingProcess takes on its
  // own. "--pause" makes the run stop between its two rounds.
  std::vector<std::string> args = {library_, dir_, kProvider, "Slot" + std::to_string(slot_), "2"};
  args.insert(args.end(), hashes.begin(), hashes.end());
  args.push_back("--pause");
  CServingProcess caller(VEMOX_CSP_HARNESS);
  ASSERT_TRUE(caller.Start(args, 60000)) << caller.Output();
  // The host is killed while the caller still runs, so the caller has to find the new host for its
  // second round.
  server.Kill();
  ASSERT_TRUE(server.Start()) << server.Output() << Trace();
  caller.Stop(120000);
  SignEverything(1);
  // The paused caller used key specification 2 only, so round 2 has no files for key 1.
  SignEverything(2, {2});
  // The checks in SignEverything do not print the trace, so it is printed once here.
  if (HasFailure()) std::printf("%s\n", Trace().c_str());
  // Without the host, and with no local work allowed, nothing signs.
  server.Stop();
  EXPECT_FALSE(Harness(2, {"sha256"}));
  // Removed by prefix once the host has stopped; the killed one had no chance to tidy up.
  RemoveSharedObjects(prefix);
}

}  // namespace

namespace {

// Keys through the router: a token key pair in the container "MyKeys"
// that pkcs11-tool sees under "MyKeys>2", its certificate beside it, and
// the session pair of CALG_RSA_SIGN, in process or in send mode.
class CspRouterKeysTest : public CspRouterTest {
 protected:
  // Always key specification 2. A new key set is asked for only when the container does not exist
  // yet; later steps open it as it is.
  bool KeyHarness(const std::string& container, const std::vector<std::string>& steps, bool newKeySet) {
    std::vector<std::string> args = {VEMOX_CSP_HARNESS, library_, dir_, kProvider, container, "2"};
    args.insert(args.end(), steps.begin(), steps.end());
    if (newKeySet) args.push_back("--newkeyset");
    return !RunProgram(args).empty() || std::filesystem::exists(dir_ + "/1-gen-2.pub");
  }
  std::string ListObjects() {
    // env sets variables for pkcs11-tool alone; they must stand in front of the program's path.
    // Leak detection is off because the tool is not the program under test.
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    // A library built with a sanitizer needs the runtime loaded first, and a plain pkcs11-tool
    // does not bring it.
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    // The same library file is loaded here as a PKCS#11 module, so the tool sees the token's
    // objects without going through CryptoAPI.
    command.insert(command.end(), {"/usr/bin/pkcs11-tool", "--module", library_, "--slot", std::to_string(slot_),
                                   "--login", "--pin", kPin, "--list-objects"});
    return RunProgram(command);
  }

  // Makes a token pair and a session pair, builds a certificate for the token pair's public key,
  // stores it in the container, and looks at the token with pkcs11-tool after each step.
  void GenerateAndStore() {
    // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 << 16 is 67108864.
    const std::string bits = std::to_string(1024u << 16);
    // 9216 is 0x2400, CALG_RSA_SIGN, which makes the session pair; 2 makes the pair on the token.
    ASSERT_TRUE(KeyHarness("MyKeys", {"gen:2:" + bits, "gen:9216:" + bits}, true)) << Trace();
    // 1024-bit PUBLICKEYBLOBs; the session pair also leaves as a private blob.
    const Bytes pub = ReadBytes(dir_ + "/1-gen-2.pub");
    // An 8-byte blob header and a 12-byte RSA header make 20; a 1024-bit modulus adds 128. The
    // exact size also guards the "- 20" below.
    ASSERT_EQ(pub.size(), 20u + 128);
    // The token's private key must not leave as a blob.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/1-gen-2.priv"));
    // A private blob holds the modulus and the private exponent at 128 bytes each and five values
    // of 64: 576 bytes, or 9 * 64.
    EXPECT_EQ(ReadBytes(dir_ + "/1-gen-9216.priv").size(), 20u + 9 * 64);
    const std::string objects = ListObjects();
    // The bytes of "MyKeys>2" in hexadecimal.
    EXPECT_NE(objects.find("ID:         4d794b6579733e32"), std::string::npos) << objects;
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0xC0;
    spec.subject = "MyKeys Signer";
    // The blob holds the modulus last byte first. Reading it backwards puts it in the
    // certificate's order, and stopping 20 short leaves out the headers.
    spec.modulus.assign(pub.rbegin(), pub.rend() - 20);
    WriteFile(dir_ + "/mykeys.der", testcert::Build(spec));
    ASSERT_TRUE(KeyHarness("MyKeys", {"user:2", "cert:mykeys.der"}, false)) << Trace();
    const std::string after = ListObjects();
    EXPECT_NE(after.find("Certificate Object"), after.rfind("Certificate Object")) << after;
    // The subject tells the new certificate from those the fixture had already put on the token.
    EXPECT_NE(after.find("MyKeys Signer"), std::string::npos) << after;
  }
};

TEST_F(CspRouterKeysTest, GenerateAndStoreInProcess) {
  GenerateAndStore();
}

// The same steps with AllowLocal=0, so the keys are made and stored by the host.
TEST_F(CspRouterKeysTest, GenerateAndStoreInSendMode) {
  const std::string prefix = "vcspkeys" + std::to_string(getpid());
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[CSP]\nDefaultPin=" +
                        std::string(kPin) + "\n[Service]\nSharedPrefix=" + prefix +
                        "\nActiveClient=8\nAllowLocal=0\n" + ServiceHostSettings("CSP") + "[Service CSP]\nConnect=mem CSP-" +
                        prefix + "\n" + traceSection_);
  CServiceHostProcess server(server_, "test");
  ASSERT_TRUE(server.Start()) << server.Output() << Trace();
  GenerateAndStore();
  server.Stop();
  RemoveSharedObjects(prefix);
}

}  // namespace

namespace {

// Parameters and ciphers through the router, in process and in send mode:
// the same answers either way, checked against the token and openssl.
class CspRouterCipherTest : public CspRouterTest {
 protected:
  void SetUp() override {
    CspRouterTest::SetUp();
    // The base's SetUp may have skipped or failed, which does not stop this function; without the
    // check it would go on with no token or folder.
    if (IsSkipped() || HasFatalFailure()) return;
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0x20;
    spec.subject = "Router Transport";
    spec.serial = 3;
    transport_ = AddKey(slot_, "router-transport", spec, true, true);
    spec.rsa = false;
    spec.keyUsage = 0x08;
    spec.subject = "Router Agreement";
    spec.serial = 4;
    agreement_ = AddKey(slot_, "router-agreement", spec, true, true);
    ASSERT_TRUE(cspssl::CertificatePublicKey(transport_.der, dir_ + "/transport.pem"));
    ASSERT_TRUE(cspssl::CertificatePublicKey(agreement_.der, dir_ + "/agreement.pem"));
    // The inputs: a key to transport, wrapped by openssl both ways; a
    // peer's point; AES and 3DES keys as unprotected blobs.
    cspssl::Write(dir_ + "/secret", Pattern(24, 0x31));
    ASSERT_TRUE(cspssl::Run({"pkeyutl", "-encrypt", "-pubin", "-inkey", dir_ + "/transport.pem", "-in",
                             dir_ + "/secret", "-out", dir_ + "/wrapped"}));
    ASSERT_TRUE(cspssl::Run({"pkeyutl", "-encrypt", "-pubin", "-inkey", dir_ + "/transport.pem", "-pkeyopt",
                             "rsa_padding_mode:oaep", "-in", dir_ + "/secret", "-out", dir_ + "/wrapped-oaep"}));
    // openssl writes RSA blocks with the highest byte first and CryptoAPI takes them lowest first,
    // so both files are turned round.
    for (const char* name : {"wrapped", "wrapped-oaep"}) {
      Bytes blob = cspssl::Read(dir_ + "/" + name);
      std::reverse(blob.begin(), blob.end());
      cspssl::Write(dir_ + "/" + name, blob);
    }
    Bytes point;
    ASSERT_TRUE(cspssl::PeerKey(dir_ + "/peer.pem", &point));
    cspssl::Write(dir_ + "/point", point);
    // The expected ECDH secret, derived from the other side: the peer's private key with the
    // token's public one gives what the token's private key gives with the peer's point.
    ASSERT_TRUE(cspssl::Run({"pkeyutl", "-derive", "-inkey", dir_ + "/peer.pem", "-peerkey",
                             dir_ + "/agreement.pem", "-out", dir_ + "/shared"}));
    aes_ = Pattern(16, 0x51);
    des3_ = Pattern(24, 0x61);
    cspssl::Write(dir_ + "/aes.blob", SimpleBlob(0x660E, aes_));
    cspssl::Write(dir_ + "/des3.blob", SimpleBlob(0x6603, des3_));
    iv_ = Pattern(16, 0x71);
    cspssl::Write(dir_ + "/iv", iv_);
    // 100 bytes are not a whole number of blocks, so CBC has to pad: to 112 for AES and 104 for
    // 3DES. The 96 bytes of "blocks" are six AES blocks, for ECB without padding.
    cspssl::Write(dir_ + "/plain", Pattern(100, 0x05));
    cspssl::Write(dir_ + "/blocks", Pattern(96, 0x09));
  }

  // Repeatable bytes that differ from their neighbours, so a swapped or shifted block shows: seed
  // 0x31 gives 31 3E 4B and so on, modulo 256.
  static Bytes Pattern(size_t n, u8 seed) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(seed + 13 * i);
    return data;
  }
  static Bytes SimpleBlob(u32 algId, const Bytes& value) {
    // Type 1 and version 2 with two reserved zeros, then the algorithm identifier, lowest byte
    // first: 0x660E becomes 0E 66 00 00. The key follows in plain, last byte first.
    Bytes blob = {1, 2, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(algId >> (8 * i)));
    blob.insert(blob.end(), value.rbegin(), value.rend());
    return blob;
  }
  // One run of the harness with the steps; its outputs stay in the folder.
  void Run(const std::string& container, const std::vector<std::string>& steps) {
    // Reports nothing itself; a failed step shows in its output or error file. The files of
    // earlier runs stay, so a step repeated under the same name must be read before it runs again.
    std::vector<std::string> args = {VEMOX_CSP_HARNESS, library_, dir_, kProvider, container, "1"};
    args.insert(args.end(), steps.begin(), steps.end());
    RunProgram(args);
  }
  Bytes Out(const std::string& name) { return cspssl::Read(dir_ + "/1-" + name + ".bin"); }
  // The last error as eight lower-case hexadecimal digits, such as "00000103" for 259,
  // ERROR_NO_MORE_ITEMS.
  std::string Error(const std::string& name) {
    const Bytes text = cspssl::Read(dir_ + "/1-" + name + ".err");
    return std::string(text.begin(), text.end());
  }
  Bytes OpensslEnc(const std::string& cipher, const Bytes& key, const std::string& input, bool iv) {
    std::vector<std::string> args = {"enc", cipher, "-K", cspssl::Hex(key), "-in", dir_ + "/" + input,
                                     "-out", dir_ + "/openssl-enc"};
    // The IV is as long as the cipher's block: 8 bytes for 3DES, 16 for AES. Without an IV the
    // call is for ECB over whole blocks, and padding is turned off.
    if (iv) args.insert(args.end(), {"-iv", cspssl::Hex(Bytes(iv_.begin(), iv_.begin() + (cipher.find("des") != std::string::npos ? 8 : 16)))});
    else args.push_back("-nopad");
    EXPECT_TRUE(cspssl::Run(args));
    return cspssl::Read(dir_ + "/openssl-enc");
  }
  std::set<Bytes> TokenCertificates() { return {signer_.der, exchange_.der, transport_.der, agreement_.der}; }
  // Each certificate comes behind its length in four bytes, lowest first. A record that claims
  // more than is left ends the loop, so a cut answer yields fewer certificates and fails the
  // comparison.
  static std::set<Bytes> Split(const Bytes& all) {
    std::set<Bytes> out;
    for (size_t at = 0; at + 4 <= all.size();) {
      const size_t n = all[at] | (all[at + 1] << 8) | (all[at + 2] << 16) | (static_cast<size_t>(all[at + 3]) << 24);
      at += 4;
      if (at + n > all.size()) break;
      out.emplace(all.begin() + at, all.begin() + at + n);
      at += n;
    }
    return out;
  }

  // Everything the issue asks of the parameters and ciphers; the answers of
  // the container enumeration for the caller to compare across modes.
  Bytes CheckAll(bool randomAllowed) {
    // Runs the harness four times: parameters and ciphers on the slot, AES-CBC on its own, key
    // transport, and key agreement. Every expected value comes from the token's certificates or
    // from openssl, so the same checks hold in both modes.
    const std::string slot = "Slot" + std::to_string(slot_);
    // The steps build on each other: an import makes the key that the following steps use, the IV
    // is set before CBC, and "mode:2" switches the AES key to ECB for "blocks".
    Run(slot, {"enum:22", "enum:2", "param:4", "param:6", "store:42", "store:46", "param:0x80544201", "random:32",
               "param:0x77", "import:aes.blob", "iv:iv", "encrypt3:plain", "mode:2", "encrypt3:blocks",
               "import:des3.blob", "iv:iv", "encrypt3:plain", "decrypt3:1-encrypt3-plain.bin"});
    const Bytes algorithms = Out("enum-22");
    EXPECT_EQ(algorithms.size(), 13u * 88) << Trace();
    EXPECT_EQ(Error("enum-22"), "00000103");
    EXPECT_EQ(Error("enum-2"), "00000103");
    const Bytes name = Out("param-4");
    // The answers include their NUL, so the expected texts need one too.
    EXPECT_EQ(std::string(name.begin(), name.end()), std::string("Vemox CSP") + '\0');
    const Bytes container = Out("param-6");
    EXPECT_EQ(std::string(container.begin(), container.end()), slot + '\0');
    EXPECT_EQ(Split(Out("store-42")), TokenCertificates());
    // A missing file would also read as empty, so its presence is checked first: the root store
    // answered and held nothing.
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/1-store-46.bin"));
    EXPECT_TRUE(Out("store-46").empty());
    const Bytes text = Out("param-0x80544201");
    CertListEntry* list = CertListFromText(text.data(), static_cast<u32>(text.size()));
    std::set<Bytes> listed;
    for (const CertListEntry* entry = list; entry; entry = entry->next) {
      u8* der = nullptr;
      u32 n = 0;
      // GetData only points into the list's entry; the bytes are copied into the set before
      // CertListFree.
      entry->certificate->cert.GetData(&der, &n);
      listed.emplace(der, der + n);
    }
    CertListFree(list);
    EXPECT_EQ(listed, TokenCertificates());
    if (randomAllowed) {
      EXPECT_EQ(Out("random-32").size(), 32u);
      EXPECT_NE(Out("random-32"), Bytes(32, 0));
    } else {
      EXPECT_EQ(Error("random-32"), "00000078");  // ERROR_CALL_NOT_IMPLEMENTED
    }
    EXPECT_FALSE(Error("param-0x77").empty());
    // The symmetric ciphers: the last "encrypt3-plain" is 3DES's.
    const Bytes des3 = Out("encrypt3-plain");
    EXPECT_EQ(des3, OpensslEnc("-des-ede3-cbc", des3_, "plain", true));
    // Decrypting the provider's own output must give back the 100 bytes, with the padding gone.
    EXPECT_EQ(Out("decrypt3-1-encrypt3-plain.bin"), cspssl::Read(dir_ + "/plain"));
    EXPECT_EQ(Out("encrypt3-blocks"), OpensslEnc("-aes-128-ecb", aes_, "blocks", false));

    // AES in CBC mode on its own, as the 3DES run replaced its output.
    Run(slot, {"import:aes.blob", "iv:iv", "encrypt3:plain"});
    EXPECT_EQ(Out("encrypt3-plain"), OpensslEnc("-aes-128-cbc", aes_, "plain", true));

    // Key transport with the token's key: openssl's blobs, and what the
    // provider wraps it unwraps again.
    Run(transport_.thumbprint, {"user:1", "decrypt:wrapped:0", "decrypt:wrapped-oaep:0x40", "encrypt:secret:0x40",
                                "decrypt:1-encrypt-secret.bin:0x40", "decrypt:secret:0"});
    const Bytes secret = cspssl::Read(dir_ + "/secret");
    EXPECT_EQ(Out("decrypt-wrapped"), secret) << Trace();
    EXPECT_EQ(Out("decrypt-wrapped-oaep"), secret);
    // 256 bytes is one block of a 2048-bit key. OAEP is randomized, so the output cannot be
    // compared with openssl's; it is unwrapped again instead.
    EXPECT_EQ(Out("encrypt-secret").size(), 256u);
    EXPECT_EQ(Out("decrypt-1-encrypt-secret.bin"), secret);
    // The 24 plain bytes are no RSA block, and 0x65B is 1627.
    EXPECT_EQ(Error("decrypt-secret"), "0000065b");  // garbage: ERROR_FUNCTION_FAILED

    // ECDH: the peer's point in, the shared secret out.
    Run(agreement_.thumbprint, {"user:6", "encrypt:point:0"});
    EXPECT_EQ(Out("encrypt-point"), cspssl::Read(dir_ + "/shared")) << Trace();
    return Out("enum-2");
  }

  // The names of a container enumeration, each with its NUL.
  static std::set<std::string> Names(const Bytes& all) {
    // Splits at each NUL. The set drops the order, which may differ between the modes.
    std::set<std::string> names;
    std::string name;
    for (u8 c : all) {
      if (c) {
        name += static_cast<char>(c);
        continue;
      }
      names.insert(name);
      name.clear();
    }
    // Text left over means the last name came without its NUL.
    EXPECT_TRUE(name.empty());
    return names;
  }

  std::string SendConfig(const std::string& prefix, const std::string& csp) {
    // The caller's settings follow DefaultPin and so belong to [CSP]. They must end with a
    // newline, as [Service] comes right behind them.
    return "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[CSP]\nDefaultPin=" + std::string(kPin) + "\n" +
           csp + "[Service]\nSharedPrefix=" + prefix + "\nActiveClient=8\nAllowLocal=0\n" + ServiceHostSettings("CSP") +
           "[Service CSP]\nConnect=mem CSP-" + prefix + "\n" + traceSection_;
  }

  SoftKey transport_, agreement_;
  Bytes aes_, des3_, iv_;
};

// Runs CheckAll in process first and then through a host, once with random numbers refused and
// once allowed, and compares the container names.
TEST_F(CspRouterCipherTest, InProcessAndInSendModeTheAnswersAgree) {
  const Bytes local = CheckAll(false);
  // One container for each of the four keys on the token: two from the base fixture and two from
  // this one.
  EXPECT_EQ(Names(local).size(), 4u);
  // The setting stands before the trace section, so it is read as part of the CSP section.
  Configure("DisableRandom=0\n" + traceSection_);
  Run("Slot" + std::to_string(slot_), {"random:32"});
  EXPECT_EQ(Out("random-32").size(), 32u) << Trace();

  const std::string prefix = "vcspcipher" + std::to_string(getpid());
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "random allowed" : "random refused");
    Write(MainPath(), SendConfig(prefix, allowed ? "DisableRandom=0\n" : ""));
    // Each round starts a host of its own, after the configuration is written, so the host runs
    // with that round's setting.
    CServiceHostProcess server(server_, "test");
    ASSERT_TRUE(server.Start()) << server.Output() << Trace();
    const Bytes sent = CheckAll(allowed);
    // The serializer lists the containers itself, from the store it gets,
    // in the store's order.
    EXPECT_EQ(Names(sent), Names(local));
    server.Stop();
  }
  // With an error code the walk does not throw when the folder cannot be opened. It runs after
  // both hosts have stopped and removes only names that hold this run's prefix.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    if (entry.path().filename().string().find(prefix) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace
