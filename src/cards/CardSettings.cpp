// Card settings: the process-wide values of section "SmartCard", the
// per-card setting lists, secure-messaging keys chosen by ATR, compressed
// card data and session-key derivation.
#include "cards/CardSettings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/AtrTable.h"
#include "cards/Card.h"
#include "core/Compress.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

CardSettings gSettings;

constexpr const char* kSection = "SmartCard";
constexpr const char* kKeysSection = "SmartCard Keys";
constexpr u32 kMaxAtrForSettings = 31;
constexpr u32 kEntryMax = 255;
constexpr u32 kSelectorMax = 63;
// Room for two 32-byte keys in hexadecimal ("0x" + 64 digits, ";", again).
constexpr u32 kKeyInfoCapacity = 160;
constexpr u32 kCompressMin = 256;
constexpr u32 kCompressMax = 65535;
// Where the two test keys can be replaced; the defaults are the published
// sample keys.
constexpr const char* kTestEncryptionKeyName = "SecureMessagingTestEncryptionKey";
constexpr const char* kTestMacKeyName = "SecureMessagingTestMacKey";
constexpr const char* kTestEncryptionKey = "ZK_SAMP_CIP_CHKA";
constexpr const char* kTestMacKey = "ZK_SAMP_AUT_CHKA";

void ReadBool(CConfig* config, const char* key, bool* value) { *value = CardConfigBool(config, kSection, key, *value); }

void ReadNumber(CConfig* config, const char* key, u32* value) { *value = config->GetDwordDefault(kSection, key, *value); }

// The configured test key (16 bytes of text) or its default.
void TestKey(const char* name, const char* fallback, u8* out) {
  std::memcpy(out, fallback, 16);
  CardConfigHold hold(GetConfig());
  const char* value = nullptr;
  if (hold.config && hold.config->GetString(kSection, name, &value, nullptr) && value && std::strlen(value) == 16) {
    std::memcpy(out, value, 16);
  }
}

// "0x" followed by exactly twice the key length hexadecimal digits.
bool DecodeKeyField(const char* field, size_t length, u8* out, u32 keyLength) {
  if (length != 2 + 2 * size_t{keyLength} || field[0] != '0' || (field[1] != 'x' && field[1] != 'X')) return false;
  for (size_t i = 2; i < length; ++i) {
    const char c = field[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return HexDecode(field + 2, static_cast<u32>(length - 2), out, keyLength) == static_cast<int>(keyLength);
}

}  // namespace

CardSettings& CardGetSettings() { return gSettings; }

CardConfigHold::~CardConfigHold() {
  if (config) ReleaseConfig(config);
}

bool CardConfigBool(CConfig* config, const char* section, const char* key, bool defaultValue) {
  const char* text = nullptr;
  if (!config || !config->GetString(section, key, &text, nullptr) || !text) return defaultValue;
  for (const char* yes : {"true", "yes", "1"}) {
    if (StrCompareNoCase(text, yes) == 0) return true;
  }
  for (const char* no : {"false", "no", "0"}) {
    if (StrCompareNoCase(text, no) == 0) return false;
  }
  return defaultValue;
}

void CardReadSettings(CConfig* config) {
  if (!config) return;
  ReadBool(config, "CalculateUsedTime", &gSettings.calculateUsedTime);
  ReadNumber(config, "CommandChaining", &gSettings.commandChaining);
  ReadBool(config, "BlockRawAlgorithm", &gSettings.blockRawAlgorithm);
  ReadNumber(config, "KeySizeRSA", &gSettings.keySizeRsa);
  ReadNumber(config, "KeySizeECC", &gSettings.keySizeEcc);
  ReadBool(config, "UseInternalUpdate", &gSettings.useInternalUpdate);
}

void LoadCardSettings() {
  CardConfigHold hold(GetConfig());
  CardReadSettings(hold.config);
}

bool CCard::ParseSettingList(CConfig* config, const char* section, const char* key, u32 flags, char* text,
                             u32 capacity) {
  if (!config || !text || capacity == 0) return false;
  const char* value = nullptr;
  if (!config->GetString(section, key, &value, nullptr) || !value) return false;
  const u32 atrLength = atr_.GetLength();
  if (atrLength == 0 || atrLength > kMaxAtrForSettings) return false;
  char atrText[2 * kMaxAtrForSettings + 1];
  if (!AtrToHex(atr_.GetData(), atrLength, atrText, sizeof atrText)) return false;
  const std::string list = value;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty() || entry.size() > kEntryMax) break;
    const size_t comma = entry.find(',');
    const std::string item = entry.substr(0, comma);
    const std::string selector = comma == std::string::npos ? std::string() : entry.substr(comma + 1);
    if (item.empty() || selector.size() > kSelectorMax) continue;
    const bool applies = selector.empty() || MatchAtrPattern(selector.c_str(), atrText) ||
                         StrMatchWildcard(model_, selector.c_str());
    if (!applies) continue;
    std::string chosen = item;
    if (item.find(' ') != std::string::npos) {
      const u32 f = flags & ~0x40u;
      const u32 word = f == 0x02 ? 1 : f == 0x04 ? 2 : f == 0x08 ? 3 : 0;
      size_t start = 0;
      for (u32 w = 0; w < word; ++w) {
        start = item.find(' ', start);
        if (start == std::string::npos) return false;
        ++start;
      }
      const size_t stop = item.find(' ', start);
      chosen = item.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      if (chosen.empty()) return false;
    }
    if (chosen.size() >= capacity) return false;
    std::memcpy(text, chosen.c_str(), chosen.size() + 1);
    return true;
  }
  return false;
}

