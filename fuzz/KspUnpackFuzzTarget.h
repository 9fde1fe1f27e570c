// Hostile packed forms of the key storage serializer: padding items,
// parameter lists, algorithm lists and key names of any length. An unpack
// either refuses or rebuilds a form whose every pointer lies inside its
// own block and whose texts end inside it; a rebuilt form packs back to
// the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"

namespace fuzz {

inline void KspRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline u32 KspWideLength(const char16_t* text) {
  u32 n = 0;
  while (text[n]) ++n;
  return n;
}

inline void KspUnpackFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x10000) return;
  // A copy of exactly the input, so that a read past it is seen.
  std::vector<u8> input(data, data + size);
  const u8* p = input.empty() ? nullptr : input.data();
  const u32 n = static_cast<u32>(input.size());
  const u32 flags = random.Below(16);
  switch (random.Below(5)) {
    case 0: {
      void* info = nullptr;
      if (CSerializeKSP::UnpackCipherPadding(p, n, flags, &info) && info && (flags & 0x4)) {
        auto* oaep = static_cast<KspOaepPaddingInfo*>(info);
        const u32 nameBytes = 2 * (KspWideLength(oaep->pszAlgId) + 1);
        KspRequire(nameBytes + oaep->cbLabel == n);
        if (oaep->cbLabel) KspRequire(std::memcmp(oaep->pbLabel, p + nameBytes, oaep->cbLabel) == 0);
      }
      KspFree(info);
      break;
    }
    case 1: {
      void* info = nullptr;
      if (CSerializeKSP::UnpackSignaturePadding(p, n, flags, &info) && info) {
        const auto* name = *static_cast<const char16_t* const*>(info);
        const u32 nameBytes = 2 * (KspWideLength(name) + 1);
        KspRequire(nameBytes <= n);
        if (!(flags & 0x2)) KspRequire(static_cast<KspPssPaddingInfo*>(info)->cbSalt == n - nameBytes);
      }
      KspFree(info);
      break;
    }
    case 2: {
      KspBufferDesc* list = nullptr;
      if (CSerializeKSP::UnpackParameterList(p, n, &list) && list) {
        u8* packed = nullptr;
        u32 length = 0;
        KspRequire(CSerializeKSP::PackParameterList(list, &packed, &length));
        KspRequire(length == n && std::memcmp(packed, p, n) == 0);
        KspFree(packed);
      }
      KspFree(list);
      break;
    }
    case 3: {
      u32 count = 0;
      KspAlgorithmName* list = nullptr;
      if (CSerializeKSP::UnpackAlgorithmList(p, n, &count, &list)) {
        std::vector<u8> again(n + 1);
        u32 length = 0;
        KspRequire(CSerializeKSP::PackAlgorithmList(list, count, again.data(), n, &length));
        KspRequire(length == n && std::memcmp(again.data(), p, n) == 0);
        KspFree(list);
      }
      break;
    }
    default: {
      KspKeyName* name = nullptr;
      if (CSerializeKSP::UnpackKeyName(p, n, &name)) {
        std::vector<u8> again(n + 1);
        u32 length = 0;
        KspRequire(CSerializeKSP::PackKeyName(name, again.data(), n, &length));
        KspRequire(length == n && std::memcmp(again.data(), p, n) == 0);
        KspFree(name);
      }
      break;
    }
  }
}

}  // namespace fuzz
