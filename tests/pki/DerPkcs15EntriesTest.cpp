#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pki/DerPkcs15Entries.h"

namespace {

using derwriter::Tlv;
using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;
using testbytes::Text;
using testbytes::ToHex;

std::string HexOf(const DerValue& value) { return value.length ? ToHex(value.data, value.length) : ""; }
std::string Str(const DerValue& value) {
  return value.length ? std::string(reinterpret_cast<const char*>(value.data), value.length) : std::string();
}

class DerPkcs15Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }

 private:
  TraceOutputCallback saved_ = nullptr;
};

// Pieces of entries as cards hold them.
const Bytes kPath = Tlv(0x30, Hex("04 04 3F 00 44 01"));
Bytes Common(const char* label, const Bytes& rest = {}) {
  return Tlv(0x30, Cat(Tlv(0x0C, Text(label)), rest));
}
const Bytes kPrivateFlags = Hex("03 02 07 80");
const Bytes kRules = Tlv(0x30, Tlv(0x30, Cat(Hex("03 02 07 80"), Hex("04 01 01"))));
Bytes KeyClass(const Bytes& rest) { return Tlv(0x30, Cat(Hex("04 02 45 01 03 03 06 20 40"), rest)); }
Bytes RsaType(const Bytes& keyInfo = {}) {
  return Tlv(0xA1, Tlv(0x30, Cat({kPath, Hex("02 02 08 00"), keyInfo})));
}
Bytes EcType(const Bytes& keyInfo = {}) { return Tlv(0xA1, Tlv(0x30, Cat(kPath, keyInfo))); }
const Bytes kName = Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat(Hex("06 03 55 04 03"), Tlv(0x0C, Text("Alice"))))));

template <typename Entry>
Entry Zeroed() {
  Entry entry;
  std::memset(&entry, 0, sizeof entry);
  return entry;
}

// ---- Round trip -------------------------------------------------------------

