// The local signing service without a token: its JSON reader and writer,
// its request readers, the ECDSA conversion, a plain instance on a loopback
// port answering routes and hostile requests over real connections, its
// tool command, its component start, and the fuzz corpora replayed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../fuzz/ScsJsonFuzzTarget.h"
#include "../../fuzz/ScsQueryFuzzTarget.h"
#include "../../fuzz/ScsRequestFuzzTarget.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "browser/ScsJson.h"
#include "browser/ScsRequest.h"
#include "browser/ServiceSCS.h"
#include "common/CorpusReplay.h"
#include "common/HttpExchange.h"
#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"

namespace {

using testhttp::Member;

// Base64Decode hands back a buffer that the caller must free, and a count that may be zero or
// negative on failure. Clamping the count to zero turns bad or empty input into an empty vector
// instead of a range running backwards; freeing a null pointer is harmless.
std::vector<u8> FromBase64(const std::string& text) {
  u8* out = nullptr;
  const int n = Base64Decode(&out, text.c_str(), static_cast<u32>(text.size()));
  std::vector<u8> bytes(out, out + (n > 0 ? n : 0));
  std::free(out);
  return bytes;
}

// The encoder's text is copied before it is freed, and a null result becomes an empty string,
// because building a std::string from null is undefined.
std::string ToBase64(const std::vector<u8>& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Each row is parsed into two wanted members, "content" and "selector". Member names match in any
// letter case, strings come back unescaped, numbers come back as their text, and a nested object
// comes back as its raw source with its inner spacing kept. A member nobody asked for is skipped,
// even when it holds a brace inside a string.
TEST(ScsJson, TheReaderTakesOneObjectAndUnescapesItsStrings) {
  struct Case {
    const char* text;
    bool ok;
    const char* content;  // null: absent
    const char* selector;
  };
  const Case cases[] = {
      {R"({"content": "a\"b\\c\u0041", "other": [1, {"x": "}"}]})", true, "a\"b\\cA", nullptr},
      {R"( { "CONTENT" : "x" , "selector": {"issuers": ["CN=a"]} } )", true, "x", R"({"issuers": ["CN=a"]})"},
      {R"({"content": 12})", true, "12", nullptr},
      {R"({})", true, nullptr, nullptr},
      // A member given twice, in any letter case.
      {R"({"content": "a", "Content": "b"})", false, nullptr, nullptr},
      // Names longer than 31 bytes, strings that would cut a C string,
      // broken or trailing text, a second object.
      {R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": 1, "content": "x"})", false, nullptr, nullptr},
      {R"({"content": "a\u0000b"})", false, nullptr, nullptr},
      {R"({"content": "abc)", false, nullptr, nullptr},
      {R"({"content": "abc"} x)", false, nullptr, nullptr},
      {R"({"content": "a"}{"content": "b"})", false, nullptr, nullptr},
      {R"({"content" "a"})", false, nullptr, nullptr},
      {R"({"selector": {"issuers": [}})", false, nullptr, nullptr},
      {R"(["content", "a"])", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The members are built anew for every row, so a value found in one row cannot satisfy the
    // next.
    ScsJsonMember members[2] = {{"content"}, {"selector"}};
    const std::string text = c.text;
    EXPECT_EQ(ScsParseJsonObject(text.data(), static_cast<u32>(text.size()), members, 2), c.ok) << c.text;
    // After a refusal the members are not looked at: these rows pin down only the result, not what
    // a failed parse leaves behind.
    if (!c.ok) continue;
    EXPECT_EQ(members[0].present, c.content != nullptr) << c.text;
    if (c.content) EXPECT_EQ(members[0].value, c.content) << c.text;
    if (c.selector) EXPECT_EQ(members[1].value, c.selector) << c.text;
  }
  // A string is no nested value, whatever it holds.
  ScsJsonMember kinds[2] = {{"content"}, {"selector"}};
  // Both values read as [1] once unescaped, so the text alone cannot tell them apart. The nested
  // flag does: it is set for the real array and clear for the quoted one.
  const std::string mixed = R"({"content": "[1]", "selector": [1]})";
  ASSERT_TRUE(ScsParseJsonObject(mixed.data(), static_cast<u32>(mixed.size()), kinds, 2));
  EXPECT_FALSE(kinds[0].nested);
  EXPECT_TRUE(kinds[1].nested);
  ScsJsonMember nulled[1] = {{"content"}};
  // The length 17 is counted by hand and covers the text exactly; change it with the literal. A
  // null member counts as present, with isNull set, which keeps it distinct from a member that was
  // left out.
  ASSERT_TRUE(ScsParseJsonObject("{\"content\": null}", 17, nulled, 1));
  EXPECT_TRUE(nulled[0].present && nulled[0].isNull);
}

// The array reader keeps only the strings: from four elements, the 7 and the object are dropped
// without an error, while the empty string stays as an item of its own.
TEST(ScsJson, ArraysReadTheirStringsAndTheWriterEscapes) {
  std::vector<std::string> items;
  EXPECT_TRUE(ScsParseJsonStringArray(R"([ "CN=a, O=\"b\"", 7, "", {"x": 1} ])", &items));
  EXPECT_EQ(items, (std::vector<std::string>{"CN=a, O=\"b\"", ""}));
  // The list still holds two strings from the call above when the first broken text is read, so an
  // empty list afterwards shows that a failure clears old items as well as those read before the
  // error, such as the "a" in front of the trailing comma.
  for (const char* broken : {"[\"a\"", "[\"a\",]", "\"a\"", "[\"a\"] x"}) {
    EXPECT_FALSE(ScsParseJsonStringArray(broken, &items)) << broken;
    EXPECT_TRUE(items.empty()) << broken;
  }

  // The writer chooses quotes from the value's text. 12 and true go out bare; 1.1 is quoted, and
  // so is 051, since JSON allows no leading zero in a number. The member at index 2 is given no
  // value and comes out as an empty string, and a closing "[" in a text does not make it an array.
  ScsJsonMember members[7] = {{"number"}, {"version"}, {"empty"}, {"flag"}, {"text"}, {"none"}, {"zero"}};
  members[0].value = "12";
  members[1].value = "1.1";
  members[6].value = "051";
  members[3].value = "true";
  members[4].value = "a\"b\r\n[";
  members[5].isNull = true;
  EXPECT_EQ(ScsBuildJsonObject(members, 7),
            "{\r\n  \"number\": 12,\r\n  \"version\": \"1.1\",\r\n  \"empty\": \"\",\r\n  \"flag\": true,\r\n"
            "  \"text\": \"a\\\"b\\r\\n[\",\r\n  \"none\": null,\r\n  \"zero\": \"051\"\r\n}");
  EXPECT_EQ(ScsBuildJsonArray({"a", "b\""}), "[\r\n    \"a\",\r\n    \"b\\\"\"\r\n  ]");
  // An empty list gives an empty string, not "[]", so a caller cannot paste the result into JSON
  // as a value without checking it first.
  EXPECT_EQ(ScsBuildJsonArray({}), "");
}

// The first match wins, so "content" gives the value of CONTENT and not "second". Only percent
// escapes are decoded: ab+c%2Bd%3D becomes ab+c+d=, and the plain plus stays a plus because Base64
// uses it. A name with an empty value is found, while a bare "x" without an equals sign is not.
// The Referer line holds a signatureType that must not be picked up.
TEST(ScsRequest, QueryParametersComeFromTheRequestLine) {
  const std::string request =
      "GET /sign?contentType=digest&CONTENT=ab+c%2Bd%3D&hashAlgorithm=&x&content=second HTTP/1.1\r\n"
      "Referer: http://a/?signatureType=cms\r\n\r\n";
  const u32 n = static_cast<u32>(request.size());
  struct Case {
    const char* name;
    bool found;
    const char* value;
  };
  const Case cases[] = {{"content", true, "ab+c+d="}, {"contenttype", true, "digest"}, {"hashAlgorithm", true, ""},
                        {"signatureType", false, ""},  {"conten", false, ""},          {"x", false, ""}};
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(ScsGetQueryParameter(request.c_str(), n, c.name, &value), c.found) << c.name;
    if (c.found) EXPECT_EQ(value, c.value) << c.name;
  }
  std::string value;
  // 22 is the exact length of this request, which has no question mark at all.
  EXPECT_FALSE(ScsGetQueryParameter("GET /sign HTTP/1.1\r\n\r\n", 22, "content", &value));
}

