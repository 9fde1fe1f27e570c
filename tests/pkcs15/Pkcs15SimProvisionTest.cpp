// The provisioned simulator is the card the end-to-end tests expect: each
// user PIN opens its own key only, the key signs what the certificate
// beside it verifies, and the CosmopolIC card takes its second PIN only
// after the first.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "sim/Pkcs15Sim.h"
#include "sim/Pkcs15SimProvision.h"

namespace {

using Bytes = std::vector<u8>;

// Provisions simulated cards and drives them with raw command APDUs, judging the answers by status
// word, PIN try counter and signature. Apdu builds a command and Status takes the result from the
// end of the response. The card keeps its state between commands, so the order matters: select the
// application, verify a PIN, then sign. Recover checks a signature with OpenSSL against the
// certificate stored on the same card.
const Bytes kAid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

// The length byte is written only when there is data, and being a single byte it allows at most
// 255. Header 00 20 00 81 with the text "0000" gives 00 20 00 81 04 30 30 30 30. With le set, a
// closing 00 asks for response data.
Bytes Apdu(Bytes header, const Bytes& data, bool le = false) {
  if (!data.empty()) {
    header.push_back(static_cast<u8>(data.size()));
    header.insert(header.end(), data.begin(), data.end());
  }
  if (le) header.push_back(0x00);
  return header;
}

// The status word is the last two bytes, high byte first. A response too short to hold one gives
// 0, which equals none of the codes expected here.
u16 Status(const Bytes& response) {
  return response.size() < 2 ? 0 : static_cast<u16>(response[response.size() - 2] << 8 | response.back());
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The DigestInfo a signature made by the certificate's key recovers.
Bytes Recover(const Bytes& certificate, const Bytes& signature) {
  // d2i_X509 moves the pointer it is given, so it gets a local one.
  const u8* p = certificate.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
  EVP_PKEY_CTX* ctx = cert ? EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr) : nullptr;
  Bytes out(512);
  size_t length = out.size();
  // No digest is set on the context, so OpenSSL removes the padding and returns the whole
  // DigestInfo, not just the hash. A failure at any step gives an empty result, which cannot match
  // the expected bytes.
  const bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &length, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
  out.resize(ok ? length : 0);
  return out;
}

class ProvisionedSetCos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ProvisionPkcs15Sim(&card_, Pkcs15SimOptions{}));
    card_.PowerOn();
    ASSERT_EQ(Status(card_.Process(Apdu({0x00, 0xA4, 0x04, 0x0C}, kAid))), 0x9000);
  }

  u16 Verify(u8 reference, const std::string& pin) {
    return Status(card_.Process(Apdu({0x00, 0x20, 0x00, reference}, Text(pin))));
  }

  // MSE (the card pads) and PSO COMPUTE DIGITAL SIGNATURE with the key file.
  Bytes Sign(u16 keyFile, const Bytes& digestInfo) {
    const Bytes mse = {0x80, 0x01, 0x02, 0x81, 0x02, static_cast<u8>(keyFile >> 8), static_cast<u8>(keyFile)};
    // A failed MSE yields an empty response and so status 0. The 0x6982 the tests expect can
    // therefore only come from the signature command.
    if (Status(card_.Process(Apdu({0x00, 0x22, 0x41, 0xB6}, mse))) != 0x9000) return {};
    return card_.Process(Apdu({0x00, 0x2A, 0x9E, 0x9A}, digestInfo, true));
  }

  Pkcs15Sim card_;
};

