// The "-format" conversions, the XML key/value editor and the MIME part
// builder, on files in a private folder; MIME output checked by OpenSSL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "core/ConvertCommand.h"
#include "core/Encoding.h"
#include "core/XmlKeyValue.h"
#include "system/OsTestRoot.h"

namespace {

class ConvertCommandTest : public ::testing::Test {
 protected:
  std::string Convert(const std::string& words, const std::string& content, const std::string& name = "f.txt") {
    const std::string path = root_.Path(name);
    OsTestRoot::WriteText(path, content);
    ConvertCommand((words + " " + path).c_str());
    return OsTestRoot::ReadText(path);
  }
  OsTestRoot root_;
};

TEST_F(ConvertCommandTest, FileConversions) {
  struct Case {
    const char* words;
    std::string in;
    std::string out;
  };
  const std::string mixed("\x41\xE9\x0D\x0A\x42", 5);
  const Case kCases[] = {
      {"base64 encode", "hello", "aGVsbG8="},
      {"BASE64 decode", "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n", "hello"},
      {"hex encode", std::string("\x01\xAB", 2), "01AB"},
      {"hex decode", "41 42\r\n43", "ABC"},
      {"hex decode", "0x4142", std::string("\x04\x14", 2) /* the x goes, its 0 stays */},
      {"crlf windows", "a\nb\r\nc", "a\r\nb\r\nc"},
      {"crlf unix", "a\r\nb\r\n", "a\nb\n"},
      {"crlf", "a\r\nb", "a\nb"},
      {"ascii", mixed, "A?\r\nB"},
      {"ascii clean unix", mixed, "A\nB"},
      {"ascii clean windows", std::string("A\xE9\nB", 4), "A\r\nB"},
      {"nosuch", "keep", "keep"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Convert(c.words, c.in), c.out) << c.words;
  // A missing or empty file stays as it is.
  ConvertCommand(("base64 encode " + root_.Path("missing")).c_str());
  EXPECT_FALSE(OsTestRoot::Exists(root_.Path("missing")));
  EXPECT_EQ(Convert("base64 decode", "***"), "***") << "nothing decoded, nothing written";
}

TEST_F(ConvertCommandTest, HtmlPagesGetTheirFilesInlined) {
  OsTestRoot::WriteText(root_.Path("s.css"), "body{}");
  OsTestRoot::WriteText(root_.Path("a.js"), "var a;");
  // A sheet that names itself is inlined once, not without end.
  OsTestRoot::WriteText(root_.Path("loop.css"), "<link rel=\"stylesheet\" media=\"all\" href=\"loop.css\" />");
  const std::string page =
      "<head><link rel=\"stylesheet\" media=\"all\" href=\"s.css\" />"
      "<script type=\"text/javascript\" src=\"a.js\"></script></head>";
  EXPECT_EQ(Convert("html compact", page, "p.html"),
            "<head><style type=\"text/css\">body{}</style><script type=\"text/javascript\">var a;</script></head>");
  const std::string looping = "<link rel=\"stylesheet\" media=\"all\" href=\"loop.css\" />";
  EXPECT_EQ(Convert("html compact", looping, "q.html"), "<style type=\"text/css\">" + looping + "</style>");
  const std::string missing = "<link rel=\"stylesheet\" media=\"all\" href=\"none.css\" />";
  EXPECT_EQ(Convert("html compact", missing, "r.html"), missing);
}

TEST_F(ConvertCommandTest, ImagesBecomeVariables) {
  mkdir(root_.Path("img").c_str(), 0700);
  OsTestRoot::WriteText(root_.Path("img/a.png"), "AAA");
  const std::string big(7000, 'b');  // 9336 Base64 characters: two pieces
  OsTestRoot::WriteText(root_.Path("img/b-1.png"), big);
  const std::string page =
      "IMAGE_LIST.push(new ImageInfo(\"one\", \"img/a.png\"));\n"
      "IMAGE_LIST.push(new ImageInfo(\"two\", \"img/b-1.png\"));\n";
  const std::string out = Convert("html images", page, "i.html");
  char* encoded = Base64Encode(big.data(), static_cast<u32>(big.size()));
  const std::string b64 = encoded;
  std::free(encoded);
  ASSERT_EQ(b64.size(), 9336u);
  EXPECT_EQ(out,
            "IMAGE_LIST.push(new ImageInfo(\"one\", IMAGE_IMG_A));\n"
            "IMAGE_LIST.push(new ImageInfo(\"two\", IMAGE_IMG_B_1));\n"
            "\r\nvar IMAGE_IMG_A = \"QUFB\";\r\n"
            "\r\nvar IMAGE_IMG_B_1 = \"" +
                b64.substr(0, 8192) + "\";\r\nIMAGE_IMG_B_1 += \"" + b64.substr(8192) + "\";\r\n");
}

TEST_F(ConvertCommandTest, StyleSheetsScale) {
  char text[128] = ".scale100 { width: 80px; } .b { margin: 0px 3px; }";
  EXPECT_TRUE(ScaleText(text, sizeof text, 150));
  EXPECT_STREQ(text, ".scale150 { width: 120px; } .b { margin: 0px 4px; }");
  EXPECT_FALSE(ScaleText(text, sizeof text, 124));
  EXPECT_FALSE(ScaleText(text, sizeof text, 301));
  char tight[] = "a 99px";
  EXPECT_FALSE(ScaleText(tight, sizeof tight, 200)) << "198 does not fit";

  const std::string path = root_.Path("s.css");
  OsTestRoot::WriteText(path, ".scale100{w:8px}");
  ConvertCommand(("css -file " + path).c_str());
  EXPECT_EQ(OsTestRoot::ReadText(path),
            ".scale100{w:8px}.scale125{w:10px}.scale150{w:12px}.scale175{w:14px}.scale200{w:16px}");
  OsTestRoot::WriteText(path, ".scale100{w:8px}");
  ConvertCommand(("css -file " + path + " -scale 300").c_str());
  EXPECT_EQ(OsTestRoot::ReadText(path), ".scale300{w:24px}");
}

TEST_F(ConvertCommandTest, XmlValueIsReplacedInsideItsElementOnly) {
  const std::string path = root_.Path("c.xml");
  const std::string document =
      "<?xml version=\"1.0\"?>\r\n<root>\r\n  <Setting name=\"x\">\r\n    <key>Mode</key> <value>1</value>\r\n"
      "  </Setting>\r\n  <Other><key>Size</key><value>5</value></Other>\r\n</root>\r\n";
  struct Case {
    const char* arguments;
    u32 result;
    std::string after;  // empty: the file as written
  };
  const std::string compacted =
      "<root><Setting name=\"x\"><key>Mode</key><value>1</value></Setting><Other><key>Size</key><value>5</value>"
      "</Other></root>";
  const Case kCases[] = {
      {"-key Setting -name Mode -value 2", 1,
       "<root><Setting name=\"x\"><key>Mode</key><value>2</value></Setting><Other><key>Size</key><value>5</value>"
       "</Other></root>"},
      {"-key Setting -name Size -value 9", 0, compacted},
      {"-key Sett -name Mode -value 2", 0, compacted},
      {"-key Setting -name Mode", 6, ""},
  };
  for (const Case& c : kCases) {
    OsTestRoot::WriteText(path, document);
    EXPECT_EQ(XmlValueCommand(("-path " + path + " " + c.arguments).c_str()), c.result) << c.arguments;
    EXPECT_EQ(OsTestRoot::ReadText(path), c.after.empty() ? document : c.after) << c.arguments;
  }
  // An element whose name begins with the tag, found first, fails the search.
  OsTestRoot::WriteText(path, "<Settings></Settings><Setting><key>a</key><value>1</value></Setting>");
  EXPECT_EQ(XmlValueCommand(("-path " + path + " -key Setting -name a -value 2").c_str()), 0u);
  // A missing file stays missing.
  const std::string none = root_.Path("none.xml");
  EXPECT_EQ(XmlValueCommand(("-path " + none + " -key a -name b -value c").c_str()), 0u);
  EXPECT_FALSE(OsTestRoot::Exists(none));

  CXmlKeyValue xml;
  OsTestRoot::WriteText(path, "<a>x     y</a>");
  ASSERT_TRUE(xml.Open(path.c_str(), false, false));
  xml.ReplaceAll("  ", " ");
  xml.ReplaceAll("y", "yy");  // would never end: refused
  EXPECT_TRUE(xml.Close(true));
  EXPECT_EQ(OsTestRoot::ReadText(path), "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a>x y</a>");
  EXPECT_FALSE(xml.Open(none.c_str(), false, false));
}

// Values and key names with every character XML gives a meaning to: the
// file stays one that xmllint reads, and gives the value back as written.
TEST_F(ConvertCommandTest, XmlValuesWithSpecialCharactersStayWellFormed) {
  if (std::system("xmllint --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
  const std::string path = root_.Path("special.xml");
  const auto lint = [&](const std::string& expression) {
    const std::string out = root_.Path("lint.txt");
    const std::string command = "xmllint --noout '" + path + "' 2>'" + out + "' && xmllint --xpath '" +
                                expression + "' '" + path + "' >>'" + out + "'";
    const int rc = std::system(command.c_str());
    return std::make_pair(rc, OsTestRoot::ReadText(out));
  };
  const std::string document =
      "<root><Setting><key>a&amp;b "
      "&lt;c&gt;</key><value>1</value></Setting><Other><key>x</key><value>2</value>"
      "</Other></root>";
  OsTestRoot::WriteText(path, document);
  const std::string value = "new&<v> \"quoted\" it's &amp; \xC3\xA9";
  {
    CXmlKeyValue xml;
    ASSERT_TRUE(xml.Open(path.c_str(), false, true));
    EXPECT_TRUE(xml.SetValue("Setting", "a&b <c>", value.c_str()));
    EXPECT_TRUE(xml.Close(true));
  }
  auto [rc, said] = lint("string(/root/Setting/value)");
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, value + "\n");
  // Through the tool command, whose option reader takes a quoted value.
  EXPECT_EQ(XmlValueCommand(("-path " + path + " -key Other -name x -value \"new&<v>\"").c_str()), 1u);
  std::tie(rc, said) = lint("string(/root/Other/value)");
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "new&<v>\n");
  // What XML cannot hold is refused, and the file stays as it was.
  const std::string before = OsTestRoot::ReadText(path);
  for (const char* refused : {"bell\x07", "\xC3", "nul\x1F"}) {
    CXmlKeyValue xml;
    ASSERT_TRUE(xml.Open(path.c_str(), false, true));
    EXPECT_FALSE(xml.SetValue("Other", "x", refused)) << refused;
    xml.Close(false);
    EXPECT_EQ(OsTestRoot::ReadText(path), before);
  }
}

TEST_F(ConvertCommandTest, MimeParts) {
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  char* part = nullptr;
  const u32 n = MimePartEncoded("application/pkcs7-signature", "BASE64", "utf-8", "smime.p7s",
                                reinterpret_cast<const u8*>(data.data()), 100, &part);
  ASSERT_NE(part, nullptr);
  const std::string text(part, n);
  std::free(part);
  const std::string header =
      "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-signature;\r\n\tname=\"smime.p7s\"\r\n"
      "Content-Transfer-Encoding: BASE64\r\nContent-Disposition: attachment;\r\n\tfilename=\"smime.p7s\"\r\n\r\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  const std::string body = text.substr(header.size());
  ASSERT_EQ(body.size(), 64u + 2 + 64 + 2 + 8 + 2 + 2);
  EXPECT_EQ(body.substr(64, 2), "\r\n");
  EXPECT_EQ(body.substr(body.size() - 4), "\r\n\r\n");
  char* plain = nullptr;
  EXPECT_GT(MimePartEncoded("text/plain", "7bit", "us-ascii", nullptr, reinterpret_cast<const u8*>("hi"), 2, &plain),
            0u);
  EXPECT_STREQ(plain,
               "MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n\tcharset=\"us-ascii\"\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\nhi\r\n");
  std::free(plain);
  EXPECT_EQ(MimePartEncoded("text/plain", "quoted-printable", nullptr, nullptr, reinterpret_cast<const u8*>("x"), 1,
                            &plain),
            0u);
}

// OpenSSL reads the signature part as the S/MIME signature of a message.
TEST_F(ConvertCommandTest, OpenSslReadsTheSignaturePart) {
  const std::string dir = root_.Path("");
  const std::string setup = "cd '" + dir +
                            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -subj /CN=m "
                            "-days 2 2>/dev/null >/dev/null && printf 'hello' > m.txt && openssl smime -sign -binary "
                            "-in m.txt -signer c.pem -inkey k.pem -outform DER -out s.der";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  const std::string signature = OsTestRoot::ReadText(dir + "/s.der");
  char* part = nullptr;
  const u32 n = MimePartEncoded("application/pkcs7-signature", "base64", nullptr, "smime.p7s",
                                reinterpret_cast<const u8*>(signature.data()), static_cast<u32>(signature.size()),
                                &part);
  ASSERT_GT(n, 0u);
  const std::string message =
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
      "micalg=\"sha-256\"; boundary=\"----vemox\"\r\n\r\n------vemox\r\n" +
      std::string("hello") + "\r\n------vemox\r\n" + std::string(part + 19, n - 19) + "------vemox--\r\n";
  std::free(part);
  OsTestRoot::WriteText(dir + "/m.eml", message);
  const std::string check = "cd '" + dir + "' && openssl smime -pk7out -in m.eml -out p7.pem 2>/dev/null && " +
                            "openssl pkcs7 -in p7.pem -print_certs -noout | grep -q 'CN *= *m'";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