// Each request goes through both readers, and they are independent: the origin is already found in
// the first row although only two of its four body bytes have arrived. An origin is cut down to
// scheme, host and port, with the path and the surrounding spaces removed.
TEST(ScsRequest, HeadersCompletenessAndOrigin) {
  struct Case {
    const char* request;
    bool complete;
    const char* origin;
  };
  const Case cases[] = {
      // The body the header block announces, in any letter case.
      {"POST /sign HTTP/1.1\r\ncontent-length: 4\r\nOrigin: http://127.0.0.1:8000/page\r\n\r\nab", false,
       "http://127.0.0.1:8000"},
      {"POST /sign HTTP/1.1\r\nContent-Length:4\r\n\r\nabcd", true, kScsUnknownOrigin},
      // A length in the body is no header.
      {"POST /sign HTTP/1.1\r\n\r\nContent-Length: 9", true, kScsUnknownOrigin},
      // Only a raw "ping" is whole without a blank line.
      {"ping", true, kScsUnknownOrigin},
      {"pin", false, kScsUnknownOrigin},
      {"GET /version HTTP/1.1\r\nOrigin: null\r\n", false, kScsUnknownOrigin},
      {"GET /version HTTP/1.1\r\nOrigin: NULL\r\n\r\n", true, kScsUnknownOrigin},
      // Only "Origin" names the page: not the Referer, not a second Origin.
      {"GET /sign HTTP/1.1\r\nReferer: http://127.0.0.1:8000/x\r\n\r\n", true, kScsUnknownOrigin},
      {"GET /sign HTTP/1.1\r\nOrigin: http://a\r\norigin: http://b\r\n\r\n", true, kScsUnknownOrigin},
      {"GET /sign HTTP/1.1\r\nOriginal: http://a\r\n  ORIGIN :  https://b:1  \r\n\r\n", true, "https://b:1"},
  };
  for (const Case& c : cases) {
    const u32 n = static_cast<u32>(std::strlen(c.request));
    u32 needed = 0;
    EXPECT_EQ(ScsIsRequestComplete(c.request, n, &needed), c.complete) << c.request;
    EXPECT_EQ(ScsGetRequestOrigin(c.request, n), c.origin) << c.request;
  }
  u32 length = 0;
  // Two lengths are refused even when they agree, so there is never a choice to make about where
  // the body ends.
  const std::string twice = "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx";
  EXPECT_FALSE(ScsGetContentLength(twice.c_str(), static_cast<u32>(twice.size()), &length));
  const std::string sign = "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n";
  EXPECT_FALSE(ScsGetContentLength(sign.c_str(), static_cast<u32>(sign.size()), &length));
}

