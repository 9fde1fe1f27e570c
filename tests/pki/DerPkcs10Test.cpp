// PKCS#10 requests: the attribute forms the encoder writes, requests made by
// openssl decoded, and malformed requests refused.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pki/DerKeyPair.h"
#include "pki/DerPkcs10.h"
#include "pki/DerPkcs10TestSupport.h"

namespace {

using testbytes::Bytes;
using testbytes::Hex;
using testbytes::ToHex;

// [0] { extensionRequest, SET { SEQUENCE { SEQUENCE { keyUsage, OCTET
// STRING { BIT STRING U K } } } } } without its last two bytes.
const char kTemplatePrefix[] = "A01E301C06092A864886F70D01090E310F300D300B0603551D0F04040302";

Bytes Attributes(CDerPkcs10& request, u32 capacity = 512) {
  Bytes out(capacity);
  u32 length = capacity;
  if (request.EncodeAttributes(out.data(), &length) != 0) return {};
  out.resize(length);
  return out;
}

TEST(DerPkcs10Attributes, KeyUsageAloneIsTheFixedTemplate) {
  struct Case {
    u8 usage;
    const char* tail;  // unused bits, then the bits
  };
  const Case cases[] = {{0x80, "0780"}, {0x06, "0106"}, {0x01, "0001"}, {0xC0, "06C0"}, {0x28, "0328"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    CDerPkcs10 request;
    request.keyUsage = c.usage;
    const Bytes out = Attributes(request);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(ToHex(out), ToHex(Hex(std::string(kTemplatePrefix) + c.tail)));
  }
}

TEST(DerPkcs10Attributes, AddedAttributesReplaceTheKeyUsage) {
  CDerPkcs10 request;
  EXPECT_EQ(ToHex(Attributes(request)), "a000");

  request.keyUsage = 0x80;
  const Bytes time = Hex("170D3236313231373132303030305A");  // UTCTime 261217120000Z
  ASSERT_EQ(request.AddAttribute("1.2.840.113549.1.9.5", time.data(), static_cast<u32>(time.size())), 0);
  EXPECT_EQ(ToHex(Attributes(request)), ToHex(Hex("A01E301C06092A864886F70D010905310F")) + ToHex(time));

  // A second attribute follows the first.
  const Bytes challenge = Hex("0C03616263");
  ASSERT_EQ(request.AddAttribute("1.2.840.113549.1.9.7", challenge.data(), 5), 0);
  EXPECT_EQ(ToHex(Attributes(request)), ToHex(Hex("A032301C06092A864886F70D010905310F")) + ToHex(time) +
                                            ToHex(Hex("301206092A864886F70D01090731050C03616263")));

  EXPECT_EQ(request.AddAttribute("not an oid", challenge.data(), 5), -1);
  EXPECT_EQ(request.attributes.length, 0x32u);
}

TEST(DerPkcs10Attributes, ShortCapacityIsRefused) {
  struct Case {
    u8 usage;
    u32 capacity;
  };
  for (const Case& c : {Case{0x80, 31}, Case{0, 1}}) {
    CDerPkcs10 request;
    request.keyUsage = c.usage;
    Bytes out(c.capacity);
    u32 length = c.capacity;
    EXPECT_EQ(request.EncodeAttributes(out.data(), &length), -5) << c.capacity;
  }
}

// ---- Requests made by openssl req --------------------------------------------

struct MadeRequest {
  Bytes der;
  Bytes publicKey;  // SubjectPublicKeyInfo as openssl reads it
};

class DerPkcs10OpensslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  }

