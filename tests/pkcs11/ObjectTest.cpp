/*
 * Checks how CObject is filled and questioned. Most tests write a list of Attr values, which Build
 * turns into a CAttributes template and hands to InitializeFromTemplate; they then compare the
 * return code or the attributes the object ended up with, including defaults and derived values.
 * The record tests go the other way, encoding a set with ObjectEncodeRecords or by hand and
 * loading it with InitializeFromData, which applies looser rules than a template meets. The label
 * template and certificate filter are process-wide settings, so the tests that change them use a
 * fixture that puts them back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/AttributeValue.h"
#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Expand.h"
#include "core/Trace.h"
#include "pkcs11/AttributeRules.h"
#include "pkcs11/Object.h"
#include "pki/CertificatePlaceholders.h"

namespace {

using testattributes::ValueOf;
using testbytes::Bool;
using testbytes::Hex;
using testbytes::PutBe32;
using testbytes::Text;
using testbytes::Ulong;

// Two test certificates made for these tests: a root "Test CA" (CA:TRUE) and
// "Alice" (serial 0x1234, key usage digitalSignature and nonRepudiation)
// issued by it.
const u8 kCaCertificate[] = {
    0x30, 0x82, 0x01, 0x88, 0x30, 0x82, 0x01, 0x2E, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x50, 0x0E,
    0xD2, 0x2F, 0x77, 0x13, 0x38, 0xB6, 0xBC, 0xFB, 0xA4, 0x53, 0x50, 0xF0, 0x39, 0x05, 0x76, 0xE5, 0x6A,
    0x0B, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x30, 0x12, 0x31, 0x10,
    0x30, 0x0E, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x07, 0x54, 0x65, 0x73, 0x74, 0x20, 0x43, 0x41, 0x30,
    0x20, 0x17, 0x0D, 0x32, 0x36, 0x31, 0x32, 0x31, 0x36, 0x31, 0x32, 0x33, 0x37, 0x31, 0x37, 0x5A, 0x18,
    0x0F, 0x32, 0x31, 0x32, 0x36, 0x31, 0x31, 0x32, 0x32, 0x31, 0x32, 0x33, 0x37, 0x31, 0x37, 0x5A, 0x30,
    0x12, 0x31, 0x10, 0x30, 0x0E, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x07, 0x54, 0x65, 0x73, 0x74, 0x20,
    0x43, 0x41, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
    0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x89, 0x85, 0x98, 0x02, 0xEF,
    0x2A, 0x55, 0x83, 0x3A, 0xCB, 0x76, 0x63, 0x4C, 0xBD, 0xF6, 0x92, 0x5D, 0x01, 0x5F, 0xF8, 0x77, 0xCE,
    0xF7, 0x16, 0x91, 0xCA, 0x55, 0x2F, 0x44, 0x9D, 0xDD, 0x26, 0x7B, 0xC7, 0x16, 0x35, 0x41, 0x7F, 0x23,
    0xC4, 0xFA, 0x4C, 0x2B, 0xAF, 0x8A, 0xC2, 0x7B, 0x0C, 0x06, 0x5D, 0x07, 0x04, 0x7C, 0x2D, 0x2F, 0x4F,
    0x80, 0xE6, 0x23, 0x76, 0x46, 0x7E, 0xA6, 0x7A, 0xA3, 0x60, 0x30, 0x5E, 0x30, 0x1D, 0x06, 0x03, 0x55,
    0x1D, 0x0E, 0x04, 0x16, 0x04, 0x14, 0x62, 0x48, 0x81, 0xFF, 0x25, 0xDD, 0x2D, 0x9F, 0x30, 0x63, 0x10,
    0x06, 0x83, 0xEF, 0x05, 0x9F, 0x64, 0x88, 0xBC, 0x1A, 0x30, 0x1F, 0x06, 0x03, 0x55, 0x1D, 0x23, 0x04,
    0x18, 0x30, 0x16, 0x80, 0x14, 0x62, 0x48, 0x81, 0xFF, 0x25, 0xDD, 0x2D, 0x9F, 0x30, 0x63, 0x10, 0x06,
    0x83, 0xEF, 0x05, 0x9F, 0x64, 0x88, 0xBC, 0x1A, 0x30, 0x0F, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01,
    0xFF, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xFF, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x04, 0x04,
    0x03, 0x02, 0x02, 0x04, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x03,
    0x48, 0x00, 0x30, 0x45, 0x02, 0x21, 0x00, 0xF0, 0x02, 0x02, 0xDD, 0x4D, 0xB1, 0x58, 0x75, 0x76, 0xC2,
    0xF6, 0x79, 0x40, 0xFC, 0x38, 0x72, 0x00, 0x15, 0xAD, 0x98, 0x71, 0x8E, 0x2A, 0xB3, 0xEE, 0x0D, 0xB2,
    0xD8, 0x97, 0xE5, 0xE0, 0xAE, 0x02, 0x20, 0x60, 0x89, 0xAA, 0xE3, 0x14, 0x3A, 0xC0, 0x54, 0xCF, 0xBB,
    0x95, 0x54, 0xC2, 0xB8, 0xA9, 0x3C, 0x9B, 0x13, 0x54, 0x25, 0x36, 0x12, 0xC6, 0xDA, 0x01, 0x74, 0xB9,
    0xB8, 0xB7, 0xB1, 0x3E, 0xD2,
};

const u8 kUserCertificate[] = {
    0x30, 0x82, 0x01, 0x72, 0x30, 0x82, 0x01, 0x17, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x12, 0x34,
    0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x30, 0x12, 0x31, 0x10, 0x30,
    0x0E, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x07, 0x54, 0x65, 0x73, 0x74, 0x20, 0x43, 0x41, 0x30, 0x20,
    0x17, 0x0D, 0x32, 0x36, 0x31, 0x32, 0x31, 0x36, 0x31, 0x32, 0x33, 0x37, 0x31, 0x37, 0x5A, 0x18, 0x0F,
    0x32, 0x31, 0x32, 0x36, 0x31, 0x31, 0x32, 0x32, 0x31, 0x32, 0x33, 0x37, 0x31, 0x37, 0x5A, 0x30, 0x10,
    0x31, 0x0E, 0x30, 0x0C, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x05, 0x41, 0x6C, 0x69, 0x63, 0x65, 0x30,
    0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
    0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x98, 0x94, 0x61, 0x54, 0x45, 0xF8, 0xAD, 0x26,
    0x9F, 0xB9, 0x50, 0xD0, 0x1C, 0xB1, 0x48, 0x45, 0xFD, 0xC9, 0xB7, 0xD6, 0xBA, 0x1D, 0x9E, 0x14, 0x3F,
    0x1F, 0xB1, 0x09, 0xE4, 0x32, 0xA3, 0x8F, 0x40, 0xAC, 0x40, 0xF7, 0x50, 0x12, 0x60, 0xF1, 0xCE, 0x0B,
    0x45, 0x17, 0x7C, 0xD0, 0x34, 0x65, 0xEC, 0x32, 0x3B, 0x3A, 0x87, 0x5F, 0x73, 0xD2, 0xDD, 0x57, 0xE8,
    0x97, 0x6D, 0x26, 0xD8, 0x7F, 0xA3, 0x5D, 0x30, 0x5B, 0x30, 0x0E, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01,
    0x01, 0xFF, 0x04, 0x04, 0x03, 0x02, 0x06, 0xC0, 0x30, 0x09, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x04, 0x02,
    0x30, 0x00, 0x30, 0x1D, 0x06, 0x03, 0x55, 0x1D, 0x0E, 0x04, 0x16, 0x04, 0x14, 0x89, 0x56, 0xDE, 0xA8,
    0xA8, 0xF9, 0x21, 0xC6, 0x08, 0x9B, 0x78, 0x37, 0xF8, 0x88, 0x55, 0xA6, 0x8E, 0xBC, 0x20, 0x8D, 0x30,
    0x1F, 0x06, 0x03, 0x55, 0x1D, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0x62, 0x48, 0x81, 0xFF, 0x25,
    0xDD, 0x2D, 0x9F, 0x30, 0x63, 0x10, 0x06, 0x83, 0xEF, 0x05, 0x9F, 0x64, 0x88, 0xBC, 0x1A, 0x30, 0x0A,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x03, 0x49, 0x00, 0x30, 0x46, 0x02, 0x21,
    0x00, 0xA7, 0xFD, 0x3C, 0x21, 0xC9, 0xDD, 0xEE, 0x44, 0xCC, 0xFF, 0x82, 0xE4, 0x62, 0x43, 0x1E, 0x1B,
    0x7C, 0x6E, 0x95, 0x88, 0x65, 0xE1, 0xC0, 0x51, 0x15, 0x45, 0x75, 0x5E, 0x10, 0xF6, 0x36, 0x29, 0x02,
    0x21, 0x00, 0xFB, 0x54, 0x5E, 0xF2, 0x66, 0x2D, 0xE0, 0x5B, 0xD7, 0xEE, 0xDF, 0x18, 0xE6, 0x51, 0xBC,
    0x31, 0x5C, 0x70, 0x24, 0x3A, 0xF1, 0xB1, 0x11, 0xE3, 0x7B, 0x3D, 0xDB, 0xCC, 0xA2, 0xFD, 0x71, 0xA4,
};

// 256 hex digits, so 128 bytes or 1024 bits. The completion tests expect exactly this value from
// multiplying kRsaPrime1 by kRsaPrime2, so the three constants have to be replaced together.
constexpr const char* kRsaModulus =
    "B486A7F11F90BE017592CCA43247FD74EA3BBF688CCD090737435901AD3ED1FAC01232C9E71444817D5A0A8CF6B7CFF2C98C74F3"
    "25BC77ED187D16054CB8EE9CE80A8F435E7A458CF824F962E15356EA423D444F8F9CCB60D2D8BF5C1CA7FA3C6455DC15CECF1FB6"
    "28E3319A3A9170C042457E721C1B58A5E19ED5E7FE8D753D";
constexpr const char* kRsaPrime1 =
    "E076A4846ABF97170C052121B8968054A409FABC6C3EBFB778090E6CE1CDFC5A78D1B37F4BA4892B9FC9CE35093C4930F7E910DE"
    "7889562D01EDFC0AC3FB3285";
constexpr const char* kRsaPrime2 =
    "CDE3B30DF82E846084FEB0B7E6AD45148D0966247BEBF05C70BC05DF95267166F83561250B0FA22C6217A246D0B8646948AF5C3C"
    "9CA8598064CA2D260F2AE159";
// The P-256 OID and its generator: the public point of the private value 1.
constexpr const char* kP256Oid = "06082A8648CE3D030107";
// The tests join the coordinates as "0440" + X + Y: an octet string tag, the length 0x40 = 64,
// then 32 bytes of X and 32 of Y, with no point-format byte between the length and X.
constexpr const char* kP256Gx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
constexpr const char* kP256Gy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

// Taking the array by reference keeps its length N in the type; passed as a pointer, the
// certificate's size would be lost.
template <size_t N>
std::vector<u8> Bytes(const u8 (&bytes)[N]) {
  return std::vector<u8>(bytes, bytes + N);
}

// Owns its bytes, so the CK_ATTRIBUTE records made from it have something to point at during the
// SetTemplate call.
struct Attr {
  u32 type;
  std::vector<u8> value;
};

// A caller's template as SetTemplate builds it.
void MakeTemplate(CAttributes& templ, const std::vector<Attr>& attributes) {
  std::vector<CK_ATTRIBUTE> records;
  for (const Attr& a : attributes) {
    // The record points into the Attr rather than holding a copy, so the attribute list must not
    // change before SetTemplate returns. The const_cast is there because CK_ATTRIBUTE takes a
    // non-const pointer for reading and writing alike.
    records.push_back({a.type, const_cast<u8*>(a.value.data()), static_cast<CK_ULONG>(a.value.size())});
  }
  // ASSERT_EQ needs a function returning void, which is why the template comes back through a
  // parameter. A failure leaves just this function: Build still goes on and initializes the object
  // from whatever the template holds.
  ASSERT_EQ(templ.SetTemplate(records.data(), static_cast<u32>(records.size())), CKR_OK);
}

// The template is local and is destroyed on return, so what the tests read from the object
// afterwards must not depend on it.
CK_RV Build(CObject& object, const std::vector<Attr>& attributes) {
  CAttributes templ;
  MakeTemplate(templ, attributes);
  return object.InitializeFromTemplate(templ);
}

// A false result says no more than that the attribute is not a stored true. Tests that expect a
// stored false therefore ask EqualsBool(type, false) themselves.
bool Flag(const CAttributes& set, u32 type) { return set.EqualsBool(type, true); }

// The result of GetUlong is dropped on purpose of brevity in the comparisons: if it writes
// nothing, 0xDEAD comes back and matches none of the expected numbers.
u32 Number(const CAttributes& set, u32 type) {
  u32 value = 0xDEAD;
  set.GetUlong(type, &value);
  return value;
}

// Also serves DES3 keys, since the key type is a parameter. The length has to suit the type: the
// tests use 16 or 32 bytes for AES and 24 for DES3.
std::vector<Attr> AesKey(u32 keyType, size_t length, bool token) {
  return {{CKA_CLASS, Ulong(CKO_SECRET_KEY)},
          {CKA_KEY_TYPE, Ulong(keyType)},
          {CKA_TOKEN, Bool(token)},
          {CKA_VALUE, std::vector<u8>(length, 0x5A)}};
}

// Leaves out CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED and CKA_MODULUS_BITS, so that tests can see the
// defaults or append their own value without making a duplicate.
std::vector<Attr> RsaPublic() {
  return {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
          {CKA_KEY_TYPE, Ulong(CKK_RSA)},
          {CKA_MODULUS, Hex(kRsaModulus)},
          {CKA_PUBLIC_EXPONENT, Hex("010001")}};
}

// Gives neither label nor category, which leaves both to be derived from the DER bytes. Tests that
// want to supply one append it.
std::vector<Attr> Certificate(const std::vector<u8>& der) {
  return {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}, {CKA_VALUE, der}};
}

// ---------------------------------------------------------------------------
// Building objects from templates.

TEST(ObjectTemplateTest, RefusedTemplatesGiveTheirCodes) {
  struct Case {
    const char* what;
    std::vector<Attr> attributes;
    CK_RV expected;
  };
  // The codes separate three situations. CKR_TEMPLATE_INCOMPLETE means the class or the type that
  // selects the kind of object is absent. CKR_ATTRIBUTE_VALUE_INVALID covers an unsupported class
  // or type and also a known kind without its required material. CKR_ATTRIBUTE_TYPE_INVALID means
  // the attribute does not belong to that kind, as with CKA_PRIME_1 on an EC public key in the
  // last row.
  const Case cases[] = {
      {"no class", {{CKA_LABEL, Text("x")}}, CKR_TEMPLATE_INCOMPLETE},
      {"certificate without type", {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}}, CKR_TEMPLATE_INCOMPLETE},
      {"key without key type", {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}}, CKR_TEMPLATE_INCOMPLETE},
      {"certificate type 1",
       {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(1)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown class", {{CKA_CLASS, Ulong(5)}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"DSA key",
       {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_DSA)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"key type on data",
       {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_KEY_TYPE, Ulong(CKK_RSA)}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"certificate without value",
       {{CKA_CLASS, Ulong(CKO_CERTIFICATE)}, {CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"RSA public key without modulus",
       {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_RSA)}, {CKA_PUBLIC_EXPONENT, Hex("03")}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"modulus of a private key on a public one",
       {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_EC)}, {CKA_PRIME_1, Hex("03")}},
       CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (const Case& c : cases) {
    CObject object;
    // A fresh object is used for each row, so a refused template cannot influence the next one.
    EXPECT_EQ(Build(object, c.attributes), c.expected) << c.what;
  }
}

TEST(ObjectTemplateTest, EachKindGetsItsWholeTable) {
  struct Case {
    const char* what;
    std::vector<Attr> attributes;
    u32 count;
  };
  // This point is the generator, a real point of P-256; the curve check would refuse arbitrary
  // coordinates before the count could be compared.
  std::vector<Attr> ecPublic = {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                                {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                {CKA_EC_PARAMS, Hex(kP256Oid)},
                                {CKA_EC_POINT, Hex(std::string("0440") + kP256Gx + kP256Gy)}};
  // COPYABLE and DESTROYABLE follow CKA_MODIFIABLE in every kind; every key
  // has CKA_KEY_GEN_MECHANISM.
  const Case cases[] = {
      {"data", {{CKA_CLASS, Ulong(CKO_DATA)}}, 14 + 2},
      {"RSA public", RsaPublic(), 26 + 2 + 1},
      {"EC public", ecPublic, 25 + 2 + 1},
      {"AES token key", AesKey(CKK_AES, 16, true), 30 + 2 + 1},
      {"DES3 token key", AesKey(CKK_DES3, 24, true), 29 + 2 + 1},
  };
  for (const Case& c : cases) {
    CObject object;
    ASSERT_EQ(Build(object, c.attributes), CKR_OK) << c.what;
    // The count is the kind's own table plus the additions written out in the row: an RSA public
    // key has 26 + 2 + 1 = 29 attributes although its template names four. AES has one more than
    // DES3, which fits CKA_VALUE_LEN being present for AES and absent for DES3. A new table entry
    // means changing these sums.
    EXPECT_EQ(object.GetCount(), c.count) << c.what;
  }
  // With nothing but the class given, the values checked below are the defaults of the data table.
  CObject data;
  ASSERT_EQ(Build(data, {{CKA_CLASS, Ulong(CKO_DATA)}}), CKR_OK);
  EXPECT_TRUE(data.EqualsBool(CKA_TOKEN, false));
  EXPECT_TRUE(data.EqualsBool(CKA_PRIVATE, false));
  EXPECT_TRUE(data.EqualsBool(CKA_MODIFIABLE, true));
  EXPECT_TRUE(data.HasFlags(CKA_CLASS, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY));
  EXPECT_TRUE(data.HasFlags(CKA_VALUE, ATTRIBUTE_SENSITIVE));
}

TEST(ObjectTemplateTest, DerivedValuesFollowTheOthers) {
  CObject aes;
  ASSERT_EQ(Build(aes, AesKey(CKK_AES, 16, true)), CKR_OK);
  // The template never states the length; 16 comes from the size of CKA_VALUE.
  EXPECT_EQ(Number(aes, CKA_VALUE_LEN), 16u);
  CObject des3;
  ASSERT_EQ(Build(des3, AesKey(CKK_DES3, 24, true)), CKR_OK);
  EXPECT_FALSE(des3.Has(CKA_VALUE_LEN));

  std::vector<Attr> rsa = RsaPublic();
  // A deliberately wrong size: the modulus has 128 bytes with its top bit set, so the object must
  // hold 1024 and ignore the 512 given here without refusing the template.
  rsa.push_back({CKA_MODULUS_BITS, Ulong(512)});
  // Switching this one flag off must carry over to CKA_COPYABLE and CKA_DESTROYABLE, which the
  // template does not mention.
  rsa.push_back({CKA_MODIFIABLE, Bool(false)});
  CObject publicKey;
  ASSERT_EQ(Build(publicKey, rsa), CKR_OK);
  EXPECT_EQ(Number(publicKey, CKA_MODULUS_BITS), 1024u);
  EXPECT_TRUE(publicKey.EqualsBool(CKA_COPYABLE, false));
  EXPECT_TRUE(publicKey.EqualsBool(CKA_DESTROYABLE, false));
}

TEST(ObjectTemplateTest, KeysArePrivateSensitiveAndKeptWhereTheTemplateIsSilent) {
  struct Case {
    const char* what;
    std::vector<Attr> attributes;
  };
  // Has the primes and public exponent but no modulus, so building it also depends on the key
  // being completed from its primes.
  std::vector<Attr> rsaPrivate = {
      {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},  {CKA_KEY_TYPE, Ulong(CKK_RSA)}, {CKA_TOKEN, Bool(true)},
      {CKA_PUBLIC_EXPONENT, Hex("010001")}, {CKA_PRIME_1, Hex(kRsaPrime1)}, {CKA_PRIME_2, Hex(kRsaPrime2)}};
  std::vector<Attr> ecPrivate = {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_EC)},
                                 {CKA_EC_PARAMS, Hex(kP256Oid)},
                                 {CKA_VALUE, Hex("01")}};
  const Case cases[] = {
      {"RSA private", rsaPrivate}, {"EC private", ecPrivate}, {"AES", AesKey(CKK_AES, 32, false)}};
  for (const Case& c : cases) {
    CObject key;
    ASSERT_EQ(Build(key, c.attributes), CKR_OK) << c.what;
    EXPECT_TRUE(Flag(key, CKA_PRIVATE)) << c.what;
    EXPECT_TRUE(Flag(key, CKA_SENSITIVE)) << c.what;
    EXPECT_TRUE(key.EqualsBool(CKA_EXTRACTABLE, false)) << c.what;

    // The same key again with the three flags stated the other way round. The protective values
    // are defaults, and an explicit value in the template wins over them.
    std::vector<Attr> open = c.attributes;
    open.push_back({CKA_PRIVATE, Bool(false)});
    open.push_back({CKA_SENSITIVE, Bool(false)});
    open.push_back({CKA_EXTRACTABLE, Bool(true)});
    CObject given;
    ASSERT_EQ(Build(given, open), CKR_OK) << c.what;
    EXPECT_TRUE(given.EqualsBool(CKA_PRIVATE, false)) << c.what;
    EXPECT_TRUE(given.EqualsBool(CKA_SENSITIVE, false)) << c.what;
    EXPECT_TRUE(Flag(given, CKA_EXTRACTABLE)) << c.what;
  }
  // The contrast to the keys above: a public key whose template is silent is not private.
  CObject publicKey;
  ASSERT_EQ(Build(publicKey, RsaPublic()), CKR_OK);
  EXPECT_TRUE(publicKey.EqualsBool(CKA_PRIVATE, false));
}

TEST(ObjectTemplateTest, RsaPrivateKeyIsCompletedFromItsPrimes) {
  CObject key;
  ASSERT_EQ(Build(key, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                        {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                        {CKA_PUBLIC_EXPONENT, Hex("010001")},
                        {CKA_PRIME_1, Hex(kRsaPrime1)},
                        {CKA_PRIME_2, Hex(kRsaPrime2)}}),
            CKR_OK);
  EXPECT_EQ(ValueOf(key, CKA_MODULUS), Hex(kRsaModulus));
  // 128 bytes is the length of the modulus, the size the private exponent is stored in.
  EXPECT_EQ(key.GetValueLength(CKA_PRIVATE_EXPONENT), 128u);
  EXPECT_FALSE(ValueOf(key, CKA_COEFFICIENT).empty());

  CObject wrongModulus;
  std::vector<u8> modulus = Hex(kRsaModulus);
  // Turns the last byte 0x3D into 0x3F. The modulus stays odd and 128 bytes long, so what remains
  // to refuse it for is that it no longer equals the product of the primes.
  modulus.back() ^= 2;
  EXPECT_EQ(Build(wrongModulus, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                 {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                                 {CKA_MODULUS, modulus},
                                 {CKA_PUBLIC_EXPONENT, Hex("010001")},
                                 {CKA_PRIME_1, Hex(kRsaPrime1)},
                                 {CKA_PRIME_2, Hex(kRsaPrime2)}}),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjectTemplateTest, KeyWithoutMaterialMustStayOnItsToken) {
  const std::vector<Attr> base = {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_RSA)}};
  struct Case {
    const char* what;
    std::vector<Attr> extra;
    CK_RV expected;
  };
  // A private key without key material is accepted when it is a token object and not extractable;
  // the first row relies on CKA_EXTRACTABLE defaulting to false. As a session object, or when
  // declared extractable, it is refused. The last row is a session object too, but a modulus with
  // a private exponent counts as material even without the primes.
  const Case cases[] = {
      {"token, not extractable", {{CKA_TOKEN, Bool(true)}}, CKR_OK},
      {"session object", {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"token, extractable",
       {{CKA_TOKEN, Bool(true)}, {CKA_EXTRACTABLE, Bool(true)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"session object with modulus and private exponent",
       {{CKA_MODULUS, Hex(kRsaModulus)}, {CKA_PRIVATE_EXPONENT, Hex("0123")}},
       CKR_OK},
  };
  for (const Case& c : cases) {
    std::vector<Attr> attributes = base;
    attributes.insert(attributes.end(), c.extra.begin(), c.extra.end());
    CObject key;
    EXPECT_EQ(Build(key, attributes), c.expected) << c.what;
    if (c.expected == CKR_OK) {
      EXPECT_FALSE(key.Has(CKA_PRIME_1)) << c.what;  // placeholder removed
    }
  }
  // A secret key without its value is only a reference to a token's key.
  CObject tokenSecret;
  // CKA_TOKEN has to stay the third entry, because the second half of the test replaces it by
  // index.
  std::vector<Attr> secret = {
      {CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, Ulong(CKK_AES)}, {CKA_TOKEN, Bool(true)}};
  EXPECT_EQ(Build(tokenSecret, secret), CKR_OK);
  // The attribute is gone altogether, not present with an empty value.
  EXPECT_FALSE(tokenSecret.Has(CKA_VALUE));
  CObject sessionSecret;
  secret[2] = {CKA_TOKEN, Bool(false)};
  EXPECT_EQ(Build(sessionSecret, secret), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjectTemplateTest, EcKeysAreCheckedAgainstTheirCurve) {
  CObject privateKey;
  ASSERT_EQ(Build(privateKey, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                               {CKA_KEY_TYPE, Ulong(CKK_EC)},
                               {CKA_EC_PARAMS, Hex(kP256Oid)},
                               {CKA_VALUE, Hex("01")}}),
            CKR_OK);
  // The template gave no point. It is computed as the private value times the generator, and with
  // the value 1 that is the generator itself.
  EXPECT_EQ(ValueOf(privateKey, CKA_EC_POINT), Hex(std::string("0440") + kP256Gx + kP256Gy));

  std::string badY = kP256Gy;
  // Changes the last digit of Y, F5 to F6. For a given X the curve has just two values of Y, one
  // the negative of the other, and this is neither, so the point is off the curve while its
  // encoding keeps the right length.
  badY.back() = badY.back() == '5' ? '6' : '5';
  CObject badPoint;
  EXPECT_EQ(Build(badPoint, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)},
                             {CKA_KEY_TYPE, Ulong(CKK_EC)},
                             {CKA_EC_PARAMS, Hex(kP256Oid)},
                             {CKA_EC_POINT, Hex(std::string("0440") + kP256Gx + badY)}}),
            CKR_ATTRIBUTE_VALUE_INVALID);
  CObject bigValue;
  // P-256 private values must be below the order of the curve, a 256-bit number. 33 bytes of 0xFF
  // make a 264-bit number, which is too large.
  EXPECT_EQ(Build(bigValue, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                             {CKA_KEY_TYPE, Ulong(CKK_EC)},
                             {CKA_EC_PARAMS, Hex(kP256Oid)},
                             {CKA_VALUE, std::vector<u8>(33, 0xFF)}}),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjectTemplateTest, LabelLosesItsSeparators) {
  CObject data;
  ASSERT_EQ(Build(data, {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Text("a;b;")}}), CKR_OK);
  // Each semicolon becomes a space rather than being removed, so "a;b;" keeps its length of four,
  // with a trailing space.
  EXPECT_EQ(ValueOf(data, CKA_LABEL), Text("a b "));
}

TEST(ObjectTemplateTest, TemplateMayNotGrantTrust) {
  std::vector<Attr> certificate = Certificate(Bytes(kUserCertificate));
  certificate.push_back({CKA_TRUSTED, Bool(true)});
  std::vector<Attr> publicKey = RsaPublic();
  publicKey.push_back({CKA_TRUSTED, Bool(true)});
  // The refusal is the same for both classes, although the certificate and the key are otherwise
  // valid templates.
  for (const auto& attributes : {certificate, publicKey}) {
    CObject object;
    EXPECT_EQ(Build(object, attributes), CKR_ATTRIBUTE_READ_ONLY);
  }
  // Overwrites the CKA_TRUSTED entry added last. Naming the attribute is allowed as long as the
  // value is false; asking for true is what gets refused.
  publicKey.back() = {CKA_TRUSTED, Bool(false)};
  CObject untrusted;
  EXPECT_EQ(Build(untrusted, publicKey), CKR_OK);
  EXPECT_TRUE(untrusted.EqualsBool(CKA_MODIFIABLE, true));
}

// ---------------------------------------------------------------------------
// Certificates, in a process context (the label template lives there).

class ObjectCertificateTest : public ConfigTestRoot {
 protected:
  // The base class prepares the process context first, and the certificate services are registered
  // into a context that is already there.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    CertificateRegisterServices();
  }
  // Undoes the settings before the base class tears down the context they belong to. Without the
  // reset, a label template or filter set by one test would still apply to certificates built by
  // later tests.
  void TearDown() override {
    ExpandClearServices();
    ObjectSetLabelTemplate("none");
    ObjectSetCertificateFilter(nullptr);
    ConfigTestRoot::TearDown();
  }
};

TEST_F(ObjectCertificateTest, CertificateValuesAreDerived) {
  // Null selects the built-in label template, which gives the subject's common name followed by
  // the issuer's in brackets: "Alice (Test CA)".
  ObjectSetLabelTemplate(nullptr);
  CObject user;
  ASSERT_EQ(Build(user, Certificate(Bytes(kUserCertificate))), CKR_OK);
  // Category 1 is a user certificate and 2, expected for the CA below, an authority. Neither
  // template states it, so it comes from the certificate's contents.
  EXPECT_EQ(Number(user, CKA_CERTIFICATE_CATEGORY), 1u);
  EXPECT_TRUE(user.EqualsBool(CKA_TRUSTED, false));
  EXPECT_TRUE(user.EqualsBool(CKA_MODIFIABLE, true));
  EXPECT_EQ(ValueOf(user, CKA_SERIAL_NUMBER), Hex("1234"));
  EXPECT_TRUE(Flag(user, CKA_NONREPUDIATION));
  EXPECT_TRUE(user.EqualsBool(CKA_DUPLICATE, false));
  EXPECT_FALSE(user.Has(CKA_DISABLED));  // no filter set
  EXPECT_EQ(ValueOf(user, CKA_LABEL), Text("Alice (Test CA)"));

  CObject ca;
  ASSERT_EQ(Build(ca, Certificate(Bytes(kCaCertificate))), CKR_OK);
  EXPECT_EQ(Number(ca, CKA_CERTIFICATE_CATEGORY), 2u);
  // The root becomes trusted and unmodifiable by derivation alone. A template that asked for trust
  // would be refused, so this is the way a certificate built from a template gets it.
  EXPECT_TRUE(Flag(ca, CKA_TRUSTED));
  EXPECT_TRUE(ca.EqualsBool(CKA_MODIFIABLE, false));
  EXPECT_TRUE(ca.EqualsBool(CKA_NONREPUDIATION, false));
  // The issuer of the user's certificate is the subject of the CA's.
  EXPECT_FALSE(ValueOf(ca, CKA_SUBJECT).empty());
  EXPECT_EQ(ValueOf(user, CKA_ISSUER), ValueOf(ca, CKA_SUBJECT));
  EXPECT_EQ(ValueOf(ca, CKA_ISSUER), ValueOf(ca, CKA_SUBJECT));
}

TEST_F(ObjectCertificateTest, LabelTemplateDecidesTheLabel) {
  std::vector<Attr> labelled = Certificate(Bytes(kUserCertificate));
  labelled.push_back({CKA_LABEL, Text("mine")});
  struct Case {
    const char* setting;
    bool labelledKeepsIt;
    const char* derived;
  };
  // "none" respects a label given by the caller and falls back to the built-in form when there is
  // none. Null and an explicit template both replace the caller's label. The order of the rows
  // matters: the last setting is still in force after the loop and the check below it relies on
  // that.
  const Case cases[] = {
      {"none", true, "Alice (Test CA)"},
      {nullptr, false, "Alice (Test CA)"},
      {"{subject:2.5.4.3}", false, "Alice"},
  };
  for (const Case& c : cases) {
    ObjectSetLabelTemplate(c.setting);
    CObject withLabel;
    ASSERT_EQ(Build(withLabel, labelled), CKR_OK);
    EXPECT_EQ(ValueOf(withLabel, CKA_LABEL), Text(c.labelledKeepsIt ? "mine" : c.derived))
        << (c.setting ? c.setting : "null");
    CObject without;
    ASSERT_EQ(Build(without, Certificate(Bytes(kUserCertificate))), CKR_OK);
    EXPECT_EQ(ValueOf(without, CKA_LABEL), Text(c.derived));
  }
  // A text that does not fit leaves the template as it was.
  ObjectSetLabelTemplate(std::string(256, 'x').c_str());
  // "Alice" comes from the template of the last row. The built-in one would have given "Alice
  // (Test CA)".
  CObject still;
  ASSERT_EQ(Build(still, Certificate(Bytes(kUserCertificate))), CKR_OK);
  EXPECT_EQ(ValueOf(still, CKA_LABEL), Text("Alice"));
}

TEST_F(ObjectCertificateTest, FilterMarksTheCertificatesItRejects) {
  // The filter states what is accepted: a certificate whose subject common name is Alice passes,
  // and the CA, named "Test CA", is marked as disabled.
  ObjectSetCertificateFilter("{subject:2.5.4.3}=Alice");
  CObject ca;
  ASSERT_EQ(Build(ca, Certificate(Bytes(kCaCertificate))), CKR_OK);
  EXPECT_TRUE(Flag(ca, CKA_DISABLED));
  CObject user;
  ASSERT_EQ(Build(user, Certificate(Bytes(kUserCertificate))), CKR_OK);
  // Checks presence alone: once a filter is set, an accepted certificate carries the attribute
  // too, whereas without a filter it is absent.
  EXPECT_TRUE(user.Has(CKA_DISABLED));
  // A filter too long to keep is dropped.
  ObjectSetCertificateFilter(std::string(256, 'x').c_str());
  // Unlike an overlong label template, which leaves the earlier one in force, an overlong filter
  // also removes the earlier one. Had the Alice filter survived, this CA certificate would carry
  // CKA_DISABLED.
  CObject unfiltered;
  ASSERT_EQ(Build(unfiltered, Certificate(Bytes(kCaCertificate))), CKR_OK);
  EXPECT_FALSE(unfiltered.Has(CKA_DISABLED));
}

TEST_F(ObjectCertificateTest, UndecodableCertificateIsRefused) {
  // Its category cannot be derived, so the object is incomplete.
  std::vector<u8> broken = Bytes(kUserCertificate);
  // Cuts 374 bytes to 187, so the data ends well before the length its outer DER header announces.
  broken.resize(broken.size() / 2);
  CObject object;
  EXPECT_EQ(Build(object, Certificate(broken)), CKR_ATTRIBUTE_VALUE_INVALID);
  std::vector<Attr> withCategory = Certificate(broken);
  // Supplying the category removes the one value whose absence made the object incomplete. The
  // object is then accepted with the undecodable bytes, but what would have been read from them
  // stays empty or absent.
  withCategory.push_back({CKA_CERTIFICATE_CATEGORY, Ulong(1)});
  CObject given;
  ASSERT_EQ(Build(given, withCategory), CKR_OK);
  EXPECT_TRUE(ValueOf(given, CKA_SUBJECT).empty());
  EXPECT_FALSE(given.Has(CKA_NONREPUDIATION));
}

TEST(ObjectMatchTest, CertificateFlagsAreIgnoredOnlyOutsideCertificates) {
  CObject key;
  ASSERT_EQ(Build(key, RsaPublic()), CKR_OK);
  CObject certificate;
  ASSERT_EQ(Build(certificate, Certificate(Bytes(kUserCertificate))), CKR_OK);
  // These three attributes exist for certificates. On a key they are skipped when matching, while
  // a certificate is really compared on them.
  for (u32 type : {CKA_NONREPUDIATION, CKA_DUPLICATE, CKA_DISABLED}) {
    EXPECT_TRUE(key.IsIgnoredInMatch(type));
    EXPECT_FALSE(certificate.IsIgnoredInMatch(type));
  }
  EXPECT_FALSE(key.IsIgnoredInMatch(CKA_LABEL));

  CAttributes search;
  // The key has no CKA_NONREPUDIATION, yet the search finds it: that entry is ignored and the
  // class decides.
  MakeTemplate(search, {{CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_NONREPUDIATION, Bool(true)}});
  EXPECT_TRUE(key.Matches(search));
}

// ---------------------------------------------------------------------------
// Access answers.

TEST(ObjectAccessTest, AccessBitsDecideVisibilityReadAndUpdate) {
  struct Case {
    bool hasAccess;
    u32 access;
    u8 kinds;
    bool loggedIn;
    bool visible;
    bool readable;
    bool updatable;
  };
  // Rows are best read in pairs that differ in one input. Rows 2 and 3 differ in the login: access
  // 0x10001 with kind 0x01 becomes visible and readable after it. Rows 1 and 3 differ in the kind:
  // 0x02 shares no bit with the low part 0x01, so even a login does not help. The rows without
  // CKA_ACCESS are readable with any of the kinds tried, but updatable only with 0xFF.
  const Case cases[] = {
      {true, 0x10001, 0x02, true, false, false, false},
      {true, 0x10001, 0x01, false, false, false, false},
      {true, 0x10001, 0x01, true, true, true, false},
      {false, 0, 0x00, false, true, true, false},
      {false, 0, 0xFF, false, true, true, true},
      {false, 0, 0x01, true, false, true, false},
      {true, 0x20001, 0x01, false, true, true, true},
      {true, 0x20004, 0x01, false, false, true, true},  // a 0x0E bit opens updates
      {true, 0x10080, 0x02, true, false, true, false},  // 0x80 reads for every kind
      {true, 0x10080, 0x02, false, false, false, false},
      {true, 0x00001, 0x80, false, false, true, true},
  };
  for (const Case& c : cases) {
    CObject key;
    std::vector<Attr> attributes = RsaPublic();
    // Without the flag the attribute is left out entirely, which is a different case from an
    // access value of 0.
    if (c.hasAccess) attributes.push_back({CKA_ACCESS, Ulong(c.access)});
    ASSERT_EQ(Build(key, attributes), CKR_OK);
    SCOPED_TRACE(testing::Message() << std::hex << "access " << c.access << " kinds " << int(c.kinds)
                                    << " login " << c.loggedIn);
    EXPECT_EQ(key.IsVisible(c.kinds, c.loggedIn), c.visible);
    EXPECT_EQ(key.IsReadable(c.kinds, c.loggedIn), c.readable);
    // Takes no login state, so whether an object can be updated is decided by its access bits and
    // the kinds alone.
    EXPECT_EQ(key.IsUpdatable(c.kinds), c.updatable);
  }
}

// ---------------------------------------------------------------------------
// Stored records.

std::vector<u8> Record(u32 type, u32 flags, const std::vector<u8>& value) {
  // Builds by hand the layout the encoder must produce: a 12-byte header of type, flags and value
  // length, each big-endian, followed directly by the value without padding. A four-byte value
  // thus makes a 16-byte record.
  std::vector<u8> out;
  PutBe32(out, type);
  PutBe32(out, flags);
  PutBe32(out, static_cast<u32>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(ObjectRecordTest, RecordsRoundTripWithoutRuntimeValues) {
  CObject key;
  std::vector<Attr> attributes = RsaPublic();
  // Added so that there is a runtime value to lose: it must be neither written nor present after
  // loading.
  attributes.push_back({CKA_ACCESS, Ulong(0x10001)});
  attributes.push_back({CKA_LABEL, Text("key")});
  ASSERT_EQ(Build(key, attributes), CKR_OK);
  CBuffer encoded;
  u32 count = 0;
  ASSERT_EQ(ObjectEncodeRecords(key, encoded, &count), CKR_OK);
  EXPECT_EQ(count, key.GetCount() - 5);  // CKA_PATH, CKA_OFFSET, CKA_ACCESS, CKA_POSITION, CKA_UPDATE_SLOT

  // In the first 16 bytes the header fields are big-endian but the value is not: type 00000000,
  // flags 00000006, length 00000004, then 02000000, which is CKO_PUBLIC_KEY (2) with its lowest
  // byte first.
  const std::vector<u8> bytes(encoded.GetData(), encoded.GetData() + encoded.GetLength());
  // The first record: CKA_CLASS, public and read-only, four bytes of value.
  EXPECT_EQ(std::vector<u8>(bytes.begin(), bytes.begin() + 16), Hex("00000000000000060000000402000000"));
  CObject loaded;
  ASSERT_EQ(loaded.InitializeFromData(count, bytes.data(), static_cast<u32>(bytes.size())), CKR_OK);
  // Loading adds nothing here, because the derived attributes were already among the records
  // written.
  EXPECT_EQ(loaded.GetCount(), count);
  EXPECT_EQ(ValueOf(loaded, CKA_MODULUS), Hex(kRsaModulus));
  EXPECT_EQ(ValueOf(loaded, CKA_LABEL), Text("key"));
  EXPECT_EQ(Number(loaded, CKA_MODULUS_BITS), 1024u);
  EXPECT_FALSE(loaded.Has(CKA_ACCESS));
  EXPECT_TRUE(loaded.HasFlags(CKA_MODULUS, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY));
}

TEST(ObjectRecordTest, PlaceholdersAndEmptyValuesAreWrittenEmpty) {
  // Filled entry by entry instead of from a template, so that a placeholder and a null value reach
  // the encoder untouched by the key rules.
  CAttributes set;
  ASSERT_EQ(set.Allocate(3, 0), CKR_OK);
  const AttributeEntry entries[] = {{CKA_LABEL, ATTRIBUTE_PUBLIC, nullptr, 0},
                                    {CKA_VALUE, ATTRIBUTE_SENSITIVE, kAttributePlaceholder, 0},
                                    {CKA_PATH, ATTRIBUTE_PUBLIC, nullptr, 0}};
  for (const AttributeEntry& entry : entries) ASSERT_EQ(set.AddEntry(entry), CKR_OK);
  CBuffer encoded;
  u32 count = 0;
  ASSERT_EQ(ObjectEncodeRecords(set, encoded, &count), CKR_OK);
  // Three entries but two records, since CKA_PATH is a runtime value and is left out. The count
  // has to match the records written, as the loader reads that many.
  EXPECT_EQ(count, 2u);
  std::vector<u8> expected = Record(CKA_LABEL, ATTRIBUTE_PUBLIC, {});
  const std::vector<u8> value = Record(CKA_VALUE, ATTRIBUTE_SENSITIVE, {});
  expected.insert(expected.end(), value.begin(), value.end());
  EXPECT_EQ(std::vector<u8>(encoded.GetData(), encoded.GetData() + encoded.GetLength()), expected);

  CObject loaded;
  ASSERT_EQ(loaded.InitializeFromData(count, expected.data(), static_cast<u32>(expected.size())), CKR_OK);
  EXPECT_TRUE(loaded.Has(CKA_VALUE));
  EXPECT_EQ(loaded.GetValueLength(CKA_VALUE), 0u);
  // The placeholder is a marker recognised by its address. It is stored as length 0 and comes back
  // as an ordinary empty value, so the marker does not survive storage.
  EXPECT_NE(loaded.GetValuePointer(CKA_VALUE), kAttributePlaceholder);
}

TEST(ObjectRecordTest, DamagedRecordsAreRefused) {
  // The class record takes 12 + 4 = 16 bytes and the label record 12 + 6 = 18, 34 in total. The
  // offsets used further down depend on this layout.
  std::vector<u8> good = Record(CKA_CLASS, 6, Ulong(CKO_DATA));
  const std::vector<u8> label = Record(CKA_LABEL, 2, Text("stored"));
  good.insert(good.end(), label.begin(), label.end());
  CObject whole;
  ASSERT_EQ(whole.InitializeFromData(2, good.data(), static_cast<u32>(good.size())), CKR_OK);
  EXPECT_EQ(ValueOf(whole, CKA_LABEL), Text("stored"));

  // Every cut of the data and every count beyond it fails cleanly.
  for (u32 cut = 0; cut < good.size(); ++cut) {
    // Cuts run from 0 to 33. The cut at 16 is the subtle one: the first record is whole, and the
    // failure comes from the second one that the count promises.
    CObject object;
    EXPECT_EQ(object.InitializeFromData(2, good.data(), cut), CKR_ATTRIBUTE_VALUE_INVALID) << cut;
  }
  CObject tooMany;
  EXPECT_EQ(tooMany.InitializeFromData(3, good.data(), static_cast<u32>(good.size())),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // 7 is one byte more than the label has. The other two wrap when a 12-byte header is added in 32
  // bits: 0xFFFFFFF4 + 12 gives 0 and 0xFFFFFFFF + 12 gives 11, so a bounds check on the sum would
  // let them through.
  for (u32 length : {0x00000007u, 0xFFFFFFF4u, 0xFFFFFFFFu}) {
    std::vector<u8> bad = good;
    // Bytes 24 to 27 are the label's length field: 16 bytes of class record, then 4 of type and 4
    // of flags.
    bad[24] = static_cast<u8>(length >> 24);
    bad[25] = static_cast<u8>(length >> 16);
    bad[26] = static_cast<u8>(length >> 8);
    bad[27] = static_cast<u8>(length);
    CObject object;
    EXPECT_EQ(object.InitializeFromData(2, bad.data(), static_cast<u32>(bad.size())),
              CKR_ATTRIBUTE_VALUE_INVALID)
        << length;
  }
  CObject huge;
  EXPECT_EQ(huge.InitializeFromData(0xFFFFFFFF, good.data(), static_cast<u32>(good.size())),
            CKR_ATTRIBUTE_VALUE_INVALID);
  CObject none;
  EXPECT_EQ(none.InitializeFromData(1, nullptr, 0), CKR_ATTRIBUTE_VALUE_INVALID);
  // No records at all is a valid, empty object, and null data is accepted for it. The same object
  // is used again after the refusal above, so a failed load must not block a later one.
  EXPECT_EQ(none.InitializeFromData(0, nullptr, 0), CKR_OK);
}

TEST(ObjectRecordTest, StoredObjectsSkipTheKeyRules) {
  // A stored RSA key keeps its trust and its placeholders' absence as written.
  std::vector<u8> data = Record(CKA_CLASS, 6, Ulong(CKO_PUBLIC_KEY));
  // CKA_TRUSTED set to true would be refused in a template; from storage it is taken as written.
  for (const auto& record :
       {Record(CKA_KEY_TYPE, 6, Ulong(CKK_RSA)), Record(CKA_TRUSTED, 6, Bool(true)),
        Record(CKA_MODIFIABLE, 6, Bool(true)), Record(CKA_MODULUS, 6, Hex("C1C2C3C4"))}) {
    data.insert(data.end(), record.begin(), record.end());
  }
  CObject object;
  // Five records: the class and the four appended in the loop.
  ASSERT_EQ(object.InitializeFromData(5, data.data(), static_cast<u32>(data.size())), CKR_OK);
  EXPECT_TRUE(Flag(object, CKA_TRUSTED));
  EXPECT_TRUE(Flag(object, CKA_MODIFIABLE));
  // Derived on loading, as no record holds it: four bytes with the top bit set make 32 bits.
  EXPECT_EQ(Number(object, CKA_MODULUS_BITS), 32u);
  // Not stored either; it follows the stored CKA_MODIFIABLE.
  EXPECT_TRUE(Flag(object, CKA_COPYABLE));
}

TEST(ObjectCompleteTest, OnlyPrivateRsaTemplatesAreCompleted) {
  CAttributes rsa;
  MakeTemplate(rsa, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                     {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                     {CKA_PUBLIC_EXPONENT, Hex("010001")},
                     {CKA_PRIME_1, Hex(kRsaPrime1)},
                     {CKA_PRIME_2, Hex(kRsaPrime2)}});
  // Works in place: the modulus checked next was added to the caller's own template.
  EXPECT_TRUE(ObjectCompleteKeyTemplate(CKO_PRIVATE_KEY, rsa));
  EXPECT_EQ(ValueOf(rsa, CKA_MODULUS), Hex(kRsaModulus));
  // The second prime is the single byte 0x0B against 64 bytes for the first, and primes of such
  // unequal length cannot be completed into a key.
  CAttributes unequal;
  MakeTemplate(unequal, {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                         {CKA_KEY_TYPE, Ulong(CKK_RSA)},
                         {CKA_PUBLIC_EXPONENT, Hex("010001")},
                         {CKA_PRIME_1, Hex(kRsaPrime1)},
                         {CKA_PRIME_2, Hex("0B")}});
  EXPECT_FALSE(ObjectCompleteKeyTemplate(CKO_PRIVATE_KEY, unequal));
  // The same template, still naming a private RSA key, now succeeds: the class passed as argument
  // decides, and for these classes there is nothing to complete.
  EXPECT_TRUE(ObjectCompleteKeyTemplate(CKO_DATA, unequal));
  EXPECT_TRUE(ObjectCompleteKeyTemplate(CKO_PUBLIC_KEY, unequal));
}

}  // namespace
