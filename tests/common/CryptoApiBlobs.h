// A key's blob through the advapi32 loader's two-call rule: empty when the
// export fails.
#pragma once

#include <vector>

#include "system/LoadAdvapi32.h"

inline std::vector<u8> CryptoApiExportKey(CLoadAdvapi32& advapi, WinCryptKey key, WinCryptKey wrap, u32 type) {
  u32 length = 0;
  if (!advapi.CryptExportKey(key, wrap, type, 0, nullptr, &length)) return {};
  std::vector<u8> blob(length);
  if (!advapi.CryptExportKey(key, wrap, type, 0, blob.data(), &length)) return {};
  blob.resize(length);
  return blob;
}
