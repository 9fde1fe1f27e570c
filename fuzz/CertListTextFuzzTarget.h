// Hostile certificate-list texts as another process or a provider parameter
// brings them: any bytes, of any length. What the reader takes reads back
// from its own text form to the same text, field for field.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "core/Buffer.h"
#include "tokens/CertList.h"

namespace fuzz {

// The list's text form with its final NUL.
inline std::string CertListTextOf(const CertListEntry* list) {
  CBuffer text;
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (entry != list && text.AppendByte(';') != 0) __builtin_trap();
    if (!CertListEntryToText(entry, &text)) __builtin_trap();
  }
  if (text.AppendByte(0) != 0) __builtin_trap();
  return std::string(reinterpret_cast<const char*>(text.GetData()), text.GetLength());
}

inline void CertListTextFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  std::vector<u8> input(data, data + size);
  CertListEntry* list = CertListFromText(input.empty() ? nullptr : input.data(), static_cast<u32>(size));
  if (list) {
    const std::string text = CertListTextOf(list);
    CertListEntry* again =
        CertListFromText(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
    if (CertListCount(again) != CertListCount(list) || CertListTextOf(again) != text) __builtin_trap();
    CertListFree(again);
    CertListFree(list);
  }
  // One entry from the text up to its first NUL.
  input.push_back(0);
  CertListEntry* entry = CertListEntryFromText(reinterpret_cast<const char*>(input.data()));
  if (!entry) return;
  u32 length = 0;
  char* text = CertListEntryToString(entry, &length);
  if (!text || length != std::strlen(text) + 1) __builtin_trap();
  CertListEntry* back = CertListEntryFromText(text);
  u32 backLength = 0;
  char* backText = back ? CertListEntryToString(back, &backLength) : nullptr;
  if (!backText || backLength != length || std::memcmp(backText, text, length) != 0) __builtin_trap();
  std::free(backText);
  std::free(text);
  CertListFree(back);
  CertListFree(entry);
}

}  // namespace fuzz
