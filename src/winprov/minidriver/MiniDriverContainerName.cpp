#include "winprov/minidriver/MiniDriverContainerName.h"

#include <cstring>
#include <string>

#include "pki/Certificate.h"
#include "winprov/certs/KeyBlob.h"

namespace {

u32 Le32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); }

}  // namespace

bool MiniDriverContainerName(const std::vector<MdContainerRecord>& records, u32 compared, const u8* certificate,
                             u32 certificateLength, const u8* keyId, u32 keyIdLength, char* name, u32 size) {
  if (!name || size == 0) return false;
  name[0] = '\0';
  std::string text;
  if (keyId && keyIdLength) {
    char hint[kMdContainerNameChars + 1] = {};
    const char* raw = reinterpret_cast<const char*>(keyId);
    text = CertificateContainerHint(raw, keyIdLength, hint, sizeof hint) ? std::string(hint)
                                                                           : std::string(raw, keyIdLength);
    bool usable = text.size() >= 2 && text.size() <= kMdContainerNameChars;
    for (char c : text) usable = usable && static_cast<u8>(c) >= 0x20 && static_cast<u8>(c) < 0x80;
    for (u32 n = 0; usable && n < compared && n < records.size(); ++n) usable = records[n].NameBytes() != text;
    if (!usable) text.clear();
  }
  if (text.empty() && certificate && certificateLength) {
    char digits[33] = {};
    if (CertificateGetThumbprintText(certificate, certificateLength, digits, sizeof digits) &&
        std::strlen(digits) == 32) {
      text = digits;
      for (size_t at : {20, 16, 12, 8}) text.insert(at, "-");
    }
  }
  if (text.empty() || text.size() >= size) return false;
  std::memcpy(name, text.data(), text.size() + 1);
  return true;
}

u32 MiniDriverKeyBlobLength(const u8* data) {
  if (!data) return 0;
  const bool rsa = std::memcmp(data, "RSA2", 4) == 0 || std::memcmp(data + 8, "RSA2", 4) == 0;
  if (std::memcmp(data, "RSA2", 4) == 0) {
    // Magic, bits, then the lengths of the exponent, modulus and primes.
    const u64 total = 24ull + Le32(data + 8) + Le32(data + 12) + Le32(data + 16) + Le32(data + 20);
    return total > 0x20000 ? 0 : static_cast<u32>(total);
  }
  if (rsa) {
    const u32 bits = Le32(data + 12);
    if (bits == 0 || bits > kBlobMaxRsaBits || bits % 16) return 0;
    return 20 + bits / 8 * 2 + bits / 16 * 5;
  }
  const u32 offset = std::memcmp(data, "EC", 2) == 0 ? 0 : 8;
  const u32 size = Le32(data + offset + 4);
  if (size == 0 || size > 66) return 0;
  return offset + 8 + 3 * size;
}

