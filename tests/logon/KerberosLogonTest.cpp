// The logon serialization buffers: the worked certificate and unlock
// logons byte for byte, the slim mode, the KSP key spec, the interactive
// logon with its protected password, the PIN-only buffer, every built
// buffer read back by our readers and by an independent decoder, hostile
// buffers refused, classification and the LSA package numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/FileBytes.h"
#include "common/Json.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonHelpers.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"

namespace {

using Bytes = std::vector<u8>;

// The top byte is widened before its shift, since a promoted int would overflow from 0x80 up. The
// caller must make sure that at + 3 lies inside the buffer.
u32 U32(const Bytes& b, u32 at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | u32{b[at + 3]} << 24; }
u32 U16(const Bytes& b, u32 at) { return b[at] | b[at + 1] << 8; }
// Writes the lowest byte first: 0x01020304 becomes 04 03 02 01.
void SetU32(Bytes& b, u32 at, u32 v) {
  for (u32 i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

// Only reads the text; the caller still has to free it. Null shows as "<null>", distinct from an
// empty string.
std::string Narrow(const char16_t* text) { return text ? PlatformToUtf8(text) : "<null>"; }

// Takes a built buffer out of COM task memory.
Bytes Take(u8* buffer, u32 size) {
  // Built buffers go back through CoTaskMemFree, whereas the texts that the parsers return are
  // released with free. The two must not be mixed.
  Bytes out(buffer, buffer + size);
  LoadOle32().CoTaskMemFree(buffer);
  return out;
}

class KerberosLogon : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Configure("");
  }
  void TearDown() override {
    CredentialConfigRelease();
    ConfigTestRoot::TearDown();
  }
  // Replaces the whole file with one provider section. The settings are released after the write,
  // so that the next use loads the new text.
  void Configure(const std::string& provider) {
    Write(MainPath(), "[CredentialProvider]\n" + provider);
    CredentialConfigRelease();
  }
  // Builds with one-character names: card K, container N, reader R. Type 13 takes the mode; any
  // other type goes to the unlock builder, which has no mode argument, so the mode is ignored
  // there. A failed build is reported and gives an empty buffer.
  Bytes Certificate(u32 mode, u32 type, const char16_t* domain = nullptr, const char16_t* user = u"ab",
                    const char16_t* pin = u"1234", const char16_t* csp = u"C", u32 keySpec = 1) {
    u8* buffer = nullptr;
    u32 size = 0;
    const bool ok = type == 13 ? BuildCertificateLogon(mode, domain, user, pin, u"K", csp, u"N", u"R", keySpec,
                                                       &buffer, &size)
                               : BuildCertificateUnlockLogon(domain, user, pin, u"K", csp, u"N", u"R", keySpec,
                                                             &buffer, &size);
    EXPECT_TRUE(ok);
    return ok ? Take(buffer, size) : Bytes();
  }
  // The independent decoder's fields of a buffer; a Null value when it
  // refuses it.
  json::Value Decode(const Bytes& buffer) {
    const std::string path = Path("buffer.bin");
    WriteBytes(path, buffer);
    // The decoder is a separate Python program reading the bytes from a file, so an error shared
    // by the C++ builder and parser does not go unnoticed.
    const std::string out = RunProgram(
        {"/usr/bin/python3", std::string(VEMOX_SOURCE_DIR) + "/tests/logon/decoder/logon_buffer.py", path});
    std::optional<json::Value> doc = json::Parser(out).ParseDocument();
    return doc ? *doc : json::Value();
  }
};

// The worked buffers: user "ab", PIN "1234", no domain, one-character card,
// reader, container and CSP names.
TEST_F(KerberosLogon, WorkedCertificateBuffersByteForByte) {
  const struct {
    // Type 13 stores "ab" as 4 bytes at 72, type 15 adds a terminator and stores 6 at 80, so the
    // PIN starts at 76 and 86. Its 10 bytes end at 86 and 96, and the CSP information follows four
    // bytes later, at 90 and 100.
    u32 type;
    u32 size, userAt, userLength, pinAt, cspAt;
  } cases[] = {
      {13, 148, 72, 4, 76, 90},
      {15, 156, 80, 6, 86, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Bytes b = Certificate(0, c.type);
    ASSERT_EQ(b.size(), c.size);
    // Starts as zeros, so the comparison also demands zero in the bytes not set below: padding,
    // the gap before the CSP information and the two bytes after it in type 13.
    Bytes expected(c.size, 0);
    SetU32(expected, 0, c.type);
    // The empty domain points where its text would be; UserName and Pin:
    // Length = MaximumLength, Buffer = offset.
    SetU32(expected, 16, c.userAt);
    SetU32(expected, 24, c.userLength | c.userLength << 16);
    SetU32(expected, 32, c.userAt);
    // Four digits and a terminator in UTF-16 make 10 bytes, as both the length and the maximum
    // length.
    SetU32(expected, 40, 10 | 10 << 16);
    SetU32(expected, 48, c.pinAt);
    // The length of the CSP information is 40 fixed bytes plus four names of one character and a
    // terminator, 40 + 4 * 4 = 56. The next field holds its offset.
    SetU32(expected, 60, 56);
    SetU32(expected, 64, c.cspAt);
    const char16_t* user = u"ab";
    for (u32 i = 0; i < 2; ++i) expected[c.userAt + 2 * i] = static_cast<u8>(user[i]);
    for (u32 i = 0; i < 4; ++i) expected[c.pinAt + 2 * i] = static_cast<u8>('1' + i);
    // CSP information: size, type 1, flags 0, key spec, offsets 0 2 4 6.
    SetU32(expected, c.cspAt, 56);
    SetU32(expected, c.cspAt + 4, 1);
    SetU32(expected, c.cspAt + 20, 1);
    // These offsets count characters, not bytes: 0, 2, 4 and 6 stand for bytes 0, 4, 8 and 12 of
    // the text area at cspAt + 40.
    for (u32 i = 0; i < 4; ++i) SetU32(expected, c.cspAt + 24 + 4 * i, 2 * i);
    // The order of the names in the text area: card, reader, container, CSP.
    const char names[] = "KRNC";
    for (u32 i = 0; i < 4; ++i) expected[c.cspAt + 40 + 4 * i] = static_cast<u8>(names[i]);
    EXPECT_EQ(b, expected);
  }
}

TEST_F(KerberosLogon, SlimModeKeySpecAndFlags) {
  Configure("KerberosCspInfoFlags=0x21\n");
  const struct {
    u32 mode, type;
    const char16_t* csp;
    u32 keySpec;
    const char* card;
    const char* reader;
    // In slim mode card and reader are empty and take only their terminators, so reader and
    // container start at 1 and 2 instead of 2 and 4. The unlock case keeps its names because its
    // builder gets no mode.
    u32 readerOffset, containerOffset;
  } cases[] = {
      {kModeSlimKerberos, 13, u"C", 2, "", "", 1, 2},
      {kModeSlimKerberos, 15, u"C", 2, "K", "R", 2, 4},
      {0, 13, u"Vendor KSP", 0xFFFFFFFF, "K", "R", 2, 4},
      {0, 15, u"Vendor KSP", 0xFFFFFFFF, "K", "R", 2, 4},
      {0, 13, u"vendor ksp", 2, "K", "R", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.type) + "/" + Narrow(c.csp));
    // Key spec 2 goes in for all cases. "Vendor KSP" turns it into 0xFFFFFFFF, while the
    // lower-case name keeps the 2, so the match is case-sensitive.
    const Bytes b = Certificate(c.mode, c.type, nullptr, u"ab", u"1234", c.csp, 2);
    // The place of the CSP information moves with the lengths of user and PIN, so it is read from
    // the buffer.
    const u32 cspAt = U32(b, 64);
    EXPECT_EQ(U32(b, cspAt + 16), 0x21u);
    EXPECT_EQ(U32(b, cspAt + 20), c.keySpec);
    EXPECT_EQ(U32(b, cspAt + 28), c.readerOffset);
    EXPECT_EQ(U32(b, cspAt + 32), c.containerOffset);
    char16_t *card = nullptr, *reader = nullptr, *csp = nullptr;
    u32 keySpec = 0;
    // Outputs that are not wanted may be null; domain, user, PIN and container are skipped here.
    ASSERT_TRUE(ParseCertificateLogon(b.data(), static_cast<u32>(b.size()), nullptr, nullptr, nullptr, &card, &csp,
                                      nullptr, &reader, &keySpec));
    EXPECT_EQ(Narrow(card), c.card);
    EXPECT_EQ(Narrow(reader), c.reader);
    EXPECT_EQ(keySpec, c.keySpec);
    for (char16_t* t : {card, reader, csp}) std::free(t);
  }
}

// Every buffer built parses back to its inputs, through our reader and the
// independent decoder.
TEST_F(KerberosLogon, CertificateBuffersReadBack) {
  for (u32 type : {13u, 15u}) {
    SCOPED_TRACE(type);
    u8* raw = nullptr;
    u32 size = 0;
    const bool ok = type == 13 ? BuildCertificateLogon(0, u"CORP", u"alice", u"12345678", u"Card one", u"Own CSP",
                                                       u"4718A897 key", u"Reader 0", 2, &raw, &size)
                               : BuildCertificateUnlockLogon(u"CORP", u"alice", u"12345678", u"Card one", u"Own CSP",
                                                             u"4718A897 key", u"Reader 0", 2, &raw, &size);
    ASSERT_TRUE(ok);
    const Bytes b = Take(raw, size);
    char16_t* texts[7] = {};
    u32 keySpec = 0;
    ASSERT_TRUE(ParseCertificateLogon(b.data(), size, &texts[0], &texts[1], &texts[2], &texts[3], &texts[4],
                                      &texts[5], &texts[6], &keySpec));
    // Same order as the parser's outputs: domain, user, PIN, card, CSP, container, reader.
    const char* expected[7] = {"CORP", "alice", "12345678", "Card one", "Own CSP", "4718A897 key", "Reader 0"};
    for (u32 i = 0; i < 7; ++i) {
      EXPECT_EQ(Narrow(texts[i]), expected[i]);
      std::free(texts[i]);
    }
    EXPECT_EQ(keySpec, 2u);

    char *csp = nullptr, *container = nullptr, *card = nullptr, *reader = nullptr, *pin = nullptr;
    // This reader returns narrow strings, leaves out domain and user, and takes its outputs in
    // another order, with CSP and container first.
    ASSERT_TRUE(ParseLogonBufferNoUser(b.data(), size, &csp, &container, &card, &reader, &keySpec, &pin));
    EXPECT_STREQ(csp, "Own CSP");
    EXPECT_STREQ(container, "4718A897 key");
    EXPECT_STREQ(card, "Card one");
    EXPECT_STREQ(reader, "Reader 0");
    EXPECT_STREQ(pin, "12345678");
    for (char* t : {csp, container, card, reader, pin}) std::free(t);

    const json::Value d = Decode(b);
    // Stops here because a refused buffer decodes to a null value, on which the checks below would
    // say nothing useful.
    ASSERT_TRUE(d.Has("messageType")) << "decoder refused the buffer";
    EXPECT_EQ(d["messageType"].Number(), type);
    EXPECT_EQ(d["domain"]["text"].Str(), "CORP");
    EXPECT_EQ(d["user"]["text"].Str(), "alice");
    EXPECT_EQ(d["pin"]["text"].Str(), "12345678");
    EXPECT_EQ(d["cspInfo"]["card"].Str(), "Card one");
    EXPECT_EQ(d["cspInfo"]["reader"].Str(), "Reader 0");
    EXPECT_EQ(d["cspInfo"]["container"].Str(), "4718A897 key");
    EXPECT_EQ(d["cspInfo"]["csp"].Str(), "Own CSP");
    // The size stored inside the CSP information must equal the length given for it in the header
    // at 60.
    EXPECT_EQ(d["cspInfo"]["size"].Number(), U32(b, 60));
    EXPECT_EQ(d["cspInfo"]["keySpec"].Number(), 2);
  }
}

TEST_F(KerberosLogon, InteractiveLogonCarriesTheProtectedPassword) {
  for (u32 type : {2u, 7u}) {
    SCOPED_TRACE(type);
    u8* raw = nullptr;
    u32 size = 0;
    ASSERT_TRUE(BuildInteractiveLogon(type, u"D", u"U", u"pw-1!", &raw, &size));
    const Bytes b = Take(raw, size);
    EXPECT_EQ(U32(b, 0), type);
    // The layout of the clear case, with the protected text in place of the
    // password's characters.
    EXPECT_EQ(U16(b, 8), 2u);
    // The texts start at 64 for both types and carry no terminators: "D" at 64, "U" at 66, the
    // password at 68.
    EXPECT_EQ(U32(b, 16), 64u);
    EXPECT_EQ(U16(b, 24), 2u);
    EXPECT_EQ(U32(b, 32), 66u);
    EXPECT_EQ(U32(b, 48), 68u);
    const u32 stored = U16(b, 40);
    // More than the four bytes of the "@@" with which the protected text begins.
    EXPECT_GT(stored, 4u);
    EXPECT_EQ(size, 68 + stored);
    // Built with an explicit length because the buffer is full of zero bytes. The searched literal
    // also needs its length of 10, and it is split before the 1 because "\01" would be read as a
    // single octal escape.
    const std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    // '-' and '!' never occur in protected text, so this cannot be chance.
    EXPECT_EQ(text.find(std::string("p\0w\0-\0" "1\0!\0", 10)), std::string::npos) << "password in the clear";

    char16_t *domain = nullptr, *user = nullptr, *password = nullptr;
    ASSERT_TRUE(ParseInteractiveLogon(b.data(), size, &domain, &user, &password));
    EXPECT_EQ(Narrow(domain), "D");
    EXPECT_EQ(Narrow(user), "U");
    // Our parser undoes the protection and gives the password back, while the decoder below sees
    // the text as it is stored.
    EXPECT_EQ(Narrow(password), "pw-1!");
    for (char16_t* t : {domain, user, password}) std::free(t);

    const json::Value d = Decode(b);
    EXPECT_EQ(d["domain"]["text"].Str(), "D");
    EXPECT_EQ(d["user"]["text"].Str(), "U");
    EXPECT_EQ(d["password"]["text"].Str().rfind("@@", 0), 0u);
  }
  // The UTF-8 form gives the same fields.
  u8* raw = nullptr;
  u32 size = 0;
  // The non-ASCII user name shows that the text is converted from UTF-8 and not widened byte by
  // byte.
  ASSERT_TRUE(BuildInteractiveLogonUtf8(2, "DOM", "jörg", "secret", &raw, &size));
  const Bytes b = Take(raw, size);
  char16_t *domain = nullptr, *user = nullptr, *password = nullptr;
  ASSERT_TRUE(ParseInteractiveLogon(b.data(), size, &domain, &user, &password));
  EXPECT_EQ(Narrow(user), "jörg");
  EXPECT_EQ(Narrow(password), "secret");
  for (char16_t* t : {domain, user, password}) std::free(t);
}

TEST_F(KerberosLogon, InteractiveLogonFailsWhenProtectionFails) {
  // A password longer than the protected form can hold cannot be protected;
  // it must not travel in the clear instead.
  const std::u16string longPassword(4000, u'x');
  char16_t* probe = nullptr;
  // Confirms the premise first: the protection itself refuses 4000 characters. Without this, the
  // failed build below could have another cause.
  ASSERT_FALSE(ProtectPin(true, longPassword.c_str(), &probe));
  // Values no success would leave, so the checks show that a failure resets both outputs. The
  // pointer must never be followed.
  u8* raw = reinterpret_cast<u8*>(1);
  u32 size = 5;
  EXPECT_FALSE(BuildInteractiveLogon(2, u"D", u"U", longPassword.c_str(), &raw, &size));
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(size, 0u);
  // An empty password needs no protection.
  ASSERT_TRUE(BuildInteractiveLogon(7, u"D", u"U", nullptr, &raw, &size));
  // A null password counts as empty: 64 bytes of header, two for "D", two for "U" and nothing
  // after them.
  EXPECT_EQ(Take(raw, size).size(), 68u);
}

TEST_F(KerberosLogon, PinOnlyBuffer) {
  u8* raw = nullptr;
  u32 size = 0;
  ASSERT_TRUE(BuildPinLogon("2468", &raw, &size));
  const Bytes b = Take(raw, size);
  ASSERT_EQ(b.size(), 76u);
  EXPECT_EQ(U32(b, 0), 13u);
  // The PIN is stored as single bytes without a terminator, so four digits take 4 bytes, not 10,
  // and 72 + 4 gives the 76 above.
  EXPECT_EQ(U32(b, 40), 4u | 4u << 16);
  EXPECT_EQ(U32(b, 48), 72u);
  EXPECT_EQ(U32(b, 60), 0u);
  EXPECT_EQ(std::string(b.begin() + 72, b.end()), "2468");
  const json::Value d = Decode(b);
  // Compared as hex because these are single-byte characters, not the UTF-16 of the other buffers:
  // 32 34 36 38 is "2468".
  EXPECT_EQ(d["pin"]["hex"].Str(), "32343638");
  // It carries no CSP information, so classification refuses it.
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  // Starts with a valid kind, so that the check for SerializationNone proves the refusal resets
  // it.
  SerializationKind kind = SerializationPin;
  EXPECT_FALSE(ClassifySerialization(b.data(), size, &kind));
  // Removed straight after the call, so that only lines of this classification are counted and no
  // later test writes into the collector.
  TraceSetCallback(nullptr);
  EXPECT_EQ(kind, SerializationNone);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Serialization data unsupported"), 1u) << TraceLines::Dump();
}

// Buffers whose strings or CSP information point outside, into the
// header or wrap, whose two CSP sizes disagree or whose texts are
// unterminated: every reader refuses them without reading outside.
TEST_F(KerberosLogon, HostileBuffersAreRefused) {
  // This buffer has 148 bytes, with the user at 72, the PIN at 76 and 56 bytes of CSP information
  // at 90. The changes below are measured against these numbers.
  const Bytes good = Certificate(0, 13);
  const u32 cspAt = U32(good, 64);
  const struct {
    const char* name;
    // Each change breaks one rule. A user text of 4 bytes at 147 would end at 151, beyond 148; CSP
    // information at 100 would end at 156; an inner size of 58 contradicts the 56 in the header.
    std::function<void(Bytes&)> change;
    // True only where the CSP information is absent. ParseCertificateLogon accepts such a buffer,
    // but ParseLogonBufferNoUser still refuses it.
    bool certificateParses;
  } cases[] = {
      {"user offset past the end", [](Bytes& b) { SetU32(b, 32, 147); }, false},
      {"user offset wraps", [](Bytes& b) { SetU32(b, 32, 0xFFFFFFF0); SetU32(b, 36, 0xFFFFFFFF); }, false},
      {"pin into the header", [](Bytes& b) { SetU32(b, 48, 8); }, false},
      {"CSP information past the end", [](Bytes& b) { SetU32(b, 64, 100); }, false},
      {"CSP information in the header", [](Bytes& b) { SetU32(b, 64, 4); }, false},
      {"CSP sizes disagree", [cspAt](Bytes& b) { SetU32(b, cspAt, 58); }, false},
      {"CSP size too large", [](Bytes& b) { SetU32(b, 60, 0x10000); }, false},
      {"CSP text offset outside", [cspAt](Bytes& b) { SetU32(b, cspAt + 36, 200); }, false},
      {"CSP text unterminated",
       [cspAt](Bytes& b) {
         // Fills all 16 bytes of the names, leaving no terminator inside the block. Two zero bytes
         // follow it at 146, so a reader that checked only the buffer's end would accept the text.
         for (u32 i = cspAt + 40; i < cspAt + 56; ++i) b[i] = 'A';
       },
       false},
      {"wrong message type", [](Bytes& b) { SetU32(b, 0, 14); }, false},
      {"no CSP information", [](Bytes& b) { SetU32(b, 60, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.change(b);
    // An exact-size copy so that the sanitizer sees every byte read beyond.
    std::vector<u8> exact(b);
    // Null from the start, so the loop below can free them all whether or not the parser filled
    // them.
    char16_t* texts[7] = {};
    u32 keySpec = 9;
    EXPECT_EQ(ParseCertificateLogon(exact.data(), static_cast<u32>(exact.size()), &texts[0], &texts[1], &texts[2],
                                    &texts[3], &texts[4], &texts[5], &texts[6], &keySpec),
              c.certificateParses);
    for (char16_t* t : texts) std::free(t);
    char *card = nullptr, *pin = nullptr;
    EXPECT_FALSE(ParseLogonBufferNoUser(exact.data(), static_cast<u32>(exact.size()), nullptr, nullptr, &card,
                                        nullptr, &keySpec, &pin));
    // A refusal must hand out nothing, not even the fields that were intact.
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(pin, nullptr);
  }
  // Short buffers.
  for (u32 size : {0u, 3u, 71u}) {
    // 71 is one byte short of the 72-byte header, and 0 and 3 cannot even hold the message type.
    // The memory behind the pointer is complete, so the size alone must stop the parser.
    char16_t* user = nullptr;
    EXPECT_FALSE(ParseCertificateLogon(good.data(), size, nullptr, &user, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr));
  }
  // An interactive logon whose password lies outside.
  u8* raw = nullptr;
  u32 size = 0;
  ASSERT_TRUE(BuildInteractiveLogon(2, u"D", u"U", u"pw", &raw, &size));
  Bytes interactive = Take(raw, size);
  // Leaves room for two bytes at the new offset, while the protected text takes four for its "@@"
  // alone.
  SetU32(interactive, 48, size - 2);
  char16_t *domain = nullptr, *user = nullptr, *password = nullptr;
  EXPECT_FALSE(ParseInteractiveLogon(interactive.data(), size, &domain, &user, &password));
  // The domain was intact, but the result is all or nothing.
  EXPECT_EQ(domain, nullptr);
  EXPECT_EQ(password, nullptr);
}

TEST_F(KerberosLogon, ClassificationAndCertificateMatch) {
  const std::string dir = Path("");
  const std::string der = dir + "/cert.der";
  ASSERT_NE(RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", dir + "/key.pem", "-subj", "/CN=alice", "-days", "2", "-outform",
                        "DER", "-out", der}),
            "x");
  const Bytes cert = ReadBytes(der);
  // Shows that the program really wrote a certificate before anything is built on it.
  ASSERT_GT(cert.size(), 100u);
  CertificateRecord* record = CertificateCreate(cert.data(), static_cast<u32>(cert.size()));
  ASSERT_NE(record, nullptr);
  char thumbprint[64] = {};
  ASSERT_TRUE(CertificateGetThumbprintText(cert.data(), static_cast<u32>(cert.size()), thumbprint, sizeof thumbprint));

  // A serialization holding a certificate block after some leading bytes.
  Bytes block = {1, 2, 3, 32, 0, 0, 0, 1, 0, 0, 0};
  // Makes room for the length. Three leading bytes and the two 32-bit values 32 and 1 put it at 3
  // + 4 + 4 = 11, and the certificate follows at 15.
  block.resize(block.size() + 4);
  SetU32(block, 11, static_cast<u32>(cert.size()));
  block.insert(block.end(), cert.begin(), cert.end());
  SerializationKind kind = SerializationNone;
  ASSERT_TRUE(ClassifySerialization(block.data(), static_cast<u32>(block.size()), &kind));
  EXPECT_EQ(kind, SerializationCertificate);
  EXPECT_TRUE(SerializationMatchesCertificate(kind, block.data(), static_cast<u32>(block.size()), record));
  // A block whose length reaches beyond the serialization is no block.
  Bytes longBlock = block;
  // One more than the bytes that follow, the smallest length that reaches outside.
  SetU32(longBlock, 11, static_cast<u32>(cert.size()) + 1);
  EXPECT_FALSE(ClassifySerialization(longBlock.data(), static_cast<u32>(longBlock.size()), &kind));

  // A logon buffer holds no certificate, so the match rests on the container name, which here
  // begins with the certificate's thumbprint.
  const std::u16string container = PlatformToUtf16(std::string(thumbprint) + " key");
  const std::u16string other = u"0000 key";
  const struct {
    const char16_t* card;
    const char16_t* container;
    // The card name decides the kind: with one the buffer is SerializationPin, with null
    // SerializationStandard. The container decides only the match.
    SerializationKind kind;
    bool matches;
  } cases[] = {
      {u"Card", container.c_str(), SerializationPin, true},
      {nullptr, container.c_str(), SerializationStandard, true},
      {u"Card", other.c_str(), SerializationPin, false},
  };
  for (const auto& c : cases) {
    u8* raw = nullptr;
    u32 size = 0;
    ASSERT_TRUE(BuildCertificateLogon(0, nullptr, u"alice", u"1234", c.card, u"CSP", c.container, nullptr, 2, &raw,
                                      &size));
    const Bytes b = Take(raw, size);
    ASSERT_TRUE(ClassifySerialization(b.data(), size, &kind));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(SerializationMatchesCertificate(kind, b.data(), size, record), c.matches);
  }
  CertificateFree(record);
}

TEST_F(KerberosLogon, ContainerLogonAndPackages) {
  u8* raw = nullptr;
  u32 size = 0;
  ASSERT_TRUE(BuildContainerLogon(nullptr, u"Own CSP", u"container", u"99", &raw, &size));
  const Bytes b = Take(raw, size);
  char16_t *user = nullptr, *pin = nullptr, *csp = nullptr, *container = nullptr, *card = nullptr;
  // A value the parser has to overwrite: this builder takes no key spec and stores 0.
  u32 keySpec = 7;
  ASSERT_TRUE(ParseCertificateLogon(b.data(), size, nullptr, &user, &pin, &card, &csp, &container, nullptr, &keySpec));
  // A user that was not given comes back as null, while the missing card name is an empty string,
  // since the CSP information still holds its terminator. That is why the card is freed below and
  // the user is not.
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(Narrow(pin), "99");
  EXPECT_EQ(Narrow(card), "");
  EXPECT_EQ(Narrow(csp), "Own CSP");
  EXPECT_EQ(Narrow(container), "container");
  EXPECT_EQ(keySpec, 0u);
  for (char16_t* t : {pin, csp, container, card}) std::free(t);

  // Neither expected number, so the first check proves that the output was written. The return
  // value 0 is the status; the package number comes back through the pointer, 2 for true and 0 for
  // false.
  u32 package = 99;
  EXPECT_EQ(LookupKerberosPackage(true, &package), 0u);
  EXPECT_EQ(package, 2u);
  EXPECT_EQ(LookupKerberosPackage(false, &package), 0u);
  EXPECT_EQ(package, 0u);
}

}  // namespace