// A raw signature is r and s at equal width, side by side; DER wants each as a signed integer of
// the fewest bytes. With 32-byte halves, r loses two zeros and takes 30 bytes, and s gains one and
// takes 33, which makes 69 bytes in all. With 66-byte halves they take 64 and 67, 138 bytes in
// all.
TEST(ScsSignature, RawEcdsaBecomesMinimalDer) {
  // r with leading zero bytes, s with its top bit set; P-256 and P-521.
  for (size_t half : {32u, 66u}) {
    std::vector<u8> raw(2 * half, 0x11);
    raw[0] = 0;
    raw[1] = 0;
    raw[2] = 0x7F;
    raw[half] = 0x80;
    const std::vector<u8> der = FromBase64(ScsConvertEcdsaSignature("SHA256withECDSA", ToBase64(raw)));
    // The checks below index into the result, so a failed conversion has to stop the test here.
    ASSERT_GT(der.size(), 8u) << half;
    // The length of the sequence takes one byte up to 127. The smaller case has 67 bytes of
    // content, so the first integer starts at 2; the larger has 135, which needs a marker byte and
    // a length byte, so it starts at 3.
    size_t at = der[1] & 0x80 ? 3 : 2;
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[at], 0x02);
    EXPECT_EQ(der[at + 1], half - 2) << "leading zeros dropped";
    EXPECT_EQ(der[at + 2], 0x7F);
    // Steps over the tag, the length byte and the value of r: from 2 to 34 in the smaller case.
    // There the 33 bytes of s end at 34 + 2 + 33 = 69, the full size.
    at += 2 + der[at + 1];
    EXPECT_EQ(der[at], 0x02);
    EXPECT_EQ(der[at + 1], half + 1) << "a zero byte before the top bit";
    EXPECT_EQ(der[at + 2], 0x00);
    EXPECT_EQ(at + 2 + der[at + 1], der.size());
  }
  // 64 bytes is also the size of a raw P-256 pair, so this shows that the algorithm name decides
  // and not the length alone.
  const std::string rsa = ToBase64(std::vector<u8>(64, 0x42));
  EXPECT_EQ(ScsConvertEcdsaSignature("SHA256withRSA", rsa), rsa);
  // 70 bytes under an ECDSA name come back unchanged, so callers cannot take the result to be DER
  // on the strength of the name.
  EXPECT_EQ(ScsConvertEcdsaSignature("SHA256withECDSA", ToBase64(std::vector<u8>(70, 1))),
            ToBase64(std::vector<u8>(70, 1)));
  EXPECT_STREQ(ScsGetSignatureAlgorithmName("1.2.840.10045.4.3.2"), "SHA256withECDSA");
  EXPECT_EQ(ScsGetSignatureAlgorithmName("1.2.840.10045.4.3.9"), nullptr);
  EXPECT_STREQ(ScsGetHashAlgorithmOid("sha1"), "1.3.14.3.2.26");
  // MD5 is answered with the OID of SHA-256, not with null, unlike the signature lookup above,
  // which returns null for an OID it does not know.
  EXPECT_STREQ(ScsGetHashAlgorithmOid("MD5"), "2.16.840.1.101.3.4.2.1");
}

