#include "core/StorageDb.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/StorageCache.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "system/OsEnvironment.h"
#include "system/OsFileSecurity.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsPath.h"
#include "system/OsPrivateFile.h"
#include "system/OsTrust.h"
#include "system/Protect.h"

namespace {

constexpr u32 kCompanionLimit = 258;
constexpr const char* kExternalPrefix = "storage:";
constexpr u32 kStampLength = 15;

char* NewText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool IsRegistryPath(const char* path) { return path[0] == 'H' && path[1] == 'K'; }
bool IsExternalPath(const char* path) { return std::strncmp(path, kExternalPrefix, 8) == 0; }
bool IsFilePath(const char* path) { return path[0] && !IsRegistryPath(path) && !IsExternalPath(path); }

// Wipes a buffer that held a secret when it goes out of scope.
struct WipedBuffer {
  explicit WipedBuffer(size_t n) : bytes(n, 0) {}
  ~WipedBuffer() { SecureWipe(bytes.data(), static_cast<u32>(bytes.size())); }
  char* data() { return bytes.data(); }
  u32 size() const { return static_cast<u32>(bytes.size()); }
  std::vector<char> bytes;
};

std::string Folder(bool profiles) {
  char buffer[kMaxPath];
  bool ok = profiles ? OsGetKnownFolderPath(kFolderUserProfiles, buffer, sizeof buffer)
                     : OsGetFolderPath(kCsidlProfile, buffer, sizeof buffer);
  if (!ok) return "";
  char real[kMaxPath];
  std::string folder = OsGetRealPath(buffer, real, sizeof real) ? real : buffer;
  if (folder.empty() || folder.back() != kOsSeparator) folder += kOsSeparator;
  return folder;
}

bool HasParentStep(const std::string& path) {
  std::string native = OsNativePath(path.c_str());
  return native == ".." || native.find("/../") != std::string::npos || native.rfind("../", 0) == 0 ||
         (native.size() >= 3 && native.compare(native.size() - 3, 3, "/..") == 0);
}

// The path with its longest existing folder resolved through its links,
// so that a link cannot disguise where the file really is.
std::string RealLocation(const std::string& path) {
  std::string native = OsNativePath(path.c_str());
  for (size_t at = native.rfind(kOsSeparator); at != std::string::npos && at > 0;
       at = native.rfind(kOsSeparator, at - 1)) {
    char real[kMaxPath];
    if (OsGetRealPath(native.substr(0, at).c_str(), real, sizeof real)) {
      return std::string(real) + native.substr(at);
    }
  }
  return native;
}

// True when the file path lies in the profile folder of another user.
bool IsInForeignProfile(const char* path) {
  if (!IsFilePath(path)) return false;
  if (HasParentStep(path)) return true;
  std::string profiles = Folder(true);
  std::string own = Folder(false);
  // Without a profiles folder of its own (the root folder) there is no
  // other profile to tell apart.
  if (profiles.size() < 2 || own.size() <= profiles.size()) return false;
  std::string real = RealLocation(path);
  return real.compare(0, profiles.size(), profiles) == 0 && real.compare(0, own.size(), own) != 0;
}

// A database file is made (or kept) private to its owner before anything
// writes it, so that no version of it is ever readable by others.
bool PrepareWrite(const char* path) {
  if (!IsFilePath(path)) return true;
  return HelperCreateParentPath(path) && OsEnsurePrivateFile(path);
}

struct StoragePath {
  StoragePath() : text(StorageGetPath()) {}
  ~StoragePath() { std::free(text); }
  StoragePath(const StoragePath&) = delete;
  StoragePath& operator=(const StoragePath&) = delete;
  char* text;
};

// The path resolved once for the calls inside a StoragePathHold.
struct PinnedPath {
  std::mutex lock;
  u32 holds = 0;
  bool resolved = false;
  char* text = nullptr;  // null when there is none
};

constinit PinnedPath g_pinned;

char* ResolvePath();

bool OpenAt(const char* path, bool writable, CConfig* config) {
  if (IsFilePath(path)) {
    bool ready = writable ? PrepareWrite(path) : OsIsPrivateFile(path);
    if (!ready) {
      // A missing file simply has no entries; anything else is refused.
      if (writable || HelperPathExists(path)) {
        TraceMessage("Storage - Refused '%s': not a private file of this user", path);
      }
      return false;
    }
  }
  return config->OpenSource(path, writable, true, false);
}

// The database's entries for reading. A file's entries are kept while the
// file keeps its stamp (a stamp of a file written just now is not trusted);
// the registry and the host program's storage are read each time.
class EntryReader {
 public:
  EntryReader() = default;
  ~EntryReader() {
    if (opened_) config_.Close();
  }
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // False when there is no database to read.
  bool Open() {
    StoragePath path;
    if (!path.text) return false;
    if (!IsFilePath(path.text)) return opened_ = OpenAt(path.text, false, &config_);
    if (!OsIsPrivateFile(path.text)) return opened_ = OpenAt(path.text, false, &config_);
    OsFileStamp before{};
    const bool stamped = OsGetFileStamp(path.text, &before);
    if (stamped && (kept_ = StorageCacheFind(path.text, before))) return true;
    CConfig config;
    if (!config.OpenSource(path.text, false, true, false)) return false;
    auto entries = std::make_shared<StorageEntries>();
    u32 cursor = 0;
    const u8* bytes = nullptr;
    u32 length = 0;
    for (const char* name = config.EnumData(&bytes, &length, &cursor); name;
         name = config.EnumData(&bytes, &length, &cursor)) {
      entries->push_back(StorageEntry{name, std::vector<u8>(bytes, bytes + length)});
    }
    config.Close();
    OsFileStamp after{};
    if (stamped && OsGetFileStamp(path.text, &after) && after == before && OsIsStampSettled(after)) {
      StorageCacheKeep(path.text, after, entries);
    }
    kept_ = std::move(entries);
    return true;
  }