TEST_F(ProvisionedSetCos, EachPinOpensItsOwnKey) {
  Bytes digestInfo = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The 19 bytes above are the SHA-256 DigestInfo prefix; 32 filler bytes stand in for the hash,
  // 51 in all.
  digestInfo.resize(digestInfo.size() + 32, 0x5A);
  const Pkcs15SimSecrets secrets;
  struct Case {
    u8 reference;
    std::string pin;
    u16 keyFile;
    u16 otherKey;
    u16 certificate;
  };
  const Case cases[] = {{0x81, secrets.userPin, 0x4B01, 0x4B02, 0x4331},
                        {0x82, secrets.signPin, 0x4B02, 0x4B01, 0x4332}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // The second case expects key 0x4B01 to be closed, so the PIN verified in the first case must
    // not carry over. The application is then selected again.
    card_.Reset();
    ASSERT_EQ(Status(card_.Process(Apdu({0x00, 0xA4, 0x04, 0x0C}, kAid))), 0x9000);
    EXPECT_EQ(Status(Sign(c.keyFile, digestInfo)), 0x6982) << "signed before the PIN";
    // 0x63C2 reports a wrong PIN with two tries left; the right PIN below brings the counter back
    // to 3.
    EXPECT_EQ(Verify(c.reference, "0000"), 0x63C2);
    EXPECT_EQ(card_.PinTries(c.reference), 2u);
    ASSERT_EQ(Verify(c.reference, c.pin), 0x9000);
    EXPECT_EQ(card_.PinTries(c.reference), 3u);
    EXPECT_EQ(Status(Sign(c.otherKey, digestInfo)), 0x6982) << "the other PIN's key signed";
    Bytes signature = Sign(c.keyFile, digestInfo);
    ASSERT_EQ(Status(signature), 0x9000);
    // Drops the status word: 130 bytes become 128, the size of a 1024-bit RSA signature.
    signature.resize(signature.size() - 2);
    ASSERT_EQ(signature.size(), 128u);
    const SimFile* cert = card_.Files().Find(std::vector<u16>{kPkcs15SimApplication, c.certificate});
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Recover(cert->content, signature), digestInfo);
  }
}

TEST_F(ProvisionedSetCos, PukUnblocksItsPin) {
  const Pkcs15SimSecrets secrets;
  // Three wrong PINs take the counter from 3 to 0 and block the PIN.
  for (int i = 0; i < 3; ++i) Verify(0x81, "0000");
  EXPECT_EQ(card_.PinTries(0x81), 0u);
  // The command data is the PUK followed directly by the new PIN.
  Bytes data = Text(secrets.userPuk);
  const Bytes pin = Text("999999");
  data.insert(data.end(), pin.begin(), pin.end());
  EXPECT_EQ(Status(card_.Process(Apdu({0x00, 0x2C, 0x00, 0x81}, data))), 0x9000);
  EXPECT_EQ(Verify(0x81, "999999"), 0x9000);
  // The other PIN's counter is untouched.
  EXPECT_EQ(card_.PinTries(0x82), 3u);
}

TEST(ProvisionedCosmopolic, SecondPinOnlyAfterTheFirst) {
  // The mode goes to the simulator and the layout to the provisioning; both have to be set to
  // CosmopolIC.
  Pkcs15Sim card(Pkcs15Sim::Mode::CosmopolIC);
  Pkcs15SimOptions options;
  options.layout = Pkcs15SimLayout::CosmopolIC;
  ASSERT_TRUE(ProvisionPkcs15Sim(&card, options));
  card.PowerOn();
  const SimFile* prkdf = card.Files().Find(std::vector<u16>{kPkcs15SimApplication, 0x4401});
  ASSERT_NE(prkdf, nullptr);
  EXPECT_EQ(prkdf->content.size(), 164u);
  const auto verify = [&](u8 reference, const std::string& pin) {
    return Status(card.Process(Apdu({0x00, 0x20, 0x00, reference}, Text(pin))));
  };
  // Any refusal will do, whatever its code. The same PIN is accepted below, so only the order
  // makes the difference.
  EXPECT_NE(verify(0x02, options.secrets.signPin), 0x9000);
  EXPECT_FALSE(card.PinVerified(0x02));
  EXPECT_EQ(verify(0x01, options.secrets.userPin), 0x9000);
  EXPECT_EQ(verify(0x02, options.secrets.signPin), 0x9000);
  EXPECT_TRUE(card.PinVerified(0x02));
}

TEST(ProvisionedBlank, HoldsTheMasterFileOnly) {
  Pkcs15Sim card;
  Pkcs15SimOptions options;
  options.layout = Pkcs15SimLayout::Blank;
  ASSERT_TRUE(ProvisionPkcs15Sim(&card, options));
  // Find gives null for a path that does not exist.
  EXPECT_EQ(card.Files().Find(std::vector<u16>{kPkcs15SimApplication}), nullptr);
  EXPECT_EQ(card.Files().Find(std::vector<u16>{0x2F00}), nullptr);
}

}  // namespace
