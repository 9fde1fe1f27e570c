// The plug-in object's decoders of what a page or a token hands it: the
// value texts of "CKA_" properties under the Base64 and URL options, the
// settings lists of the token data objects, and the implicit Base64 decoding of input
// data. The first byte picks the decoder and the options; a list that
// decodes is stored again and must read back the same. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "browser/PlgObject.h"
#include "browser/PlgSigner.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace fuzz {

inline void PlgObjectRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void PlgObjectFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size == 0 || size > 70000) return;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr u32 kTypes[] = {CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_ID, CKA_KEY_TYPE, 0xFFFFFFFF};
  switch (data[0] & 3) {
    case 0: {
      std::string value;
      const u32 type = kTypes[(data[0] >> 2) % (sizeof kTypes / sizeof kTypes[0])];
      if (PlgParseAttributeValue(type, input.c_str(), (data[0] >> 5) & 6, &value))
        PlgObjectRequire(value.size() <= input.size() + sizeof(CK_ULONG));
      break;
    }
    case 1: {
      std::vector<std::string> list;
      if (!HelperPkcs11DecodeTokenSettings(data + 1, static_cast<u32>(size - 1), &list)) {
        PlgObjectRequire(list.empty());
        break;
      }
      PlgObjectRequire(list.size() % 2 == 0);
      const std::string stored = HelperPkcs11EncodeTokenSettings(list);
      PlgObjectRequire(stored.size() % 64 == 0);
      std::vector<std::string> again;
      PlgObjectRequire(HelperPkcs11DecodeTokenSettings(reinterpret_cast<const u8*>(stored.data()),
                                                       static_cast<u32>(stored.size()), &again));
      // A name never is empty, so every pair comes back as it was read.
      PlgObjectRequire(again == list);
      break;
    }
    default: {
      std::string text = input;
      CPlgSigner::DecodeInput(&text);
      PlgObjectRequire(text.size() <= input.size());
      break;
    }
  }
}

}  // namespace fuzz
