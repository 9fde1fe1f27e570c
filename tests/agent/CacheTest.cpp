// The card-data cache against the service's cache component in this
// process: the entries and their text, validity, names of references
// without a path, the update counter, the unknown-status grace period, the
// private cache file, and the single values shared by two cache objects
// (as two processes of the user share them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/Cache.h"
#include "agent/CacheServiceFixture.h"
#include "agent/service/CacheClient.h"
#include "core/ConfigTestRoot.h"
#include "core/StorageDb.h"
#include "rpc/CacheStore.h"
#include "rpc/CommunicationMemory.h"

namespace {

// A cache object whose clock the test moves.
class CClockCache : public CCache {
 public:
  i64 now = 1700000000;

 protected:
  i64 Now() override { return now; }
};

constexpr const char* kCard = "CARD0123456789";

class CacheTest : public CacheServiceFixture {
 protected:
  CacheTest() : CacheServiceFixture("vcdata") {}
  // The card's text as the service holds it.
  static std::string Stored(const char* card = kCard) {
    u8* value = nullptr;
    u32 length = 0;
    if (!CacheGetValue(card, static_cast<u32>(std::strlen(card)), kCacheKindCredential, &value, &length))
      return "(failed)";
    std::string text(reinterpret_cast<char*>(value), length);
    std::free(value);
    return text;
  }
  static CardPath Path(const u8* bytes, u32 length, u32 offset = 0, u32 size = 0) {
    CardPath path{};
    path.value = const_cast<u8*>(bytes);
    path.length = length;
    path.reference = offset;
    path.maxLength = size;
    return path;
  }
  // The bytes read, "(6)" on failure.
  static std::string Read(CCache& cache, const CardPath& path, u32 capacity = 64) {
    u8 room[256] = {};
    ByteString out{capacity, room};
    if (cache.ReadData(kCard, path, &out, false) != 0) return "(6)";
    return std::string(reinterpret_cast<char*>(room), out.length);
  }
  static std::string EntryOf(const std::string& text, const std::string& entry) {
    const size_t at = text.find("\n" + entry + "=");
    if (at == std::string::npos) return "(none)";
    const size_t start = at + entry.size() + 2;
    return text.substr(start, text.find_first_of("\r\n", start) - start);
  }

};

const u8 kFile[] = {0x3F, 0x00, 0x50, 0x15};
const u8 kTen[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST_F(CacheTest, EntriesWrittenAndReadAsTheCardsText) {
  StartService();
  CClockCache cache;
  // 10 bytes at offset 4 of an absent entry: the gap is "?".
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4, 4), kTen, sizeof kTen, false), 0u);
  const std::string entry = EntryOf(Stored(), "3F005015");
  EXPECT_EQ(entry, "1700000000:????????30313233343536373839") << Stored();
  struct Case {
    u32 offset, length, capacity;
    const char* bytes;
  } reads[] = {
      {0, 4, 4, "(6)"},            // the gap is never handed out
      {4, 10, 10, "0123456789"},   // what was written
      {6, 2, 2, "23"},             // a part of it
      {4, 11, 11, "(6)"},          // more than is held
      {10, 0, 64, "6789"},         // the rest from an offset
  };
  for (const Case& r : reads) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    EXPECT_EQ(Read(cache, Path(kFile, 4, r.offset, r.length), r.capacity), r.bytes);
  }
  // A shorter write over a longer value keeps its tail; the gap fills.
  const u8 ab[] = {0xAB, 0xCD};
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4, 0), ab, 2, false), 0u);
  EXPECT_EQ(EntryOf(Stored(), "3F005015"), "1700000000:ABCD????30313233343536373839");
  EXPECT_EQ(cache.WriteData(kCard, Path(kFile, 4, 2), ab, 2, true), 6u);  // skipped: private data
  // A reference without path bytes is named by its 4 big-endian bytes.
  CardPath tag = Path(nullptr, 0, 0x5FC102);
  EXPECT_EQ(CCache::MakeEntryKey(tag), "005FC102");
  ASSERT_EQ(cache.WriteData(kCard, tag, ab, 2, false), 0u);
  EXPECT_EQ(EntryOf(Stored(), "005FC102"), "1700000000:ABCD");
  EXPECT_TRUE(cache.HasEntries(kCard));
  ASSERT_EQ(cache.RemoveData(kCard, tag), 0u);
  EXPECT_EQ(EntryOf(Stored(), "005FC102"), "(none)");
  EXPECT_EQ(cache.RemoveData(kCard, tag), 6u);

  // Another object (another process of the user) reads it from the service.
  CClockCache other;
  EXPECT_EQ(Read(other, Path(kFile, 4, 4, 10)), "0123456789");
}