TEST(ScsSelector, NamesAndKeyIdsAreJoined) {
  // 30 0C 31 0A 30 08 06 03 55 04 03 0C 01 41: "CN=A".
  const std::string name = ToBase64({0x30, 0x0C, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x01, 0x41});
  // An entry that cannot be decoded leaves an empty place between two semicolons instead of
  // vanishing, so the others keep their positions. The prefix is recognised in either letter case,
  // and entries without it pass through as they are.
  EXPECT_EQ(ScsJoinNameList({"CN=Plain", "BASE64:" + name, "base64:!!", "x"}), "CN=Plain;CN=A;;x");
  EXPECT_EQ(ScsJoinList({ToBase64({0xAB, 0x01}), "!!", ToBase64({0xff})}), "AB01;;FF");
}

// A plain instance listening on a free loopback port.
class ScsService : public ConfigTestRoot {
 protected:
  // The order matters: the configuration file is written first, then the cached paths and settings
  // are dropped so that GetConfig reads the new file. Tracing is hooked up before the start so
  // that a failure can be dumped. The configuration is released before the start is asserted,
  // because a failed assertion leaves the function at once.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    port_ = LoopbackFreePort();
    ASSERT_NE(port_, 0);
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Service]\nActiveSystem=0\n[Service SCS]\nConnect=127.0.0.1|" +
                          std::to_string(port_) + ",1:secure\nMaxSize=16384\n" + extra_);
    ClearPathCaches();
    ReleaseCachedConfig();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    CConfig* config = GetConfig();
    ASSERT_NE(config, nullptr);
    service_ = std::make_unique<CServiceSCS>(false);
    const bool started = service_->Start(config);
    ReleaseConfig(config);
    ASSERT_TRUE(started) << TraceLines::Dump();
  }
  // This also runs when SetUp stopped early, hence the null check. The service is gone before the
  // trace callback and the configuration root are taken away. One test shuts the service down
  // itself, so Shutdown must bear a second call.
  void TearDown() override {
    if (service_) service_->Shutdown();
    service_.reset();
    TraceSetCallback(nullptr);
    ConfigTestRoot::TearDown();
  }
  // A bare "ping" is answered with the four raw bytes "pong" and no HTTP head, so a reply length
  // of 4 is passed for requests that begin with it and 0 for the rest. A part size other than zero
  // sends the request in pieces of that size.
  testhttp::Reply Send(const std::string& request, size_t part = 0) {
    return testhttp::Exchange(port_, request, request.rfind("ping", 0) == 0 ? 4 : 0, 30, part);
  }

  int port_ = 0;
  std::string extra_;
  std::unique_ptr<CServiceSCS> service_;
};

