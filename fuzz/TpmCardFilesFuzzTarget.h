// Hostile bytes where the TPM token reads a card's files and the
// minidriver's answers: the container map "cmapfile", a container's public
// key blob for every key kind, a card identifier text and a data
// object file. Every key the map yields lies inside the map with a name of
// at most 40 characters; a blob that parses gives a modulus of its bit
// length or a point of its curve's size; an identifier that parses formats
// to a text that parses to the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "core/Buffer.h"
#include "tokens/TokenTPM.h"

namespace fuzz {

inline void TpmCardFilesFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  const u32 length = static_cast<u32>(size);
  u32 iterator = 0;
  TpmContainerKey key;
  u32 keys = 0;
  while (TpmNextContainerKey(data, length, &iterator, &key)) {
    if ((key.index + 1) * kMdContainerRecordSize > length || key.name.size() > kMdContainerNameChars ||
        key.bits == 0 || key.spec < 1 || key.spec > 8 || ++keys > 2 * (length / kMdContainerRecordSize))
      __builtin_trap();
  }
  for (u32 spec = 1; spec <= 8; ++spec) {
    TpmPublicKey parsed;
    if (!TpmParsePublicBlob(spec, data, length, &parsed)) continue;
    if (parsed.ec ? parsed.point.GetLength() != 2 * ((parsed.bits + 7) / 8)
                  : parsed.modulus.GetLength() != parsed.bits / 8 || parsed.exponent.GetLength() == 0)
      __builtin_trap();
  }
  const std::string text(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
  u8 id[16];
  if (text.find('\0') == std::string::npos && TpmParseCardIdentifier(text.c_str(), id)) {
    u8 again[16];
    const std::string formatted = TpmFormatCardIdentifier(id);
    if (!TpmParseCardIdentifier(formatted.c_str(), again) || std::memcmp(id, again, 16) != 0) __builtin_trap();
  }
  CBuffer application, label, objectId, value;
  TokenCspDecodeDataObject(data, length, application, label, objectId, value);
}

}  // namespace fuzz