bool CCard::GetSettingText(const char* section, const char* key, u32 flags, char* text, u32 capacity) {
  CardConfigHold hold(GetConfig());
  return ParseSettingList(hold.config, section, key, flags, text, capacity);
}

bool CCard::GetSettingBool(const char* section, const char* key, u32 flags, bool* value) {
  char text[6];
  if (!GetSettingText(section, key, flags, text, sizeof text)) return false;
  if (!std::strcmp(text, "true") || !std::strcmp(text, "yes") || !std::strcmp(text, "1")) {
    if (value) *value = true;
    return true;
  }
  if (!std::strcmp(text, "false") || !std::strcmp(text, "no") || !std::strcmp(text, "0")) {
    if (value) *value = false;
    return true;
  }
  return false;
}

bool CCard::GetSettingInt(const char* section, const char* key, u32 flags, i32* value) {
  char text[12];
  if (!GetSettingText(section, key, flags, text, sizeof text)) return false;
  if (value) *value = static_cast<i32>(TextToNumber(text));
  return true;
}

bool CCard::GetSecureMessagingKeyInfo(char* text, u32 capacity) {
  if (!text || capacity == 0) return false;
  const u32 atrLength = atr_.GetLength();
  if (atrLength == 0 || atrLength > kMaxAtrForSettings) return false;
  char atrText[2 * kMaxAtrForSettings + 1];
  if (!AtrToHex(atr_.GetData(), atrLength, atrText, sizeof atrText)) return false;
  CardConfigHold hold(GetConfig());
  if (!hold.config) return false;
  std::string kept;
  size_t keptWildcards = 0;
  bool found = false;
  u32 counter = 0;
  while (const char* value = hold.config->GetNumbered(kKeysSection, &counter)) {
    const std::string entry = value;
    const size_t blank = entry.find_last_of(' ');
    if (blank == std::string::npos) continue;
    const std::string info = entry.substr(0, blank);
    const std::string patterns = entry.substr(blank + 1);
    if (!MatchAtrPattern(patterns.c_str(), atrText) || info.size() >= capacity) continue;
    const size_t wildcards = static_cast<size_t>(std::count(patterns.begin(), patterns.end(), '-'));
    if (!found || wildcards < keptWildcards) {
      kept = info;
      keptWildcards = wildcards;
      found = true;
    }
    if (wildcards == 0) break;
  }
  if (!found) return false;
  // A value in the machine-protected form of the data-protection layer is
  // restored here; plain values pass unchanged.
  std::string plain = kept;
  if (kept != "none" && StrCompareNoCase(kept.c_str(), "TEST") != 0 && kept.compare(0, 2, "0x") != 0) {
    std::string buffer(kept.size() + 64, '\0');
    std::memcpy(buffer.data(), kept.c_str(), kept.size());
    if (ProtectText(false, kKeysSection, buffer.data(), static_cast<u32>(buffer.size()), true)) {
      plain = buffer.c_str();
    }
    SecureWipe(buffer.data(), static_cast<u32>(buffer.size()));
  }
  // Key bytes in hexadecimal, also the "clear," master keys of the Gemplus
  // family, never reach the trace.
  const bool secret =
      plain.compare(0, 2, "0x") == 0 || plain != kept || plain.find("clear,") != std::string::npos;
  TraceMessage("Card - Secure messaging key info '%s'", secret ? "********" : plain.c_str());
  const bool usable = plain != "none" && plain.size() < capacity;
  if (usable) std::memcpy(text, plain.c_str(), plain.size() + 1);
  SecureWipe(plain.data(), static_cast<u32>(plain.size()));
  return usable;
}

