/*
 * Keeps data read from a card as one config text per card, shared through the cache service and,
 * when the persistent setting is on, a private file. Callers' identities become keys; under lock_,
 * a method checks IsEnabled, parses the text with LoadText, works on the section named after the
 * key and writes the whole text back with SaveText. A data entry is ten digits of time, a colon
 * and hex digits. CheckUpdateCounter drops a card's entries when its counter differs from the
 * stored one, so it has to run before reads for a changed card to be noticed. A failing service is
 * left alone for some seconds.
 */
#include "agent/Cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/service/CacheClient.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/Der.h"
#include "system/OsPrivateFile.h"

namespace {

constexpr const char* kReaderSection = "SmartCardReader";
constexpr const char* kUnknownSection = "UnknownStatus";
constexpr const char* kCounterKey = "UpdateCount";
// Stands for "no counter known", so a card that really reports this value is handled as unknown
// too.
constexpr u32 kCounterUnknown = 0xFFFFFFFF;
constexpr u32 kServiceTextSize = 0x40000;
constexpr u32 kTimeDigits = 10;

// Every token and card handler gets its client from here once the agent is
// linked in.
[[maybe_unused]] const bool g_tokenCache =
    (TokenRegisterCacheFactory([]() -> CTokenCache* { return new (std::nothrow) CCache(); }), true);

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Gives 0 for a character that is no hex digit, so HexToBytes has to ask IsHexDigit as well to
// notice bad text.
u8 HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<u8>(c - 'a' + 10);
  return 0;
}

void AppendHex(std::string* text, const u8* bytes, u32 length) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < length; ++i) {
    text->push_back(kDigits[bytes[i] >> 4]);
    text->push_back(kDigits[bytes[i] & 15]);
  }
}

// The time of an entry's value; false when it does not start with 10 digits
// and ":".
bool EntryTime(const char* value, i64* time) {
  // The length test comes first so that index 10 lies within the text. "1700000000:" passes with
  // its 11 characters and stands for an entry without data.
  if (!value || std::strlen(value) <= kTimeDigits || value[kTimeDigits] != ':') return false;
  i64 t = 0;
  for (u32 i = 0; i < kTimeDigits; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    t = t * 10 + (value[i] - '0');
  }
  *time = t;
  return true;
}

// The byte range a reference names: with path bytes the reference is the
// offset and maxLength the length asked for.
void RangeOf(const CardPath& path, u32* offset, u32* length) {
  // Without path bytes the reference is already the entry's name (see MakeEntryKey) and must not
  // serve as an offset too. The range is then 0 and 0: from the start, with no minimum length.
  const bool bytes = path.value && path.length;
  *offset = bytes ? path.reference : 0;
  *length = bytes ? path.maxLength : 0;
}

// A failure and an empty config both give an empty string, which StoreText takes as an order to
// remove the card's text.
std::string Text(CConfig* config) {
  const char* text = nullptr;
  u32 length = 0;
  if (!config->GetText(&text, &length) || !text) return std::string();
  return std::string(text, length);
}

bool HasValues(CConfig* config, const char* section) {
  u32 cursor = 0;
  const char* value = nullptr;
  return config->EnumValues(section, &value, &cursor) != nullptr;
}

}  // namespace

// The key ends at the first zero byte or at the buffer's end, whichever comes first. A null buffer
// gives an empty key, which IsEnabled refuses.
std::string CacheCardKey(const CBuffer& identity) {
  const char* bytes = reinterpret_cast<const char*>(identity.GetData());
  u32 n = 0;
  while (bytes && n < identity.GetLength() && bytes[n]) ++n;
  return std::string(bytes ? bytes : "", n);
}

