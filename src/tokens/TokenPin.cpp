// The PIN rules every token kind applies on a PIN change (policy, history and
// date of change) and the single-sign-on PIN in the cache service.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pki/Certificate.h"
#include "system/OsTime.h"
#include "tokens/PinPolicy.h"
#include "tokens/Token.h"
#include "tokens/TokenCache.h"
#include "tokens/TokenValue.h"

namespace {

constexpr CK_RV kPinInvalid = 0xA1;
constexpr const char* kHistoryName = "Password History";
constexpr const char* kLastChangeName = "Password Last Change";
// Room per history entry when reading, and the entry's field size.
constexpr u32 kHistoryEntryRoom = 86;
constexpr u32 kHistoryFieldSize = 64;
constexpr u32 kTimeTextSize = 20;

// A history entry keeps no PIN: '#', 8 bytes of salt and the PBKDF2 digest of
// the PIN under that salt, both in hexadecimal (57 characters). Entries
// without the mark are Base64 PINs of an older history; they are still
// compared and are turned into digests at the next change.
constexpr char kDigestMark = '#';
constexpr u32 kSaltLength = 8;
constexpr u32 kDigestLength = 20;
constexpr u32 kDigestIterations = 2048;
constexpr u32 kDigestEntryLength = 1 + 2 * (kSaltLength + kDigestLength);

// Clears its bytes when it goes: history texts and decoded entries.
class WipedText {
 public:
  explicit WipedText(size_t size) : bytes_(size, '\0') {}
  ~WipedText() { Wipe(); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  char* data() { return bytes_.data(); }
  u32 size() const { return static_cast<u32>(bytes_.size()); }
  void Wipe() {
    volatile char* p = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }

 private:
  std::vector<char> bytes_;
};

struct WipedString {
  std::string text;
  ~WipedString() {
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
};

// A configured count far beyond any real use must not overflow the bound or
// ask for a huge buffer.
constexpr u64 kMaxHistoryBound = 1u << 20;

u32 HistoryBound(u32 count) {
  const u64 bound = static_cast<u64>(std::max<u32>(count, 10)) * kHistoryEntryRoom;
  return static_cast<u32>(std::min(bound, kMaxHistoryBound));
}

bool DigestPin(const CBuffer& pin, const u8* salt, u8 digest[kDigestLength]) {
  return Pbkdf2HmacSha1(pin.GetData(), pin.GetLength(), salt, kSaltLength, kDigestIterations, digest,
                        kDigestLength);
}

void AppendHex(std::string& out, const u8* bytes, u32 length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

bool ParseHex(std::string_view text, u8* out, u32 length) {
  if (text.size() != 2 * length) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (u32 i = 0; i < length; ++i) {
    int high = nibble(text[2 * i]);
    int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<u8>(high << 4 | low);
  }
  return true;
}

// The digest entry of a PIN under a fresh salt; empty when it fails.
std::string MakeDigestEntry(const CBuffer& pin) {
  u8 salt[kSaltLength];
  u8 digest[kDigestLength];
  RandomBytes(salt, kSaltLength);
  std::string entry;
  if (DigestPin(pin, salt, digest)) {
    entry.push_back(kDigestMark);
    AppendHex(entry, salt, kSaltLength);
    AppendHex(entry, digest, kDigestLength);
  }
  SecureWipe(digest, sizeof digest);
  return entry;
}

// The PIN bytes of an old Base64 entry, cut to the field size as the older
// history was read (a cut entry never matches).
bool DecodeOldEntry(std::string_view entry, CBuffer& pin) {
  char field[kHistoryFieldSize] = {};
  size_t length = std::min<size_t>(entry.size(), kHistoryFieldSize - 1);
  std::memcpy(field, entry.data(), length);
  u8 decoded[kHistoryFieldSize] = {};
  int n = Base64DecodeTo(decoded, sizeof decoded, field, static_cast<u32>(length));
  bool ok = n > 0 && pin.SetData(decoded, static_cast<u32>(n)) == CKR_OK;
  SecureWipe(field, sizeof field);
  SecureWipe(decoded, sizeof decoded);
  return ok;
}

// True when the history entry (either form) stands for the PIN.
bool EntryMatches(std::string_view entry, const CBuffer& pin) {
  if (!entry.empty() && entry[0] == kDigestMark) {
    u8 salt[kSaltLength];
    u8 stored[kDigestLength];
    u8 digest[kDigestLength];
    if (entry.size() != kDigestEntryLength ||
        !ParseHex(entry.substr(1, 2 * kSaltLength), salt, kSaltLength) ||
        !ParseHex(entry.substr(1 + 2 * kSaltLength), stored, kDigestLength) ||
        !DigestPin(pin, salt, digest)) {
      return false;
    }
    return std::memcmp(stored, digest, kDigestLength) == 0;
  }
  CBuffer decoded;
  return DecodeOldEntry(entry, decoded) && decoded.GetLength() != 0 && decoded.IsEqual(pin);
}

// The entries up to the first empty one.
std::vector<std::string_view> SplitHistory(std::string_view list) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    if (end == start) break;
    entries.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// An old Base64 entry in digest form; other entries as they are. Empty when
// the old entry cannot be read (it is then dropped, it could never match).
std::string ToDigestEntry(std::string_view entry) {
  if (!entry.empty() && entry[0] == kDigestMark) return std::string(entry);
  CBuffer pin;
  if (!DecodeOldEntry(entry, pin) || pin.GetLength() == 0) return std::string();
  return MakeDigestEntry(pin);
}

// The stored history text; empty when absent, unreadable or too long.
bool ReadHistory(CToken* token, u32 count, WipedText& text) {
  return count != 0 && TokenValueGet(token, true, kHistoryName, text.data(), text.size());
}

bool RecordChangeTime(CToken* token, char* timeText) {
  if (!OsFormatGeneralizedTime(0, 0, timeText, kTimeTextSize)) return false;
  return TokenValueSet(token, false, kLastChangeName, timeText);
}

}  // namespace

CK_RV CToken::CheckPinPolicy(const char* section, const CBuffer& newPin, const CBuffer* oldPin,
                             bool skipHistory) {
  CConfig* config = GetConfig();
  if (config == nullptr) {
    // No settings: the token's own length bounds still hold, so an empty
    // PIN does not pass a token that requires a length.
    return CheckPinValue(newPin.GetData(), newPin.GetLength(), static_cast<u32>(tokenInfo_.ulMinPinLen),
                         static_cast<u32>(tokenInfo_.ulMaxPinLen), 0);
  }
  const char* keys = section != nullptr ? section : section_;
  auto dword = [&](const char* key, u32 fallback) {
    return keys != nullptr ? config->GetDwordDefault(keys, key, fallback) : fallback;
  };
  const u32 minimum = dword("PinMinLen", 0);
  const u32 maximum = dword("PinMaxLen", 64);
  const u8 type = static_cast<u8>(dword("PinType", 0) & 0xFF);
  const u32 history = dword("PinHistory", 0);
  const u32 policy = dword("PinPolicy", kNoPinPolicy);
  const u32 expire = dword("PinExpire", 0xFFFFFFFF);
  ReleaseConfig(config);

  CK_RV rv = CheckPinValue(newPin.GetData(), newPin.GetLength(), minimum, maximum, type);
  if (rv == CKR_OK && policy != kNoPinPolicy)
    rv = CheckCharacterClasses(newPin.GetData(), newPin.GetLength(), policy);
  if (rv == CKR_OK && !skipHistory) rv = CheckPinHistory(newPin, history, 0, oldPin);
  if (rv != CKR_OK) return rv;
  pinExpire_ = expire;
  pinHistoryCount_ = history;
  return CKR_OK;
}

CK_RV CToken::CheckPinHistory(const CBuffer& newPin, u32 historyCount, u32, const CBuffer* oldPin) {
  if (GetMainSlotId(number_) != number_ || historyCount == 0) return CKR_OK;
  if (oldPin != nullptr && oldPin->IsEqual(newPin)) {
    TraceMessage("Token - New pin identical to old pin");
    return kPinInvalid;
  }
  bool temporary = false;
  if (oldPin != nullptr && !IsLoggedIn(CKU_USER, nullptr)) {
    CK_RV rv = Login(CKU_USER, *oldPin);
    if (rv != CKR_OK) return rv;
    temporary = true;
  }
  CK_RV result = CKR_OK;
  try {
    WipedText text(HistoryBound(historyCount));
    if (ReadHistory(this, historyCount, text)) {
      // Every entry is examined, so the time taken tells nothing of a match.
      for (std::string_view entry : SplitHistory(text.data())) {
        if (EntryMatches(entry, newPin)) result = kPinInvalid;
      }
    }
  } catch (...) {
    result = CKR_OK;
  }
  if (temporary) Logout();
  return result;
}

void CToken::UpdatePinHistory(const CBuffer* oldPin, const CBuffer& newPin) {
  if (GetMainSlotId(number_) != number_) return;
  const bool history = pinHistoryCount_ != 0 && oldPin != nullptr && oldPin->GetLength() != 0;
  bool temporary = false;
  if ((history || pinExpire_ != 0) && !IsLoggedIn(CKU_USER, nullptr)) {
    if (Login(CKU_USER, newPin) != CKR_OK) return;
    temporary = true;
  }
  if (history) {
    try {
      WipedText text(HistoryBound(pinHistoryCount_));
      std::vector<std::string> kept;
      if (ReadHistory(this, pinHistoryCount_, text)) {
        for (std::string_view entry : SplitHistory(text.data())) {
          std::string converted = ToDigestEntry(entry);
          if (!converted.empty()) kept.push_back(std::move(converted));
        }
      }
      std::string entry = MakeDigestEntry(*oldPin);
      if (!entry.empty()) {
        // The list keeps at most pinHistoryCount_ entries, the newest last.
        while (!kept.empty() && kept.size() >= pinHistoryCount_) kept.erase(kept.begin());
        kept.push_back(std::move(entry));
        WipedString list;
        for (const std::string& item : kept) {
          if (!list.text.empty()) list.text.push_back(';');
          list.text += item;
        }
        if (TokenValueSet(this, true, kHistoryName, list.text.c_str())) {
          TraceMessage("Token - Pin history list updated");
        }
      }
    } catch (...) {
      // Out of memory: the change itself stands, only the history is skipped.
    }
  }
  if (pinExpire_ != 0) {
    char timeText[kTimeTextSize] = {};
    if (RecordChangeTime(this, timeText)) TraceMessage("Token - Pin last change updated");
  }
  if (temporary) Logout();
}

void CToken::ResetPinHistory(const CBuffer& newPin) {
  if (GetMainSlotId(number_) != number_) return;
  bool temporary = false;
  if ((pinHistoryCount_ != 0 || pinExpire_ != 0) && !IsLoggedIn(CKU_USER, nullptr)) {
    if (Login(CKU_USER, newPin) != CKR_OK) return;
    temporary = true;
  }
  if (pinHistoryCount_ != 0 && TokenValueSet(this, true, kHistoryName, nullptr)) {
    TraceMessage("Token - Pin history list reset");
  }
  if (pinExpire_ != 0) {
    char timeText[kTimeTextSize] = {};
    if (RecordChangeTime(this, timeText)) TraceMessage("Token - Pin last change updated (%s)", timeText);
  }
  if (temporary) Logout();
}

bool CToken::LoadSingleSignOn(const char* section, CConfig* config) {
  ssoActive_ = false;
  if (section == nullptr || config == nullptr || cache_ == nullptr) return false;
  if (!config->GetBoolDefault(section, "SingleSignOn", true) || !cache_->IsServiceAvailable()) return false;
  if (ssoKey_.GetLength() == 0) {
    CK_TOKEN_INFO info{};
    if (GetTokenInfo(&info) == CKR_OK) {
      // The serial number is 16 blank-padded characters; a zero byte ends it
      // early so that the key is always a clean text.
      const u8* serial = info.serialNumber;
      u32 length = 0;
      while (length < sizeof info.serialNumber && serial[length] != 0) ++length;
      while (length > 0 && serial[length - 1] == ' ') --length;
      if (ssoKey_.SetData(serial, length) != CKR_OK) ssoKey_.Erase();
    }
  }
  ssoActive_ = ssoKey_.GetLength() != 0;
  return ssoActive_;
}

bool CToken::StoreSsoPassword(const CBuffer* pin) {
  if (!ssoActive_ || cache_ == nullptr) return false;
  std::string key(reinterpret_cast<const char*>(ssoKey_.GetData()), ssoKey_.GetLength());
  const bool empty = pin == nullptr || pin->GetLength() == 0;
  return cache_->SetServiceValue(key.c_str(), kCacheKindUserPin, empty ? nullptr : pin->GetData(),
                                 empty ? 0 : pin->GetLength()) == CKR_OK;
}

bool CToken::GetSsoPassword(CBuffer& pin) {
  if (!ssoActive_ || cache_ == nullptr) return false;
  std::string key(reinterpret_cast<const char*>(ssoKey_.GetData()), ssoKey_.GetLength());
  u8 value[kMaxPinLength] = {};
  u32 length = sizeof value;
  const bool ok = cache_->GetServiceValue(key.c_str(), kCacheKindUserPin, value, &length) == CKR_OK &&
                  length != 0 && length <= sizeof value && pin.SetData(value, length) == CKR_OK;
  SecureWipe(value, sizeof value);
  return ok;
}
