// The key storage provider on the simulated PIV card behind the real pcscd,
// through its function table as the CNG router calls it: the calls of
// certificate propagation (one key per end-entity certificate of the card,
// its kind, name and token data; the retired key the card's profile does
// not show makes none), the calls of smart-card logon (the PIN
// property, a PSS signature and an OAEP decryption that OpenSSL checks),
// and a wrong PIN, which the card counts; and a CNG application in another
// process that reaches the card's keys through the router of the library's
// forwarding exports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "crypto/SoftDigest.h"
#include "common/RunProgram.h"
#include "faces/WrapperPKCS11.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/KspTestSupport.h"
#include "winprov/ksp/KspCustomKeyInfo.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using namespace ksptest;

// Fixture that gives each test a freshly provisioned simulated card in a vpcd reader claimed for
// it, a running PKCS#11 wrapper that has found the card's token, and a caller for the provider's
// function table. The tests go through that table or, in the last two, through a second process,
// and check the results against the files the provisioning wrote and against the card's own PIN
// counter.
class KspPivPcsc : public ConfigTestRoot {
 protected:
  // The order matters: the reader must be claimed before its name and port are used, the card must
  // be in before the wrapper looks for it, and the full configuration must be written before the
  // wrapper starts. A failed assertion or a skip leaves early, and TearDown still runs afterwards.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "the openssl program is missing";
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    card_.SetPin("123456", 3);
    // Besides filling the card, this leaves files such as 9a.der in the test's root, where
    // CardLeaf and the expectations read them.
    ASSERT_TRUE(ProvisionPivSim(&card_, Path("")));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n[KSP]\nComponentEnable=1\n");
    // What was cached under the short configuration above has to go before the wrapper starts, or
    // it would run with settings that lack the reader's name and the enabled components.
    ClearPathCaches();
    ReleaseCachedConfig();
    KspFreeSettings();
    ASSERT_EQ(wrapper_.Start(), CKR_OK);
    auto* functions = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    ASSERT_NE(functions, nullptr);
    CK_SLOT_ID slot = 0;
    // Polls up to 80 times, 250 ms apart, so a card that does not show up costs about 20 seconds.
    // The slot stays 0 in that case, which the assertion below catches.
    for (int attempt = 0; attempt < 80 && !FindSlotOfReader(functions, reader_.Name(), &slot); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    slot_ = static_cast<u32>(slot);
    ASSERT_TRUE(wrapper_.OpenList());
  }
  // The wrapper stops while the card is still in its reader, then the card is taken out, and the
  // configuration root goes last. The client is null when SetUp ended before creating it.
  void TearDown() override {
    wrapper_.Stop();
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  // The card's certificate of a key reference as the provisioning wrote it.
  Leaf CardLeaf(const std::string& file) {
    Leaf leaf;
    leaf.name = file;
    leaf.certificate = ReadFile(Path(file));
    // OpenSSL turns the DER certificate into a PEM public key, which the signature checks and the
    // OAEP encryption need.
    leaf.publicPem =
        RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", Path(file), "-pubkey", "-noout"});
    return leaf;
  }
  // The key of the provider whose certificate is the leaf's.
  KspHandle KeyOf(KspHandle provider, const Leaf& leaf) {
    // Keys are matched by certificate bytes, so neither the listing order nor the names matter.
    // The matching handle is returned open, and 0 means that no key has this certificate.
    for (const Caller::Listed& listed : ksp_.Enum(provider)) {
      KspHandle key = 0;
      // A listed key may be gone by the time it is opened, as when the card is being pulled, so a
      // failed open only skips that key.
      if (ksp_.t->OpenKey(provider, &key, listed.name.c_str(), 0, 0) != 0) continue;
      if (ksp_.KeyProperty(provider, key, u"SmartCardKeyCertificate") == leaf.certificate) return key;
    }
    return 0;
  }

  SimReader reader_;
  PivSim card_;
  // Holds a pointer to card_ and so must be declared after it: members are destroyed in reverse
  // order, and the client has to go first.
  std::unique_ptr<VpcdClient> client_;
  // Its helpers wrap the common calls; the tests use the table t directly where they need the
  // plain return code.
  Caller ksp_;
  WrapperUse wrapper_;
  u32 slot_ = 0;
};

// The list is checked both ways: a listed key must match an expected file, and an expected file
// must have been seen. A key listed twice shows up as a difference between the two counts.
TEST_F(KspPivPcsc, CertificatePropagationListsTheCardsKeys) {
  const KspHandle provider = ksp_.Open();
  ASSERT_NE(provider, 0u);
  struct Expected {
    u32 kind;
    const char16_t* algorithm;
    u32 usage;
  };
  // 9d, the key the other tests decrypt with, is expected with usage 1, and the three others with
  // usage 2.
  const std::map<std::string, Expected> expected = {
      {"9a.der", {2, u"RSA", 0x2}},       {"9c.der", {3, u"ECDSA_P256", 0x2}}, {"9d.der", {1, u"RSA", 0x1}},
      {"9e.der", {3, u"ECDSA_P256", 0x2}},
  };
  const std::vector<Caller::Listed> listed = ksp_.Enum(provider);
  EXPECT_EQ(listed.size(), expected.size());
  std::set<std::string> seen;
  for (const Caller::Listed& key : listed) {
    KspHandle handle = 0;
    ASSERT_EQ(ksp_.t->OpenKey(provider, &handle, key.name.c_str(), 0, 0), 0u);
    const Bytes certificate = ksp_.KeyProperty(provider, handle, u"SmartCardKeyCertificate");
    std::string file;
    for (const auto& [name, e] : expected) {
      if (ReadFile(Path(name)) == certificate) file = name;
    }
    // Has to stop the test here, because expected.at would throw on an empty file name.
    ASSERT_FALSE(file.empty()) << Narrow(key.name);
    SCOPED_TRACE(file);
    seen.insert(file);
    const Expected& e = expected.at(file);
    EXPECT_EQ(key.legacySpec, e.kind);
    EXPECT_EQ(key.algorithm, e.algorithm);
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"Key Usage")), e.usage);
    // Thumbprint and slot; the PIN id by the slot's place in the reader.
    Bytes info = ksp_.KeyProperty(provider, handle, u"Custom Key Info");
    // Copied before the parser is handed the buffer, so the checks on the text do not depend on
    // what parsing does to it.
    const std::string text(reinterpret_cast<char*>(info.data()));
    u32 slot = 0, flags = 0;
    const char* reader = nullptr;
    const char* serial = nullptr;
    ASSERT_TRUE(KspParseCustomKeyInfo(reinterpret_cast<char*>(info.data()), Size(info), &slot, &reader, &serial,
                                      &flags));
    // The slot number is what follows the last comma: a text ending in ",5" gives 5. It is read
    // here without the parser, so that the parser's slot can be compared with it.
    const u32 keySlot = static_cast<u32>(std::stoul(text.substr(text.rfind(',') + 1)));
    EXPECT_EQ(slot, keySlot) << text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // the full reader name may go on after the claimed one.
    EXPECT_EQ(std::string(reader).rfind(reader_.Name(), 0), 0u);
    // Forty hex digits and the terminating zero.
    char thumbprint[41] = {};
    CertificateGetThumbprintText(certificate.data(), Size(certificate), thumbprint, sizeof thumbprint);
    EXPECT_EQ(Narrow(key.name), std::string(thumbprint) + " (" + std::to_string(keySlot) + ")");
    // Slots are counted in threes per reader, starting at 1. Slot 4 has remainder 1 and PIN id 1,
    // slot 5 has remainder 2 and id 4, and slot 6 has remainder 0 and id 8.
    const u32 position = keySlot % 3;
    EXPECT_EQ(Number(ksp_.KeyProperty(provider, handle, u"SmartCardPinId")), position == 1 ? 1u : position == 2 ? 4u : 8u);
    EXPECT_EQ(Narrow(Text(ksp_.KeyProperty(provider, handle, u"SmartCardReader"))), reader);
    EXPECT_EQ(ksp_.t->FreeKey(provider, handle), 0u);
  }
  EXPECT_EQ(seen.size(), expected.size());
  for (const auto& [name, e] : expected) EXPECT_EQ(seen.count(name), 1u) << name;

  // A text that comes back names the reader's first slot; its fourth field
  // moves it to the second or third slot of the reader.
  const std::string readerName = Narrow(Text(ksp_.KeyProperty(provider, KeyOf(provider, CardLeaf("9a.der")),
                                                              u"SmartCardReader")));
  const u32 first = TokenListGetSlotByDescription(readerName.c_str());
  ASSERT_NE(first, 0u);
  // With a first slot of 4, the fourth fields 1, 5 and 9 give slots 4, 5 and 6. A field that is
  // not a number, like x, falls back to the first slot. The third field stays the same throughout,
  // so only the fourth can move the result.
  for (const auto& [fourth, offset] : std::map<std::string, u32>{{"1", 0}, {"5", 1}, {"9", 2}, {"x", 0}}) {
    std::string text = readerName + ",SERIAL,5," + fourth;
    std::vector<char> bytes(text.begin(), text.end());
    // The terminator counts in the length passed to the parser.
    bytes.push_back('\0');
    u32 slot = 0, flags = 0;
    const char* reader = nullptr;
    const char* serial = nullptr;
    ASSERT_TRUE(KspParseCustomKeyInfo(bytes.data(), static_cast<u32>(bytes.size()), &slot, &reader, &serial, &flags));
    EXPECT_EQ(slot, first + offset) << fourth;
  }
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// A handle opened before the removal must turn invalid, and the key must be found anew by its
// certificate once the card is back.
TEST_F(KspPivPcsc, TheCardsRemovalEmptiesTheListAndItsReturnFillsItAgain) {
  const KspHandle provider = ksp_.Open();
  const KspHandle before = KeyOf(provider, CardLeaf("9a.der"));
  ASSERT_NE(before, 0u);
  client_->Remove();
  // The token event of the removal rebuilds the list at a later call.
  bool empty = false;
  // The assignment inside the condition keeps the last answer, so the loop ends at the first empty
  // list or after about 20 seconds.
  for (int attempt = 0; attempt < 80 && !(empty = ksp_.Enum(provider).empty()); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_TRUE(empty);
  u32 status = 0;
  // Asked only once the list has been seen to empty, since the old handle may still be good until
  // then.
  ksp_.KeyProperty(provider, before, u"Name", &status);
  EXPECT_EQ(status, kNteInvalidHandle);
  ASSERT_TRUE(client_->Insert());
  KspHandle after = 0;
  for (int attempt = 0; attempt < 80 && !(after = KeyOf(provider, CardLeaf("9a.der"))); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_NE(after, 0u);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// The steps build on each other: the silent refusal needs a session without login, the wrong PIN
// must come before the right one, and the signature and decryption rely on the login that the
// right PIN leaves.
TEST_F(KspPivPcsc, SmartCardLogonSignsAndDecryptsAndAWrongPinCountsDown) {
  const KspHandle provider = ksp_.Open();
  const Leaf authentication = CardLeaf("9a.der");
  const Leaf keyManagement = CardLeaf("9d.der");
  const KspHandle sign = KeyOf(provider, authentication);
  const KspHandle decrypt = KeyOf(provider, keyManagement);
  ASSERT_NE(sign, 0u);
  ASSERT_NE(decrypt, 0u);
  Bytes hash(32);
  u32 hashLength = 32;
  const char message[] = "logon challenge";
  // sizeof takes in the terminating zero, so 16 bytes are hashed. That does no harm, as signer and
  // verifier both work from the resulting hash.
  ASSERT_TRUE(DigestCompute(CKM_SHA256, message, sizeof message, hash.data(), &hashLength));
  // The salt length must agree with rsa_pss_saltlen in the OpenSSL check below.
  KspPssPaddingInfo pss{u"SHA256", 32};
  u32 status = 0;
  // Without a login a silent call is refused before the card is asked.
  ksp_.Sign(provider, sign, &pss, hash, 0x8 | 0x40, &status);
  EXPECT_EQ(status, kNteSilentContext);

  // Still the full count, so the refused silent call has cost no try.
  ASSERT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(ksp_.SetPin(provider, sign, u"654321"), kScardWWrongChv);
  EXPECT_EQ(card_.PinTries(), 2u);
  ASSERT_EQ(ksp_.SetPin(provider, sign, u"123456"), 0u);
  // The right PIN puts the counter back from 2 to 3.
  EXPECT_EQ(card_.PinTries(), 3u);

  // Same key, padding and flags as the refused call above; only the login is new.
  const Bytes signature = ksp_.Sign(provider, sign, &pss, hash, 0x8 | 0x40, &status);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_TRUE(OpensslVerifies(Path(""), authentication, hash, signature,
                              {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "digest:sha256"}));

  const Bytes plain = {'k', 'e', 'y'};
  // The last argument is the OAEP label in hex, the same five bytes as the label array below.
  // Decryption fails if the two differ.
  const Bytes cipher = OpensslOaepEncrypt(Path(""), keyManagement, plain, "6c6162656c");
  ASSERT_EQ(cipher.size(), 256u);
  u8 label[] = {'l', 'a', 'b', 'e', 'l'};
  KspOaepPaddingInfo oaep{u"SHA256", label, 5};
  Bytes out(256);
  u32 length = 0;
  // No PIN was set on this handle: the login made through the signing key serves the decryption
  // key too.
  ASSERT_EQ(ksp_.t->Decrypt(provider, decrypt, cipher.data(), 256, &oaep, out.data(), 256, &length, 0x4 | 0x40), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

// The harness program works through files in its directory: it takes hash and cipher from there
// and leaves the signatures and the decrypted text beside them. Both inputs must therefore exist
// before it is run.
TEST_F(KspPivPcsc, AnotherProcessSignsAndDecryptsThroughTheRouter) {
  // The thumbprint picks the key in the harness's steps and is also the first part of the
  // signature file's name.
  auto thumb = [](const Bytes& der) {
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), Size(der), text, sizeof text);
    return std::string(text);
  };
  const Leaf authentication = CardLeaf("9a.der");
  const Leaf signing = CardLeaf("9c.der");
  const Leaf keyManagement = CardLeaf("9d.der");
  const std::string dir = Path("harness");
  std::filesystem::create_directories(dir);
  const std::string library = dir + "/test.so";
  // The harness loads this copy under the name test.so, while the service host test below uses the
  // library in place and writes a configuration for it.
  std::filesystem::copy_file(VEMOX_LIBRARY, library);
  Bytes hash(32);
  u32 hashLength = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, "card", 4, hash.data(), &hashLength));
  WriteFile(dir + "/hash", hash);
  const Bytes plain = {'c', 'n', 'g'};
  WriteFile(dir + "/cipher", OpensslOaepEncrypt(Path(""), keyManagement, plain, "6c6162656c"));
  const std::string rsa = thumb(authentication.certificate), ec = thumb(signing.certificate),
                    exchange = thumb(keyManagement.certificate);
  // The steps are given in working order, with the PIN ahead of the first signature. It is set on
  // the RSA signing key alone, and the EC signature and the decryption go without a PIN step of
  // their own.
  const std::string output =
      RunProgram({VEMOX_KSP_HARNESS, library, dir, "Vemox PIV KSP", "register:" + library, "open", "keys",
                  "pin:" + rsa + ":123456", "sign:" + rsa + ":pkcs1", "sign:" + rsa + ":pss", "sign:" + ec + ":none",
                  "decrypt:" + exchange, "close"});
  // Stops the test with the harness's output, since the files read below exist only after a
  // complete run.
  ASSERT_NE(output.find("done"), std::string::npos) << output;
  EXPECT_TRUE(OpensslVerifies(Path(""), authentication, hash, ReadFile(dir + "/" + rsa + "-pkcs1.sig"),
                              {"digest:sha256"}));
  EXPECT_TRUE(OpensslVerifies(Path(""), authentication, hash, ReadFile(dir + "/" + rsa + "-pss.sig"),
                              {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "digest:sha256"}));
  const Bytes ecSignature = ReadFile(dir + "/" + ec + "-none.sig");
  // The raw P-256 signature is two 32-byte numbers side by side. OpenSSL expects them in DER form,
  // hence the conversion below.
  ASSERT_EQ(ecSignature.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(Path(""), signing, hash, EcdsaDer(ecSignature), {}));
  EXPECT_EQ(ReadFile(dir + "/plain"), plain);
}

// The same caller in send mode: "vemox -service system" serves the key
// storage component, and nothing runs in the caller's process.
TEST_F(KspPivPcsc, AnotherProcessSignsAndDecryptsThroughTheServiceHost) {
  const Leaf authentication = CardLeaf("9a.der");
  const Leaf signing = CardLeaf("9c.der");
  const Leaf keyManagement = CardLeaf("9d.der");
  const std::string dir = Path("host");
  std::filesystem::create_directories(dir);
  // The host program and the library read the root's configuration of
  // their own name.
  const std::string prefix = "vksphost" + std::to_string(getpid());
  // The trace goes into the test's directory because the test reads it to learn when the host is
  // up and which way the calls went.
  Write(Path("Vemox/vemox.cfg"),
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" + reader_.Name() +
            "\nDetect=1\n[KSP]\nComponentEnable=1\n[Service]\nCheckLocation=0\nRunAsProcess=1\n"
            "ActiveSystem=KSP\nActiveClient=16\nAllowLocal=0\nSharedPrefix=" + prefix +
            "\n[Trace]\nPath=" + dir + "/trace.txt\n");
  // The child only redirects its output and becomes the host program. On failure it leaves with
  // _exit, so that it neither runs the parent's exit handlers nor flushes the output buffers
  // copied from it.
  const pid_t host = fork();
  if (host == 0) {
    if (!std::freopen((dir + "/host.out").c_str(), "w", stdout)) _exit(126);
    execl(VEMOX_HOST, VEMOX_HOST, "-service", "system", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(host, 0);
  // Reads the file again at each call, as the trace grows while the host runs.
  auto trace = [&] {
    const Bytes text = ReadFile(dir + "/trace.txt");
    return std::string(text.begin(), text.end());
  };
  bool up = false;
  // Waits up to 300 times 50 ms, about 15 seconds, for the host to report its start; the harness
  // would find no server before that.
  for (int i = 0; i < 300 && !up; ++i) {
    up = trace().find("Service - Start system ... done") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << trace();
  EXPECT_NE(trace().find("Service - Component 'KSP' running"), std::string::npos) << trace();

  Bytes hash(32);
  u32 hashLength = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, "host", 4, hash.data(), &hashLength));
  WriteFile(dir + "/hash", hash);
  const Bytes plain = {'s', 'e', 'n', 'd'};
  WriteFile(dir + "/cipher", OpensslOaepEncrypt(Path(""), keyManagement, plain, "6c6162656c"));
  auto thumb = [](const Bytes& der) {
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), Size(der), text, sizeof text);
    return std::string(text);
  };
  const std::string rsa = thumb(authentication.certificate), ec = thumb(signing.certificate),
                    exchange = thumb(keyManagement.certificate);
  // Mostly the same steps as in the router test, but with the library in place and under the
  // configuration that sends the calls to the host.
  const std::string output =
      RunProgram({VEMOX_KSP_HARNESS, VEMOX_LIBRARY, dir, "Vemox PIV KSP", "register:" VEMOX_LIBRARY, "open", "keys",
                  "pin:" + rsa + ":123456", "sign:" + rsa + ":pss", "sign:" + ec + ":none", "decrypt:" + exchange,
                  "close"});
  EXPECT_NE(output.find("done"), std::string::npos) << output << trace();
  EXPECT_TRUE(OpensslVerifies(Path(""), authentication, hash, ReadFile(dir + "/" + rsa + "-pss.sig"),
                              {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "digest:sha256"}));
  const Bytes ecSignature = ReadFile(dir + "/" + ec + "-none.sig");
  ASSERT_EQ(ecSignature.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(Path(""), signing, hash, EcdsaDer(ecSignature), {}));
  EXPECT_EQ(ReadFile(dir + "/plain"), plain);

  // The calls crossed to the host.
  EXPECT_NE(trace().find("WrapperKSP - Loaded (server='mem KSP' send='no')"), std::string::npos) << trace();
  // The serving side and the sending side each leave their own line in the shared trace, and both
  // are needed to show that the calls left the caller's process.
  EXPECT_NE(trace().find("WrapperKSP - Loaded (server='no' send='mem KSP')"), std::string::npos) << trace();
  kill(host, SIGTERM);
  int status = 0;
  // Waits until the host has really ended; otherwise the last run could still reach it and open
  // the provider.
  waitpid(host, &status, 0);
  // Without the host nothing opens.
  EXPECT_EQ(RunProgram({VEMOX_KSP_HARNESS, VEMOX_LIBRARY, dir, "Vemox PIV KSP", "open"}).find("done"),
            std::string::npos);
}

}  // namespace
