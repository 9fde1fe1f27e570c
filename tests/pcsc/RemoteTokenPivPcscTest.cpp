// The library's own remote-token table on the simulated PIV card behind the
// real pcscd: the card's token listed with its certificates, a certificate
// read back, a wrong PIN counted down on the card, and the card's keys'
// signatures (PKCS#1, PSS, ECDSA), OAEP decryption and ECDH agreement
// checked by OpenSSL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/FileBytes.h"
#include "common/RemoteTokenOracle.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "faces/RemoteTokenTable.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/RtkTokenList.h"

namespace {

// SetUp puts a provisioned simulated card into a claimed virtual reader, initializes the PKCS#11
// module, waits for the card's slot and then connects the function table, so a test starts with
// the token present. The tests address the token by the key found in the table's text listing, and
// a card key by the thumbprint text of its certificate, computed from the DER files in the test
// root. Opening the token with the PIN comes before signing, decryption and derivation. The
// results are compared with those files or with what OpenSSL computes.
class RemoteTokenPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The first test verifies its signature with this command. A skip leaves SetUp here but
    // TearDown still runs, so it must cope with nothing having been set up.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "the openssl tool is not available";
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    // Three tries are the start of the count the first test follows: 2 after a wrong PIN, 3 again
    // after the right one.
    card_.SetPin("123456", 3);
    ASSERT_TRUE(ProvisionPivSim(&card_, Path("")));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // Set after C_Initialize has succeeded, so TearDown does not finalize a module that never
    // started.
    running_ = true;
    CK_SLOT_ID slot = WaitForSlotOfReader(f_, reader_.Name());
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    // The caller states the table's size before the fill; the other members are still zero from
    // the initializer.
    table_.size = kRtkFunctionListSize;
    ASSERT_TRUE(RtkFillFunctionList(&table_));
    ASSERT_EQ(table_.Connect(), CKR_OK);
    connected_ = true;
  }
  // Undoes SetUp in reverse: the table disconnects while the module is still initialized, and the
  // card leaves the reader after that. The flags and the null client skip the steps an early exit
  // did not reach.
  void TearDown() override {
    if (connected_) table_.Disconnect();
    if (running_) f_->C_Finalize(nullptr);
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  // The token holding the 9A certificate.
  u32 CardToken() {
    // Zero is also the failure result, for a failed update, a missing text or no matching
    // certificate, so callers must check for it before they use the key.
    u32 counter = 0;
    char* text = nullptr;
    if (table_.Update(&counter, &text) != CKR_OK || !text) return 0;
    const RtkTokenList list = ParseRtkTokenList(text);
    // The text belongs to the caller. The list is still read below, so it must not point into the
    // text.
    std::free(text);
    const std::string name = NameOf("9a.der");
    for (const RtkToken& token : list)
      for (const RtkCertificate& c : token.certificates)
        if (c.name == name) return token.key;
    return 0;
  }
  std::string NameOf(const char* file) {
    const std::vector<u8> certificate = ReadBytes(Path(file));
    // Room for 16 characters and the terminating zero. The zero fill makes the name an empty
    // string if the call writes nothing.
    char name[17] = {};
    CertificateGetThumbprintText(certificate.data(), static_cast<u32>(certificate.size()), name, sizeof name);
    return name;
  }
  rtkoracle::PKey KeyOf(const char* file) {
    const std::vector<u8> der = ReadBytes(Path(file));
    // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed
    // next. A file that does not parse gives a null key, which the test asserts against.
    rtkoracle::PKey key(certificate ? X509_get_pubkey(certificate) : nullptr);
    X509_free(certificate);
    return key;
  }
  // Takes the mechanism by value so that a test can pass a braced temporary; the parameters it
  // points to stay the caller's and must live through the call.
  std::vector<u8> Sign(const char* file, CK_MECHANISM mechanism, const std::vector<u8>& data) {
    // 512 bytes hold an RSA signature of a key up to 4096 bits. The length goes in as the capacity
    // and comes back as the bytes written, to which the vector is then cut.
    std::vector<u8> signature(512);
    u32 length = static_cast<u32>(signature.size());
    const std::string name = NameOf(file);
    // An ASSERT needs a function returning void, so a failure is recorded here and the
    // verification of the returned bytes fails as well.
    EXPECT_EQ(table_.Sign(name.c_str(), &mechanism, data.data(), static_cast<u32>(data.size()), signature.data(),
                          &length),
              CKR_OK)
        << file;
    signature.resize(length);
    return signature;
  }

  SimReader reader_;
  PivSim card_;
  // Is given the address of card_, and is declared after it so that it is destroyed first.
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  RtkFunctionList table_{};
  bool running_ = false;
  bool connected_ = false;
};

