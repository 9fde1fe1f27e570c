// The card-data cache's entry reader: the input is the configuration text
// of a card as another process of the user (or a damaged cache file) left
// it. Every entry of the card's section is read with varying offsets,
// lengths, capacities and the DER limit, written over and removed; the
// update counter is checked. A read never hands out more than the capacity
// nor succeeds past what the entry holds; a byte written is read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "agent/Cache.h"
#include "core/Config.h"

namespace fuzz {

inline void CardCacheRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// The memory copy stands for the shared place.
class CFuzzCardCache : public CCache {
 protected:
  i64 Now() override { return 1700000000; }
  bool HasSharedPlace() override { return true; }
};

inline std::vector<u8> CardCacheHexBytes(const char* name) {
  std::vector<u8> bytes;
  for (const char* c = name; c[0] && c[1]; c += 2) {
    auto digit = [](char d) -> int {
      if (d >= '0' && d <= '9') return d - '0';
      if (d >= 'A' && d <= 'F') return d - 'A' + 10;
      return -1;
    };
    const int hi = digit(c[0]), lo = digit(c[1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<u8>(hi << 4 | lo));
  }
  return bytes;
}

inline void CardDataCacheFuzzOne(const uint8_t* data, size_t size, Random& random) {
  FuzzRoot();
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The card key: the first section's name, as the store is keyed by it.
  std::string key = "CARD0123";
  const size_t open = text.find('['), close = text.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open + 3 && close - open < 64)
    key = text.substr(open + 1, close - open - 1);
  CFuzzCardCache cache;
  cache.SetMemoryText(key, text);
  std::vector<std::string> entries;
  {
    CConfig config;
    if (config.OpenMemory(text.data(), static_cast<u32>(text.size()), true)) {
      const char* value = nullptr;
      for (u32 cursor = 0; const char* name = config.EnumValues(key.c_str(), &value, &cursor);)
        if (entries.size() < 16) entries.emplace_back(name);
    }
  }
  entries.emplace_back("005FC102");
  for (const std::string& entry : entries) {
    std::vector<u8> path = CardCacheHexBytes(entry.c_str());
    if (path.empty()) continue;
    // Four bytes stand for a reference without path bytes.
    CardPath ref{};
    if (path.size() == 4 && random.Coin()) {
      ref.reference = static_cast<u32>(path[0]) << 24 | path[1] << 16 | path[2] << 8 | path[3];
    } else {
      ref.value = path.data();
      ref.length = static_cast<u32>(path.size());
      ref.reference = random.Below(64);
      ref.maxLength = random.Below(64);
    }
    std::vector<u8> room(random.Below(300) + 1, 0xEE);
    const u32 capacity = static_cast<u32>(room.size()) - 1;
    ByteString out{capacity, room.data()};
    const bool der = random.Coin();
    if (cache.ReadData(key, ref, &out, der) == 0) {
      CardCacheRequire(out.length <= capacity);
      CardCacheRequire(room[capacity] == 0xEE);
    }
    const u8 bytes[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    const u32 n = random.Below(sizeof bytes) + 1;
    if (cache.WriteData(key, ref, bytes, n, false) == 0) {
      u8 back[8] = {};
      ByteString again{n, back};
      CardPath exact = ref;
      exact.maxLength = exact.value ? n : 0;
      CardCacheRequire(cache.ReadData(key, exact, &again, false) == 0 && again.length == n);
      for (u32 i = 0; i < n; ++i) CardCacheRequire(back[i] == bytes[i]);
    }
    if (random.Coin()) cache.RemoveData(key, ref);
  }
  cache.HasEntries(key);
  cache.CheckUpdateCounter(key, random.Coin() ? 0xFFFFFFFF : random.Below(4));
  cache.Clear(key, random.Coin());
}

}  // namespace fuzz
