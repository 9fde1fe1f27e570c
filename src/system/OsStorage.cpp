#include "system/OsStorage.h"

#include <cstdlib>

#include "core/Context.h"
#include "system/OsFile.h"

namespace {

constexpr u32 kFirstOffer = 16384;
constexpr u32 kFailed = ~0u;

ProcessContext* StorageContext() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->storageRead && ctx->storageWrite ? ctx : nullptr;
}

// Asks the host for the block into a new buffer of `offer` bytes (and one
// for the terminating zero). Returns the callback's answer; on success the
// buffer and the length are set, on kStorageMoreData the length asked for.
u32 ReadInto(ProcessContext* ctx, const char* name, u32 offer, u8** data, u32* length) {
  auto* buffer = static_cast<u8*>(std::malloc(static_cast<size_t>(offer) + 1));
  if (!buffer) return kFailed;
  u32 size = offer;
  u32 answer = ctx->storageRead(name, buffer, &size);
  // A host that claims more bytes than it was offered is not believed.
  if (answer == 0 && size > offer) answer = kFailed;
  if (answer != 0) {
    std::free(buffer);
    if (answer == kStorageMoreData) *length = size;
    return answer;
  }
  buffer[size] = 0;
  *data = buffer;
  *length = size;
  return 0;
}

}  // namespace

bool OsStorageInUse() { return StorageContext() != nullptr; }

bool OsStorageExists(const char* name) {
  ProcessContext* ctx = StorageContext();
  if (!ctx || !name) return false;
  u32 size = 0;
  u32 answer = ctx->storageRead(name, nullptr, &size);
  return (answer == 0 || answer == kStorageMoreData) && size != 0;
}

u32 OsStorageRead(u8** data, const char* name) {
  if (!data) return 0;
  *data = nullptr;
  if (!ContextGet() || !name) return 0;
  ProcessContext* ctx = StorageContext();
  if (!ctx) return OsReadWholeFile(data, name);
  u32 length = 0;
  u32 answer = ReadInto(ctx, name, kFirstOffer, data, &length);
  // The host names the size it needs; it is asked once more with that.
  if (answer == kStorageMoreData && length > kFirstOffer && length != kFailed) {
    answer = ReadInto(ctx, name, length, data, &length);
  }
  if (answer != 0 || length == 0) {
    std::free(*data);
    *data = nullptr;
    return 0;
  }
  return length;
}

bool OsStorageWrite(const u8* data, u32 length, const char* name) {
  if (!ContextGet() || !name || (!data && length)) return false;
  ProcessContext* ctx = StorageContext();
  if (!ctx) return OsWriteWholeFile(data, length, name);
  return ctx->storageWrite(name, data, length) == 0;
}