TEST_F(CacheTest, ValidityAndDisabledCache) {
  StartService();
  struct Case {
    i64 age;
    const char* read;
  } cases[] = {
      {1439 * 60 + 30, "0123456789"},  // rounds up to 1440 minutes: still valid
      {1440 * 60 + 1, "(6)"},          // 1441 minutes: expired and deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    CClockCache cache;
    ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
    cache.now += c.age;
    EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 10)), c.read);
    EXPECT_EQ(EntryOf(Stored(), "3F005015") == "(none)", std::string(c.read) == "(6)");
  }
  // Hexadecimal digits of either case; anything else fails the read.
  ASSERT_TRUE(CacheSetText(kCard, kCacheKindCredential,
                           "[CARD0123456789]\n3F005015=1700000000:abZZ\n0001=17000:AB\n", nullptr, false));
  CClockCache cache;
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 1), 1), "\xAB");
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 2), 2), "(6)");
  EXPECT_EQ(Read(cache, Path(reinterpret_cast<const u8*>("\x00\x01"), 2)), "(6)");  // undated

  // With "CacheValidity" 0 nothing works and nothing is stored.
  CacheStoreReset(false);
  Settings("[SmartCardReader]\nCacheValidity=0\n");
  CClockCache off;
  EXPECT_EQ(off.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 6u);
  EXPECT_EQ(Read(off, Path(kFile, 4)), "(6)");
  EXPECT_FALSE(off.CheckUpdateCounter(kCard, 5));
  EXPECT_EQ(off.SetServiceValue(kCard, kCacheKindUserPin, kTen, 4), 6u);
  EXPECT_EQ(Stored(), "");
}

TEST_F(CacheTest, AChangedUpdateCounterResetsTheCardsEntries) {
  StartService();
  CClockCache cache;
  // Nothing cached: nothing to reset, and the counter is kept.
  EXPECT_FALSE(cache.CheckUpdateCounter(kCard, 7));
  EXPECT_EQ(EntryOf(Stored(), "UpdateCount"), "0x0000000000000007") << Stored();
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  // Data cached without a counter go when one is first set.
  ASSERT_TRUE(CacheSetText(kCard, kCacheKindCredential, "[CARD0123456789]\n3F005015=1700000000:AB\n", nullptr, false));
  EXPECT_TRUE(cache.CheckUpdateCounter(kCard, 7));
  EXPECT_EQ(EntryOf(Stored(), "3F005015"), "(none)");
  EXPECT_EQ(EntryOf(Stored(), "UpdateCount"), "0x0000000000000007") << Stored();
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  EXPECT_FALSE(cache.CheckUpdateCounter(kCard, 7));
  EXPECT_FALSE(cache.CheckUpdateCounter(kCard, 0xFFFFFFFF));  // the one given last
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 10)), "0123456789");
  // Another process sees the card changed: its entries go.
  CClockCache other;
  EXPECT_TRUE(other.CheckUpdateCounter(kCard, 8));
  EXPECT_EQ(EntryOf(Stored(), "3F005015"), "(none)");
  EXPECT_EQ(EntryOf(Stored(), "UpdateCount"), "0x0000000000000008");
  EXPECT_EQ(Read(cache, Path(kFile, 4)), "(6)");
  // No counter known: reset once a day per card.
  CClockCache fresh;
  EXPECT_TRUE(fresh.CheckUpdateCounter("OTHERCARD", 0xFFFFFFFF));
  EXPECT_FALSE(fresh.CheckUpdateCounter("OTHERCARD", 0xFFFFFFFF));
  // The counter stored by the profile.
  cache.SetCounter(kCard, 0x21);
  EXPECT_EQ(EntryOf(Stored(), "UpdateCount"), "0x0000000000000021");
}

