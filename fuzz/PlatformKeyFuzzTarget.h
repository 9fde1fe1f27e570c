// Hostile key blobs as a CryptoAPI caller hands them to the advapi32
// stand-in's own provider: the first byte picks the key that unwraps
// (none, or a fixed 512-bit RSA key) and the import flags, the rest is the
// blob. What imports is a key that exports, reimports to the same blob and
// gives back what it encrypts.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "platform/PlatformKey.h"

namespace fuzz {

inline void PlatformKeyRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// The PRIVATEKEYBLOB of the unwrapping key.
constexpr char kPlatformKeyPrivateBlob[] =
    "0702000000a4000052534132000200000100010033b6b2e65c92db4b3552b30f21d196bb68bb0b5b1829ec4edf812a76"
    "5de99323c8766644e59931fcb27da43fece07b770bb6ca37b6a0544445e1ca255e684edb493c89aa7c2e620f63c87641"
    "939ce8737c50e3f1224c92070a25d6ea34eca7fe9b86a54dc8d92ed5fdec50666ca4a0e03ccbc908e9f6958bd6bd935f"
    "f2b876dc09f886e0cba6ed047f058cb13ec657fdc9f16ac8f92056ecbc8f84ef6f7baec4f3bb931bfd277dec77e4b702"
    "03a954b2470be82ceff92e3017538e8ade9b59826b9ecf2ccbf4a46d503579f80a56171c451f188ecc6be7ecddbcb887"
    "eb141c8ef170edd2fecab5fddab2eab0ceeb4df844125cfeda180be8afa01d07cff68eca982ce648e0d95a7be0997ac9"
    "c7872d700ca16c8719aa0ec2cea890ff4e6b1b6f";

inline const CPlatformKey* PlatformKeyUnwrap() {
  static std::unique_ptr<CPlatformKey> key = [] {
    std::vector<u8> blob(sizeof kPlatformKeyPrivateBlob / 2);
    for (size_t i = 0; i < blob.size(); ++i) {
      auto nibble = [](char c) { return static_cast<u8>(c <= '9' ? c - '0' : c - 'a' + 10); };
      blob[i] = static_cast<u8>(nibble(kPlatformKeyPrivateBlob[2 * i]) << 4 | nibble(kPlatformKeyPrivateBlob[2 * i + 1]));
    }
    std::unique_ptr<CPlatformKey> made;
    PlatformKeyRequire(CPlatformKey::Import(blob.data(), static_cast<u32>(blob.size()), nullptr, 0, &made) == 0);
    return made;
  }();
  return key.get();
}

inline std::vector<u8> PlatformKeyExport(const CPlatformKey& key, u32 type) {
  u32 length = 0;
  if (key.Export(nullptr, type, 0, nullptr, &length)) return {};
  std::vector<u8> blob(length);
  PlatformKeyRequire(key.Export(nullptr, type, 0, blob.data(), &length) == 0 && length == blob.size());
  return blob;
}

inline void PlatformKeyFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1 || size > 0x4000) return;
  const CPlatformKey* unwrap = (data[0] & 1) ? PlatformKeyUnwrap() : nullptr;
  const u32 flags = (data[0] & 2) ? kWinCryptExportable : 0;
  std::unique_ptr<CPlatformKey> key;
  if (CPlatformKey::Import(data + 1, static_cast<u32>(size - 1), unwrap, flags, &key)) return;
  PlatformKeyRequire(key != nullptr);
  u32 algid = 0, length = 4;
  PlatformKeyRequire(key->GetParam(kWinKpAlgid, reinterpret_cast<u8*>(&algid), &length, 0) == 0);
  const bool rsa = algid == 0xA400 || algid == kWinCalgRsaSign;
  // A key's blob reads back to the same blob.
  const std::vector<u8> blob = PlatformKeyExport(*key, rsa ? kWinPublicKeyBlob : kWinPlainTextKeyBlob);
  PlatformKeyRequire(rsa || flags == 0 || !blob.empty());
  if (!blob.empty()) {
    std::unique_ptr<CPlatformKey> again;
    PlatformKeyRequire(CPlatformKey::Import(blob.data(), static_cast<u32>(blob.size()), nullptr, flags, &again) == 0);
    PlatformKeyRequire(PlatformKeyExport(*again, rsa ? kWinPublicKeyBlob : kWinPlainTextKeyBlob) == blob);
  }
  if (rsa) return;
  // What the key encrypts, a copy of it decrypts.
  std::unique_ptr<CPlatformKey> copy = key->Duplicate();
  PlatformKeyRequire(copy != nullptr);
  std::vector<u8> text(random.Below(80));
  for (u8& b : text) b = static_cast<u8>(random.Next());
  std::vector<u8> buffer(text);
  buffer.resize(text.size() + 32);
  u32 n = static_cast<u32>(text.size());
  PlatformKeyRequire(key->Encrypt(true, 0, buffer.data(), &n, static_cast<u32>(buffer.size())) == 0);
  PlatformKeyRequire(copy->Decrypt(true, 0, buffer.data(), &n) == 0);
  PlatformKeyRequire(n == text.size() && (n == 0 || std::memcmp(buffer.data(), text.data(), n) == 0));
}

}  // namespace fuzz
