#include "rpc/ChannelClientInfo.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/StorageDb.h"
#include "system/OsTrust.h"

namespace {

struct Item {
  bool kept = false;
  u32 length = 0;
  u8 value[kChannelInfoMaxLength] = {};
};

struct Store {
  std::mutex lock;
  Item items[2];
};

Store& Shared() {
  static Store* store = new Store;  // outlives every static destructor
  return *store;
}

}  // namespace

bool ChannelClientInfoSet(u8 type, const u8* value, u32 length) {
  if (type > kChannelInfoMaxTransmit || length > kChannelInfoMaxLength || (!value && length)) return false;
  Store& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  Item& item = s.items[type];
  if (length) std::memcpy(item.value, value, length);
  item.length = length;
  item.kept = true;
  return true;
}

bool ChannelClientInfoGet(u8 type, u8* buffer, u32 size, u32* length) {
  if (length) *length = 0;
  if (type > kChannelInfoMaxTransmit) return false;
  Store& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  const Item& item = s.items[type];
  if (!item.kept) return false;
  if (length) *length = item.length;
  if (item.length > size || (!buffer && item.length)) return false;
  if (item.length) std::memcpy(buffer, item.value, item.length);
  return true;
}

void ChannelClientInfoClear() {
  Store& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.items[0] = Item{};
  s.items[1] = Item{};
}

bool ChannelClientInfoSetNumber(u8 type, u32 value) {
  const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 24)};
  return ChannelClientInfoSet(type, bytes, sizeof bytes);
}

u32 ChannelClientInfoLoadItems(const u8* bytes, u32 length) {
  u32 stored = 0;
  if (!bytes || length < 3) return 0;
  for (u32 at = 0; at + 2 <= length;) {
    const u8 type = bytes[at];
    const u32 size = bytes[at + 1];
    if (type > 2 || at + 2 + size > length) break;
    if (!ChannelClientInfoSet(type, bytes + at + 2, size)) break;
    ++stored;
    at += 2 + size;
    if (length - at < 3) break;
  }
  return stored;
}

void ChannelClientInfoPrepare() {
  if (char* text = HelperCacheGet("VCD")) {
    u8* decoded = nullptr;
    const int length = Base64Decode(&decoded, text, static_cast<u32>(std::strlen(text)));
    if (decoded && length > 0) ChannelClientInfoLoadItems(decoded, static_cast<u32>(length));
    std::free(decoded);
    std::free(text);
  }
  char platform[256] = {};
  char address[64] = {};
  char version[32] = {};
  if (!OsGetPlatformName(platform, sizeof platform, address, sizeof address) ||
      !HelperFormatVersion(4, true, version, sizeof version))
    return;
  std::string description = std::string(platform) + "|" + address + "|" + version;
  description.push_back('\0');
  if (description.size() <= kChannelInfoMaxLength)
    ChannelClientInfoSet(kChannelInfoClientName, reinterpret_cast<const u8*>(description.data()),
                         static_cast<u32>(description.size()));
}
