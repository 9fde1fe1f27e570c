#include "rpc/ChannelClientInfo.h"

#include <cstring>
#include <mutex>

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