  bool Find(const char* name, const u8** bytes, u32* length) {
    *bytes = nullptr;
    *length = 0;
    if (opened_) return config_.GetData(name, bytes, length);
    if (!kept_) return false;
    for (const StorageEntry& entry : *kept_) {
      if (StrCompareNoCase(entry.name.c_str(), name) != 0) continue;
      *bytes = entry.bytes.data();
      *length = static_cast<u32>(entry.bytes.size());
      return true;
    }
    return false;
  }

  const char* Next(const u8** bytes, u32* length, u32* cursor) {
    if (opened_) return config_.EnumData(bytes, length, cursor);
    *bytes = nullptr;
    *length = 0;
    if (!kept_ || *cursor >= kept_->size()) return nullptr;
    const StorageEntry& entry = (*kept_)[(*cursor)++];
    *bytes = entry.bytes.data();
    *length = static_cast<u32>(entry.bytes.size());
    return entry.name.c_str();
  }

 private:
  CConfig config_;
  bool opened_ = false;
  std::shared_ptr<const StorageEntries> kept_;
};

// The sealed form of a value: ProtectText's bytes (device-bound under the
// store's key name) behind a mark byte, protected for the user. A value that
// is itself Base64 (a token's blob) is sealed as the bytes it stands for
// (kSealMarkBase64) and given back as the same text; others as their text
// (kSealMark). The earlier form protected the Base64 text of those bytes as
// a UTF-16 credential text (OsProtectUserData), which takes 2.7 times the
// room; it is still read, and its first plain byte is a Base64 character.
constexpr u8 kSealMark = 0;
constexpr u8 kSealMarkBase64 = 1;

// Frees a buffer that held a secret, wiped.
struct WipedMalloc {
  u8* bytes = nullptr;
  u32 length = 0;
  ~WipedMalloc() {
    if (bytes) SecureWipe(bytes, length);
    std::free(bytes);
  }
};

// The bytes of a text that is their Base64 exactly as Base64Encode writes
// it; false for any other text.
bool DecodeExactBase64(const char* text, u32 n, WipedMalloc* bytes) {
  if (n == 0 || n % 4 || !IsBase64TextN(text, n)) return false;
  const int decoded = Base64Decode(&bytes->bytes, text, n);
  if (decoded <= 0) return false;
  bytes->length = static_cast<u32>(decoded);
  char* again = Base64Encode(bytes->bytes, bytes->length);
  const bool same = again && std::strlen(again) == n && std::memcmp(again, text, n) == 0;
  if (again) SecureWipe(again, static_cast<u32>(std::strlen(again)));
  std::free(again);
  return same;
}

bool Seal(const char* text, std::vector<u8>* sealed) {
  const size_t n = std::strlen(text);
  if (n >= 0xFFFFFF00u) return false;
  WipedMalloc decoded;
  const bool base64 = DecodeExactBase64(text, static_cast<u32>(n), &decoded);
  const u8* data = base64 ? decoded.bytes : reinterpret_cast<const u8*>(text);
  const u32 length = base64 ? decoded.length : static_cast<u32>(n);
  WipedMalloc encrypted;
  if (!ProtectTextBytes(true, kStorageKeyName, data, length, &encrypted.bytes, &encrypted.length, true))
    return false;
  std::vector<u8> plain(size_t{encrypted.length} + 1);
  plain[0] = base64 ? kSealMarkBase64 : kSealMark;
  std::memcpy(plain.data() + 1, encrypted.bytes, encrypted.length);
  WipedMalloc out;
  const bool ok =
      OsProtectUserBytes(true, plain.data(), static_cast<u32>(plain.size()), &out.bytes, &out.length);
  SecureWipe(plain.data(), static_cast<u32>(plain.size()));
  if (!ok) return false;
  sealed->assign(out.bytes, out.bytes + out.length);
  return true;
}

// The earlier form: the UTF-16 units of the protected text's Base64.
char* UnsealCredentialText(const u8* plain, u32 length) {
  if (length == 0 || length % 2) return nullptr;
  WipedBuffer text(length / 2 + 1);
  for (u32 i = 0; i < length / 2; ++i) {
    const u32 unit = plain[2 * i] | (u32{plain[2 * i + 1]} << 8);
    if (unit == 0 || unit > 0x7F) return nullptr;
    text.data()[i] = static_cast<char>(unit);
  }
  text.data()[length / 2] = 0;
  if (!ProtectText(false, kStorageKeyName, text.data(), text.size(), true)) return nullptr;
  return NewText(text.data());
}

char* Unseal(const u8* bytes, u32 length) {
  WipedMalloc plain;
  if (!OsProtectUserBytes(false, bytes, length, &plain.bytes, &plain.length) || plain.length == 0)
    return nullptr;
  const u8 mark = plain.bytes[0];
  if (mark != kSealMark && mark != kSealMarkBase64) return UnsealCredentialText(plain.bytes, plain.length);
  WipedMalloc text;
  if (!ProtectTextBytes(false, kStorageKeyName, plain.bytes + 1, plain.length - 1, &text.bytes, &text.length,
                        true))
    return nullptr;
  if (mark == kSealMarkBase64) return text.length ? Base64Encode(text.bytes, text.length) : nullptr;
  char* result = reinterpret_cast<char*>(text.bytes);  // terminated behind its bytes
  text.bytes = nullptr;
  return result;
}

bool IsDigitIn(char c, char low, char high) { return c >= low && c <= high; }

// 'YYYYMMDDHHMMSSZ' with the first digit of year, month, day, hour, minute
// and second in their ranges.
bool IsTimeStamp(const char* text) {
  if (std::strlen(text) != kStampLength || text[kStampLength - 1] != 'Z') return false;
  for (u32 i = 0; i + 1 < kStampLength; ++i) {
    if (!IsDigitIn(text[i], '0', '9')) return false;
  }
  struct Limit {
    u32 at;
    char low, high;
  } const limits[] = {{0, '1', '2'}, {4, '0', '1'},  {6, '0', '3'},
                      {8, '0', '2'}, {10, '0', '5'}, {12, '0', '5'}};
  for (const Limit& limit : limits) {
    if (!IsDigitIn(text[limit.at], limit.low, limit.high)) return false;
  }
  return true;
}

bool IsDated(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot && IsTimeStamp(dot + 1);
}

// The stored bytes of an entry in the database of one profile, as Base64.
// The file must be the profile owner's: a user's storage counts only when
// it lies in that user's own profile.
char* ReadProfileEntry(const std::string& profile, const std::string& relative, const char* name) {
  OsFileOwnerInfo folder{};
  OsFileOwnerInfo file{};
  std::string path = profile + "/" + relative;
  if (!OsGetFileOwner(profile.c_str(), &folder) || folder.link || !folder.directory) return nullptr;
  if (!OsGetFileOwner(path.c_str(), &file) || file.link || file.directory || file.owner != folder.owner) {
    return nullptr;
  }
  CConfig* config = OpenConfigFile(path.c_str(), false, true, false);
  if (!config) return nullptr;
  const u8* bytes = nullptr;
  u32 length = 0;
  char* result = config->GetData(name, &bytes, &length) && length ? Base64Encode(bytes, length) : nullptr;
  ReleaseConfig(config);
  return result;
}

}  // namespace

