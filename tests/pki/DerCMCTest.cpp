// The CMC Full PKI Request encoder: the layout byte for byte, the body part
// numbering, and what it does without requests, without a password and
// without room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pki/DerCMC.h"

namespace {

using cryptotest::Element;
using testbytes::Bytes;
using testbytes::Hex;
using testbytes::ToHex;

// Glues finished elements end to end and adds no header of its own; the expected structure is
// built from the inside out, with Element wrapping each joined content.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The expected encoding, written out from RFC 5272 and RFC 5652.
Bytes Expected(const std::vector<Bytes>& requests, const std::string& password) {
  Bytes reqSequence;
  for (size_t i = 0; i < requests.size(); ++i) {
    // The template is an INTEGER with four content bytes, so index 5 is its lowest byte: request 0
    // gets 01000002 and request 1 gets 01000003. Number 01000001 belongs to the password message
    // below. The cast would wrap once 2 + i passes 255, so this scheme covers 254 requests.
    const Bytes id = Hex("020401000002");
    Bytes tagged = Join({id, requests[i]});
    tagged[5] = static_cast<u8>(2 + i);
    // The A0 tag replaces the SEQUENCE tag around number and request (implicit tagging), so there
    // is no 30 layer in between.
    const Bytes entry = Element(0xA0, tagged);
    reqSequence.insert(reqSequence.end(), entry.begin(), entry.end());
  }
  // An empty password still yields the message, with an IA5String of length zero (16 00).
  const Bytes otherMsg =
      Element(0x30, Element(0x30, Join({Hex("020401000001"), Hex("0603883701"),
                                        Element(0x16, Bytes(password.begin(), password.end()))})));
  // Four lists in fixed order: controls, requests, CMS contents, other messages. Unused ones stay
  // as empty SEQUENCEs (30 00), since a reader tells them apart by position.
  const Bytes pkiData = Element(0x30, Join({Hex("3000"), Element(0x30, reqSequence), Hex("3000"), otherMsg}));
  const Bytes encap =
      Element(0x30, Join({Hex("06082B06010505070C02"), Element(0xA0, Element(0x04, pkiData))}));
  // Both SETs, digest algorithms and signer infos, are empty: the message has the SignedData form
  // but carries no signature.
  const Bytes signedData =
      Element(0xA0, Element(0x30, Join({Hex("020103"), Hex("3100"), encap, Hex("3100")})));
  return Element(0x30, Join({Hex("06092A864886F70D010702"), signedData}));
}

// The length goes in as the capacity and comes back as the bytes written. A failure gives an empty
// vector, which no expected encoding equals.
Bytes Encode(CDerCMC& cmc, u32 capacity = 4096) {
  Bytes out(capacity);
  u32 length = capacity;
  if (cmc.Encode(out.data(), &length) != 0) return {};
  out.resize(length);
  return out;
}

TEST(DerCMC, EncodesTheLayoutWithNumberedBodyParts) {
  struct Case {
    const char* what;
    std::vector<Bytes> requests;
    const char* password;  // null: never set
  };
  const Bytes small = Hex("3003020107");
  const Bytes large(300, 0x5A);  // long length forms on every level
  const Case cases[] = {
      {"two requests", {small, Hex("30050201080500")}, "OTP-1"},
      {"no requests", {}, "OTP-2"},
      {"no password", {small}, nullptr},
      {"long request", {Element(0x30, large), small}, "a longer one-time password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDerCMC cmc;
    for (const Bytes& request : c.requests)
      ASSERT_EQ(cmc.AddRequest(request.data(), static_cast<u32>(request.size())), 0);
    // A null password skips the setter, yet the expected bytes still hold the message with empty
    // text.
    if (c.password) {
      const std::string password = c.password;
      ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const u8*>(password.data()),
                                       static_cast<u32>(password.size())),
                0);
    }
    EXPECT_EQ(ToHex(Encode(cmc)), ToHex(Expected(c.requests, c.password ? c.password : "")));
    EXPECT_EQ(cmc.version, 3u);
  }
}

TEST(DerCMC, ParsesWithOpensslDownToTheRequests) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  CDerCMC cmc;
  const Bytes request = Hex("3003020107");
  ASSERT_EQ(cmc.AddRequest(request.data(), 5), 0);
  const Bytes out = Encode(cmc);
  // mkstemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/vemox-cmc-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  cryptotest::WriteFile(path, out);
  const std::string text = cryptotest::Openssl({"asn1parse", "-inform", "DER", "-in", path, "-i"});
  std::remove(path);
  EXPECT_NE(text.find(":pkcs7-signedData"), std::string::npos) << text;
  EXPECT_NE(text.find("OCTET STRING"), std::string::npos) << text;
}

TEST(DerCMC, ShortRoomFailsAtEveryLength) {
  CDerCMC cmc;
  const Bytes request = Hex("3003020107");
  ASSERT_EQ(cmc.AddRequest(request.data(), 5), 0);
  ASSERT_EQ(cmc.AddRequest(request.data(), 5), 0);
  const Bytes whole = Encode(cmc);
  ASSERT_FALSE(whole.empty());
  for (u32 capacity = 0; capacity < whole.size(); ++capacity) {
    // The spare byte keeps out.data() usable at capacity 0, so the failure comes from the lack of
    // room and not from a missing buffer.
    Bytes out(capacity + 1);
    u32 length = capacity;
    EXPECT_LT(cmc.Encode(out.data(), &length), 0) << capacity;
  }
}

TEST(DerCMC, RefusesMissingInputAndReplacesThePassword) {
  CDerCMC cmc;
  EXPECT_EQ(cmc.AddRequest(nullptr, 5), -3);
  EXPECT_EQ(cmc.SetOneTimePassword(nullptr, 3), -3);
  EXPECT_EQ(cmc.requestCount, 0u);
  const u8 first[] = {'a', 'b', 'c'};
  const u8 second[] = {'x'};
  ASSERT_EQ(cmc.SetOneTimePassword(first, 3), 0);
  ASSERT_EQ(cmc.SetOneTimePassword(second, 1), 0);
  // The second password is shorter on purpose: anything left of "abc" would show up in the bytes.
  EXPECT_EQ(ToHex(Encode(cmc)), ToHex(Expected({}, "x")));
  EXPECT_EQ(cmc.Encode(nullptr, nullptr), -3);
}

}  // namespace
