#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "pki/Der.h"

namespace {

using testbytes::Cat;
using testbytes::Hex;

using Bytes = std::vector<u8>;

// ---- Header reader ---------------------------------------------------------

struct HeaderCase {
  const char* name;
  Bytes input;
  int content;  // expected result
  u32 header;   // expected header length on success
};

TEST(DerHeader, DecodesTable) {
  const HeaderCase cases[] = {
      {"empty sequence", Hex("30 00"), 0, 2},
      {"one length byte", Cat(Hex("30 81 80"), Bytes(128, 0x11)), 128, 3},
      {"four non-minimal length bytes", Cat(Hex("30 84 00 00 01 00"), Bytes(256, 0x22)), 256, 6},
      {"two-byte tag 7F", Hex("7F 49 05 01 02 03 04 05"), 5, 3},
      {"two-byte tag 5F", Hex("5F 20 02 41 42"), 2, 3},
      {"9F is a one-byte tag", Hex("9F 01 AA"), 1, 2},
      {"7F with two bytes is one-byte tag", Hex("7F 00"), 0, 2},
      {"7F 7F lengthens the tag again", Hex("7F 7F 21 01 AA"), 1, 4},
      {"indefinite", Hex("30 80 02 01 05 00 00"), 5, 2},
      {"nested indefinite", Hex("30 80 30 80 02 01 05 00 00 00 00"), 9, 2},
      {"empty indefinite", Hex("30 80 00 00"), 2, 2},
      {"null inside indefinite is walked over", Hex("30 80 05 00 02 01 01 00 00"), 7, 2},
      {"trailing bytes after element", Hex("04 01 AA BB CC"), 1, 2},
      {"null pointer", {}, kDerBadTag, 0},
      {"single byte", Hex("30"), kDerBadLength, 0},
      {"length past input", Hex("30 05 01 02"), kDerBadLength, 0},
      {"length bytes past input", Hex("30 82 01"), kDerBadLength, 0},
      {"five length bytes", Hex("30 85 00 00 00 00 01 AA"), kDerBadLength, 0},
      {"length beyond int", Hex("30 84 80 00 00 00 00"), kDerBadLength, 0},
      {"length FFFFFFFF", Hex("30 84 FF FF FF FF 00"), kDerBadLength, 0},
      {"indefinite without end", Hex("30 80 02 01 05"), kDerBadLength, 0},
      {"indefinite with one byte left", Hex("30 80 02 01 05 00"), kDerBadLength, 0},
      {"indefinite inner element too long", Hex("30 80 02 05 05 00 00"), kDerBadLength, 0},
      {"indefinite inner bad", Hex("30 80 02 00 30"), kDerBadLength, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    u32 header = 99;
    const u8* data = std::string(c.name) == "null pointer" ? nullptr : c.input.data();
    // Copy to an exact-size heap block so that any overread is caught.
    std::vector<u8> exact(c.input);
    const int rc = DerDecodeHeader(data ? exact.data() : nullptr, static_cast<u32>(exact.size()), &header);
    EXPECT_EQ(rc, c.content);
    if (rc >= 0) {
      EXPECT_EQ(header, c.header);
    } else {
      EXPECT_EQ(header, 99u);  // outputs stay untouched on failure
    }
  }
}

Bytes NestedIndefinite(u32 depth) {
  Bytes out;
  for (u32 i = 0; i < depth; ++i) out.insert(out.end(), {0x30, 0x80});
  out.insert(out.end(), {0x05, 0x00});
  for (u32 i = 0; i < depth; ++i) out.insert(out.end(), {0x00, 0x00});
  return out;
}

TEST(DerHeader, IndefiniteNestingIsBounded) {
  const Bytes ok = NestedIndefinite(kDerMaxIndefiniteDepth);
  u32 header = 0;
  EXPECT_EQ(DerDecodeHeader(ok.data(), static_cast<u32>(ok.size()), &header),
            static_cast<int>(ok.size()) - 2);
  EXPECT_EQ(header, 2u);
  for (u32 depth : {kDerMaxIndefiniteDepth + 1, 100000u}) {
    const Bytes deep = NestedIndefinite(depth);
    EXPECT_EQ(DerDecodeHeader(deep.data(), static_cast<u32>(deep.size()), nullptr), kDerBadLength);
  }
  // A long run of tag lead bytes is walked without recursion.
  Bytes leads(200000, 0x7F);
  leads.insert(leads.end(), {0x01, 0x00});
  EXPECT_EQ(DerDecodeHeader(leads.data(), static_cast<u32>(leads.size()), &header), 0);
  EXPECT_EQ(header, 200002u);
}

TEST(DerHeader, EveryTruncationOfNestedDataIsRefused) {
  const Bytes full = Hex("30 80 30 0C 06 03 55 04 03 A0 80 02 01 05 00 00 31 82 00 03 04 01 AA 00 00");
  ASSERT_EQ(DerDecodeHeader(full.data(), static_cast<u32>(full.size()), nullptr),
            static_cast<int>(full.size()) - 2);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(full.begin(), full.begin() + n);
    EXPECT_LT(DerDecodeHeader(cut.data(), static_cast<u32>(n), nullptr), 0);
  }
}

TEST(DerHeader, GetValueAndContent) {
  const Bytes element = Hex("04 03 01 02 03 FF");
  const u8* content = nullptr;
  u32 length = 0, header = 0;
  ASSERT_EQ(DerGetValue(element.data(), 6, &content, &length, &header), 0);
  EXPECT_EQ(content, element.data() + 2);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(header, 2u);

  DerValue value{};
  ASSERT_EQ(DerGetContent(element.data(), 6, &value, 0x04), 0);
  EXPECT_EQ(value.data, element.data() + 2);
  EXPECT_EQ(value.length, 3u);
  EXPECT_EQ(DerGetContent(element.data(), 6, &value, 0x30), kDerBadTag);
  ASSERT_EQ(DerGetContent(element.data(), 6, &value, 0), 0);
  EXPECT_EQ(value.data, element.data());
  EXPECT_EQ(value.length, 6u);
  EXPECT_EQ(DerGetContent(nullptr, 6, &value, 4), kDerBadTag);
}

// Appended elements keep what the buffer held and read back through the
// header reader at every length-form boundary.
TEST(DerHeader, AppendedElementsReadBack) {
  for (u32 length : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u}) {
    SCOPED_TRACE(length);
    Bytes out = {0xEE};
    const Bytes content(length, 0x5A);
    DerAppend(&out, 0x04, content.data(), length);
    ASSERT_EQ(out[0], 0xEE);
    const u8* value = nullptr;
    u32 got = 0, header = 0;
    ASSERT_EQ(DerGetValue(out.data() + 1, static_cast<u32>(out.size() - 1), &value, &got, &header), 0);
    EXPECT_EQ(got, length);
    EXPECT_EQ(header, length < 0x80 ? 2u : length < 0x100 ? 3u : length < 0x10000 ? 4u : 5u);
    EXPECT_EQ(out.size(), 1 + header + length);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), value));
  }
}