TEST_F(RemoteTokenPivPcsc, ListsReadsCountsDownAndSigns) {
  const std::vector<u8> certificate = ReadBytes(Path("9a.der"));
  ASSERT_FALSE(certificate.empty());
  char name[17];
  ASSERT_TRUE(CertificateGetThumbprintText(certificate.data(), static_cast<u32>(certificate.size()), name, sizeof name));
  // The card's token is the one listing the 9A certificate.
  u32 counter = 0;
  char* text = nullptr;
  ASSERT_EQ(table_.Update(&counter, &text), CKR_OK);
  ASSERT_NE(text, nullptr);
  const RtkTokenList list = ParseRtkTokenList(text);
  std::free(text);
  u32 key = 0;
  for (const RtkToken& token : list)
    for (const RtkCertificate& c : token.certificates)
      if (c.name == name) key = token.key;
  ASSERT_NE(key, 0u) << "9A not listed";
  char* value = nullptr;
  ASSERT_EQ(table_.Read(name, &value), CKR_OK);
  // Read returns the certificate as Base64 text, so the file's DER bytes are encoded the same way
  // for the comparison.
  char* expected = Base64Encode(certificate.data(), static_cast<u32>(certificate.size()));
  EXPECT_STREQ(value, expected);
  std::free(value);
  std::free(expected);

  u32 flags = 0;
  // The wrong PIN goes first: it must take the card from 3 tries to 2 and raise the low-count
  // flag, so that the right PIN can be seen to restore 3.
  EXPECT_EQ(table_.Open(key, "000000", &flags), CKR_PIN_INCORRECT);
  EXPECT_NE(flags & CKF_USER_PIN_COUNT_LOW, 0u) << std::hex << flags;
  EXPECT_EQ(card_.PinTries(), 2u);
  ASSERT_EQ(table_.Open(key, "123456", &flags), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);

  const std::string message = "signed on the card";
  // This mechanism includes the hashing, so the whole message is passed and not its digest.
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::vector<u8> signature(512);
  u32 length = static_cast<u32>(signature.size());
  ASSERT_EQ(table_.Sign(name, &mechanism, reinterpret_cast<const u8*>(message.data()),
                        static_cast<u32>(message.size()), signature.data(), &length),
            CKR_OK);
  signature.resize(length);
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before openssl reads them.
  std::ofstream(Path("message.bin"), std::ios::binary) << message;
  std::ofstream(Path("signature.bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
  // The first command extracts the public key from the certificate and the second checks the
  // signature with it; joined by &&, they give exit code 0 only if both succeed.
  const std::string verify = "openssl x509 -inform DER -in '" + Path("9a.der") + "' -pubkey -noout > '" +
                             Path("9a.pub") + "' && openssl dgst -sha256 -verify '" + Path("9a.pub") +
                             "' -signature '" + Path("signature.bin") + "' '" + Path("message.bin") +
                             "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  EXPECT_EQ(table_.Close(key, &flags), CKR_OK);
}

// One opening with the PIN serves four operations, each with a different key: 9A signs with PSS,
// 9C with ECDSA, 9D decrypts and 9E agrees on a secret.
TEST_F(RemoteTokenPivPcsc, PssEcdsaOaepAndEcdhWithTheCardsKeys) {
  using namespace rtkoracle;
  const u32 key = CardToken();
  ASSERT_NE(key, 0u);
  u32 flags = 0;
  ASSERT_EQ(table_.Open(key, "123456", &flags), CKR_OK);
  const Bytes message = {'o', 'n', ' ', 't', 'h', 'e', ' ', 'c', 'a', 'r', 'd'};

  const PKey authentication = KeyOf("9a.der"), signature = KeyOf("9c.der"), management = KeyOf("9d.der"),
             card = KeyOf("9e.der");
  ASSERT_TRUE(authentication && signature && management && card);
  // The salt of 32 bytes is as long as a SHA-256 digest.
  PssParams pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  EXPECT_TRUE(VerifyRsa(authentication.get(), true, message,
                        Sign("9a.der", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, message)));
  // CKM_ECDSA signs a digest it is given, so the card gets the hash while the verifier gets the
  // message.
  EXPECT_TRUE(VerifyEcdsa(signature.get(), message, Sign("9c.der", {CKM_ECDSA, nullptr, 0}, Sha256(message))));

  const Bytes secret = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const Bytes cipher = OaepEncrypt(management.get(), secret);
  ASSERT_FALSE(cipher.empty());
  // OAEP decrypts only with the hash, mask function and label used for encryption. The label's
  // length leaves out the terminating zero of the string.
  OaepParams oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, kLabel, sizeof kLabel - 1};
  CK_MECHANISM oaepMechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  Bytes plain(256);
  // Goes in as the capacity of 256 and must come back as 16, the length of the secret, for the
  // comparison to hold.
  u32 length = static_cast<u32>(plain.size());
  ASSERT_EQ(table_.Decrypt(NameOf("9d.der").c_str(), &oaepMechanism, cipher.data(), static_cast<u32>(cipher.size()),
                           plain.data(), &length),
            CKR_OK);
  plain.resize(length);
  EXPECT_EQ(plain, secret);

  Peer peer;
  const Bytes point = peer.Point();
  // Points into the peer's public point, which therefore has to outlive the derivation. CKD_NULL
  // asks for the raw shared secret without a derivation function.
  EcdhParams ecdh{CKD_NULL, 0, nullptr, static_cast<u32>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  Bytes derived(32);
  length = static_cast<u32>(derived.size());
  ASSERT_EQ(table_.DeriveKey(NameOf("9e.der").c_str(), &derive, derived.data(), &length), CKR_OK);
  derived.resize(length);
  // The card combined its private key with the peer's point; the peer combines its own private key
  // with the card's public key, and both must reach the same secret.
  EXPECT_EQ(derived, peer.Secret(card.get()));
  EXPECT_EQ(table_.Close(key, &flags), CKR_OK);
}

}  // namespace