  // A request by openssl req with a new key of the algorithm and the
  // configuration's attributes and extensions.
  MadeRequest Make(const std::string& name, const std::string& algorithm, const std::string& config) {
    const std::string key = folder_.Path(name + ".key");
    const std::string cnf = folder_.Path(name + ".cnf");
    const std::string out = folder_.Path(name + ".der");
    const std::string pub = folder_.Path(name + ".pub");
    std::ofstream(cnf) << config;
    std::vector<std::string> genpkey = {"genpkey", "-quiet", "-out", key};
    if (algorithm == "RSA") {
      genpkey.insert(genpkey.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    } else {
      genpkey.insert(genpkey.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + algorithm});
    }
    EXPECT_TRUE(cryptotest::OpensslOk(genpkey));
    EXPECT_TRUE(
        cryptotest::OpensslOk({"req", "-new", "-key", key, "-config", cnf, "-outform", "DER", "-out", out}));
    EXPECT_TRUE(cryptotest::OpensslOk({"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub}));
    return {cryptotest::ReadFile(out), cryptotest::ReadFile(pub)};
  }

  requesttest::TempFolder folder_;
};

constexpr char kConfigHead[] = "[req]\ndistinguished_name=dn\nprompt=no\n";

TEST_F(DerPkcs10OpensslTest, DecodesSubjectKeyAndRequestedExtensions) {
  struct Case {
    const char* name;
    const char* algorithm;
    std::string config;
    const char* subject;
    int keyType;
    int usage;  // -1: no keyUsage requested
    bool altName;
  };
  const Case cases[] = {
      {"rsa-extensions", "RSA",
       std::string(kConfigHead) +
           "req_extensions=ext\n[dn]\nCN=Request RSA\nO=Vemox\n[ext]\n"
           "keyUsage=critical,digitalSignature,keyEncipherment\nsubjectAltName=email:a@example.org\n",
       "CN=Request RSA, O=Vemox", 0, 0xA0, true},
      // The extensionRequest is the last of three attributes.
      {"ec-challenge-first", "P-256",
       std::string(kConfigHead) +
           "attributes=attrs\nreq_extensions=ext\n[dn]\nCN=Request EC\n[attrs]\nchallengePassword=secret12\n"
           "unstructuredName=Vemox Test\n[ext]\nkeyUsage=nonRepudiation\nbasicConstraints=CA:FALSE\n",
       "CN=Request EC", 3, 0x40, false},
      // No attributes at all: A0 00.
      {"ec-plain", "P-384", std::string(kConfigHead) + "[dn]\nCN=Plain\nOU=Unit\n", "CN=Plain, OU=Unit", 3,
       -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MadeRequest made = Make(c.name, c.algorithm, c.config);
    ASSERT_FALSE(made.der.empty());
    CDerPkcs10 request;
    ASSERT_EQ(request.Load(made.der.data(), static_cast<u32>(made.der.size())), 0);
    EXPECT_EQ(request.version, 0u);
    char subject[128];
    ASSERT_EQ(request.GetNameText(true, subject, sizeof subject, true), 0);
    EXPECT_STREQ(subject, c.subject);
    EXPECT_EQ(request.GetKeyType(), c.keyType);
    EXPECT_TRUE(request.IsSamePublicKey(made.publicKey.data(), static_cast<u32>(made.publicKey.size())));
    u8 usage = 0;
    EXPECT_EQ(request.GetKeyUsage(&usage), c.usage < 0 ? -1 : 0);
    if (c.usage >= 0) {
      EXPECT_EQ(usage, c.usage);
    }
    EXPECT_EQ(request.GetExtension("2.5.29.17", nullptr, nullptr) == 0, c.altName);
    // The signed bytes are the request's info as it came.
    Bytes tbs(made.der.size());
    u32 tbsLength = static_cast<u32>(tbs.size());
    ASSERT_EQ(request.GetTbs(tbs.data(), &tbsLength), 0);
    EXPECT_EQ(std::memcmp(tbs.data(), made.der.data() + 4, tbsLength), 0);
    char oid[64];
    ASSERT_EQ(request.GetSignatureValue(oid, sizeof oid, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(oid, c.keyType == 0 ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2");
  }
}

// ---- Malformed requests ------------------------------------------------------

const std::string kName = "300F310D300B06035504030C0454657374";  // CN=Test
const std::string kKey =
    "3059301306072A8648CE3D020106082A8648CE3D030107034200"
    "04" +
    std::string(128, '1');

// CertificationRequest { SEQUENCE { fields }, ecdsa-with-SHA256, BIT STRING }.
Bytes Request(const std::string& fields, const std::string& after = "") {
  Bytes content = cryptotest::Element(0x30, Hex(fields));
  const Bytes rest =
      Hex("300A06082A8648CE3D040302"
          "03020000" +
          after);
  content.insert(content.end(), rest.begin(), rest.end());
  return cryptotest::Element(0x30, content);
}

class DerPkcs10DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }

  static int Load(const Bytes& input) {
    CDerPkcs10 request;
    return request.Load(input.data(), static_cast<u32>(input.size()));
  }

 private:
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(DerPkcs10DecodeTest, AreRefused) {
  const Bytes good = Request("020100" + kName + kKey + "A000");
  ASSERT_EQ(Load(good), 0) << TraceLines::Dump();

  struct Case {
    const char* what;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good.begin(), good.begin() + 40)},
      {"no sequence", Hex("0403010203")},
      {"no key", Request("020100" + kName + "A000")},
      {"no subject", Request("020100" + kKey + "A000")},
      {"attributes not [0]", Request("020100" + kName + kKey + "A100")},
      {"version of two bytes", Request("02020001" + kName + kKey + "A000")},
      {"attribute without a set", Request("020100" + kName + kKey + "A00D300B06092A864886F70D01090E")},
      {"extensionRequest without extensions",
       Request("020100" + kName + kKey + "A011300F06092A864886F70D01090E31020500")},
      {"bad extension", Request("020100" + kName + kKey + "A015301306092A864886F70D01090E3106300430020500")},
      {"attribute list cut", Request("020100" + kName + kKey + "A0053003060100")},
      {"no signature", Hex("3003300100")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(Load(c.input), 0);
  }
}

// The extension table holds 32; more are dropped, and an empty extension
// ends the list.
TEST_F(DerPkcs10DecodeTest, ExtensionListStopsAtTheTableOrAnEmptyEntry) {
  auto extensions = [](u32 count, bool emptyAfterFirst) {
    Bytes list;
    for (u32 i = 0; i < count; ++i) {
      // SEQUENCE { OID 1.2.3.<i>, OCTET STRING { NULL } }
      const Bytes one =
          cryptotest::Element(0x30, Hex("06032A03" + ToHex(Bytes{static_cast<u8>(i)}) + "04020500"));
      list.insert(list.end(), one.begin(), one.end());
      if (i == 0 && emptyAfterFirst) list.insert(list.end(), {0x30, 0x00});
    }
    const Bytes values = cryptotest::Element(0x31, cryptotest::Element(0x30, list));
    Bytes attribute = Hex("06092A864886F70D01090E");
    attribute.insert(attribute.end(), values.begin(), values.end());
    return ToHex(cryptotest::Element(0xA0, cryptotest::Element(0x30, attribute)));
  };
  struct Case {
    u32 count;
    bool emptyAfterFirst;
    u32 kept;
  };
  for (const Case& c : {Case{33, false, 32}, Case{32, false, 32}, Case{5, true, 1}}) {
    SCOPED_TRACE(c.count);
    const Bytes input = Request("020100" + kName + kKey + extensions(c.count, c.emptyAfterFirst));
    CDerPkcs10 request;
    ASSERT_EQ(request.Load(input.data(), static_cast<u32>(input.size())), 0) << TraceLines::Dump();
    u32 kept = 0;
    while (request.GetExtensionByIndex(kept, nullptr, nullptr, nullptr) == 0) ++kept;
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(request.GetExtension("1.2.3.0", nullptr, nullptr), 0);
  }
}

TEST_F(DerPkcs10DecodeTest, FailuresAreLoggedByField) {
  struct Case {
    const char* what;
    Bytes input;
    int result;
    const char* logged;
  };
  const Case cases[] = {
      {"no sequence", Hex("0403010203"), -3, "DerPkcs10 - Failed to decode top sequence"},
      {"no key", Request("020100" + kName + "A000"), -3, "DerPkcs10 - Failed to decode publicKey"},
      {"attributes not [0]", Request("020100" + kName + kKey + "A100"), -3,
       "DerPkcs10 - Failed to decode extensions"},
      // Bytes after the signature are only logged.
      {"trailing bytes", Request("020100" + kName + kKey + "A000", "0500"), 0,
       "DerPkcs10 - 2 bytes ignored at end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceLines::Clear();
    EXPECT_EQ(Load(c.input), c.result);
    EXPECT_EQ(TraceLines::Count(c.logged), 1u) << TraceLines::Dump();
  }
}

}  // namespace