// ---- Integers, OIDs, algorithms ---------------------------------------------

TEST(DerUInt32, DecodesTable) {
  struct Case {
    Bytes input;
    u8 tag;
    int rc;
    u32 value;
  } cases[] = {
      {Hex("02 04 7F FF FF FF"), 2, 0, 0x7FFFFFFF},
      {Hex("02 04 FF FF FF FF"), 2, 0, 0xFFFFFFFF},  // no sign handling
      {Hex("02 00"), 2, 0, 0},
      {Hex("02 01 2A"), 2, 0, 42},
      {Hex("01 02 03"), 0, 0, 0x010203},
      {Hex("02 05 00 80 00 00 00"), 2, kDerBadLength, 0},
      {Hex("02 02 01"), 2, kDerBadLength, 0},     // length byte disagrees
      {Hex("02 81 01 05"), 2, kDerBadLength, 0},  // long form refused
      {Hex("04 01 01"), 2, kDerBadTag, 0},
      {Hex("02"), 2, kDerBadLength, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    DerUInt32 out{7, 0};
    EXPECT_EQ(DerDecodeUInt32(c.input.data(), static_cast<u32>(c.input.size()), &out, c.tag), c.rc);
    EXPECT_EQ(out.present, c.rc == 0 ? 1u : 0u);
    EXPECT_EQ(out.value, c.rc == 0 ? c.value : 7u);
  }
}

TEST(DerOid, ToTextTable) {
  struct Case {
    Bytes input;
    int rc;
    const char* text;
  } cases[] = {
      {Hex("06 03 55 04 03"), 0, "2.5.4.3"},
      {Hex("06 06 2A 86 48 86 F7 0D"), 0, "1.2.840.113549"},
      {Hex("06 08 2A 86 48 CE 3D 03 01 07"), 0, "1.2.840.10045.3.1.7"},
      {Hex("06 01 27"), 0, "0.39"},
      {Hex("06 01 4F"), 0, "1.39"},
      {Hex("06 01 78"), 0, "2.40"},
      {Hex("06 02 88 37"), 0, "2.999"},
      {Hex("06 06 2A 90 80 80 80 00"), 0, "1.2.0"},  // a 33-bit arc keeps its low 32 bits
      {Hex("06 00"), 0, ""},
      {Hex("06 02 55 84"), kDerBadLength, nullptr},  // last subidentifier cut off
      {Hex("06 05 55 04"), kDerBadLength, nullptr},
      {Hex("05 00"), kDerBadTag, nullptr},
      {Hex("06"), kDerBadLength, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    char text[64] = "untouched";
    EXPECT_EQ(DerOidToText(c.input.data(), static_cast<u32>(c.input.size()), text, sizeof text), c.rc);
    EXPECT_STREQ(text, c.rc == 0 ? c.text : "untouched");
  }
}

TEST(DerOid, TextCapacity) {
  // 2.5 followed by arcs of 4 digits: 3 + 5 * 12 = 63 characters.
  Bytes oid = Hex("06 00 55");
  for (int i = 0; i < 12; ++i) oid.insert(oid.end(), {0xCE, 0x0F});  // 9999
  oid[1] = static_cast<u8>(oid.size() - 2);
  char text[64];
  ASSERT_EQ(DerOidToText(oid.data(), static_cast<u32>(oid.size()), text, sizeof text), 0);
  EXPECT_EQ(std::strlen(text), 63u);
  EXPECT_EQ(DerOidToText(oid.data(), static_cast<u32>(oid.size()), text, 63), kDerBufferTooSmall);
  oid.push_back(0x01);  // one more arc: 65 characters
  oid[1] = static_cast<u8>(oid.size() - 2);
  EXPECT_EQ(DerOidToText(oid.data(), static_cast<u32>(oid.size()), text, sizeof text), kDerBufferTooSmall);
  DerOid decoded{};
  EXPECT_EQ(DerDecodeOid(oid.data(), static_cast<u32>(oid.size()), &decoded), kDerBufferTooSmall);

  const Bytes cn = Hex("06 03 55 04 03");
  ASSERT_EQ(DerDecodeOid(cn.data(), 5, &decoded), 0);
  EXPECT_EQ(decoded.der, cn.data());
  EXPECT_EQ(decoded.length, 5u);
  EXPECT_STREQ(decoded.text, "2.5.4.3");
}

TEST(DerOid, EncodeTable) {
  struct Case {
    const char* text;
    int rc;
    Bytes der;
  } cases[] = {
      {"cn", 0, Hex("06 03 55 04 03")},
      {"CN", 0, Hex("06 03 55 04 03")},
      {"OID.2.5.4.3", 0, Hex("06 03 55 04 03")},
      {"oid.2.5.4.3", 0, Hex("06 03 55 04 03")},
      {"  2.5.4.3", 0, Hex("06 03 55 04 03")},
      {"serialnumber", 0, Hex("06 03 55 04 05")},
      {"SerialNumber", 0, Hex("06 03 55 04 05")},
      {"E", 0, Hex("06 09 2A 86 48 86 F7 0D 01 09 01")},
      {"DC", 0, Hex("06 0A 09 92 26 89 93 F2 2C 64 01 19")},
      {"1.2.840.10045.3.1.7", 0, Hex("06 08 2A 86 48 CE 3D 03 01 07")},
      {"2.999.0", 0, Hex("06 03 88 37 00")},
      {"1.3.0x84", 0, Hex("06 03 2B 81 04")},
      {"abc", kDerBadOid, {}},
      {"", kDerBadOid, {}},
      {"2", kDerBadOid, {}},
      {"1.-2", kDerBadOid, {}},
      {"1.2.99999999999999999999999", kDerBadOid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    u8 out[32];
    u32 length = sizeof out;
    EXPECT_EQ(DerEncodeOid(c.text, out, &length), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(out, out + length), c.der);
    }
  }
  u8 out[8];
  u32 length = 8;
  EXPECT_EQ(DerTextToOid(nullptr, out, &length), kDerBadOid);
}

TEST(DerOid, EncodeRespectsCapacityAndShortForm) {
  // Exactly the room needed, on the heap so that one byte more is caught.
  std::vector<u8> out(10);
  u32 length = 10;
  ASSERT_EQ(DerEncodeOid("1.2.840.10045.3.1.7", out.data(), &length), 0);
  EXPECT_EQ(length, 10u);
  std::vector<u8> small(9, 0xEE);
  length = 9;
  EXPECT_EQ(DerEncodeOid("1.2.840.10045.3.1.7", small.data(), &length), kDerBufferTooSmall);
  EXPECT_EQ(small, std::vector<u8>(9, 0xEE));

  std::string text = "1.2";
  for (int i = 0; i < 63; ++i) text += ".200";  // 126 content bytes plus one: fits 127
  std::vector<u8> big(200);
  length = 200;
  ASSERT_EQ(DerEncodeOid(text.c_str(), big.data(), &length), 0);
  EXPECT_EQ(length, 129u);
  text += ".1";
  length = 200;
  EXPECT_EQ(DerEncodeOid(text.c_str(), big.data(), &length), kDerBadLength);
}

TEST(DerOid, RoundTripsThroughText) {
  const char* texts[] = {"0.0",
                         "1.2.3",
                         "2.5.4.3",
                         "1.2.840.113549.1.1.11",
                         "2.16.840.1.101.3.4.2.1",
                         "1.3.6.1.4.1.311.20.2.3",
                         "0.9.2342.19200300.100.1.25",
                         "2.1000.4294967295"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    u8 der[64];
    u32 length = sizeof der;
    ASSERT_EQ(DerEncodeOid(text, der, &length), 0);
    char back[64];
    ASSERT_EQ(DerOidToText(der, length, back, sizeof back), 0);
    EXPECT_STREQ(back, text);
  }
}

TEST(DerOid, ShortNames) {
  EXPECT_STREQ(DerOidToShortName("2.5.4.3"), "CN");
  EXPECT_STREQ(DerOidToShortName("1.2.840.113549.1.9.1"), "E");
  EXPECT_STREQ(DerOidToShortName("2.5.4.4"), "SN");
  EXPECT_EQ(DerOidToShortName("2.5.4.5"), nullptr);
  EXPECT_EQ(DerOidToShortName(nullptr), nullptr);
  EXPECT_STREQ(DerShortNameToOid("sn"), "2.5.4.4");
  EXPECT_STREQ(DerShortNameToOid("dc"), "0.9.2342.19200300.100.1.25");
  EXPECT_STREQ(DerShortNameToOid("SERIALNUMBER"), "2.5.4.5");
  EXPECT_STREQ(DerShortNameToOid("Oid.1.2.3"), "1.2.3");
  EXPECT_STREQ(DerShortNameToOid("1.2.3"), "1.2.3");
  EXPECT_STREQ(DerShortNameToOid("street"), "street");
  char buffer[5];
  EXPECT_STREQ(DerNameToOidText("cn", nullptr, 0), "2.5.4.3");
  EXPECT_EQ(DerNameToOidText("cn", buffer, sizeof buffer), buffer);
  EXPECT_STREQ(buffer, "2.5.");
}

TEST(DerAlgorithm, EncodeTable) {
  struct Case {
    const char* oid;
    Bytes parameters;
    Bytes der;
  } cases[] = {
      {"1.2.840.113549.1.1.11", {}, Hex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00")},
      {"1.2.840.113549.1.1.10", {}, Hex("30 0B 06 09 2A 86 48 86 F7 0D 01 01 0A")},
      {"1.2.840.10045.4.3.2", {}, Hex("30 0C 06 08 2A 86 48 CE 3D 04 03 02 05 00")},
      {"1.2.840.10045.2.1", Hex("06 08 2A 86 48 CE 3D 03 01 07"),
       Hex("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    DerAlgorithm algorithm{};
    std::strcpy(algorithm.oid.text, c.oid);
    algorithm.parameters = {c.parameters.data(), static_cast<u32>(c.parameters.size())};
    u8 out[64];
    u32 length = sizeof out;
    ASSERT_EQ(DerEncodeAlgorithm(algorithm, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), c.der);

    DerAlgorithm decoded{};
    ASSERT_EQ(DerDecodeAlgorithm(out, length, &decoded), 0);
    EXPECT_STREQ(decoded.oid.text, c.oid);
    EXPECT_EQ(decoded.encoding.data, out);
    EXPECT_EQ(decoded.oid.der, out + 2);
    const Bytes expected = c.parameters.empty() && std::strcmp(c.oid, "1.2.840.113549.1.1.10") != 0
                               ? Hex("05 00")
                               : c.parameters;
    EXPECT_EQ(Bytes(decoded.parameters.data, decoded.parameters.data + decoded.parameters.length), expected);

    // Too small for the whole: refused, never written past the capacity.
    std::vector<u8> small(c.der.size() - 1);
    length = static_cast<u32>(small.size());
    EXPECT_EQ(DerEncodeAlgorithm(algorithm, small.data(), &length), kDerBufferTooSmall);
  }
}

TEST(DerAlgorithm, DecodeRefusesBadInput) {
  struct Case {
    Bytes input;
    int rc;
  } cases[] = {
      {Hex("30"), kDerBadLength},
      {Hex("31 03 06 01 00"), kDerBadTag},
      {Hex("30 00"), kDerBadLength},
      {Hex("30 03 02 01 00"), kDerBadTag},  // inner element is no OID
      {Hex("30 05 06 05 2A"), kDerBadLength},
      {Hex("30 03 06 05 2A"), kDerBadLength},  // OID runs past the sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    DerAlgorithm out{};
    EXPECT_EQ(DerDecodeAlgorithm(c.input.data(), static_cast<u32>(c.input.size()), &out), c.rc);
  }
  DerValue bits{};
  const Bytes content = Hex("00 A0 01");
  EXPECT_EQ(DerGetBitStringBits(content.data(), 3, &bits), 0);
  EXPECT_EQ(bits.data, content.data() + 1);
  EXPECT_EQ(bits.length, 2u);
  EXPECT_EQ(DerGetBitStringBits(content.data(), 1, &bits), 0);
  EXPECT_EQ(bits.length, 0u);
}

// ---- Writers ---------------------------------------------------------------

TEST(DerWriter, IntegersTable) {
  struct Case {
    u32 value;
    Bytes der;
  } cases[] = {
      {0, Hex("02 01 00")},
      {127, Hex("02 01 7F")},
      {128, Hex("02 02 00 80")},
      {0x1234, Hex("02 02 12 34")},
      {0xFFFFFFFF, Hex("02 05 00 FF FF FF FF")},
  };
  for (const Case& c : cases) {
    u8 out[8];
    u32 length = sizeof out;
    ASSERT_EQ(DerEncodeUInt32(0x02, c.value, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), c.der);
    length = sizeof out;
    ASSERT_EQ(DerEncodeUInt32At(0x02, &c.value, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), c.der);
    length = static_cast<u32>(c.der.size()) - 1;
    EXPECT_EQ(DerEncodeUInt32(0x02, c.value, out, &length), kDerBufferTooSmall);
  }
  struct UnsignedCase {
    Bytes input;
    Bytes der;
  } unsignedCases[] = {
      {Hex("80 01"), Hex("02 03 00 80 01")},
      {Hex("00 80"), Hex("02 02 00 80")},
      {Hex("7F"), Hex("02 01 7F")},
      {{}, Hex("02 00")},
  };
  for (const UnsignedCase& c : unsignedCases) {
    u8 out[8];
    u32 length = sizeof out;
    ASSERT_EQ(DerEncodeUnsigned(0x02, c.input.data(), static_cast<u32>(c.input.size()), out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), c.der);
  }
  // In place: the input may already sit at the start of the output.
  u8 inPlace[8] = {0x80, 0x01};
  u32 length = sizeof inPlace;
  ASSERT_EQ(DerEncodeUnsigned(0x02, inPlace, 2, inPlace, &length), 0);
  EXPECT_EQ(Bytes(inPlace, inPlace + length), Hex("02 03 00 80 01"));
}

TEST(DerWriter, NamedBitsTable) {
  struct Case {
    Bytes bits;
    Bytes der;
  } cases[] = {
      {Hex("06 00"), Hex("03 02 01 06")},
      {Hex("80"), Hex("03 02 07 80")},
      {Hex("FF 01"), Hex("03 03 00 FF 01")},
      {Hex("A0 00 00"), Hex("03 02 05 A0")},
      {{}, Hex("03 01 00")},
      {Hex("00 00"), Hex("03 01 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bits));
    u8 out[8];
    u32 length = sizeof out;
    ASSERT_EQ(DerEncodeNamedBits(0x03, {c.bits.data(), static_cast<u32>(c.bits.size())}, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), c.der);
  }
  u8 out[1];
  u32 length = 1;
  const Bytes bits = Hex("80");
  EXPECT_EQ(DerEncodeNamedBits(0x03, {bits.data(), 1}, out, &length), kDerBufferTooSmall);
}

TEST(DerWriter, PrependAndWrapCapacity) {
  // 200 bytes in a buffer of exactly 203: both succeed with header 3.
  for (int wrap = 0; wrap < 2; ++wrap) {
    std::vector<u8> buffer(203, 0);
    for (int i = 0; i < 200; ++i) buffer[i] = static_cast<u8>(i);
    u32 length = 203;
    if (wrap) {
      length = 200;
      ASSERT_EQ(DerWrap(0x04, buffer.data(), &length, 203), 0);
    } else {
      ASSERT_EQ(DerPrependHeader(0x04, 200, buffer.data(), &length), 0);
    }
    EXPECT_EQ(length, 203u);
    EXPECT_EQ(buffer[0], 0x04);
    EXPECT_EQ(buffer[1], 0x81);
    EXPECT_EQ(buffer[2], 200);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[202], 199);
  }
  // Capacity 258, content 255: the header room is judged from the capacity.
  std::vector<u8> buffer(258, 0);
  u32 length = 255;
  EXPECT_EQ(DerWrap(0x04, buffer.data(), &length, 258), kDerBufferTooSmall);
  EXPECT_EQ(length, 255u);
  length = 258;
  EXPECT_EQ(DerPrependHeader(0x04, 255, buffer.data(), &length), 0);
  EXPECT_EQ(length, 258u);
  length = 200;
  EXPECT_EQ(DerPrependHeader(0x04, 200, buffer.data(), &length), kDerBufferTooSmall);
  length = 300;
  EXPECT_EQ(DerWrap(0x04, buffer.data(), &length, 258), kDerBufferTooSmall);  // content beyond capacity

  struct LengthForm {
    u32 content;
    Bytes header;
  } forms[] = {{0x7F, Hex("04 7F")},        {0x80, Hex("04 81 80")},      {0xFF, Hex("04 81 FF")},
               {0x100, Hex("04 82 01 00")}, {0xFFFF, Hex("04 82 FF FF")}, {0x10000, Hex("04 83 01 00 00")}};
  for (const LengthForm& f : forms) {
    std::vector<u8> data(f.content + 8, 0x5A);
    u32 total = static_cast<u32>(data.size());
    ASSERT_EQ(DerPrependHeader(0x04, f.content, data.data(), &total), 0);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + f.header.size()), f.header);
    EXPECT_EQ(total, f.content + f.header.size());
    u32 header = 0;
    EXPECT_EQ(DerDecodeHeader(data.data(), total, &header), static_cast<int>(f.content));
    EXPECT_EQ(header, f.header.size());
  }
}

TEST(DerWriter, BytesBooleanBitString) {
  const Bytes payload = Hex("01 02 03");
  u8 out[16];
  u32 length = sizeof out;
  ASSERT_EQ(DerEncodeBytes(0x04, payload.data(), 3, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("04 03 01 02 03"));
  length = 4;
  EXPECT_EQ(DerEncodeBytes(0x04, payload.data(), 3, out, &length), kDerBufferTooSmall);
  length = sizeof out;
  ASSERT_EQ(DerEncodeValue(0x80, {payload.data(), 3}, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("80 03 01 02 03"));
  length = sizeof out;
  ASSERT_EQ(DerEncodeBytesWrap(0xA0, payload.data(), 3, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("A0 03 01 02 03"));
  length = 4;
  EXPECT_EQ(DerEncodeBytesWrap(0xA0, payload.data(), 3, out, &length), kDerBufferTooSmall);

  const Bytes element = Hex("04 01 AA");
  length = sizeof out;
  ASSERT_EQ(DerEncodeValueOrElement(0x04, {element.data(), 3}, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), element);
  length = sizeof out;
  ASSERT_EQ(DerEncodeValueOrElement(0x30, {element.data(), 3}, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("30 03 04 01 AA"));

  length = 3;
  ASSERT_EQ(DerEncodeBoolean(0x01, true, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("01 01 FF"));
  length = 3;
  ASSERT_EQ(DerEncodeBoolean(0x01, false, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("01 01 00"));
  length = 2;
  EXPECT_EQ(DerEncodeBoolean(0x01, true, out, &length), kDerBufferTooSmall);

  length = 6;
  ASSERT_EQ(DerEncodeBitString(0x03, payload.data(), 3, out, &length), 0);
  EXPECT_EQ(Bytes(out, out + length), Hex("03 04 00 01 02 03"));
  length = 5;
  EXPECT_EQ(DerEncodeBitString(0x03, payload.data(), 3, out, &length), kDerBufferTooSmall);
  EXPECT_EQ(DerEncodeBytes(0x04, nullptr, 3, out, &length), kDerBadTag);
}

// ---- Light reader ----------------------------------------------------------

TEST(DerSplit, Table) {
  struct Case {
    Bytes input;
    bool found;
    u32 offset;
    u32 content;
    u32 remaining;
  } cases[] = {
      {Hex("04 01 AA BB"), true, 2, 1, 1},
      {Hex("04 81 01 AA"), true, 3, 1, 0},
      {Hex("04 80 AA"), true, 2, 0, 1},
      {Hex("04 82 00 01 AA"), true, 4, 1, 0},
      {Hex("04 00"), false, 0, 0, 0},  // fewer than 3 bytes
      {Hex("04 02 AA"), false, 0, 0, 0},
      {Hex("04 82 01"), false, 0, 0, 0},
      {Hex("04 85 00 00 00 00 01 AA"), false, 0, 0, 0},
      {Hex("04 84 FF FF FF FF AA"), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    u32 remaining = static_cast<u32>(c.input.size());
    u32 content = 77;
    const u8* result = DerSplitElement(c.input.data(), &remaining, &content);
    ASSERT_EQ(result != nullptr, c.found);
    if (!c.found) {
      EXPECT_EQ(remaining, c.input.size());
      continue;
    }
    EXPECT_EQ(result, c.input.data() + c.offset);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(remaining, c.remaining);
    u32 length = static_cast<u32>(c.input.size());
    EXPECT_EQ(DerSkipHeader(c.input.data(), &length), result);
    EXPECT_EQ(length, c.content);
  }
  u32 remaining = 5;
  EXPECT_EQ(DerSplitElement(nullptr, &remaining, nullptr), nullptr);
}

// ---- CDer -------------------------------------------------------------------

TEST(DerObject, LoadGetDataClear) {
  CDer der;
  u8* data = reinterpret_cast<u8*>(1);
  u32 length = 9;
  EXPECT_EQ(der.GetData(&data, &length), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  const Bytes bytes = Hex("30 03 02 01 05");
  ASSERT_EQ(der.Load(bytes.data(), 5), 0);
  ASSERT_EQ(der.GetData(&data, &length), 0);
  ASSERT_EQ(length, 5u);
  EXPECT_NE(data, bytes.data());
  EXPECT_EQ(Bytes(data, data + length), bytes);
  u8 out[8];
  u32 outLength = sizeof out;
  EXPECT_EQ(der.Encode(out, &outLength), kDerNotImplemented);
  EXPECT_EQ(der.Clear(), 0);
  der.GetData(&data, &length);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(der.Load(nullptr, 3), kDerBadTag);
  EXPECT_EQ(der.Load(bytes.data(), 0), 0);
}

}  // namespace