// Holds the mutex for a scope and unlocks it only if the lock was obtained. Guards nest:
// CheckUpdateCounter reaches Clear through ResetCounter while holding lock_, so the mutex must let
// its owner lock it again.
struct CCache::Guard {
  explicit Guard(CMutex& lock) : lock_(lock), held_(lock.Lock() == CKR_OK) {}
  ~Guard() {
    if (held_) lock_.Unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  CMutex& lock_;
  bool held_;
};

CCache::CCache() { Reset(); }

// Reset wipes the card text held in memory before the string gives its storage back.
CCache::~CCache() { Reset(); }

i64 CCache::Now() { return HelperGetTime(nullptr); }

// Without a context or config the defaults of Settings apply. The result is read once per Reset,
// so a changed configuration has no effect on this object until the next one.
CCache::Settings CCache::ReadSettings() {
  Settings s;
  CConfig* config = ContextGet() ? GetConfig() : nullptr;
  if (!config) return s;
  s.acceptUnknown = config->GetDwordDefault(kReaderSection, "CacheAcceptUnknown", s.acceptUnknown);
  // Counted in minutes: 1440 is one day, and 0 turns the cache off through IsEnabled.
  s.validity = static_cast<i32>(config->GetDwordDefault(kReaderSection, "CacheValidity", 1440));
  s.validateCounter = config->GetBoolDefault(kReaderSection, "CacheValidateCounter", true);
  s.reconnect = config->GetDwordDefault(kReaderSection, "CacheReconnect", s.reconnect);
  s.persistent = config->GetBoolDefault("SmartCard", "CachePersistent", false);
  // Smaller configured sizes are raised to 0x4000; ReadData and WriteData both derive their limits
  // from this value and must keep agreeing on it.
  s.maxBlob = std::max<u32>(config->GetDwordDefault("General", "MaxBlobSize", 0x4000), 0x4000);
  ReleaseConfig(config);
  return s;
}

// While the service is paused and the persistent setting is off this is false, and ReadData and
// WriteData then refuse to work.
bool CCache::HasSharedPlace() { return IsServiceAvailable() || settings_.persistent; }

// Affects this object's state alone: the texts in the service and in the file stay. A running
// service pause is kept as well, since disabledUntil_ is not touched.
void CCache::Reset() {
  Guard hold(lock_);
  settings_ = ReadSettings();
  validity_ = settings_.validity;
  counter_ = kCounterUnknown;
  seenDate_.clear();
  seen_.clear();
  ClearMemory();
}

void CCache::ClearMemory() {
  // The wipe must come before clear(), which sets the length to zero but does not overwrite the
  // characters.
  SecureWipe(memoryData_.data(), memoryData_.size());
  memoryData_.clear();
  memoryKey_.clear();
}

void CCache::SetMemoryText(const std::string& key, const std::string& text) {
  Guard hold(lock_);
  ClearMemory();
  memoryKey_ = key;
  memoryData_ = text;
}

bool CCache::IsEnabled(const std::string& key) const {
  // The key names a section of the card's text: no control character nor
  // bracket may cut it short or end it.
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || c == '[' || c == ']') return false;
  // A validity of 0 disables every card. Keys of up to two characters are refused, the empty key
  // of a missing identity among them.
  return validity_ != 0 && key.size() > 2;
}

bool CCache::IsServiceAvailable() {
  if (!CacheIsAvailable()) return false;
  // A disabledUntil_ of 0 means no pause. With a reconnect time of 60, a failure at second 1000
  // sets 1060: the service is skipped at 1059 and tried again from 1060 on. The answer can
  // therefore change between two calls within one operation.
  if (disabledUntil_ && Now() >= disabledUntil_) disabledUntil_ = 0;
  return disabledUntil_ == 0;
}

void CCache::ServiceNotResponding() {
  const u32 seconds = settings_.reconnect;
  // With a reconnect time of 0 there is no pause, and the next request tries the service again.
  if (!seconds) return;
  TraceMessage("Cache - Service not responding (disable %u seconds)", seconds);
  disabledUntil_ = Now() + seconds;
}

// ---- single values in the service -----------------------------------------------------

