#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pki/OberthurContainerList.h"

namespace {

using testbytes::Bytes;
using testbytes::Hex;
using testbytes::ToHexUpper;

class OberthurContainerList : public ::testing::Test {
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

std::string Id(const OberthurKeyInfo& key) { return ToHexUpper(key.keyId.data, key.keyId.length); }

Bytes Write(const OberthurContainerInfo& info, int* rc = nullptr, u32 room = 256) {
  Bytes out(room);
  u32 length = room;
  const int result = DerOberthurEncodeContainer(info, out.data(), &length);
  if (rc) *rc = result;
  if (result != kDerOk) return {};
  out.resize(length);
  return out;
}

// Each row: the input, the reader's result, the log line it must leave, and
// what it read: "id:spec" per slot ("-" for no keySpec, "" for an empty
// slot), then index and flags ("-" when absent).
struct ReadCase {
  const char* name;
  const char* input;
  int result;
  const char* log;
  const char* slots[4];
  const char* index;
  const char* flags;
};

const ReadCase kReadCases[] = {
    {"KeyListElementNotASequence",
     "30 05 30 03 04 01 01",
     kDerBadTag,
     "DerOberthur - Bad encoding list of keys",
     {"", "", "", ""},
     "-",
     "-"},
    {"KeyWithoutSpec", "30 07 30 05 30 03 04 01 01", kDerOk, nullptr, {"01:-", "", "", ""}, "-", "-"},
    {"FiveKeysGiveFourThenIndexAndFlags",
     "30 2F 30 27 30 05 04 01 01 02 00 30 06 04 01 02 02 01 01 30 06 04 01 03 02 01 02 30 06 04 01 04 02 01"
     " 03 30 06 04 01 05 02 01 04 80 01 07 81 01 09",
     kDerOk,
     nullptr,
     {"01:0", "02:1", "03:2", "04:3"},
     "7",
     "9"},
    {"NoIndexNorFlags",
     "30 0A 30 08 30 06 04 01 0A 02 01 05",
     kDerOk,
     nullptr,
     {"0A:5", "", "", ""},
     "-",
     "-"},
    {"EmptyContainer", "30 00", kDerOk, nullptr, {"", "", "", ""}, "-", "-"},
    {"FirstElementNotAList",
     "30 03 80 01 01",
     kDerBadTag,
     "DerOberthur - Sequence missing for list of keys",
     {"", "", "", ""},
     "-",
     "-"},
    {"IndexTooLong",
     "30 09 30 00 80 05 01 02 03 04 05",
     kDerBadLength,
     "DerOberthur - Container index is invalid",
     {"", "", "", ""},
     "-",
     "-"},
    {"FlagsTooLong",
     "30 09 30 00 81 05 01 02 03 04 05",
     kDerBadLength,
     "DerOberthur - Container flags is invalid",
     {"", "", "", ""},
     "-",
     "-"},
    {"KeySpecTooLong",
     "30 0E 30 0C 30 0A 04 01 01 02 05 01 02 03 04 05",
     kDerBadTag,
     "DerOberthur - Failed to decode key info",
     {"", "", "", ""},
     "-",
     "-"},
    {"KeySpecNotAnInteger",
     "30 09 30 07 30 05 04 01 01 04 00",
     kDerBadTag,
     "DerOberthur - Key specification value missing",
     {"", "", "", ""},
     "-",
     "-"},
    {"KeyIdMissing",
     "30 07 30 05 30 03 02 01 01",
     kDerBadTag,
     "DerOberthur - Key id value missing",
     {"", "", "", ""},
     "-",
     "-"},
    {"ThirdKeyElementIgnored",
     "30 0B 30 09 30 07 04 01 01 02 00 05 00",
     kDerOk,
     "DerOberthur - Ignored der value for key container (2 bytes)",
     {"01:0", "", "", ""},
     "-",
     "-"},
    {"ElementAfterFlagsEndsTheReading",
     "30 0A 30 00 81 01 02 04 03 00 01 02",
     kDerOk,
     "DerOberthur - Ignored der value for container (5 bytes)",
     {"", "", "", ""},
     "-",
     "2"},
    {"TopHeaderBroken",
     "30 05 30 00",
     kDerBadLength,
     "DerOberthur - Failed to decode container top sequence",
     {"", "", "", ""},
     "-",
     "-"},
};

std::string Slot(const OberthurKeyInfo& key) {
  if (key.keyId.length == 0 && !key.keySpec.present) return "";
  return Id(key) + ":" + (key.keySpec.present ? std::to_string(key.keySpec.value) : std::string("-"));
}

std::string Number(const DerUInt32& value) { return value.present ? std::to_string(value.value) : "-"; }

TEST_F(OberthurContainerList, ReadsTheEdgeCases) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    const Bytes input = Hex(c.input);
    OberthurContainerInfo info;
    std::memset(&info, 0xA5, sizeof info);
    EXPECT_EQ(DerOberthurDecodeContainer(input.data(), static_cast<u32>(input.size()), &info), c.result);
    if (c.log) {
      EXPECT_EQ(TraceLines::Count(c.log), 1u) << TraceLines::Dump();
    }
    if (c.result != kDerOk) continue;
    for (u32 i = 0; i < kOberthurContainerKeys; ++i) EXPECT_EQ(Slot(info.keys[i]), c.slots[i]) << i;
    EXPECT_EQ(Number(info.index), c.index);
    EXPECT_EQ(Number(info.flags), c.flags);
  }
}