// The first checks read the running instance: MaxSize comes from the fixture's file, while the
// validation flag and the single use of the plugin are defaults, as the file names neither.
TEST_F(ScsService, SettingsShapeTheInstances) {
  EXPECT_EQ(service_->GetListenAddress(), "127.0.0.1 " + std::to_string(port_));
  EXPECT_EQ(service_->GetAllowedSchemes(), "http");
  EXPECT_EQ(service_->GetValidationFlags(), kScsValidateAuthentication);
  EXPECT_TRUE(service_->GetPluginSingleUse());
  EXPECT_EQ(service_->GetMaxTransmitSize(false), 16384u);

  struct Case {
    const char* connect;
    bool plain, secure;
    const char* plainAddress;
    const char* secureAddress;
  };
  const Case cases[] = {
      {"127.0.0.1|53951,53952:secure", true, true, "127.0.0.1 53951", "127.0.0.1 53952"},
      {"localhost|1,2,3:secure,4:secure", true, true, "localhost 1,2", "localhost 3,4"},
      {"127.0.0.1|53951", true, false, "127.0.0.1 53951", ""},
      {"127.0.0.1|", false, false, "", ""},
      {"127.0.0.1 53951", false, false, "", ""},
  };
  // One Connect value serves both kinds of instance, each taking only its own ports:
  // "localhost|1,2,3:secure,4:secure" gives 1,2 to the plain one and 3,4 to the secure one.
  // Parsing fails for an instance left without a port, and for both when the bar after the host is
  // missing.
  for (const Case& c : cases) {
    CServiceSCS plain(false), secure(true);
    EXPECT_EQ(plain.ParseConnect(c.connect), c.plain) << c.connect;
    EXPECT_EQ(secure.ParseConnect(c.connect), c.secure) << c.connect;
    if (c.plain) EXPECT_EQ(plain.GetListenAddress(), c.plainAddress);
    if (c.secure) {
      EXPECT_EQ(secure.GetListenAddress(), c.secureAddress);
      // The secure instance admits pages of both schemes; the plain one admits http alone.
      EXPECT_EQ(secure.GetAllowedSchemes(), "http;https");
    }
  }
  // Sizes outside the range are pulled to its ends rather than refused: 100 rises to 4096 and
  // 200000000 falls to 134217728, which is 128 MiB.
  for (const auto& [size, expected] : {std::pair<const char*, u32>{"100", 4096}, {"200000000", 134217728}}) {
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[Service]\nActiveSystem=0\n[Service SCS]\nMaxSize=") + size +
                          "\nValidateContent=signature\nPluginSingleUse=0\n");
    // Without this the next GetConfig could return the settings cached from the previous file.
    ReleaseCachedConfig();
    CConfig* config = GetConfig();
    CServiceSCS instance(false);
    EXPECT_TRUE(instance.LoadSettings(config)) << TraceLines::Dump();
    EXPECT_EQ(instance.GetMaxTransmitSize(false), expected);
    EXPECT_EQ(instance.GetValidationFlags(), kScsValidateSignature);
    EXPECT_FALSE(instance.GetPluginSingleUse());
    // This instance loaded its settings but was never started; Shutdown is called on it all the
    // same.
    instance.Shutdown();
    ReleaseConfig(config);
  }
}

