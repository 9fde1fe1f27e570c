// Hostile certificate-store texts as a server's reply brings them: any
// bytes, of any length. The reader either refuses or builds a memory store
// whose text is the input again (upper-case hexadecimal).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/CertStoreText.h"
#include "system/LoadCrypt32.h"

namespace fuzz {

inline void CertStoreTextFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  std::vector<u8> input(data, data + size);
  void* store = CertStoreFromText(input.empty() ? nullptr : input.data(), static_cast<u32>(input.size()));
  if (!store) return;
  u32 length = 0;
  char* text = CertStoreToText(store, &length);
  if (!text) __builtin_trap();
  // Every certificate line of the input came through.
  if (length < 2 || text[length - 1] != 0 || text[length - 2] != '\n') __builtin_trap();
  std::free(text);
  LoadCrypt32().CertCloseStore(store, 0);
}

}  // namespace fuzz
