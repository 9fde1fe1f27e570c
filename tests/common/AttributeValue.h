// The bytes of one attribute of a set, for comparing with what a test
// expects: empty when the set lacks the attribute, holds it without a value,
// or holds only a placeholder for it.
#pragma once

#include <vector>

#include "core/Types.h"
#include "pkcs11/Attributes.h"

namespace testattributes {

inline std::vector<u8> ValueOf(const CAttributes& set, u32 type) {
  const auto* value = static_cast<const u8*>(set.GetValuePointer(type));
  if (value == nullptr || value == kAttributePlaceholder) return {};
  return std::vector<u8>(value, value + set.GetValueLength(type));
}

}  // namespace testattributes
