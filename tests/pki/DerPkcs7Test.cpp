// The CMS codec on messages made by OpenSSL (the committed fuzz seeds) and on
// hand-built structures for the edge cases of the decoder and encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../fuzz/Pkcs7FuzzTarget.h"
#include "common/CorpusReplay.h"
#include "common/DerWriter.h"
#include "pki/DerPkcs7.h"

namespace {

using derwriter::Tlv;
using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;

Bytes Seed(const char* name) { return testcorpus::ReadAll(testcorpus::Folder("pkcs7") / name); }

const Bytes kOidData = Hex("06092A864886F70D010701");
const Bytes kOidSigned = Hex("06092A864886F70D010702");
const Bytes kOidEnveloped = Hex("06092A864886F70D010703");
const Bytes kAes128Cbc = Tlv(0x30, Cat({Hex("060960864801650304010205"), Tlv(0x04, Bytes(16, 0x11))}));

Bytes ContentInfo(const Bytes& type, const Bytes& inner) { return Tlv(0x30, Cat({type, Tlv(0xA0, inner)})); }

Bytes Encode(CDerPkcs7& message) {
  Bytes out(16384);
  u32 length = static_cast<u32>(out.size());
  EXPECT_EQ(message.Encode(out.data(), &length), 0);
  out.resize(length);
  return out;
}

// An envelope of one hand-made encrypted content element.
Bytes Envelope(const Bytes& encryptedContent, const Bytes& recipients = Bytes()) {
  const Bytes info = Tlv(0x30, Cat({kOidData, kAes128Cbc, encryptedContent}));
  return ContentInfo(kOidEnveloped, Tlv(0x30, Cat({Hex("020100"), Tlv(0x31, recipients), info})));
}

TEST(DerPkcs7Corpus, ReplaysEveryInput) { testcorpus::Replay("pkcs7", fuzz::Pkcs7FuzzOne); }

TEST(DerPkcs7, LoadsOpensslMessages) {
  struct Case {
    const char* file;
    const char* type;
    u32 certificates;
    u32 recipients;
    bool signedAttributes;
    const char* content;
  };
  const Case cases[] = {
      {"signed-rsa.p7s", kOidPkcs7SignedData, 1, 0, true, "hello cms\n"},
      {"detached-ec.p7s", kOidPkcs7SignedData, 1, 0, true, ""},
      {"enveloped-oaep.p7m", kOidPkcs7EnvelopedData, 0, 1, false, nullptr},
      {"enveloped-ec.p7m", kOidPkcs7EnvelopedData, 0, 1, false, nullptr},
      {"enveloped-two-stream.p7m", kOidPkcs7EnvelopedData, 0, 2, false, nullptr},
      {"data.p7", kOidPkcs7Data, 0, 0, false, "hello cms\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes der = Seed(c.file);
    CDerPkcs7 message;
    ASSERT_EQ(message.Load(der.data(), static_cast<u32>(der.size())), 0);
    EXPECT_STREQ(message.contentType, c.type);
    EXPECT_EQ(message.certificateCount, c.certificates);
    EXPECT_EQ(message.recipients.size(), c.recipients);
    EXPECT_EQ(message.signedAttributes.data != nullptr, c.signedAttributes);
    if (c.content) {
      Bytes octets;
      ASSERT_TRUE(message.GetContentOctets(&octets));
      EXPECT_EQ(std::string(octets.begin(), octets.end()), c.content);
    }
    if (c.certificates) {
      EXPECT_EQ(message.FindSignerCertificate(), 0);
    }
    if (std::strcmp(c.type, kOidPkcs7EnvelopedData) == 0) {
      EXPECT_GT(message.encryptedContent.length, 0u);
    }
  }
}

TEST(DerPkcs7, ReadsRecipientsOfBothKinds) {
  const Bytes der = Seed("enveloped-two-stream.p7m");
  CDerPkcs7 message;
  ASSERT_EQ(message.Load(der.data(), static_cast<u32>(der.size())), 0);
  ASSERT_EQ(message.recipients.size(), 2u);
  EXPECT_EQ(message.recipients[0].kind, 1);
  EXPECT_STREQ(message.recipients[0].keyEncryption.oid.text, "1.2.840.113549.1.1.1");
  EXPECT_EQ(message.recipients[0].encryptedKey.length, 256u);
  const CmsRecipient& agree = message.recipients[1];
  EXPECT_EQ(agree.kind, 2);
  EXPECT_EQ(agree.version.value, 3u);
  EXPECT_STREQ(agree.wrap.oid.text, "1.2.840.113549.1.9.16.3.6");
  ASSERT_EQ(agree.encryptedKeyCount, 1u);
  EXPECT_EQ(agree.encryptedKeys[0].encryptedKey.length, 40u);
  EXPECT_EQ(agree.originator.data[0], 0xA1);
  EXPECT_TRUE(message.HasKeyAgreeRecipient());
  EXPECT_STREQ(message.contentEncryption.oid.text, "1.2.840.113549.3.7");
}

TEST(DerPkcs7, KeepsEveryCertificateOfABundle) {
  // A signedData without signers: the load fails, the certificates stay.
  const Bytes der = Seed("bundle.p7b");
  CDerPkcs7 message;
  EXPECT_NE(message.Load(der.data(), static_cast<u32>(der.size())), 0);
  ASSERT_EQ(message.certificateCount, 2u);
  // Many small certificates in little space: none is dropped.
  Bytes one;
  {
    u8* data = nullptr;
    u32 length = 0;
    message.certificates[1].GetData(&data, &length);
    one.assign(data, data + length);
  }
  Bytes many;
  for (int i = 0; i < 12; ++i) many = Cat({many, one});
  const Bytes signedData =
      Tlv(0x30, Cat({Hex("020101"), Hex("3100"), Tlv(0x30, kOidData), Tlv(0xA0, many), Hex("3100")}));
  CDerPkcs7 bundle;
  const Bytes message12 = ContentInfo(kOidSigned, signedData);
  EXPECT_NE(bundle.Load(message12.data(), static_cast<u32>(message12.size())), 0);
  EXPECT_EQ(bundle.certificateCount, 12u);
}

TEST(DerPkcs7, SignedDataStructureCases) {
  const Bytes der = Seed("signed-rsa.p7s");
  CDerPkcs7 reference;
  ASSERT_EQ(reference.Load(der.data(), static_cast<u32>(der.size())), 0);
  u8* certificate = nullptr;
  u32 certificateLength = 0;
  reference.certificates[0].GetData(&certificate, &certificateLength);
  const Bytes cert(certificate, certificate + certificateLength);
  const Bytes signer = Tlv(
      0x30,
      Cat({Hex("020101"),
           Tlv(0x30, Cat({Bytes(reference.signerIssuer.data,
                                reference.signerIssuer.data + reference.signerIssuer.length),
                          Tlv(0x02, Bytes(reference.signerSerial.data,
                                          reference.signerSerial.data + reference.signerSerial.length))})),
           Hex("300B0609608648016503040201"), Hex("300D06092A864886F70D0101010500"),
           Tlv(0x04, Bytes(256, 1))}));
  const Bytes digests = Hex("310D300B0609608648016503040201");
  const Bytes encapsulated = Tlv(0x30, Cat({kOidData, Tlv(0xA0, Tlv(0x04, Bytes{'a', 'b'}))}));
  struct Case {
    const char* name;
    Bytes body;
    bool loads;
  };
  const Case cases[] = {
      {"complete", Cat({Hex("020101"), digests, encapsulated, Tlv(0xA0, cert), Tlv(0x31, signer)}), true},
      {"detached", Cat({Hex("020101"), digests, Tlv(0x30, kOidData), Tlv(0xA0, cert), Tlv(0x31, signer)}),
       true},
      {"revocation lists skipped",
       Cat({Hex("020101"), digests, encapsulated, Tlv(0xA0, cert), Hex("A100"), Tlv(0x31, signer)}), true},
      {"no certificates", Cat({Hex("020101"), digests, encapsulated, Tlv(0x31, signer)}), false},
      {"empty signer infos", Cat({Hex("020101"), digests, encapsulated, Tlv(0xA0, cert), Hex("3100")}),
       false},
      {"version of two bytes",
       Cat({Hex("02020001"), digests, encapsulated, Tlv(0xA0, cert), Tlv(0x31, signer)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes message = ContentInfo(kOidSigned, Tlv(0x30, c.body));
    CDerPkcs7 p7;
    EXPECT_EQ(p7.Load(message.data(), static_cast<u32>(message.size())) == 0, c.loads);
    if (c.loads) {
      EXPECT_EQ(p7.FindSignerCertificate(), 0);
      EXPECT_EQ(p7.signature.length, 256u);
    }
  }
  const Bytes bad = ContentInfo(kOidSigned, Tlv(0x30, Cat({Hex("02020001"), digests})));
  CDerPkcs7 p7;
  EXPECT_EQ(p7.Load(bad.data(), static_cast<u32>(bad.size())), kDerBadTag);
}

TEST(DerPkcs7, TrailingBytesStayOutOfTheMessage) {
  const Bytes der = Seed("enveloped-oaep.p7m");
  const Bytes appended = Cat({der, Hex("30030201FF")});
  CDerPkcs7 message;
  ASSERT_EQ(message.Load(appended.data(), static_cast<u32>(appended.size())), 0);
  u8* data = nullptr;
  u32 length = 0;
  message.GetData(&data, &length);
  EXPECT_EQ(Bytes(data, data + length), der);
}

TEST(DerPkcs7, MatchesTheMessageDigestAttribute) {
  const Bytes der = Seed("signed-rsa.p7s");
  CDerPkcs7 message;
  ASSERT_EQ(message.Load(der.data(), static_cast<u32>(der.size())), 0);
  // The digest the attribute holds, read element by element.
  DerOid oid{};
  DerValue values{};
  u32 top = 0;
  ASSERT_GT(DerDecodeHeader(message.signedAttributes.data, message.signedAttributes.length, &top), 0);
  const u8* at = message.signedAttributes.data + top;
  const u8* end = message.signedAttributes.data + message.signedAttributes.length;
  Bytes stored;
  while (at < end) {
    u32 header = 0;
    const int content = DerDecodeHeader(at, static_cast<u32>(end - at), &header);
    ASSERT_GE(content, 0);
    ASSERT_EQ(CDerPkcs7::DecodeAttribute(at, header + content, &oid, &values), 0);
    if (std::strcmp(oid.text, kOidPkcs9MessageDigest) == 0)
      stored.assign(values.data + 2, values.data + values.length);
    at += header + content;
  }
  ASSERT_EQ(stored.size(), 32u);
  EXPECT_TRUE(message.MatchSignedAttribute(kOidPkcs9MessageDigest, stored.data(), 32));
  EXPECT_FALSE(message.MatchSignedAttribute(kOidPkcs9MessageDigest, stored.data(), 31));
  Bytes changed = stored;
  changed[31] ^= 1;
  EXPECT_FALSE(message.MatchSignedAttribute(kOidPkcs9MessageDigest, changed.data(), 32));
  EXPECT_FALSE(message.MatchSignedAttribute("1.2.3.4", stored.data(), 32));
}

TEST(DerPkcs7, EncryptedContentForms) {
  const Bytes three = Tlv(0xA0, Cat({Tlv(0x04, Hex("0102")), Tlv(0x04, Hex("03")), Tlv(0x04, Hex("0405"))}));
  const Bytes indefinite =
      Cat({Hex("A080"), Tlv(0x04, Hex("0102")), Tlv(0x04, Hex("03")), Tlv(0x04, Hex("0405")), Hex("0000")});
  struct Case {
    const char* name;
    Bytes element;
    int rc;
  };
  const Case cases[] = {
      {"primitive", Tlv(0x80, Hex("0102030405")), 0},
      {"three octet strings", three, 0},
      {"indefinite", indefinite, 0},
      {"inner element of another tag", Tlv(0xA0, Cat({Tlv(0x04, Hex("01")), Tlv(0x02, Hex("01"))})),
       kDerBadTag},
      {"other tag", Tlv(0x81, Hex("01")), kDerBadTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = Envelope(c.element);
    CDerPkcs7 message;
    EXPECT_EQ(message.Load(der.data(), static_cast<u32>(der.size())), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(message.encryptedContent.data,
                      message.encryptedContent.data + message.encryptedContent.length),
                Hex("0102030405"));
    }
  }
}

TEST(DerPkcs7, RecipientsOfOtherKindsKeepAnEntryAndAreLeftOut) {
  const Bytes der = Seed("enveloped-oaep.p7m");
  CDerPkcs7 reference;
  ASSERT_EQ(reference.Load(der.data(), static_cast<u32>(der.size())), 0);
  // The key transport recipient as OpenSSL wrote it, between a [2] and a [3].
  const Bytes kek = Tlv(0xA2, Hex("020104"));
  const Bytes password = Tlv(0xA3, Hex("020100"));
  // Re-encode the transport recipient from its decoded parts.
  const CmsRecipient& r = reference.recipients[0];
  const Bytes transport =
      Tlv(0x30, Cat({Hex("020100"),
                     Tlv(0x30, Cat({Bytes(r.issuer.data, r.issuer.data + r.issuer.length),
                                    Tlv(0x02, Bytes(r.serial.data, r.serial.data + r.serial.length))})),
                     Bytes(r.keyEncryption.encoding.data,
                           r.keyEncryption.encoding.data + r.keyEncryption.encoding.length),
                     Tlv(0x04, Bytes(r.encryptedKey.data, r.encryptedKey.data + r.encryptedKey.length))}));
  const Bytes message = Envelope(Tlv(0x80, Hex("00112233")), Cat({kek, transport, password}));
  CDerPkcs7 p7;
  ASSERT_EQ(p7.Load(message.data(), static_cast<u32>(message.size())), 0);
  ASSERT_EQ(p7.recipients.size(), 3u);
  EXPECT_EQ(p7.recipients[0].kind, 0);
  EXPECT_EQ(p7.recipients[1].kind, 1);
  EXPECT_EQ(p7.recipients[2].kind, 0);
  CDerPkcs7 again;
  const Bytes encoded = Encode(p7);
  ASSERT_EQ(again.Load(encoded.data(), static_cast<u32>(encoded.size())), 0);
  ASSERT_EQ(again.recipients.size(), 1u);
  EXPECT_EQ(again.recipients[0].kind, 1);
}

TEST(DerPkcs7, RecipientInfoTableIsBounded) {
  // 110 one-entry recipients of 90 bytes: 9900 bytes give 100 entries.
  Bytes infos;
  for (int i = 0; i < 110; ++i) infos = Cat({infos, Tlv(0xA4, Bytes(88, 0))});
  ASSERT_GE(infos.size(), 9800u);
  const Bytes der = Envelope(Tlv(0x80, Hex("00")), infos);
  CDerPkcs7 message;
  ASSERT_EQ(message.Load(der.data(), static_cast<u32>(der.size())), 0);
  EXPECT_EQ(message.recipients.size(), 100u);
}

TEST(DerPkcs7, EnvelopeVersionsFollowTheRecipients) {
  const Bytes der = Seed("signed-rsa.p7s");
  CDerPkcs7 source;
  ASSERT_EQ(source.Load(der.data(), static_cast<u32>(der.size())), 0);
  CDerCertificate& certificate = source.certificates[0];
  const Bytes originator = Hex("A1133009060728648ECE3D020103060004010203");
  struct Case {
    const char* name;
    bool agree;
    const char* envelope;  // version INTEGER element
  };
  for (const Case& c : {Case{"transport only", false, "020100"}, Case{"with agreement", true, "020102"}}) {
    SCOPED_TRACE(c.name);
    CDerPkcs7 message;
    const Bytes iv = Hex("04100102030405060708090A0B0C0D0E0F10");
    ASSERT_EQ(message.SetEncryptedContent(Hex("AABB").data(), 2, "2.16.840.1.101.3.4.1.2", iv.data(),
                                          static_cast<u32>(iv.size())),
              0);
    ASSERT_EQ(message.AddKeyTransRecipient(certificate, "1.2.840.113549.1.1.1", Hex("0102").data(), 2), 0);
    if (c.agree) {
      ASSERT_EQ(
          message.AddKeyAgreeRecipient(certificate, originator.data(), static_cast<u32>(originator.size()),
                                       "1.3.132.1.11.1", "2.16.840.1.101.3.4.1.5", Hex("0304").data(), 2),
          0);
    }
    const Bytes encoded = Encode(message);
    // SEQUENCE { OID, [0] { SEQUENCE { version ...
    const u8* at = encoded.data();
    const auto enter = [&](u32 skip) {
      u32 header = 0;
      const u32 left = static_cast<u32>(encoded.data() + encoded.size() - at);
      ASSERT_GE(DerDecodeHeader(at, left, &header), 0);
      at += header + skip;
    };
    enter(11);
    enter(0);
    enter(0);
    EXPECT_EQ(Bytes(at, at + 3), Hex(c.envelope));
    CDerPkcs7 back;
    ASSERT_EQ(back.Load(encoded.data(), static_cast<u32>(encoded.size())), 0);
    ASSERT_EQ(back.recipients.size(), c.agree ? 2u : 1u);
    EXPECT_EQ(back.recipients[0].version.value, 0u);
    if (c.agree) {
      EXPECT_EQ(back.recipients[1].version.value, 3u);
      EXPECT_STREQ(back.recipients[1].wrap.oid.text, "2.16.840.1.101.3.4.1.5");
      // The AES wrap identifier carries no parameters.
      EXPECT_EQ(back.recipients[1].wrap.parameters.length, 0u);
      u32 index = 9;
      EXPECT_EQ(back.FindRecipient(certificate, &index), 0);
      EXPECT_EQ(index, 0u);
    }
    // The encrypted content is a constructed [0] of one OCTET STRING.
    const Bytes tail(encoded.end() - 6, encoded.end());
    EXPECT_EQ(tail, Hex("A0040402AABB"));
  }
}

TEST(DerPkcs7, SigningTimeAndAttributeOrder) {
  struct Case {
    i64 time;
    const char* element;
  };
  const Case cases[] = {
      {2524607999, "170D3439313233313233353935395A"},      // 2049-12-31 23:59:59
      {2524608000, "180F32303530303130313030303030305A"},  // 2050-01-01
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    CDerPkcs7 message;
    ASSERT_EQ(message.SetDigest("2.16.840.1.101.3.4.2.1", Bytes(32, 7).data(), 32), 0);
    message.SetSigningTime(c.time, false);
    Bytes tbs(512);
    u32 length = static_cast<u32>(tbs.size());
    ASSERT_EQ(message.GetDataToBeSigned(tbs.data(), &length), 0);
    tbs.resize(length);
    EXPECT_EQ(tbs[0], 0x31);
    const Bytes time = Hex(c.element);
    EXPECT_NE(std::search(tbs.begin(), tbs.end(), time.begin(), time.end()), tbs.end());
    // DER SET OF order: each attribute's encoding not above the next.
    std::vector<Bytes> attributes;
    u32 header = 0;
    DerDecodeHeader(tbs.data(), length, &header);
    for (u32 at = header; at < length;) {
      u32 h = 0;
      const int content = DerDecodeHeader(tbs.data() + at, length - at, &h);
      ASSERT_GT(content, 0);
      attributes.emplace_back(tbs.begin() + at, tbs.begin() + at + h + content);
      at += h + content;
    }
    ASSERT_EQ(attributes.size(), 3u);
    EXPECT_TRUE(std::is_sorted(attributes.begin(), attributes.end()));
  }
}

TEST(DerPkcs7, ArgumentLimits) {
  CDerPkcs7 message;
  const std::string long64(64, '1');
  const std::string long63(63, '1');
  EXPECT_EQ(message.SetContent(Hex("01").data(), 1, long64.c_str()), kDerBadOid);
  EXPECT_EQ(message.SetContent(Hex("01").data(), 1, long63.c_str()), 0);
  EXPECT_EQ(message.SetDigest(nullptr, Hex("01").data(), 1), kDerBadOid);
  EXPECT_EQ(message.SetEncryptedContent(Hex("01").data(), 1, long64.c_str(), nullptr, 0), kDerBadOid);
  EXPECT_EQ(message.SetHostInfo(std::string(256, 'h').c_str()), kDerBadOid);
  // A content type other than the three.
  const Bytes other = ContentInfo(Hex("06092A864886F70D010706"), Hex("0400"));
  EXPECT_EQ(message.Load(other.data(), static_cast<u32>(other.size())), kDerUnsupported);
}

TEST(DerPkcs7, HostInfoThatDoesNotResolveFailsTheSignature) {
  CDerPkcs7 message;
  ASSERT_EQ(message.SetDigest("2.16.840.1.101.3.4.2.1", Bytes(32, 7).data(), 32), 0);
  message.SetSigningTime(1700000000, false);
  ASSERT_EQ(message.SetHostInfo("no-such-host.invalid"), 0);
  Bytes tbs(1024);
  u32 length = static_cast<u32>(tbs.size());
  EXPECT_EQ(message.GetDataToBeSigned(tbs.data(), &length), kDerBadOid);
}

}  // namespace
