#include "platform/CredMarshal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "system/OsError.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#-";
// Longest user name a target credential carries (bytes of UTF-16).
constexpr u32 kMaxNameBytes = 0x2000;

i32 Fail(u32 code) {
  OsSetLastError(code);
  return 0;
}

void Encode(const u8* data, u32 length, std::u16string* out) {
  for (u32 i = 0; i < length; i += 3) {
    const u32 n = length - i < 3 ? length - i : 3;
    u32 bits = 0;
    for (u32 k = 0; k < n; ++k) bits |= static_cast<u32>(data[i + k]) << (8 * k);
    for (u32 k = 0; k <= n; ++k) out->push_back(static_cast<char16_t>(kAlphabet[(bits >> (6 * k)) & 63]));
  }
}

int Digit(char16_t c) {
  for (int i = 0; i < 64; ++i)
    if (c == static_cast<char16_t>(kAlphabet[i])) return i;
  return -1;
}

// The bytes of a group count of characters; a count that no byte length
// gives (a remainder of 1) or bits beyond the last byte are refused.
bool Decode(const char16_t* text, u32 length, std::vector<u8>* out) {
  if (length % 4 == 1) return false;
  for (u32 i = 0; i < length; i += 4) {
    const u32 n = length - i < 4 ? length - i : 4;
    u32 bits = 0;
    for (u32 k = 0; k < n; ++k) {
      const int d = Digit(text[i + k]);
      if (d < 0) return false;
      bits |= static_cast<u32>(d) << (6 * k);
    }
    const u32 bytes = n - 1;
    if (bytes < 3 && (bits >> (8 * bytes)) != 0) return false;
    for (u32 k = 0; k < bytes; ++k) out->push_back(static_cast<u8>(bits >> (8 * k)));
  }
  return true;
}

char16_t* HeapCopy(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(std::calloc(text.size() + 1, sizeof(char16_t)));
  if (copy) std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  return copy;
}

i32 CredMarshalCredentialW(u32 type, const void* credential, char16_t** marshalled) {
  if (!marshalled) return Fail(kErrorInvalidParameter);
  *marshalled = nullptr;
  if (!credential) return Fail(kErrorInvalidParameter);
  std::u16string text = u"@@";
  text.push_back(static_cast<char16_t>(u'A' + type));
  if (type == kCertCredential) {
    const auto* info = static_cast<const WinCertCredentialInfo*>(credential);
    if (info->cbSize < sizeof(WinCertCredentialInfo)) return Fail(kErrorInvalidParameter);
    Encode(info->rgbHashOfCert, kCertHashLength, &text);
  } else if (type == kUsernameTargetCredential) {
    const char16_t* name = static_cast<const WinUsernameTargetCredentialInfo*>(credential)->userName;
    if (!name || !name[0]) return Fail(kErrorInvalidParameter);
    const u32 bytes = WStrLength(name) * 2;
    if (bytes > kMaxNameBytes) return Fail(kErrorInvalidParameter);
    const u8 size[4] = {static_cast<u8>(bytes), static_cast<u8>(bytes >> 8), static_cast<u8>(bytes >> 16),
                        static_cast<u8>(bytes >> 24)};
    Encode(size, 4, &text);
    std::vector<u8> raw(bytes);
    for (u32 i = 0; i < bytes / 2; ++i) {
      raw[2 * i] = static_cast<u8>(name[i]);
      raw[2 * i + 1] = static_cast<u8>(name[i] >> 8);
    }
    Encode(raw.data(), bytes, &text);
  } else {
    return Fail(kErrorInvalidParameter);
  }
  *marshalled = HeapCopy(text);
  return *marshalled ? 1 : Fail(kErrorNotEnoughMemory);
}

i32 CredUnmarshalCredentialW(const char16_t* marshalled, u32* type, void** credential) {
  if (!type || !credential) return Fail(kErrorInvalidParameter);
  *credential = nullptr;
  if (!marshalled) return Fail(kErrorInvalidParameter);
  const u32 length = WStrLength(marshalled);
  if (length < 3 || marshalled[0] != u'@' || marshalled[1] != u'@') return Fail(kErrorInvalidParameter);
  const u32 kind = static_cast<u32>(marshalled[2] - u'A');
  std::vector<u8> bytes;
  if (kind == kCertCredential) {
    if (length != 3 + 27 || !Decode(marshalled + 3, length - 3, &bytes) || bytes.size() != kCertHashLength)
      return Fail(kErrorInvalidParameter);
    auto* info = static_cast<WinCertCredentialInfo*>(std::calloc(1, sizeof(WinCertCredentialInfo)));
    if (!info) return Fail(kErrorNotEnoughMemory);
    info->cbSize = sizeof(WinCertCredentialInfo);
    std::memcpy(info->rgbHashOfCert, bytes.data(), kCertHashLength);
    *credential = info;
  } else if (kind == kUsernameTargetCredential) {
    if (length < 3 + 6 || !Decode(marshalled + 3, 6, &bytes) || bytes.size() != 4) return Fail(kErrorInvalidParameter);
    const u32 size = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<u32>(bytes[3]) << 24;
    bytes.clear();
    if (size == 0 || size % 2 || size > kMaxNameBytes || !Decode(marshalled + 9, length - 9, &bytes) ||
        bytes.size() != size)
      return Fail(kErrorInvalidParameter);
    // A name is a zero-terminated text: a zero unit inside it is no name
    // that marshalling could have made.
    for (u32 i = 0; i < size; i += 2)
      if (bytes[i] == 0 && bytes[i + 1] == 0) return Fail(kErrorInvalidParameter);
    // One block: the record, then the name it points to.
    const size_t units = size / 2;
    auto* block = static_cast<u8*>(std::calloc(1, sizeof(WinUsernameTargetCredentialInfo) + (units + 1) * 2));
    if (!block) return Fail(kErrorNotEnoughMemory);
    auto* info = reinterpret_cast<WinUsernameTargetCredentialInfo*>(block);
    info->userName = reinterpret_cast<char16_t*>(block + sizeof(WinUsernameTargetCredentialInfo));
    for (size_t i = 0; i < units; ++i)
      info->userName[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    *credential = info;
  } else {
    return Fail(kErrorInvalidParameter);
  }
  *type = kind;
  return 1;
}

i32 CredIsMarshaledCredentialW(const char16_t* name) {
  u32 type = 0;
  void* credential = nullptr;
  const i32 ok = CredUnmarshalCredentialW(name, &type, &credential);
  std::free(credential);
  return ok;
}

void CredFree(void* block) { std::free(block); }

const PlatformFunction kCredMarshal[] = {
    {"CredMarshalCredentialW", PlatformAddress(CredMarshalCredentialW)},
    {"CredUnmarshalCredentialW", PlatformAddress(CredUnmarshalCredentialW)},
    {"CredIsMarshaledCredentialW", PlatformAddress(CredIsMarshaledCredentialW)},
    {"CredFree", PlatformAddress(CredFree)},
};

}  // namespace

const PlatformFunction* PlatformCredMarshalFunctions(u32* count) {
  *count = sizeof kCredMarshal / sizeof kCredMarshal[0];
  return kCredMarshal;
}