TEST_F(ScsService, RoutesAnswerOverTheConnection) {
  const std::string origin = "Origin: http://127.0.0.1:8000\r\n";
  // The method is sent in lower case on purpose and must still reach the route. The page's origin
  // is echoed in the reply instead of a star.
  const testhttp::Reply version = Send("get /version HTTP/1.1\r\n" + origin + "\r\n");
  ASSERT_FALSE(version.head.empty()) << version.raw;
  EXPECT_EQ(version.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(version.Header("Content-Type"), "application/json");
  EXPECT_EQ(version.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8000");
  EXPECT_EQ(version.Header("Server"), "");
  EXPECT_EQ(Member(version.body, "version"), "1.1");
  EXPECT_EQ(Member(version.body, "httpMethods"), "GET, POST");
  EXPECT_EQ(Member(version.body, "contentTypes"), "data, digest");
  EXPECT_EQ(Member(version.body, "signatureTypes"), "signature, cms");
  EXPECT_EQ(Member(version.body, "selectorAvailable"), "true");
  EXPECT_EQ(Member(version.body, "hashAlgorithms"), "SHA1, SHA224, SHA256, SHA384, SHA512");

  const testhttp::Reply options = Send("OPTIONS /sign HTTP/1.1\r\n" + origin + "\r\n");
  EXPECT_EQ(options.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8000");
  EXPECT_EQ(options.Header("Access-Control-Allow-Method"), "GET POST OPTIONS");
  EXPECT_EQ(options.Header("Access-Control-Allow-Headers"), "content-type, accept");
  EXPECT_EQ(options.Header("Access-Control-Max-Age"), "1728000");
  EXPECT_EQ(options.Header("Content-Length"), "0");
  EXPECT_NE(options.Header("Server"), "");

  EXPECT_EQ(Send("ping").raw, "pong");
  // Anything else is whole only at its blank line.
  const testhttp::Reply partial = testhttp::Exchange(port_, "ping ", 0, 2);
  // The trailing space makes this something other than the four-byte ping, and without a blank
  // line it is no whole request either, so the service must stay silent and keep the connection
  // open.
  EXPECT_TRUE(partial.raw.empty() && !partial.closed) << partial.raw;
  struct Case {
    const char* request;
    const char* code;
  };
  const Case cases[] = {
      {"ping \r\n\r\n", "404"},
      {"GET /nothing HTTP/1.1\r\n\r\n", "404"},
      {"GET /ca.crt HTTP/1.1\r\n\r\n", "500"},  // no identity yet
      {"GET /web.crt HTTP/1.1\r\n\r\n", "500"},
      {"GET /index.html HTTP/1.1\r\n\r\n", "404"},
      {"GET / HTTP/1.1\r\n\r\n", "404"},
  };
  // Failures travel inside the JSON body: the HTTP status is 200 even for an unknown path, and the
  // real code stands in reasonCode. These requests name no origin, so the allowed origin is a
  // star.
  for (const Case& c : cases) {
    const testhttp::Reply reply = Send(c.request);
    EXPECT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.request << reply.raw;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*") << c.request;
    EXPECT_EQ(Member(reply.body, "status"), "failed") << c.request;
    EXPECT_EQ(Member(reply.body, "reasonCode"), c.code) << c.request;
  }
  EXPECT_EQ(Member(Send("GET /x HTTP/1.1\r\n\r\n").body, "reasonText"), "Not Found: Resource was not found");
}

TEST_F(ScsService, HostileRequestsAreRefusedAndTheServiceStays) {
  // YWJj is Base64 for "abc". This body is well formed, so the 403 rows that send it can fail only
  // because of their origin.
  const std::string json = R"({"content": "YWJj", "contentType": "data"})";
  // Works out the Content-Length from the body, so each row is a complete request and is judged by
  // its content instead of being waited on.
  const auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /sign HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string local = "Origin: http://127.0.0.1:8000\r\n";
  struct Case {
    std::string request;
    const char* code;
  };
  // The digest row pairs 32 bytes with SHA1, whose digests have 20. In the last row the header
  // name takes the line past kScsMaxHeaderLine, since the value alone already fills it.
  const Case cases[] = {
      // Pages without an origin, from a file, of a scheme the plain instance
      // does not serve, or named twice.
      {post("", json), "403"},
      {post("Origin: null\r\n", json), "403"},
      {post("Origin: file://\r\n", json), "403"},
      {post("Origin: https://127.0.0.1:8000\r\n", json), "403"},
      {post(local + "Origin: http://127.0.0.1:9000\r\n", json), "403"},
      {"GET /sign?content=YWJj HTTP/1.1\r\nReferer: http://127.0.0.1:8000/\r\n\r\n", "403"},
      // Malformed requests.
      {post(local, R"({"content": "YWJj", )"), "400"},
      {post(local, R"({"content": "YWJj", "content": "YWJj"})"), "400"},
      {post(local, R"({"contentType": "data"})"), "400"},
      {post(local, R"({"content": "YWJj", "contentType": "text"})"), "400"},
      {post(local, R"({"content": "YWJj", "signatureType": "xml"})"), "400"},
      {post(local, R"({"content": "YWJj", "contentType": "digest"})"), "400"},
      {post(local, "{}"), "400"},
      {post(local, ""), "400"},
      {"GET /sign?content=" + ToBase64(std::vector<u8>(32, 1)) +
           "&contentType=digest&hashAlgorithm=SHA1 HTTP/1.1\r\n" + local + "\r\n",
       "400"},
      {"POST /sign HTTP/1.1\r\n" + local + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "400"},
      {"GET /version HTTP/1.1\r\nX-Long: " + std::string(kScsMaxHeaderLine, 'a') + "\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    const testhttp::Reply reply = Send(c.request);
    EXPECT_EQ(Member(reply.body, "reasonCode"), c.code) << c.request.substr(0, 160) << "\n" << reply.raw;
    EXPECT_EQ(reply.raw.find("Access-Control-Allow-Credentials"), std::string::npos);
  }
  // A body larger than the limit, or a length that promises one: the
  // connection ends.
  EXPECT_TRUE(Send(post(local, std::string(17000, ' '))).closed);
  // Only two body bytes are sent here. The announced 100000 exceeds the fixture's limit of 16384,
  // so the connection is closed on the promise alone, without waiting for the rest.
  EXPECT_TRUE(Send("POST /sign HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{}").closed);
  // A request in small parts is gathered; the service still answers.
  const testhttp::Reply parts = Send("GET /version HTTP/1.1\r\n" + local + "\r\n", 7);
  EXPECT_EQ(Member(parts.body, "version"), "1.1") << parts.raw;
  // Just one row above uses an https origin, so exactly one such line is expected; another row
  // like it would change the count.
  EXPECT_EQ(TraceLines::Count("SCS - Origin 'https://127.0.0.1:8000' not allowed (http)"), 1u);
}

// The new file has no Connect entry, so the command falls back to the default port 53951 and not
// to the port of the fixture's running service. The configured viewer is a shell that writes its
// argument, the address to open, into seen.txt.
TEST_F(ScsService, TheSiteCommandOpensThePlainAddress) {
  const std::string seen = Path("seen.txt");
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Service]\nActiveSystem=0\n[View]\nFileExtension=http\n[View Open]\n1=http /bin/sh -c \"echo "
                    "\\\"$1\\\" > '" + seen + "'\" sh {path}\n");
  ReleaseCachedConfig();
  EXPECT_EQ(DispatchCommand(nullptr, nullptr, "-scs site", 0), 0u) << TraceLines::Dump();
  // Reading the file at once relies on the viewer having finished by the time the command returns.
  std::ifstream in(seen);
  std::string url;
  std::getline(in, url);
  EXPECT_EQ(url, "http://127.0.0.1:53951/");
  EXPECT_EQ(DispatchCommand(nullptr, nullptr, "-scs nonsense", 0), kCommandFailed);
  // With the session token switched off there is no identity to load, so this command fails and
  // leaves the one trace line counted below; the unknown word before it leaves none.
  EXPECT_EQ(DispatchCommand(nullptr, nullptr, "-scs certificate", 0), kCommandFailed);
  EXPECT_EQ(TraceLines::Count("SCS - Unable to load secure info"), 1u);
}

// The fixture's file sets SessionToken=0, so creation must return null and say why in the trace.
TEST_F(ScsService, TheComponentNeedsTheSessionToken) {
  CServiceHost host;
  CConfig* config = GetConfig();
  void* component = ServiceCreateComponent(kComponentScs, &host, config);
  ReleaseConfig(config);
  EXPECT_EQ(component, nullptr);
  EXPECT_EQ(TraceLines::Count("SCS - Session token missing (will not start"), 1u);
}

TEST_F(ScsService, TheComponentRunsBothInstancesWithTheSessionToken) {
  // The fixture's instance is stopped first, as the component brings its own pair, on newly picked
  // ports.
  service_->Shutdown();
  const int port = LoopbackFreePort();
  Write(MainPath(), "[PKCS11]\nSessionToken=1\n[Service]\nActiveSystem=0\n[Service SCS]\nConnect=127.0.0.1|" +
                        std::to_string(port) + "," + std::to_string(LoopbackFreePort()) + ":secure\n");
  ReleaseCachedConfig();
  // The wrapper is unloaded so that initialising it again happens under the file just written,
  // with the session token on. The component is created only after that succeeds.
  WrapperPkcs11Get().Unload();
  ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
  CServiceHost host;
  CConfig* config = GetConfig();
  void* component = ServiceCreateComponent(kComponentScs, &host, config);
  ReleaseConfig(config);
  ASSERT_NE(component, nullptr) << TraceLines::Dump();
  // The secure instance starts with the identity it makes on the token.
  EXPECT_NE(static_cast<ScsServiceHandle*>(component)->secure, nullptr);
  EXPECT_EQ(TraceLines::Count("SCS - Secure instance not started (no TLS identity)"), 0u);
  EXPECT_EQ(testhttp::Exchange(port, "ping", 4).raw, "pong");
  // Destroying the component must close its listening port, which the refused connection shows. It
  // comes before C_Finalize, so the token outlives the instance whose identity was made on it.
  ServiceDestroyComponent(kComponentScs, component);
  EXPECT_FALSE(testhttp::Exchange(port, "ping", 4, 2).connected);
  WrapperPkcs11Get().C_Finalize(nullptr);
  // Leaves the wrapper unloaded, so that a later test does not inherit a session token set up
  // under this configuration.
  WrapperPkcs11Get().Unload();
}

// Each corpus name is paired with the entry point of its own reader, and the pairs must stay
// matched for the saved inputs to reach the code they were kept for.
TEST(ScsCorpus, ReplaysEveryInput) {
  testcorpus::Replay("scsrequest", fuzz::ScsRequestFuzzOne);
  testcorpus::Replay("scsjson", fuzz::ScsJsonFuzzOne);
  testcorpus::Replay("scsquery", fuzz::ScsQueryFuzzOne);
}

}  // namespace