CK_RV CCache::GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength) {
  if (!inOutLength) return CKR_FUNCTION_FAILED;
  // The capacity is saved and the output length set to 0 at once, so that each later failure
  // reports no bytes.
  const u32 capacity = *inOutLength;
  *inOutLength = 0;
  const std::string key = identity ? identity : "";
  if (!IsEnabled(key) || !IsServiceAvailable()) return CKR_FUNCTION_FAILED;
  u8* value = nullptr;
  u32 n = 0;
  if (!CacheGetValue(key.c_str(), static_cast<u32>(key.size()), kind, &value, &n)) {
    ServiceNotResponding();
    return CKR_FUNCTION_FAILED;
  }
  // An empty value or one larger than the buffer fails with length 0; the needed size is not
  // reported. The service did answer, so this does not start a pause.
  const bool fits = n > 0 && n <= capacity && buffer;
  if (fits) {
    std::memcpy(buffer, value, n);
    *inOutLength = n;
  }
  if (value) {
    SecureWipe(value, n);
    std::free(value);
  }
  return fits ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CCache::SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) {
  const std::string key = identity ? identity : "";
  if (!IsEnabled(key) || !IsServiceAvailable()) return CKR_FUNCTION_FAILED;
  // A null pointer is sent as an empty value whatever length came with it, so the length never
  // describes bytes that are not there.
  if (!bytes) length = 0;
  if (!CacheSetValue(key.c_str(), static_cast<u32>(key.size()), kind, bytes, length)) {
    ServiceNotResponding();
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// ---- the card's text ------------------------------------------------------------------

bool CCache::LoadFromService(const std::string& key, std::string* text) {
  if (!IsServiceAvailable()) return false;
  u8* value = nullptr;
  u32 n = 0;
  // A failed request starts the pause and returns false, which lets LoadText turn to the file. An
  // answer without text, or with one that is too long, returns true and leaves the text empty.
  if (!CacheGetValue(key.c_str(), static_cast<u32>(key.size()), kCacheKindCredential, &value, &n)) {
    std::free(value);
    ServiceNotResponding();
    return false;
  }
  // A text is never longer than what a store can hold; a longer one was
  // not written by us.
  if (n && n < kServiceTextSize) text->assign(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), n));
  std::free(value);
  return true;
}

bool CCache::LoadFromFile(const std::string& key, std::string* text) {
  char path[kMaxPath];
  // A file that does not pass the private-file test is ignored, as if nothing had been cached.
  if (!HelperGetConfigCompanionPath("cache", path, sizeof path) || !OsIsPrivateFile(path)) return false;
  CConfig file;
  if (!file.OpenSource(path, false, true, false)) return false;
  const u8* bytes = nullptr;
  u32 length = 0;
  // The file keeps each card's complete config text as one data value under the card's key, so the
  // result is itself a config that LoadText has to parse.
  const bool found = file.GetData(key.c_str(), &bytes, &length) && bytes && length;
  if (found) text->assign(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), length));
  file.Close();
  return found;
}

// Returns true only if the card has a stored text. On false the config has normally been opened
// empty, so WriteData and CheckUpdateCounter can still add values to it and save.
bool CCache::LoadText(const std::string& key, CConfig* config) {
  std::string text;
  // The service holds what every process of the user wrote: when it
  // answers, its text (even none) is the card's.
  bool loaded = LoadFromService(key, &text);
  const bool persistent = settings_.persistent;
  if (!loaded && persistent) loaded = LoadFromFile(key, &text);
  // The copy in memory is this object's alone: it stands in only where
  // the shared place is that copy (never with the service or the file
  // gone, where another object of the card may have changed the text).
  if (!loaded && memoryKey_ == key && !persistent && !IsServiceAvailable() && HasSharedPlace()) text = memoryData_;
  if (memoryKey_ != key) ClearMemory();
  memoryKey_ = key;
  memoryData_ = text;
  const bool opened = config->OpenMemory(text.data(), static_cast<u32>(text.size()), true) ||
                      config->OpenMemory("", 0, true);
  // The config is used by the caller after this wipe, so OpenMemory must not leave it reading from
  // this local string.
  SecureWipe(text.data(), text.size());
  return opened && !memoryData_.empty();
}