TEST_F(CacheTest, AnUnknownStatusKeepsTheDataWithinTheGracePeriod) {
  Settings("[SmartCardReader]\nCacheAcceptUnknown=5\n");
  StartService();
  CClockCache cache;
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  // The first unknown status stamps the card and resets it; the stamp stays.
  cache.Clear(kCard, true);
  EXPECT_EQ(EntryOf(Stored(), "3F005015"), "(none)");
  EXPECT_EQ(EntryOf(Stored(), "time"), "1700000000") << Stored();
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  // Within five minutes the data are kept, later they go with the stamp.
  cache.now += 4 * 60;
  cache.Clear(kCard, true);
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 10)), "0123456789");
  cache.now += 2 * 60;
  cache.Clear(kCard, true);
  EXPECT_EQ(Stored(), "");
  // A plain clear drops everything.
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  cache.Clear(kCard, false);
  EXPECT_EQ(Stored(), "");
}

TEST_F(CacheTest, WithoutTheServiceTheFileAndMemoryServe) {
  // Neither service nor file: a copy of this process alone would go stale.
  {
    CClockCache alone;
    alone.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false);  // finds the service gone
    EXPECT_FALSE(alone.IsServiceAvailable());
    EXPECT_EQ(Read(alone, Path(kFile, 4, 0, 10)), "(6)");
    EXPECT_EQ(alone.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 6u);
  }
  CacheClientReleaseAll();
  Settings("[SmartCardReader]\nCacheReconnect=30\n[SmartCard]\nCachePersistent=1\n");
  // No service: one failed call disables it, and the data stay in memory and
  // in the private cache file.
  CClockCache cache;
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  EXPECT_FALSE(cache.IsServiceAvailable());
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 10)), "0123456789");
  char path[kMaxPath];
  ASSERT_TRUE(HelperGetConfigCompanionPath("cache", path, sizeof path));
  struct stat info {};
  ASSERT_EQ(stat(path, &info), 0) << path;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  CClockCache other;
  EXPECT_EQ(Read(other, Path(kFile, 4, 0, 10)), "0123456789");
  cache.Clear(kCard, false);
  CClockCache third;
  EXPECT_EQ(Read(third, Path(kFile, 4, 0, 10)), "(6)");
}

TEST_F(CacheTest, SingleValuesOfTheTokenInTheService) {
  StartService();
  CClockCache one, two;
  ASSERT_EQ(one.SetServiceValue(kCard, kCacheKindUserPin, reinterpret_cast<const u8*>("123456"), 6), 0u);
  u8 pin[16] = {};
  u32 length = sizeof pin;
  ASSERT_EQ(two.GetServiceValue(kCard, kCacheKindUserPin, pin, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), length), "123456");
  length = 3;
  EXPECT_EQ(two.GetServiceValue(kCard, kCacheKindUserPin, pin, &length), 6u);  // no room
  // The PIN is protected, the tries are not.
  const u32 tries = CacheTriesKey(0, 1);
  const u8 three[4] = {3, 0, 0, 0};
  ASSERT_EQ(one.SetServiceValue(kCard, tries, three, 4), 0u);
  length = sizeof pin;
  ASSERT_EQ(two.GetServiceValue(kCard, tries, pin, &length), 0u);
  EXPECT_EQ(length, 4u);
  // Clearing: missing afterwards.
  ASSERT_EQ(one.SetServiceValue(kCard, kCacheKindUserPin, nullptr, 0), 0u);
  length = sizeof pin;
  EXPECT_EQ(two.GetServiceValue(kCard, kCacheKindUserPin, pin, &length), 6u);
  // The service goes away: one failure pauses it for "CacheReconnect".
  StopService();
  length = sizeof pin;
  EXPECT_EQ(two.GetServiceValue(kCard, tries, pin, &length), 6u);
  EXPECT_FALSE(two.IsServiceAvailable());
}

TEST_F(CacheTest, TheSettingsHoldFromOneResetToTheNext) {
  StartService();
  CClockCache cache;
  ASSERT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  // A changed configuration is not read again for every value of the card.
  Settings("[SmartCardReader]\nCacheValidity=0\n");
  EXPECT_EQ(Read(cache, Path(kFile, 4, 0, 10)), "0123456789");
  EXPECT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 0u);
  // The next card (a reset) takes it.
  cache.Reset();
  EXPECT_EQ(cache.WriteData(kCard, Path(kFile, 4), kTen, sizeof kTen, false), 6u);
  EXPECT_EQ(Read(cache, Path(kFile, 4)), "(6)");
}

}  // namespace