// Each row: a container read from the input and written back.
struct RoundTripCase {
  const char* name;
  const char* input;
  const char* written;
};

const RoundTripCase kRoundTrips[] = {
    {"KeyWithoutSpecIsLeftOut", "30 07 30 05 30 03 04 01 01", "30 02 30 00"},
    {"WithoutIndexAndFlags", "30 0A 30 08 30 06 04 01 0A 02 01 05", "30 0A 30 08 30 06 04 01 0A 02 01 05"},
    {"FullRecord",
     "30 20 30 16 30 09 04 04 DE AD BE EF 02 01 01 30 09 04 03 01 02 03 02 02 00 80 80 02 01 00 81 02 01 00",
     "30 20 30 16 30 09 04 04 DE AD BE EF 02 01 01 30 09 04 03 01 02 03 02 02 00 80 80 02 01 00 81 02 01 00"},
};

TEST_F(OberthurContainerList, RecordsRoundTrip) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const Bytes input = Hex(c.input);
    OberthurContainerInfo info{};
    ASSERT_EQ(DerOberthurDecodeContainer(input.data(), static_cast<u32>(input.size()), &info), kDerOk);
    const Bytes written = Write(info);
    EXPECT_EQ(ToHexUpper(written), ToHexUpper(Hex(c.written)));
    OberthurContainerInfo back{};
    ASSERT_EQ(DerOberthurDecodeContainer(written.data(), static_cast<u32>(written.size()), &back), kDerOk);
    EXPECT_EQ(ToHexUpper(Write(back)), ToHexUpper(written));
  }
}

TEST_F(OberthurContainerList, EmptySlotIsSkippedAndTheNextKeyMovesUp) {
  const Bytes first = Hex("01"), third = Hex("03");
  OberthurContainerInfo info{};
  info.keys[0] = {{first.data(), 1}, {0x80, 1}};
  info.keys[2] = {{third.data(), 1}, {2, 1}};
  info.keys[3] = {{third.data(), 1}, {0, 0}};  // no keySpec: not written
  info.index = {3, 1};
  const Bytes written = Write(info);
  EXPECT_EQ(ToHexUpper(written),
            ToHexUpper(Hex("30 16 30 11 30 07 04 01 01 02 02 00 80 30 06 04 01 03 02 01 02 80 01 03")));
  OberthurContainerInfo back{};
  ASSERT_EQ(DerOberthurDecodeContainer(written.data(), static_cast<u32>(written.size()), &back), kDerOk);
  EXPECT_EQ(Slot(back.keys[0]), "01:128");
  EXPECT_EQ(Slot(back.keys[1]), "03:2");
  EXPECT_EQ(Slot(back.keys[2]), "");
  EXPECT_EQ(Number(back.index), "3");
  EXPECT_EQ(Number(back.flags), "-");
}

TEST_F(OberthurContainerList, WriterStopsAtTheFirstFailure) {
  const Bytes id = Hex("0102030405060708");
  OberthurContainerInfo info{};
  info.keys[0] = {{id.data(), 8}, {1, 1}};
  info.flags = {1, 1};
  int rc = 0;
  Write(info, &rc);
  ASSERT_EQ(rc, kDerOk);
  for (u32 room : {1u, 5u, 12u, 16u, 19u}) {
    SCOPED_TRACE(room);
    TraceLines::Clear();
    Write(info, &rc, room);
    EXPECT_EQ(rc, kDerBufferTooSmall);
    EXPECT_GE(TraceLines::Count("DerOberthur - Failed to encode"), 1u);
  }
}

}  // namespace
