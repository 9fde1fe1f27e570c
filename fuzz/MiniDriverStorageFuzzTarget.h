// Hostile values of the minidriver's file-system data objects and of its
// container map file, as another program may have left them on a token:
// any bytes of any length, on a context without a token. Decoding never
// reads past the value, every element it takes is a whole one, what it
// took encodes into a value that decodes again in full, and the map's
// records never give a container without a key identifier.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace fuzz {

// A caller's record and settings around a token-less context.
struct MiniDriverBareContext {
  static void* Alloc(size_t size) { return std::malloc(size ? size : 1); }
  static void* ReAlloc(void* block, size_t size) { return std::realloc(block, size ? size : 1); }
  static void Free(void* block) { std::free(block); }

  explicit MiniDriverBareContext(u32 writeBlockSize = 0) {
    data.pfnCspAlloc = Alloc;
    data.pfnCspReAlloc = ReAlloc;
    data.pfnCspFree = Free;
    settings.writeBlockSize = writeBlockSize;
    context.cardData = &data;
    context.settings = &settings;
  }
  ~MiniDriverBareContext() {
    context.FreeElements();
    std::free(context.elements);
  }
  MiniDriverBareContext(const MiniDriverBareContext&) = delete;
  MiniDriverBareContext& operator=(const MiniDriverBareContext&) = delete;

  u32 Count(u32 kind) const {
    u32 n = 0;
    auto** list = reinterpret_cast<MiniDriverElement**>(context.elements);
    for (u32 i = 0; i < context.elementCount; ++i) n += list[i]->kind == kind;
    return n;
  }

  CARD_DATA data{};
  MiniDriverSettings settings{};
  CMiniDriverContext context{};
};

inline void MiniDriverStorageFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x8000) return;
  const bool isPrivate = random.Coin();
  // An exact copy, so that a read past the end is seen.
  std::vector<u8> value(data, data + size);
  MiniDriverBareContext first;
  first.context.DecodeStorage(1, isPrivate, value.empty() ? nullptr : value.data(), static_cast<u32>(size));
  auto** list = reinterpret_cast<MiniDriverElement**>(first.context.elements);
  for (u32 i = 0; i < first.context.elementCount; ++i) {
    const MiniDriverElement* e = list[i];
    if (e->contentLength > kMdMaxFileSize || (e->contentLength && !e->content)) __builtin_trap();
    if (e->kind != kMdElementFile && e->kind != kMdElementContainer) __builtin_trap();
  }
  u8* encoded = nullptr;
  u32 length = 0;
  if (!first.context.EncodeStorage(1, isPrivate, &encoded, &length)) return;
  MiniDriverBareContext second;
  if (!second.context.DecodeStorage(1, isPrivate, encoded, length)) __builtin_trap();
  std::free(encoded);
  // The writer keeps the files and directories the object holds.
  u32 kept = 0;
  for (u32 i = 0; i < first.context.elementCount; ++i) {
    const MiniDriverElement* e = list[i];
    kept += e->kind == kMdElementFile &&
            (!isPrivate || (e->IsFile() && MiniDriverIsPrivateAccess(e->access) && e->role == 1));
  }
  if (second.Count(kMdElementFile) != kept) __builtin_trap();
}

inline void MiniDriverMapFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x4000) return;
  MiniDriverBareContext bare;
  MiniDriverElement* map = bare.context.NewFileElement("mscp", "cmapfile", 1, data, static_cast<u32>(size));
  if (!map || !bare.context.AddElement(map)) return;
  bare.context.LoadContainerMap(map);
  bare.context.DumpElements();
  u32 cursor = 0;
  while (const MiniDriverElement* e = bare.context.NextContainer(&cursor)) {
    if (e->keyIdLength == 0 || e->index >= size / 86 + 1) __builtin_trap();
  }
}

}  // namespace fuzz