// Each entry read and written back unchanged gives the same bytes.
TEST_F(DerPkcs15Entries, RoundTripByteExact) {
  struct Case {
    const char* name;
    Bytes input;
    enum { kPrivate, kPublic, kCertificate, kData } kind;
  };
  const Case cases[] = {
      {"rsa private key, every field",
       Tlv(0x30, Cat({Common("Sign key", Cat({kPrivateFlags, Hex("04 01 01 02 01 01"), kRules})),
                      KeyClass(Cat({Hex("01 01 00 03 02 03 B8 02 01 02"), Tlv(0x18, Text("20260101000000Z")),
                                    Tlv(0x80, Text("20300101000000Z")), Tlv(0xA1, Hex("02 01 01"))})),
                      Tlv(0xA0, Tlv(0x30, Cat(kName, Tlv(0xA0, Tlv(0x30, Hex("02 01 04 04 02 AA BB")))))),
                      RsaType(Tlv(0x30, Hex("04 01 07")))})),
       Case::kPrivate},
      {"rsa private key, parameters key info and no subclass",
       Tlv(0x30, Cat({Common("Key"), KeyClass({}), RsaType(Tlv(0x30, Hex("05 00 30 03 02 01 01")))})),
       Case::kPrivate},
      {"rsa private key, an integer reference",
       Tlv(0x30, Cat({Common("Key"), KeyClass({}), RsaType(Hex("02 01 05"))})), Case::kPrivate},
      {"ec private key without key info",
       Tlv(0xA0, Cat({Common("EC key"), KeyClass(Hex("02 01 03")), EcType()})), Case::kPrivate},
      {"rsa public key with subject",
       Tlv(0x30, Cat({Common("Pub"), KeyClass({}), Tlv(0xA0, Tlv(0x30, kName)), RsaType()})), Case::kPublic},
      {"ec public key with key info",
       Tlv(0xA0, Cat({Common("Pub EC"), KeyClass({}), EcType(Tlv(0x30, Hex("06 01 2A")))})), Case::kPublic},
      {"certificate, every field",
       Tlv(0x30, Cat({Common("Cert", Hex("03 02 06 40")),
                      Tlv(0x30, Cat({Hex("04 02 45 01 01 01 FF"), Tlv(0x30, Hex("02 01 04 04 01 99"))})),
                      Tlv(0xA1, Tlv(0x30, Cat({kPath, kName, Tlv(0xA0, kName), Hex("02 02 01 23")})))})),
       Case::kCertificate},
      {"certificate, subject without issuer",
       Tlv(0x30, Cat({Common("Cert"), Tlv(0x30, Hex("04 01 01")), Tlv(0xA1, Tlv(0x30, Cat(kPath, kName)))})),
       Case::kCertificate},
      {"opaque data object",
       Tlv(0x30, Cat({Common("Data", Hex("03 02 06 40")),
                      Tlv(0x30, Cat(Tlv(0x0C, Text("App")), Hex("06 03 2B 06 01"))), Tlv(0xA1, kPath)})),
       Case::kData},
      {"external data object",
       Tlv(0xA0, Cat({Common("Ext"), Tlv(0x30, Tlv(0x0C, Text("App"))), Tlv(0xA1, kPath)})), Case::kData},
      {"oid data object",
       Tlv(0xA1, Cat({Common("Oid"), Tlv(0x30, Hex("06 02 2A 03")),
                      Tlv(0xA1, Tlv(0x30, Cat(Hex("06 03 2B 06 01"), kPath)))})),
       Case::kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 n = static_cast<u32>(c.input.size());
    Bytes out(c.input.size() + 16);
    u32 length = static_cast<u32>(out.size());
    int rc = -100;
    switch (c.kind) {
      case Case::kPrivate: {
        auto entry = Zeroed<Pkcs15KeyEntry>();
        ASSERT_EQ(DerPkcs15DecodePrivateKey(&entry, c.input.data(), n), 0);
        rc = DerPkcs15EncodePrivateKey(entry, out.data(), &length);
        break;
      }
      case Case::kPublic: {
        auto entry = Zeroed<Pkcs15PublicKeyEntry>();
        ASSERT_EQ(DerPkcs15DecodePublicKey(&entry, c.input.data(), n), 0);
        rc = DerPkcs15EncodePublicKey(entry, out.data(), &length);
        break;
      }
      case Case::kCertificate: {
        auto entry = Zeroed<Pkcs15CertificateEntry>();
        ASSERT_EQ(DerPkcs15DecodeCertificate(&entry, c.input.data(), n), 0);
        rc = DerPkcs15EncodeCertificate(entry, out.data(), &length);
        break;
      }
      case Case::kData: {
        auto entry = Zeroed<Pkcs15DataObjectEntry>();
        ASSERT_EQ(DerPkcs15DecodeDataObject(&entry, c.input.data(), n), 0);
        rc = DerPkcs15EncodeDataObject(&entry, out.data(), &length);
        break;
      }
    }
    ASSERT_EQ(rc, 0) << TraceLines::Dump();
    out.resize(length);
    EXPECT_EQ(ToHex(out), ToHex(c.input));
  }
}

// ---- Edge cases -----------------------------------------------------------------

TEST_F(DerPkcs15Entries, EcPrivateKeyWithoutKeyInfo) {
  const Bytes input = Tlv(0xA0, Cat({Common("EC"), KeyClass({}), EcType()}));
  auto entry = Zeroed<Pkcs15KeyEntry>();
  ASSERT_EQ(DerPkcs15DecodePrivateKey(&entry, input.data(), static_cast<u32>(input.size())), 0);
  EXPECT_EQ(entry.kind, 2u);
  EXPECT_EQ(entry.keyInfo.kind, 0u);
  EXPECT_EQ(HexOf(entry.value.path.path), "3f004401");
  EXPECT_EQ(entry.key.native, 1u);
  EXPECT_EQ(entry.key.nativePresent, 1u);
  u8 out[256];
  u32 length = sizeof out;
  ASSERT_EQ(DerPkcs15EncodePrivateKey(entry, out, &length), 0);
  const std::string written = ToHex(out, length);
  EXPECT_EQ(written.substr(0, 2), "a0");
  EXPECT_NE(written.find(ToHex(EcType())), std::string::npos);
  EXPECT_EQ(written.find("0101"), std::string::npos) << "no native element";
}

// The fields of the key and certificate attributes that the writer puts out
// only in some forms, read from the input and written back.
TEST_F(DerPkcs15Entries, OptionalFieldsAreWrittenAsRead) {
  struct Case {
    const char* name;
    Bytes keyClassRest;
    const char* present;  // in the written entry
    const char* absent;
  };
  const Case cases[] = {
      {"native false", Hex("01 01 00"), "010100", "0101ff"},
      {"endDate alone", Tlv(0x80, Text("2030")), "800432303330", "1804"},
      {"startDate alone", Tlv(0x18, Text("2026")), "180432303236", "8004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = Tlv(0x30, Cat({Common("K"), KeyClass(c.keyClassRest), RsaType()}));
    auto entry = Zeroed<Pkcs15KeyEntry>();
    ASSERT_EQ(DerPkcs15DecodePrivateKey(&entry, input.data(), static_cast<u32>(input.size())), 0);
    u8 out[256];
    u32 length = sizeof out;
    ASSERT_EQ(DerPkcs15EncodePrivateKey(entry, out, &length), 0);
    const std::string written = ToHex(out, length);
    EXPECT_NE(written.find(c.present), std::string::npos);
    EXPECT_EQ(written.find(c.absent), std::string::npos);
    EXPECT_EQ(written, ToHex(input));
  }
}

TEST_F(DerPkcs15Entries, CertificateWithoutAuthority) {
  const Bytes input =
      Tlv(0x30, Cat({Common("C"), Tlv(0x30, Hex("04 01 07")), Tlv(0xA1, Tlv(0x30, Cat(kPath, kName)))}));
  auto entry = Zeroed<Pkcs15CertificateEntry>();
  ASSERT_EQ(DerPkcs15DecodeCertificate(&entry, input.data(), static_cast<u32>(input.size())), 0);
  EXPECT_EQ(entry.authority, 0u);
  EXPECT_EQ(entry.authorityPresent, 1u);
  EXPECT_EQ(HexOf(entry.subject), ToHex(kName).substr(4));
  EXPECT_EQ(entry.issuer.length, 0u);
  u8 out[256];
  u32 length = sizeof out;
  ASSERT_EQ(DerPkcs15EncodeCertificate(entry, out, &length), 0);
  EXPECT_EQ(ToHex(out, length), ToHex(input));
}

TEST_F(DerPkcs15Entries, DataObjectWritersFillAndKeep) {
  // Without applicationName and applicationOID the label stands in.
  const Bytes label = Text("Config");
  auto entry = Zeroed<Pkcs15DataObjectEntry>();
  entry.kind = kPkcs15DataOpaque;
  entry.common.label = {label.data(), static_cast<u32>(label.size())};
  const Bytes id = Hex("3F 00 50 01");
  entry.value.path.path = {id.data(), static_cast<u32>(id.size())};
  u8 out[256];
  u32 length = sizeof out;
  ASSERT_EQ(DerPkcs15EncodeDataObject(&entry, out, &length), 0);
  EXPECT_EQ(Str(entry.applicationName), "Config");
  const Bytes expected = Tlv(0x30, Cat({Common("Config"), Tlv(0x30, Tlv(0x0C, label)),
                                        Tlv(0xA1, Tlv(0x30, Hex("04 04 3F 00 50 01")))}));
  EXPECT_EQ(ToHex(out, length), ToHex(expected));

  // An oidDO made by the writer reads back with its OID and path; a bare OID
  // content is wrapped in 06.
  const Bytes oid = Hex("2B 06 01 04 01");
  auto oidEntry = Zeroed<Pkcs15DataObjectEntry>();
  oidEntry.kind = kPkcs15DataOid;
  oidEntry.common.label = entry.common.label;
  oidEntry.id.der = oid.data();
  oidEntry.id.length = static_cast<u32>(oid.size());
  oidEntry.value.path.path = entry.value.path.path;
  length = sizeof out;
  ASSERT_EQ(DerPkcs15EncodeDataObject(&oidEntry, out, &length), 0);
  auto back = Zeroed<Pkcs15DataObjectEntry>();
  ASSERT_EQ(DerPkcs15DecodeDataObject(&back, out, length), 0);
  EXPECT_EQ(back.kind, 3u);
  EXPECT_STREQ(back.id.text, "1.3.6.1.4.1");
  EXPECT_EQ(HexOf(back.value.path.path), "3f005001");

  // The skip kind writes nothing.
  oidEntry.kind = kPkcs15DataSkip;
  length = sizeof out;
  EXPECT_EQ(DerPkcs15EncodeDataObject(&oidEntry, out, &length), 0);
  EXPECT_EQ(length, 0u);
}

TEST_F(DerPkcs15Entries, ReadersRefuseWhatTheyDontSupport) {
  struct Case {
    const char* name;
    Bytes input;
    int result;
    u32 kind;
    const char* logged;
    enum { kPrivate, kPublic, kSecret, kCertificate, kData, kAuth } reader;
  };
  const Bytes body = Cat(Common("X"), KeyClass({}));
  const Case cases[] = {
      {"private key tagged A1", Tlv(0xA1, body), -6, 3, "DerPkcs15 - Unsupported private key type",
       Case::kPrivate},
      {"public key tagged A2", Tlv(0xA2, body), -6, 3, "DerPkcs15 - Unsupported public key type",
       Case::kPublic},
      {"secret key tagged A5", Tlv(0xA5, body), -6, 7, "DerPkcs15 - Unsupported secret key type",
       Case::kSecret},
      {"certificate without a sequence", Tlv(0x30, Hex("04 01 01")), -3, 3,
       "DerPkcs15 - Unsupported certificate object", Case::kCertificate},
      {"data object tagged A2", Tlv(0xA2, body), -6, 0, "DerPkcs15 - Unknown data object", Case::kData},
      {"empty data object", {}, 0, 0, nullptr, Case::kData},
      {"authKey authentication object", Tlv(0xA1, body), -3, 0,
       "DerPkcs15 - Ignored authentication object: authKey", Case::kAuth},
      {"biometric authentication object", Tlv(0xA0, body), -3, 0,
       "DerPkcs15 - Ignored authentication object: biometric", Case::kAuth},
      {"key without usage", Tlv(0x30, Cat(Common("X"), Tlv(0x30, Hex("04 01 01")))), -3, 3,
       "DerPkcs15 - Key usage flags are missing", Case::kPrivate},
      {"key without common attributes", Tlv(0x30, Hex("30 00")), -3, 3,
       "DerPkcs15 - Common object attributes missing", Case::kPrivate},
      {"rsa key without modulus length", Tlv(0x30, Cat(body, Tlv(0xA1, Tlv(0x30, kPath)))), -3, 3,
       "DerPkcs15 - Modulus length is missing", Case::kPrivate},
      {"pin without stored length",
       Tlv(0x30, Cat({Common("PIN"), Tlv(0x30, Hex("04 01 01")),
                      Tlv(0xA1, Tlv(0x30, Hex("03 02 06 40 0A 01 01 02 01 04")))})),
       -3, 0, "DerPkcs15 - Stored pin length are missing", Case::kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    const u32 n = static_cast<u32>(c.input.size());
    const u8* data = c.input.empty() ? nullptr : c.input.data();
    u32 kind = 99;
    int rc = -100;
    switch (c.reader) {
      case Case::kPrivate: {
        auto e = Zeroed<Pkcs15KeyEntry>();
        rc = DerPkcs15DecodePrivateKey(&e, data, n);
        kind = e.kind;
        break;
      }
      case Case::kPublic: {
        auto e = Zeroed<Pkcs15PublicKeyEntry>();
        rc = DerPkcs15DecodePublicKey(&e, data, n);
        kind = e.kind;
        break;
      }
      case Case::kSecret: {
        auto e = Zeroed<Pkcs15SecretKeyEntry>();
        rc = DerPkcs15DecodeSecretKey(&e, data, n);
        kind = e.kind;
        break;
      }
      case Case::kCertificate: {
        auto e = Zeroed<Pkcs15CertificateEntry>();
        rc = DerPkcs15DecodeCertificate(&e, data, n);
        kind = e.kind;
        break;
      }
      case Case::kData: {
        auto e = Zeroed<Pkcs15DataObjectEntry>();
        rc = DerPkcs15DecodeDataObject(&e, data, n);
        kind = e.kind;
        break;
      }
      case Case::kAuth: {
        auto e = Zeroed<Pkcs15AuthObjectEntry>();
        std::memset(&e, 0x5A, sizeof e);
        rc = DerPkcs15DecodeAuthObject(&e, data, n);
        const auto zero = Zeroed<Pkcs15AuthObjectEntry>();
        EXPECT_EQ(std::memcmp(&e, &zero, sizeof e), 0) << "zero-filled";
        kind = e.kind;
        break;
      }
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(kind, c.kind);
    if (c.logged) {
      EXPECT_GT(TraceLines::Count(c.logged), 0u) << TraceLines::Dump();
    }
  }
}

TEST_F(DerPkcs15Entries, PinAndSecretKeyAreRead) {
  const Bytes pin = Tlv(
      0x30,
      Cat({Common("User PIN", kPrivateFlags), Tlv(0x30, Hex("04 01 01")),
           Tlv(0xA1, Tlv(0x30, Cat({Hex("03 02 04 30 0A 01 01 02 01 04 02 01 08 02 01 10 80 01 81 04 01 FF"),
                                    Tlv(0x18, Text("20260101000000Z")), kPath})))}));
  auto entry = Zeroed<Pkcs15AuthObjectEntry>();
  ASSERT_EQ(DerPkcs15DecodeAuthObject(&entry, pin.data(), static_cast<u32>(pin.size())), 0);
  EXPECT_EQ(entry.kind, 1u);
  EXPECT_EQ(Str(entry.common.label), "User PIN");
  EXPECT_EQ(HexOf(entry.authId), "01");
  EXPECT_EQ(HexOf(entry.pin.pinFlags), "30");
  EXPECT_EQ(entry.pin.pinType.value, 1u);
  EXPECT_EQ(entry.pin.minLength.value, 4u);
  EXPECT_EQ(entry.pin.storedLength.value, 8u);
  EXPECT_EQ(entry.pin.maxLength.value, 16u);
  EXPECT_EQ(entry.pin.pinReference.value, 0x81u);
  EXPECT_EQ(HexOf(entry.pin.padChar), "ff");
  EXPECT_EQ(Str(entry.pin.lastPinChange), "20260101000000Z");
  EXPECT_EQ(HexOf(entry.pin.path.path), "3f004401");

  const Bytes secret = Tlv(0xA3, Cat({Common("AES"), KeyClass({}), Tlv(0xA0, Tlv(0x30, Hex("02 01 80"))),
                                      Tlv(0xA1, Tlv(0x30, kPath))}));
  auto key = Zeroed<Pkcs15SecretKeyEntry>();
  ASSERT_EQ(DerPkcs15DecodeSecretKey(&key, secret.data(), static_cast<u32>(secret.size())), 0);
  EXPECT_EQ(key.kind, 5u);
  EXPECT_EQ(key.keyLen.value, 128u);
  EXPECT_EQ(HexOf(key.value.path.path), "3f004401");
}

// ---- ObjectFlags ----------------------------------------------------------------

TEST_F(DerPkcs15Entries, FlagsFromEveryBit) {
  struct Case {
    const char* name;
    Bytes bits;
    u32 flags;
    enum { kObject, kAccess, kUsage } string;
  };
  const u32 notExtractable = kPkcs15FlagNotExtractable;
  const Case cases[] = {
      {"private", Hex("80"), 0x10000, Case::kObject},
      {"modifiable", Hex("40"), 0x20000, Case::kObject},
      {"object flags beyond the first byte", Hex("00 FF"), 0, Case::kObject},
      {"sensitive", Hex("80"), 0x100000 | notExtractable, Case::kAccess},
      {"extractable", Hex("40"), 0x200000, Case::kAccess},
      {"alwaysSensitive", Hex("20"), 0x400000 | notExtractable, Case::kAccess},
      {"neverExtractable", Hex("10"), 0x800000 | notExtractable, Case::kAccess},
      {"local", Hex("08"), 0x1000000 | notExtractable, Case::kAccess},
      {"empty access flags", {}, notExtractable, Case::kAccess},
      {"encrypt", Hex("80"), 0x4000000, Case::kUsage},
      {"decrypt", Hex("40"), 0x4000000, Case::kUsage},
      {"sign", Hex("20"), 0x8000000, Case::kUsage},
      {"signRecover", Hex("10"), 0x10000000, Case::kUsage},
      {"wrap", Hex("08"), 0x20000000, Case::kUsage},
      {"unwrap", Hex("04"), 0x20000000, Case::kUsage},
      {"verify", Hex("02"), 0x8000000, Case::kUsage},
      {"verifyRecover", Hex("01"), 0x10000000, Case::kUsage},
      {"derive", Hex("00 80"), 0x40000000, Case::kUsage},
      {"nonRepudiation", Hex("00 40"), 0x80000000, Case::kUsage},
      {"sign and nonRepudiation", Hex("20 40"), 0x8000000 | 0x80000000, Case::kUsage},
      {"usage beyond the second byte", Hex("00 00 FF"), 0, Case::kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DerValue bits{c.bits.empty() ? nullptr : c.bits.data(), static_cast<u32>(c.bits.size())};
    u32 flags = 0x5;  // bits already set stay
    if (c.string == Case::kObject) DerPkcs15GetObjectFlags(bits, &flags);
    if (c.string == Case::kAccess) DerPkcs15GetAccessFlags(bits, &flags);
    if (c.string == Case::kUsage) DerPkcs15GetKeyUsage(bits, &flags);
    EXPECT_EQ(flags, c.flags | 0x5);
  }
  // The bit string of the edge case: 03 03 06 20 40.
  const Bytes element = Hex("03 03 06 20 40");
  DerValue usage{};
  DerGetBitStringBits(element.data() + 2, 3, &usage);
  u32 flags = 0;
  DerPkcs15GetKeyUsage(usage, &flags);
  EXPECT_EQ(flags, 0x8000000u | 0x80000000u);
}

TEST_F(DerPkcs15Entries, BitStringsFromEveryFlag) {
  struct Case {
    const char* name;
    u32 flags;
    const char* bits;  // written bytes
    enum { kObject, kAccess, kUsage } string;
  };
  const Case cases[] = {
      {"private", 0x10000, "80", Case::kObject},
      {"modifiable", 0x20000, "40", Case::kObject},
      {"no object flag", 0x40000 | 0xFF, "00", Case::kObject},
      {"sensitive", 0x100000, "80", Case::kAccess},
      {"extractable", 0x200000, "40", Case::kAccess},
      {"alwaysSensitive", 0x400000, "20", Case::kAccess},
      {"neverExtractable", 0x800000, "10", Case::kAccess},
      {"local", 0x1000000, "08", Case::kAccess},
      {"the not-extractable mark writes nothing", 0x40000, "00", Case::kAccess},
      {"encrypt writes encrypt and decrypt", 0x4000000, "c0", Case::kUsage},
      {"sign writes sign and verify", 0x8000000, "22", Case::kUsage},
      {"recover writes both recover bits", 0x10000000, "11", Case::kUsage},
      {"wrap writes wrap and unwrap", 0x20000000, "0c", Case::kUsage},
      {"derive", 0x40000000, "0080", Case::kUsage},
      {"nonRepudiation", 0x80000000, "0040", Case::kUsage},
      {"sign and nonRepudiation", 0x8000000 | 0x80000000, "2240", Case::kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u8 room[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DerValue bits{room, c.string == Case::kUsage ? 2u : 1u};
    if (c.string == Case::kObject) DerPkcs15SetObjectFlags(c.flags, &bits);
    if (c.string == Case::kAccess) DerPkcs15SetAccessFlags(c.flags, &bits);
    if (c.string == Case::kUsage) DerPkcs15SetKeyUsage(c.flags, &bits);
    EXPECT_EQ(ToHex(room, bits.length), c.bits);
    EXPECT_EQ(room[2], 0xEE);
  }
  // Too little room: nothing for the one-byte strings, length 0 for usage.
  u8 room[2] = {0xEE, 0xEE};
  DerValue none{room, 0};
  DerPkcs15SetObjectFlags(0x10000, &none);
  DerPkcs15SetAccessFlags(0x100000, &none);
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(room[0], 0xEE);
  DerValue one{room, 1};
  DerPkcs15SetKeyUsage(0x8000000, &one);
  EXPECT_EQ(one.length, 0u);
}

}  // namespace