bool HelperGetConfigCompanionPath(const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!name || !name[0] || !buffer || size == 0) return false;
  try {
    char local[kMaxPath];
    if (!OsGetConfigurationPath(true, local, sizeof local, false)) return false;
    std::string path = local;
    if (IsRegistryPath(local)) {
      std::string upper = name;
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      path += "\\_" + upper;
    } else {
      // Only a dot of the file name starts the extension; one in a folder
      // name would put the companion in another folder.
      size_t nameAt = OsFileNameOffset(local);
      size_t dot = path.rfind('.');
      if (dot == std::string::npos || dot < nameAt) return false;
      path.insert(dot, std::string("_") + name);
    }
    if (path.size() > kCompanionLimit || path.size() >= size) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

StoragePathHold::StoragePathHold() {
  std::lock_guard<std::mutex> hold(g_pinned.lock);
  ++g_pinned.holds;
}

StoragePathHold::~StoragePathHold() {
  std::lock_guard<std::mutex> hold(g_pinned.lock);
  if (g_pinned.holds && --g_pinned.holds == 0) {
    g_pinned.resolved = false;
    std::free(g_pinned.text);
    g_pinned.text = nullptr;
  }
}

char* StorageGetPath() {
  bool pin = false;
  {
    std::lock_guard<std::mutex> hold(g_pinned.lock);
    if (g_pinned.resolved) return g_pinned.text ? NewText(g_pinned.text) : nullptr;
    pin = g_pinned.holds != 0;
  }
  // Resolved outside the lock: reading the configuration may come back here.
  char* path = ResolvePath();
  if (!pin) return path;
  std::lock_guard<std::mutex> hold(g_pinned.lock);
  if (g_pinned.holds == 0 || g_pinned.resolved) return path;
  char* kept = path ? NewText(path) : nullptr;
  if (path && !kept) return path;
  g_pinned.text = kept;
  g_pinned.resolved = true;
  return path;
}

namespace {

// The last path resolved and what it was resolved from: the same local
// configuration, root and account give the same path without walking the
// profile folders through their links again (every soft-token call asks).
struct ResolveInputs {
  const ProcessContext* context = nullptr;
  bool useConfiguration = false;
  u32 user = 0;
  std::string local, root, home;

  // False while the local configuration's path is not settled yet.
  bool Take(const ProcessContext* ctx) {
    if (!ctx->localConfigPath[0]) return false;
    context = ctx;
    useConfiguration = ctx->settings.dataStoreUseConfiguration;
    user = OsGetUserId();
    local = ctx->localConfigPath;
    root = Text(OsGetEnvironmentVariable("VEMOX_ROOT"));
    home = Text(OsGetEnvironmentVariable("HOME"));
    return true;
  }
  // The same inputs as now, without copying them; the caller asks for the
  // user before it takes a lock, since a system call may give up the CPU.
  bool Match(const ProcessContext* ctx, u32 userNow) const {
    return context == ctx && ctx->localConfigPath[0] &&
           useConfiguration == ctx->settings.dataStoreUseConfiguration && user == userNow &&
           local == ctx->localConfigPath && root == Text(OsGetEnvironmentVariable("VEMOX_ROOT")) &&
           home == Text(OsGetEnvironmentVariable("HOME"));
  }
  bool Match(const ProcessContext* ctx) const { return Match(ctx, OsGetUserId()); }
  static const char* Text(const char* value) { return value ? value : ""; }
};

// Every PKCS#11 call of a soft token asks for the path: the threads share
// the kept one.
struct ResolvedPath {
  std::shared_mutex lock;
  bool kept = false;
  ResolveInputs inputs;
  bool refused = false;
  std::string path;
};

ResolvedPath& LastResolved() {
  static ResolvedPath* last = new ResolvedPath;
  return *last;
}

char* ResolvePath() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  try {
    if (ctx->storageRead && ctx->storageWrite) {
      return NewText(std::string(kExternalPrefix) + ctx->key + ".db");
    }
    ResolvedPath& last = LastResolved();
    {
      const u32 user = OsGetUserId();
      std::shared_lock<std::shared_mutex> hold(last.lock);
      if (last.kept && last.inputs.Match(ctx, user)) {
        if (!last.refused) return NewText(last.path);
        TraceMessage("Storage - Refused '%s': another user's profile", last.path.c_str());
        return nullptr;
      }
    }
    ResolveInputs inputs;
    const bool settled = inputs.Take(ctx);
    char path[kMaxPath];
    bool found = ctx->settings.dataStoreUseConfiguration
                     ? OsGetConfigurationPath(true, path, sizeof path, true)
                     : HelperGetConfigCompanionPath("db", path, sizeof path);
    if (!found) return nullptr;
    const bool refused = IsInForeignProfile(path);
    if (settled && inputs.Match(ctx)) {
      std::lock_guard<std::shared_mutex> hold(last.lock);
      last.kept = true;
      last.inputs = std::move(inputs);
      last.refused = refused;
      last.path = path;
    }
    if (refused) {
      TraceMessage("Storage - Refused '%s': another user's profile", path);
      return nullptr;
    }
    return NewText(path);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool StorageOpen(bool writable, CConfig* config) {
  if (!config) return false;
  StoragePath path;
  return path.text && OpenAt(path.text, writable, config);
}

bool StorageHasEntry(const char* name) {
  if (!name || !name[0]) return false;
  try {
    EntryReader reader;
    if (!reader.Open()) return false;
    const u8* bytes = nullptr;
    u32 length = 0;
    return reader.Find(name, &bytes, &length) && length > 0;
  } catch (...) {
    return false;
  }
}

char* HelperCacheGet(const char* name) {
  if (!name || !name[0]) return nullptr;
  try {
    std::vector<u8> stored;
    {
      EntryReader reader;
      if (!reader.Open()) return nullptr;
      const u8* bytes = nullptr;
      u32 length = 0;
      if (reader.Find(name, &bytes, &length) && length) stored.assign(bytes, bytes + length);
    }
    if (stored.empty()) return nullptr;
    const u32 length = static_cast<u32>(stored.size());
    if (char* kept = StorageCacheUnsealed(name, stored.data(), length)) return kept;
    char* text = Unseal(stored.data(), length);
    if (text) StorageCacheKeepUnsealed(name, stored.data(), length, text);
    return text;
  } catch (...) {
    return nullptr;
  }
}

u32 HelperCacheSet(const char* name, const char* text) {
  if (!name || !name[0]) return kStorageFailed;
  bool ok = false;
  bool full = false;
  try {
    OsFileStamp stampBefore{};
    const bool stamped = StorageGetStamp(&stampBefore);
    i64 before = StorageGetTime();
    std::vector<u8> sealed;
    if (!text || Seal(text, &sealed)) {
      CConfig config;
      if (StorageOpen(true, &config)) {
        ok = text ? config.SetData(name, sealed.data(), static_cast<u32>(sealed.size()))
                  : config.DeleteData(name);
        ok = config.Close(&full) && ok;
      }
      StorageCacheForgetEntries();
      // What was just sealed needs no unsealing when read back.
      if (ok && text) {
        StorageCacheKeepUnsealed(name, sealed.data(), static_cast<u32>(sealed.size()), text);
      } else {
        StorageCacheKeepUnsealed(name, nullptr, 0, nullptr);
      }
    }
    // A database the write replaced carries the write's own time; writing
    // it again within the same second would change nothing but the cost.
    OsFileStamp stampAfter{};
    if (!stamped || !StorageGetStamp(&stampAfter) || stampAfter == stampBefore) StorageTouch(before);
  } catch (...) {
    ok = false;
  }
  if (ok) return 0;
  return full ? kStorageFull : kStorageFailed;
}

char* StorageFindInAllProfiles(const char* name) {
  if (!name || !name[0]) return nullptr;
  char** folders = nullptr;
  try {
    StoragePath path;
    if (!path.text || !IsFilePath(path.text)) return nullptr;
    std::string profiles = Folder(true);
    std::string own = Folder(false);
    std::string real = RealLocation(path.text);
    // Only a database inside the user's profile has a place that every
    // other profile repeats.
    if (profiles.size() < 2 || own.size() <= profiles.size() ||
        own.compare(0, profiles.size(), profiles) != 0 || real.compare(0, own.size(), own) != 0) {
      return nullptr;
    }
    std::string relative = real.substr(own.size());
    char* result = nullptr;
    HelperListFolders(profiles.c_str(), "*", &folders);
    for (char** folder = folders; folder && *folder && !result; ++folder) {
      std::string profile = *folder;
      while (profile.size() > 1 && OsIsSeparator(profile.back())) profile.pop_back();
      result = ReadProfileEntry(profile, relative, name);
    }
    TextListFree(&folders);
    return result;
  } catch (...) {
    TextListFree(&folders);
    return nullptr;
  }
}

i64 StorageGetTime() {
  StoragePath path;
  if (!path.text) return 0;
  i64 time = GetConfigPathTime(path.text, false);
  if (time == 0 && PrepareWrite(path.text)) time = GetConfigPathTime(path.text, true);
  return time;
}

void StorageTouch(i64 before) {
  StoragePath path;
  if (!path.text) return;
  if (before != 0 && GetConfigPathTime(path.text, false) != before) return;
  if (PrepareWrite(path.text)) GetConfigPathTime(path.text, true);
}

bool StorageGetStamp(OsFileStamp* stamp) {
  StoragePath path;
  return path.text && IsFilePath(path.text) && OsGetFileStamp(path.text, stamp);
}

char* StorageListEntries(const char* prefix, bool skipDated) {
  if (!prefix) prefix = "";
  try {
    EntryReader reader;
    if (!reader.Open()) return nullptr;
    size_t skip = std::strlen(prefix);
    std::string list;
    u32 cursor = 0;
    const u8* bytes = nullptr;
    u32 length = 0;
    for (const char* name = reader.Next(&bytes, &length, &cursor); name;
         name = reader.Next(&bytes, &length, &cursor)) {
      if (std::strncmp(name, prefix, skip) != 0) continue;
      const char* rest = name + skip;
      if (skipDated && IsDated(rest)) continue;
      if (!list.empty()) list += ';';
      list += rest;
    }
    return list.empty() ? nullptr : NewText(list);
  } catch (...) {
    return nullptr;
  }
}

void HelperClearTemp() {
  try {
    char folder[kMaxPath];
    if (OsGetUserDataDirectory(true, folder, sizeof folder, false)) HelperDeleteTempFiles(folder);
    if (OsGetUserDataDirectory(false, folder, sizeof folder, false)) HelperDeleteTempFiles(folder);
    if (HelperGetTempPath(folder, sizeof folder)) HelperDeleteTempFiles(folder);
    char cache[kMaxPath];
    if (HelperGetConfigCompanionPath("cache", cache, sizeof cache) && IsFilePath(cache) &&
        !IsInForeignProfile(cache) && HelperPathExists(cache)) {
      HelperDeleteFile(cache);
    }
    DeleteConfigValue("Temp", nullptr, false);
  } catch (...) {
  }
}