bool CCard::GetSecureMessagingKey(u8* encryptionKey, u8* macKey, u32 keyLength) {
  if (!encryptionKey) return false;
  char info[kKeyInfoCapacity];
  if (!GetSecureMessagingKeyInfo(info, sizeof info)) return false;
  bool ok = false;
  if (std::strncmp(info, "0x", 2) != 0) {
    if (StrCompareNoCase(info, "TEST") == 0 && keyLength == 16) {
      TraceMessage("Card - Secure messaging key for test");
      TestKey(kTestEncryptionKeyName, kTestEncryptionKey, encryptionKey);
      if (macKey) TestKey(kTestMacKeyName, kTestMacKey, macKey);
      ok = true;
    }
  } else {
    TraceMessage("Card - Secure messaging key from hexadecimal value");
    const char* separator = std::strchr(info, ';');
    const size_t firstLength = separator ? static_cast<size_t>(separator - info) : std::strlen(info);
    ok = DecodeKeyField(info, firstLength, encryptionKey, keyLength);
    if (macKey && separator) {
      ok = DecodeKeyField(separator + 1, std::strlen(separator + 1), macKey, keyLength) || ok;
    }
  }
  SecureWipe(info, sizeof info);
  return ok;
}

bool CCard::CompressData(u8* data, u32* length, u32 mode) {
  if (!data || !length || *length < kCompressMin || *length > kCompressMax) return false;
  return ::CompressData(data, length, *length, mode, UseCompressionLengthHeader());
}

bool CCard::DecompressData(u8* data, u32* length, u32 capacity) {
  if (!data || !length || *length == 0) return false;
  u8* copy = static_cast<u8*>(std::malloc(*length));
  if (!copy) return false;
  std::memcpy(copy, data, *length);
  u32 expanded = *length;
  if (!ExpandData(&copy, &expanded, UseCompressionLengthHeader()) || expanded > capacity) {
    SecureWipe(copy, expanded);
    std::free(copy);
    return false;
  }
  std::memcpy(data, copy, expanded);
  *length = expanded;
  SecureWipe(copy, expanded);
  std::free(copy);
  return true;
}

bool CCard::DeriveSessionKeys(u32 digestMechanism, const u8* secret, u32 length, u8* macKey, u8* encryptionKey,
                              u32 keyLength) {
  return DeriveSessionKeysEx(digestMechanism, secret, length, false, macKey, encryptionKey, keyLength);
}

bool CCard::DeriveSessionKeysEx(u32 digestMechanism, const u8* secret, u32 length, bool counterFirst, u8* macKey,
                                u8* encryptionKey, u32 keyLength) {
  const u32 digestLength = DigestLength(digestMechanism);
  if (digestLength == 0 || digestLength < keyLength || (length && !secret)) return false;
  std::string block(size_t{length} + 5, '\0');
  u8 digest[64];
  bool ok = true;
  for (u32 counter = 1; counter <= 2 && ok; ++counter) {
    u8* out = counter == 1 ? encryptionKey : macKey;
    if (!out) continue;
    const u8 be[4] = {0, 0, 0, static_cast<u8>(counter)};
    u32 n = 0;
    auto* b = reinterpret_cast<u8*>(block.data());
    if (counterFirst) {
      std::memcpy(b, be, 4);
      if (length) std::memcpy(b + 4, secret, length);
      b[4 + length] = 0x20;
      n = length + 5;
    } else {
      if (length) std::memcpy(b, secret, length);
      std::memcpy(b + length, be, 4);
      n = length + 4;
    }
    u32 digestOut = sizeof digest;
    ok = DigestCompute(digestMechanism, b, n, digest, &digestOut) && digestOut >= keyLength;
    if (ok) std::memcpy(out, digest, keyLength);
  }
  SecureWipe(digest, sizeof digest);
  SecureWipe(block.data(), static_cast<u32>(block.size()));
  return ok;
}