// Replaces the card's whole text in each place in use; an empty text removes it there. Service and
// file are both written, so the file can step in when the service pauses. A service failure starts
// the pause but does not keep the file from being written.
void CCache::StoreText(const std::string& key, const std::string& text) {
  if (key.empty()) return;
  if (IsServiceAvailable() &&
      !CacheSetText(key.c_str(), kCacheKindCredential, text.empty() ? nullptr : text.c_str(), nullptr, false))
    ServiceNotResponding();
  if (settings_.persistent) {
    char path[kMaxPath];
    if (HelperGetConfigCompanionPath("cache", path, sizeof path) && HelperCreateParentPath(path) &&
        OsEnsurePrivateFile(path)) {
      CConfig file;
      if (file.OpenSource(path, true, true, false)) {
        if (text.empty())
          file.DeleteData(key.c_str());
        else
          file.SetData(key.c_str(), reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
        file.Close();
      }
    }
  }
  if (memoryKey_ != key) ClearMemory();
  memoryKey_ = key;
  memoryData_ = text;
}

void CCache::SaveText(const std::string& key, CConfig* config) { StoreText(key, Text(config)); }

// ---- objects --------------------------------------------------------------------------

std::string CCache::MakeEntryKey(const CardPath& path) {
  // Path bytes 3F 00 50 15 give "3F005015"; without path bytes a reference of 0x1A2B gives
  // "00001A2B". An offset is not part of the name, so all ranges of one path share a single entry.
  std::string name;
  if (path.value && path.length) {
    AppendHex(&name, path.value, path.length);
  } else {
    const u8 bytes[4] = {static_cast<u8>(path.reference >> 24), static_cast<u8>(path.reference >> 16),
                         static_cast<u8>(path.reference >> 8), static_cast<u8>(path.reference)};
    AppendHex(&name, bytes, sizeof bytes);
  }
  return name;
}

// On entry out->length is the capacity, on return the number of bytes written; a null out->value
// counts as capacity 0. The output is filled even when the result is false, so callers must go by
// the result.
bool CCache::HexToBytes(const char* text, u32 textLength, ByteString* out, bool der) {
  u32 capacity = out->value ? out->length : 0;
  u32 count = 0;
  bool ok = true;
  // Stops at the end of the text or of the buffer, and a single digit left at the end is ignored.
  for (u32 i = 0; i + 1 < textLength && count < capacity; i += 2) {
    // The '?' fill that WriteData puts into gaps fails here, which keeps unwritten ranges from
    // being returned as data.
    if (!IsHexDigit(text[i]) || !IsHexDigit(text[i + 1])) ok = false;
    out->value[count++] = static_cast<u8>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
    // Five bytes hold a tag, a length byte and up to three further length bytes. For 30 82 01 0A
    // the header is 4 and the content 266, so reading stops after 270 bytes. Fill characters
    // behind the object are then not reached and do not fail the read.
    if (der && count == 5) {
      u32 header = 0;
      const int content = DerDecodeHeader(out->value, count, &header);
      if (content >= 0 && header + static_cast<u32>(content) < capacity) capacity = header + static_cast<u32>(content);
    }
  }
  out->length = count;
  return ok;
}

// Looks up the entry, checks its age, then its extent, and decodes last. A stale or undated entry
// is deleted from the shared text as well, so other users of that text lose it too.
CK_RV CCache::ReadData(const std::string& key, const CardPath& path, ByteString* out, bool der) {
  if (!out) return CKR_ARGUMENTS_BAD;
  Guard hold(lock_);
  if (!IsEnabled(key) || !HasSharedPlace()) return CKR_FUNCTION_FAILED;
  CConfig config;
  LoadText(key, &config);
  const std::string entry = MakeEntryKey(path);
  u32 offset = 0, length = 0;
  RangeOf(path, &offset, &length);
  const char* stored = nullptr;
  if (!config.GetString(key.c_str(), entry.c_str(), &stored, nullptr) || !stored || !stored[0])
    return CKR_FUNCTION_FAILED;
  // What a value buffer of the blob size holds.
  const u32 limit = settings_.maxBlob - 1;
  const std::string value(stored, strnlen(stored, limit));
  i64 time = 0;
  const bool dated = EntryTime(value.c_str(), &time);
  // Minutes are rounded up. With a validity of 1440, an entry 86400 seconds old has age 1440 and
  // is still used; one second more makes it 1441 and expired.
  const i64 age = dated ? (Now() - time + 59) / 60 : 0;
  if (!dated || validity_ < age) {
    TraceMessage("Cache - Data '%s' expired", entry.c_str());
    config.Delete(key.c_str(), entry.c_str());
    SaveText(key, &config);
    return CKR_FUNCTION_FAILED;
  }
  const char* hex = value.c_str() + kTimeDigits + 1;
  const u64 hexLength = value.size() - kTimeDigits - 1;
  // The requested length is only a minimum here: how much is copied depends on out->length. With
  // 100 bytes stored, offset 80 and length 30 need 110 bytes and fail. The sum is taken in 64 bits
  // so that it cannot wrap.
  if (hexLength / 2 < static_cast<u64>(offset) + length) {
    TraceMessage("Cache - Data '%s' not available (%u)", entry.c_str(), offset);
    return CKR_FUNCTION_FAILED;
  }
  const u64 start = static_cast<u64>(offset) * 2;
  return HexToBytes(hex + start, static_cast<u32>(hexLength - start), out, der) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Overlays the bytes on what the entry already holds at the given offset, then stores the entry
// under a new time.
CK_RV CCache::WriteData(const std::string& key, const CardPath& path, const u8* bytes, u32 length, bool skip) {
  if (skip) return CKR_FUNCTION_FAILED;
  Guard hold(lock_);
  if (!IsEnabled(key) || (length && !bytes) || !HasSharedPlace()) return CKR_FUNCTION_FAILED;
  CConfig config;
  LoadText(key, &config);
  const std::string entry = MakeEntryKey(path);
  u32 offset = 0, ignored = 0;
  RangeOf(path, &offset, &ignored);
  const u64 room = settings_.maxBlob;
  // Counts ten digits, the colon, two digits per byte and a terminator. With a room of 16384,
  // offset plus length may reach 8186: 12 + 16372 is exactly 16384. Testing this first also bounds
  // the padding added below.
  if (kTimeDigits + 1 + (static_cast<u64>(offset) + length) * 2 + 1 > room) return CKR_FUNCTION_FAILED;
  std::string hex;
  const char* stored = nullptr;
  i64 time = 0;
  // An existing value without a valid time is not built upon; the entry then starts out empty.
  if (config.GetString(key.c_str(), entry.c_str(), &stored, nullptr) && EntryTime(stored, &time))
    hex.assign(stored + kTimeDigits + 1, strnlen(stored + kTimeDigits + 1, static_cast<u32>(room)));
  if (hex.size() < 2ull * offset) hex.append(2ull * offset - hex.size(), '?');
  std::string fresh;
  AppendHex(&fresh, bytes, length);
  hex.replace(2ull * offset, std::min<size_t>(fresh.size(), hex.size() - 2ull * offset), fresh);
  // Old digits behind the written range are kept, so the complete entry can be longer than the
  // range tested above.
  if (kTimeDigits + 1 + hex.size() + 1 > room) return CKR_FUNCTION_FAILED;
  char stamp[16];
  // EntryTime needs exactly ten digits: the zero padding gives at least that many, the remainder
  // at most, and the clamp keeps a minus sign out.
  StrFormat(stamp, sizeof stamp, "%010lld:", static_cast<long long>(std::max<i64>(Now(), 0) % 10000000000ll));
  const std::string value = stamp + hex;
  if (!config.SetString(key.c_str(), entry.c_str(), value.c_str())) return CKR_FUNCTION_FAILED;
  SaveText(key, &config);
  return CKR_OK;
}

CK_RV CCache::RemoveData(const std::string& key, const CardPath& path) {
  Guard hold(lock_);
  if (!IsEnabled(key)) return CKR_FUNCTION_FAILED;
  CConfig config;
  LoadText(key, &config);
  const std::string entry = MakeEntryKey(path);
  const char* stored = nullptr;
  const bool present = config.GetString(key.c_str(), entry.c_str(), &stored, nullptr);
  // Removing an entry that is not there is reported as a failure, and nothing is written.
  if (!present) return CKR_FUNCTION_FAILED;
  config.Delete(key.c_str(), entry.c_str());
  SaveText(key, &config);
  return CKR_OK;
}

bool CCache::HasEntries(const std::string& key) {
  Guard hold(lock_);
  if (!IsEnabled(key)) return false;
  CConfig config;
  LoadText(key, &config);
  return HasValues(&config, key.c_str());
}

// ---- clearing, unknown status, the update counter -----------------------------------------

bool CCache::AcceptUnknownStatus(const std::string& key, CConfig* config) {
  // With 5 minutes, a first unknown status at second 1000 stores the stamp and returns false. One
  // at 1200 lies before 1300 and returns true, so Clear keeps the data. One at 1300 returns false,
  // and Clear then removes the old stamp too, so that the next starts a new period.
  const u32 minutes = settings_.acceptUnknown;
  if (!minutes) return false;
  i64 stamp = 0;
  const i64 now = Now();
  if (config->GetNumber64(kUnknownSection, "time", &stamp, nullptr)) {
    const i64 end = stamp + static_cast<i64>(minutes) * 60;
    if (now >= end) return false;
    TraceMessage("Cache - Ignore reset (will accept unknown status for %u min)",
                 static_cast<u32>((end - now) / 60));
    return true;
  }
  char text[24];
  StrFormat(text, sizeof text, "%lld", static_cast<long long>(now));
  config->SetString(kUnknownSection, "time", text);
  SaveText(key, config);
  return false;
}

// Without unknownStatus the card's text is removed at once. With it, AcceptUnknownStatus may keep
// everything; otherwise at most the stamp remains.
void CCache::Clear(const std::string& key, bool unknownStatus) {
  Guard hold(lock_);
  if (!IsEnabled(key)) return;
  std::string kept;
  if (unknownStatus) {
    CConfig config;
    LoadText(key, &config);
    if (AcceptUnknownStatus(key, &config)) return;
    // A stamp made just now starts the grace period: it outlives this
    // reset so that the next unknown status within it keeps the data.
    i64 stamp = 0;
    if (config.GetNumber64(kUnknownSection, "time", &stamp, nullptr) &&
        Now() < stamp + static_cast<i64>(settings_.acceptUnknown) * 60) {
      CConfig only;
      char text[24];
      StrFormat(text, sizeof text, "%lld", static_cast<long long>(stamp));
      if (only.OpenMemory("", 0, true) && only.SetString(kUnknownSection, "time", text)) kept = Text(&only);
    }
  }
  StoreText(key, kept);
}

bool CCache::SeenToday(const std::string& key) {
  char now[24] = {};
  HelperFormatGeneralizedTime(0, now, sizeof now);
  // The first eight characters of a generalized time are year, month and day, so the list of seen
  // keys starts afresh when the date changes.
  const std::string date(now, strnlen(now, 8));
  if (date != seenDate_) {
    seenDate_ = date;
    seen_.clear();
  }
  // Keys are kept one per line, and the line breaks on both sides make the search match whole
  // keys: "AB1" is not found in "XAB1". IsEnabled refuses control characters, so a key cannot
  // contain a line break.
  const std::string mark = "\n" + key + "\n";
  if (("\n" + seen_).find(mark) != std::string::npos) return true;
  seen_ += key + "\n";
  return false;
}

// Writes counter_, not a parameter, so the caller must have set it first. The config was loaded
// before Clear emptied the stores; saving it puts back its other sections, such as the
// unknown-status stamp, beside the new counter.
void CCache::ResetCounter(const std::string& key, CConfig* config, bool known) {
  if (known) Clear(key, false);
  config->Delete(key.c_str(), nullptr);
  config->SetHex64(key.c_str(), kCounterKey, counter_);
  SaveText(key, config);
}

// Returns true when the card's text was reset. An unknown counter is replaced by the last one this
// object was given, and a known one is remembered even if validation is off.
bool CCache::CheckUpdateCounter(const std::string& key, u32 counter) {
  Guard hold(lock_);
  if (!IsEnabled(key)) return false;
  if (counter == kCounterUnknown)
    counter = counter_;
  else
    counter_ = counter;
  if (!settings_.validateCounter) return false;
  CConfig config;
  if (counter == kCounterUnknown) {
    TraceMessage("Cache - Unknown or unused update counter");
    // Without a counter, changes to the card cannot be detected, so the text is dropped once per
    // key and day instead of at each call.
    if (SeenToday(key)) return false;
    TraceMessage("Cache - Update counter will be reset");
    // The config starts empty rather than loaded, so saving it replaces the whole text and no
    // separate Clear is needed.
    config.OpenMemory("", 0, true);
    ResetCounter(key, &config, false);
    return true;
  }
  if (!LoadText(key, &config)) {
    // Nothing cached to drop; the counter is kept for what comes.
    config.SetHex64(key.c_str(), kCounterKey, counter);
    SaveText(key, &config);
    return false;
  }
  i64 stored = 0;
  // Entries stored without a counter cannot be matched to the card's state and are dropped like
  // outdated ones. With 0x12 stored, a counter of 0x13 resets the section to that number alone;
  // the next call with 0x13 returns false.
  if (!config.GetNumber64(key.c_str(), kCounterKey, &stored, nullptr)) {
    TraceMessage("Cache - Update counter will be set");
  } else if (static_cast<u32>(stored) != counter) {
    TraceMessage("Cache - Card updated (%.8X != %.8X)", static_cast<u32>(stored), counter);
  } else {
    return false;
  }
  ResetCounter(key, &config, true);
  return true;
}

// Changes the stored counter but keeps the entries, so a following CheckUpdateCounter with the
// same number does not drop them. A card without stored text gets none; the number is then
// remembered in counter_ alone.
void CCache::SetCounter(const std::string& key, u32 counter) {
  Guard hold(lock_);
  counter_ = counter;
  if (!IsEnabled(key)) return;
  CConfig config;
  if (!LoadText(key, &config)) return;
  config.SetHex64(key.c_str(), kCounterKey, counter);
  SaveText(key, &config);
}

// ---- the card-cache set ---------------------------------------------------------------------

bool CCache::HasCardData(const CBuffer& identity) { return HasEntries(CacheCardKey(identity)); }

bool CCache::SetUpdateCounter(const CBuffer& identity, u32 counter) {
  return CheckUpdateCounter(CacheCardKey(identity), counter);
}

void CCache::StoreUpdateCounter(const CBuffer& identity, u32 counter) { SetCounter(CacheCardKey(identity), counter); }

// A nonzero flag makes HexToBytes end the result where the DER object ends.
CK_RV CCache::GetValue(const CBuffer& identity, const CardPath& path, ByteString* out, u32 flag) {
  return ReadData(CacheCardKey(identity), path, out, flag != 0);
}

CK_RV CCache::SetValue(const CBuffer& identity, const CardPath& path, const u8* bytes, u32 length, bool isPrivate) {
  // What only a login shows stays on the card, out of the shared store.
  return WriteData(CacheCardKey(identity), path, bytes, length, isPrivate);
}

CK_RV CCache::RemoveValue(const CBuffer& identity, const CardPath& path) {
  return RemoveData(CacheCardKey(identity), path);
}

// With check set, the data may survive within the grace period of AcceptUnknownStatus; without it,
// the card's text is removed.
void CCache::Invalidate(const CBuffer& identity, bool check) { Clear(CacheCardKey(identity), check); }
