#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pki/DerPkcs15Files.h"

namespace {

using derwriter::Tlv;
using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;
using testbytes::Text;

std::string Str(const DerValue& value) {
  return value.length ? std::string(reinterpret_cast<const char*>(value.data), value.length) : std::string();
}
std::string HexOf(const DerValue& value) {
  return value.length ? testbytes::ToHex(value.data, value.length) : "";
}

class DerPkcs15Files : public ::testing::Test {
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

const Bytes kPath3F00 = Tlv(0x30, Hex("04 04 3F 00 50 15"));
Bytes OdfPathEntry(u8 tag) { return Tlv(tag, Tlv(0x30, Hex("04 06 3F 00 50 15 44 00"))); }
Bytes Rule(const Bytes& mode, const Bytes& condition) { return Tlv(0x30, Cat(Tlv(0x03, mode), condition)); }
Bytes AuthId(u8 id) { return Tlv(0x04, {id}); }

// The heap holds the records: some are large (64 ODF entries, 8 rules with
// their condition trees).
template <typename Record>
std::unique_ptr<Record> Zeroed() {
  auto record = std::make_unique<Record>();
  std::memset(record.get(), 0, sizeof(Record));
  return record;
}

// ---- Edge cases of the readers, one table ---------------------------------

struct ReaderCase {
  const char* name;
  Bytes input;
  int result;
  const char* logged;  // a line the reader must log, or null
  // Checks the records after reading (the one that belongs to the case).
  std::function<void(const Pkcs15Odf&, const Pkcs15TokenInfo&, const Pkcs15DirRecord&,
                     const Pkcs15AccessRules&, const Pkcs15UnusedSpace&, const Pkcs15Path&)>
      check;
  enum Kind { kOdf, kTokenInfo, kDir, kRules, kUnused, kPath } kind;
};

int Read(ReaderCase::Kind kind, const Bytes& input, Pkcs15Odf* odf, Pkcs15TokenInfo* info,
         Pkcs15DirRecord* dir, Pkcs15AccessRules* rules, Pkcs15UnusedSpace* unused, Pkcs15Path* path) {
  const u32 n = static_cast<u32>(input.size());
  switch (kind) {
    case ReaderCase::kOdf:
      return DerPkcs15DecodeOdf(odf, input.data(), n);
    case ReaderCase::kTokenInfo:
      return DerPkcs15DecodeTokenInfo(info, input.data(), n);
    case ReaderCase::kDir:
      return DerPkcs15DecodeDirRecord(dir, input.data(), n);
    case ReaderCase::kRules:
      return DerPkcs15DecodeAccessRules(rules, input.data(), n);
    case ReaderCase::kUnused:
      return DerPkcs15DecodeUnusedSpace(unused, input.data(), n);
    default:
      return DerPkcs15DecodePath(path, input.data(), n);
  }
}

Bytes Repeated(const Bytes& part, int count) {
  Bytes all;
  for (int i = 0; i < count; ++i) all = Cat(all, part);
  return all;
}

const Bytes kTokenFlags = Hex("03 02 06 40");
const Bytes kTime = Tlv(0x18, Text("20261217120000Z"));

TEST_F(DerPkcs15Files, ReadersFollowTheEdgeCases) {
  using K = ReaderCase;
  const Bytes nineRules = Repeated(Rule(Hex("07 80"), AuthId(1)), 9);
  const Bytes andOfNine = Tlv(0xA1, Repeated(AuthId(2), 9));
  const ReaderCase cases[] = {
      {"odf with padding keeps its entries",
       Cat({OdfPathEntry(0xA0), OdfPathEntry(0xA4), Hex("00 00")}), -3, "Der Pkcs15 ODF - Failed to decode object",
       [](auto& odf, auto&, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(odf.count, 2u);
         EXPECT_EQ(odf.entries[1].kind, 4u);
         EXPECT_EQ(HexOf(odf.entries[1].path.path), "3f0050154400");
       },
       K::kOdf},
      {"odf of 70 entries stops at 64", Repeated(OdfPathEntry(0xA8), 70), 0, nullptr,
       [](auto& odf, auto&, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(odf.count, 64u);
         EXPECT_EQ(odf.entries[63].kind, 8u);
       },
       K::kOdf},
      {"odf entry holding its objects", Tlv(0xA4, Tlv(0xA0, Hex("30 03 02 01 05"))), 0, nullptr,
       [](auto& odf, auto&, auto&, auto&, auto&, auto&) {
         ASSERT_EQ(odf.count, 1u);
         EXPECT_EQ(odf.entries[0].kind, 4u);
         EXPECT_EQ(odf.entries[0].form, 1u);
         EXPECT_EQ(HexOf(odf.entries[0].objects), "a00530030201" "05");
       },
       K::kOdf},
      {"odf entry of neither path nor objects", Tlv(0xA1, Hex("04 02 3F 00")), -3,
       "DerPkcs15 - Bad tag for path or objects", nullptr, K::kOdf},
      {"token info label without serial and manufacturer",
       Tlv(0x30, Cat({Hex("02 01 00"), Tlv(0x80, Text("My card")), kTokenFlags})), 0, nullptr,
       [](auto&, auto& info, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(Str(info.label), "My card");
         EXPECT_EQ(info.serialNumber.length, 0u);
         EXPECT_EQ(HexOf(info.tokenFlags), "40");
       },
       K::kTokenInfo},
      {"token info keeps the whole time element",
       Tlv(0x30, Cat({Hex("02 01 01 04 01 07"), kTokenFlags, Tlv(0xA5, kTime)})), 0, nullptr,
       [&](auto&, auto& info, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(info.lastUpdate.kind, 0u);
         EXPECT_EQ(HexOf(info.lastUpdate.time), testbytes::ToHex(kTime));
       },
       K::kTokenInfo},
      {"token info language closes the reading",
       Tlv(0x30, Cat({Hex("02 01 00 04 01 07"), kTokenFlags, Tlv(0x13, Text("en")), Hex("04 01 AA")})), 0,
       "DerPkcs15 - Language 'en'",
       [](auto&, auto& info, auto&, auto&, auto&, auto&) {
         EXPECT_EQ(Str(info.preferredLanguage), "en");
         EXPECT_EQ(TraceLines::Count("Ignored der value"), 0u);
       },
       K::kTokenInfo},
      {"token info description in [6]",
       Tlv(0x30, Cat({Hex("02 01 00 04 01 07"), kTokenFlags, Tlv(0xA6, Tlv(0x0C, Text("Signing card")))})), 0,
       "DerPkcs15 - Description 'Signing card'",
       [](auto&, auto& info, auto&, auto&, auto&, auto&) { EXPECT_EQ(Str(info.description), "Signing card"); },
       K::kTokenInfo},
      {"token info [6] of another shape is passed over",
       Tlv(0x30, Cat({Hex("02 01 00 04 01 07"), kTokenFlags, Tlv(0xA6, Hex("02 01 05"))})), 0, nullptr,
       [](auto&, auto& info, auto&, auto&, auto&, auto&) { EXPECT_EQ(info.description.length, 0u); },
       K::kTokenInfo},
      {"token info without token flags", Tlv(0x30, Hex("02 01 00 04 01 07")), -3,
       "DerPkcs15 - Token flags are missing", nullptr, K::kTokenInfo},
      {"token info unknown element before token flags", Tlv(0x30, Hex("02 01 00 04 01 07 31 00")), -3,
       "DerPkcs15 - Token flags are missing", nullptr, K::kTokenInfo},
      {"token info without version", Tlv(0x30, Cat(Hex("04 01 07"), kTokenFlags)), -3,
       "DerPkcs15 - Token info version number missing", nullptr, K::kTokenInfo},
      {"token info with an unreadable last update",
       Tlv(0x30, Cat({Hex("02 01 00"), kTokenFlags, Tlv(0xA5, Hex("04 01 00"))})), -3,
       "DerPkcs15 - Failed to decode token last update", nullptr, K::kTokenInfo},
      {"token info too short", Hex("30"), -4, "DerPkcs15 - Failed to get token info top sequence", nullptr,
       K::kTokenInfo},
      {"dir record with its ddo",
       Tlv(0x61, Cat({Tlv(0x4F, Hex("A0 00 00 00 63 50 4B 43 53 2D 31 35")), Tlv(0x50, Text("PKCS15")),
                      Tlv(0x51, Hex("3F 00 50 15")),
                      Tlv(0x73, Cat({Hex("06 03 2B 06 01"), kPath3F00, Tlv(0xA0, Hex("04 02 50 32"))}))})),
       0, nullptr,
       [](auto&, auto&, auto& dir, auto&, auto&, auto&) {
         EXPECT_EQ(HexOf(dir.aid), "a000000063504b43532d3135");
         EXPECT_EQ(Str(dir.label), "PKCS15");
         EXPECT_EQ(HexOf(dir.path), "3f005015");
         EXPECT_STREQ(dir.ddo.oid.text, "1.3.6.1");
         EXPECT_EQ(HexOf(dir.ddo.odfPath.path), "3f005015");
         EXPECT_EQ(HexOf(dir.ddo.tokenInfoPath.path), "5032");
       },
       K::kDir},
      {"dir record without aid", Tlv(0x61, Tlv(0x0C, Text("App"))), 0, "DerPkcs15 - AID missing in EF(DIR)",
       [](auto&, auto&, auto& dir, auto&, auto&, auto&) { EXPECT_EQ(Str(dir.label), "App"); }, K::kDir},
      {"ddo without its oid", Tlv(0x61, Tlv(0x73, kPath3F00)), -3, "DerPkcs15 - Oid missing in DDO", nullptr,
       K::kDir},
      {"ddo with a bad tokeninfo path", Tlv(0x61, Tlv(0x73, Cat(Hex("06 01 2B"), Tlv(0xA0, Hex("02 01 00"))))), -3,
       "DerPkcs15 - Failed to decode TokenInfo path from DDO", nullptr, K::kDir},
      {"nine rules read as eight", nineRules, 0, nullptr,
       [](auto&, auto&, auto&, auto& rules, auto&, auto&) {
         EXPECT_EQ(rules.count, 8u);
         EXPECT_EQ(HexOf(rules.rules[7].condition.authId), "01");
       },
       K::kRules},
      {"always rule", Rule(Hex("06 C0"), Hex("05 00")), 0, nullptr,
       [](auto&, auto&, auto&, auto& rules, auto&, auto&) {
         ASSERT_EQ(rules.count, 1u);
         EXPECT_EQ(rules.rules[0].condition.kind, 1u);
         EXPECT_EQ(HexOf(rules.rules[0].accessMode), "c0");
       },
       K::kRules},
      {"and of two authIds", Rule(Hex("07 80"), Tlv(0xA1, Cat(AuthId(1), AuthId(2)))), 0, nullptr,
       [](auto&, auto&, auto&, auto& rules, auto&, auto&) {
         const Pkcs15SecurityCondition& c = rules.rules[0].condition;
         EXPECT_EQ(c.kind, 3u);
         ASSERT_EQ(c.count, 2u);
         EXPECT_EQ(HexOf(c.nodes[1].authId), "02");
       },
       K::kRules},
      {"or of a not and an and, three levels",
       Rule(Hex("07 80"), Tlv(0xA2, Cat(Tlv(0x80, AuthId(3)), Tlv(0xA1, Cat(AuthId(1), AuthId(2)))))), 0, nullptr,
       [](auto&, auto&, auto&, auto& rules, auto&, auto&) {
         const Pkcs15SecurityCondition& c = rules.rules[0].condition;
         EXPECT_EQ(c.kind, 4u);
         ASSERT_EQ(c.count, 2u);
         EXPECT_EQ(c.nodes[0].kind, 2u);
         EXPECT_EQ(HexOf(c.nodes[0].negated.authId), "03");
         EXPECT_EQ(c.nodes[1].kind, 3u);
         EXPECT_EQ(HexOf(c.nodes[1].nodes[1].authId), "02");
       },
       K::kRules},
      {"a fourth level is refused",
       Rule(Hex("07 80"), Tlv(0xA1, Tlv(0xA2, Tlv(0xA1, Cat(AuthId(1), AuthId(2)))))), -4,
       "DerPkcs15 - Unsupported condition tree", nullptr, K::kRules},
      {"an and longer than the tree fails instead of being cut", Rule(Hex("07 80"), andOfNine), -4,
       "DerPkcs15 - Too many security conditions", nullptr, K::kRules},
      {"unknown condition", Rule(Hex("07 80"), Hex("02 01 01")), -4, "DerPkcs15 - Security condition unknown",
       nullptr, K::kRules},
      {"rule without access mode", Tlv(0x30, AuthId(1)), -4, "DerPkcs15 - Access mode missing", nullptr, K::kRules},
      {"unused space with rules and an ignored element",
       Tlv(0x30, Cat({Tlv(0x30, Hex("04 02 50 31 02 01 10 80 02 01 00")), AuthId(1),
                      Tlv(0x30, Rule(Hex("06 40"), AuthId(1))), Hex("0A 01 02")})),
       0, "DerPkcs15 - Ignored der value (3 bytes)",
       [](auto&, auto&, auto&, auto&, auto& unused, auto&) {
         EXPECT_EQ(unused.path.index.value, 16u);
         EXPECT_EQ(unused.path.length.value, 256u);
         EXPECT_EQ(HexOf(unused.authId), "01");
         EXPECT_EQ(unused.accessControlRules.count, 1u);
         EXPECT_EQ(HexOf(unused.ignored), "0a0102");
       },
       K::kUnused},
      {"unused space whose or is longer than the tree",
       Tlv(0x30, Cat(kPath3F00, Tlv(0x30, Rule(Hex("07 80"), Tlv(0xA2, Repeated(AuthId(2), 9)))))), -3,
       "DerPkcs15 - Too many security conditions", nullptr, K::kUnused},
      {"unused space without path", Tlv(0x30, AuthId(1)), -3, "DerPkcs15 - Path value missing", nullptr, K::kUnused},
      {"empty path", Hex("30 00"), 0, nullptr,
       [](auto&, auto&, auto&, auto&, auto&, auto& path) { EXPECT_EQ(path.path.length, 0u); }, K::kPath},
      {"path of something else", Hex("30 03 02 01 01"), -3, "DerPkcs15 - Octet string missing for path", nullptr,
       K::kPath},
      {"path index over four bytes", Hex("30 0B 04 02 3F 00 02 05 01 02 03 04 05"), -4,
       "DerPkcs15 - Path index is invalid", nullptr, K::kPath},
      {"path header cut", Hex("30 05 04 02"), -4, "DerPkcs15 - Failed to get path attributes", nullptr, K::kPath},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    auto odf = Zeroed<Pkcs15Odf>();
    auto info = Zeroed<Pkcs15TokenInfo>();
    auto dir = Zeroed<Pkcs15DirRecord>();
    auto rules = Zeroed<Pkcs15AccessRules>();
    auto unused = Zeroed<Pkcs15UnusedSpace>();
    auto path = Zeroed<Pkcs15Path>();
    const Bytes input = c.input;
    EXPECT_EQ(Read(c.kind, input, odf.get(), info.get(), dir.get(), rules.get(), unused.get(), path.get()),
              c.result);
    if (c.logged) {
      EXPECT_GT(TraceLines::Count(c.logged), 0u) << TraceLines::Dump();
    }
    if (c.check) c.check(*odf, *info, *dir, *rules, *unused, *path);
    EXPECT_EQ(input, c.input) << "the reader wrote into its input";
  }
}

// The DDO's OID may come tagged 4F; it is read without touching the input,
// which may be a shared or read-only card buffer.
TEST_F(DerPkcs15Files, DdoOidTagged4FIsReadInPlace) {
  const Bytes record = Tlv(0x61, Cat(Tlv(0x4F, Hex("A0 00 00 00 63")), Tlv(0x73, Hex("4F 03 2B 06 01"))));
  const Bytes before = record;
  auto dir = Zeroed<Pkcs15DirRecord>();
  ASSERT_EQ(DerPkcs15DecodeDirRecord(dir.get(), record.data(), static_cast<u32>(record.size())), 0);
  EXPECT_STREQ(dir->ddo.oid.text, "1.3.6.1");
  EXPECT_EQ(dir->ddo.oid.length, 5u);
  EXPECT_EQ(record, before);
}

// ---- Writers -------------------------------------------------------------

// Read and written back unchanged, each gives the same bytes.
TEST_F(DerPkcs15Files, RoundTripsByteExact) {
  const Bytes fullPath = Tlv(0x30, Hex("04 04 3F 00 50 31 02 01 00 80 02 01 F4"));
  struct Case {
    const char* name;
    Bytes input;
    enum { kTokenInfo, kUnused, kRules, kPath } kind;
  };
  const Case cases[] = {
      {"token info, every field and a time",
       Tlv(0x30, Cat({Hex("02 01 01"), Tlv(0x04, Hex("12 34 56 78")), Tlv(0x0C, Text("Maker")),
                      Tlv(0x80, Text("Card")), Hex("03 02 04 B0"), Tlv(0x30, Hex("02 01 00")),
                      Tlv(0xA1, Hex("80 01 00")), Tlv(0xA2, Hex("30 03 02 01 01")), Tlv(0x83, Text("Issuer")),
                      Tlv(0x84, Text("Holder")), Tlv(0xA5, kTime), Tlv(0x13, Text("fi"))})),
       Case::kTokenInfo},
      {"token info, referenced last update and a description",
       Tlv(0x30, Cat({Hex("02 01 00 04 00"), kTokenFlags, Tlv(0xA5, fullPath),
                      Tlv(0xA6, Tlv(0x0C, Text("Card description")))})),
       Case::kTokenInfo},
      {"token info, large version", Tlv(0x30, Cat({Hex("02 03 01 00 00 04 01 01"), Hex("03 01 00")})),
       Case::kTokenInfo},
      {"unused space, all fields",
       Tlv(0x30, Cat({fullPath, AuthId(2),
                      Tlv(0x30, Cat(Rule(Hex("07 80"), Hex("05 00")), Rule(Hex("05 E0"), AuthId(2))))})),
       Case::kUnused},
      {"unused space, ignored element kept", Tlv(0x30, Cat(kPath3F00, Hex("A3 03 02 01 07"))), Case::kUnused},
      {"rules, always and authId",
       Tlv(0x30, Cat(Rule(Hex("06 40"), Hex("05 00")), Rule(Hex("07 80"), AuthId(9)))), Case::kRules},
      {"path with index and length", fullPath, Case::kPath},
      {"bare path", kPath3F00, Case::kPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 n = static_cast<u32>(c.input.size());
    Bytes out(c.input.size() + 32);
    u32 length = static_cast<u32>(out.size());
    int rc = -100;
    switch (c.kind) {
      case Case::kTokenInfo: {
        auto info = Zeroed<Pkcs15TokenInfo>();
        ASSERT_EQ(DerPkcs15DecodeTokenInfo(info.get(), c.input.data(), n), 0);
        rc = DerPkcs15EncodeTokenInfo(*info, out.data(), &length);
        break;
      }
      case Case::kUnused: {
        auto unused = Zeroed<Pkcs15UnusedSpace>();
        ASSERT_EQ(DerPkcs15DecodeUnusedSpace(unused.get(), c.input.data(), n), 0);
        rc = DerPkcs15EncodeUnusedSpace(*unused, out.data(), &length);
        break;
      }
      case Case::kRules: {
        auto rules = Zeroed<Pkcs15AccessRules>();
        DerValue content{};
        ASSERT_EQ(DerGetContent(c.input.data(), n, &content, 0x30), 0);
        ASSERT_EQ(DerPkcs15DecodeAccessRules(rules.get(), content.data, content.length), 0);
        rc = DerPkcs15EncodeAccessRules(*rules, out.data(), &length);
        break;
      }
      case Case::kPath: {
        Pkcs15Path path{};
        ASSERT_EQ(DerPkcs15DecodePath(&path, c.input.data(), n), 0);
        rc = DerPkcs15EncodePath(path, out.data(), &length);
        break;
      }
    }
    ASSERT_EQ(rc, 0);
    out.resize(length);
    EXPECT_EQ(testbytes::ToHex(out), testbytes::ToHex(c.input));
  }
}

TEST_F(DerPkcs15Files, WritersFollowTheEdgeCases) {
  // A path with an index but no length gets both, the length as 0.
  Pkcs15Path path{};
  const Bytes id = Hex("3F 00");
  path.path = {id.data(), 2};
  path.index = {5, 1};
  u8 out[64];
  u32 length = sizeof out;
  ASSERT_EQ(DerPkcs15EncodePath(path, out, &length), 0);
  EXPECT_EQ(testbytes::ToHex(out, length), "300a04023f00020105800100");

  // An and condition can't be written.
  const Bytes andRule = Tlv(0x30, Rule(Hex("07 80"), Tlv(0xA1, Cat(AuthId(1), AuthId(2)))));
  auto rules = Zeroed<Pkcs15AccessRules>();
  ASSERT_EQ(DerPkcs15DecodeAccessRules(rules.get(), andRule.data() + 2, static_cast<u32>(andRule.size() - 2)),
            0);
  length = sizeof out;
  EXPECT_EQ(DerPkcs15EncodeAccessRules(*rules, out, &length), -1);
  EXPECT_GT(TraceLines::Count("DerPkcs15 - Failed to encode security condition"), 0u);
  EXPECT_GT(TraceLines::Count("DerPkcs15 - Failed to encode access control rule (0)"), 0u);

  // A TokenInfo that doesn't fit fails with -1 and leaves the length alone.
  auto info = Zeroed<Pkcs15TokenInfo>();
  const Bytes label = Text("A label much longer than the room");
  info->label = {label.data(), static_cast<u32>(label.size())};
  length = 20;
  EXPECT_EQ(DerPkcs15EncodeTokenInfo(*info, out, &length), -1);
  EXPECT_EQ(length, 20u);
  EXPECT_GT(TraceLines::Count("DerPkcs15 - Failed to encode label"), 0u);

  // Only indirect values by path are written.
  Pkcs15ObjectValue value{};
  value.valueForm = 1;
  length = sizeof out;
  EXPECT_EQ(DerPkcs15EncodeObjectValue(value, out, &length), -6);
  value = {};
  value.referenceForm = 1;
  EXPECT_EQ(DerPkcs15EncodeObjectValue(value, out, &length), -6);
  EXPECT_GT(TraceLines::Count("DerPkcs15 - Only path alternative supported"), 0u);

  // An ignored element that doesn't fit is left out without failing.
  auto unused = Zeroed<Pkcs15UnusedSpace>();
  const Bytes big(40, 0x55);
  unused->ignored = {big.data(), static_cast<u32>(big.size())};
  length = 16;
  EXPECT_EQ(DerPkcs15EncodeUnusedSpace(*unused, out, &length), 0);
  EXPECT_EQ(testbytes::ToHex(out, length), "300430020400");
  EXPECT_GT(TraceLines::Count("DerPkcs15 - Failed to encode ignored"), 0u);
}

}  // namespace
