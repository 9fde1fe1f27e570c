// Run-time binding of system libraries: search, signer check, the three
// library states and the exception policy shared by every loader.
#include "system/Load.h"

#include <algorithm>
#include <list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/NumberText.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsTrust.h"

namespace {

constexpr u32 kSignerSize = 256;
constexpr u32 kMaxLoadEntry = 99;
constexpr u32 kExceptionPause = 999;
constexpr u32 kErrorModNotFound = 126;

// ---- Linux counterparts of the system libraries ----

struct LibraryMapping {
  const char* library;  // the Windows name, compared without case
  const char* file;     // the Linux library file
};

constexpr LibraryMapping kLibraryMap[] = {
    {"winscard", "libpcsclite.so.1"},
    {"OpenSSL", "libcrypto.so.3"},
    {"nss3", "libnss3.so"},
    {"zlib", "libz.so.1"},
};

// Built-in stand-ins and the process-wide loaders. Both are made on first
// use and never destroyed, so that loaders built and released around the
// static objects of other modules always find them.
struct BuiltinEntry {
  const LoadBuiltinLibrary* library;
  std::string path;  // kLoadBuiltinPrefix and the name
};

struct RegisteredLoader {
  CLoad* loader;
  std::string library;
  bool inResetList;
};

struct LoadRegistry {
  std::mutex lock;
  std::list<BuiltinEntry> builtins;  // a list: mapped names stay where they are
  std::vector<RegisteredLoader> loaders;
};

LoadRegistry& Registry() {
  static LoadRegistry* registry = new LoadRegistry;
  return *registry;
}

// ---- small text helpers ----

bool HasSeparator(const char* text) { return StrFindChar(text, '\\') || StrFindChar(text, '/'); }

bool CopyBounded(char* buffer, u32 size, const char* text) {
  u32 length = StrLength(text);
  if (length >= size) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

bool AssumePathExist() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->settings.assumePathExist;
}

// The signing certificate of a file before it is loaded: the detached
// signature beside the library. Verifying one needs the signature
// cryptography of the certificate layer, which this build does not have,
// so every file counts as unsigned: a library that must have a signer is
// refused, and one without such a demand loads unchecked.
bool GetFileSigner(const char* path, u8** certificate, u32* length) {
  OsByteBlock signer{nullptr, 0};
  bool found = OsGetFileSigner(path, &signer);
  *certificate = found ? signer.data : nullptr;
  *length = found ? signer.length : 0;
  if (!found) OsByteBlockFree(&signer);
  return found;
}

// Decoding a certificate and matching its issuer name belong to the
// certificate layer; without it no certificate decodes.
bool IssuerMatches(const u8* certificate, u32 length, const char* pattern) {
  (void)certificate;
  (void)length;
  (void)pattern;
  return false;
}
bool CertificateDecodes(const u8* certificate, u32 length) {
  (void)certificate;
  (void)length;
  return false;
}

// A snapshot of the loaders of the lists, so that no registry lock is held
// while a loader loads or unloads.
std::vector<CLoad*> ResetListSnapshot() {
  std::vector<CLoad*> out;
  try {
    LoadRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const RegisteredLoader& entry : r.loaders) {
      if (entry.inResetList) out.push_back(entry.loader);
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace

// ---- the write scope: load and release, exclusive and re-entrant ----

class CLoad::WriteScope {
 public:
  explicit WriteScope(CLoad* loader) : loader_(loader) {
    if (loader_->OwnedByThisThread()) return;
    loader_->lock_.lock();
    loader_->writer_.store(std::this_thread::get_id());
    owner_ = true;
  }
  ~WriteScope() {
    if (!owner_) return;
    loader_->writer_.store(std::thread::id());
    loader_->lock_.unlock();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  CLoad* loader_;
  bool owner_ = false;
};

bool CLoad::OwnedByThisThread() const { return writer_.load() == std::this_thread::get_id(); }

// The name may be freed by a release on another thread, so it is read
// under the shared lock (the loading thread holds the lock already).
void CLoad::CopyName(char* buffer, u32 size) {
  buffer[0] = 0;
  if (OwnedByThisThread()) {
    if (name_) StrCopyN(buffer, name_, size - 1);
    return;
  }
  std::shared_lock<std::shared_mutex> guard(lock_);
  if (name_) StrCopyN(buffer, name_, size - 1);
}

CLoad::CallScope::CallScope(CLoad* loader) : loader_(loader) {
  // Inside its own load or release a loader reads unavailable to itself.
  if (loader_->OwnedByThisThread()) return;
  // A release may slip in between the resolve and the shared lock; another
  // try then loads the library again. Releases are rare (the exception
  // policy, the shut-down), so a few tries always suffice in practice.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!loader_->Resolve()) return;
    loader_->lock_.lock_shared();
    if (loader_->IsLoaded()) {
      entered_ = true;
      return;
    }
    loader_->lock_.unlock_shared();
  }
}

void CLoad::CallScope::Leave() {
  if (!entered_) return;
  entered_ = false;
  loader_->lock_.unlock_shared();
}

// ---- life cycle ----

CLoad::CLoad() = default;

CLoad::~CLoad() {
  {
    WriteScope scope(this);
    UnloadLocked();
    // An unavailable library keeps the name it was asked for until here.
    std::free(name_);
    name_ = nullptr;
  }
  handle_.store(kUnavailable);
}

bool CLoad::Resolve() { return false; }

bool CLoad::IsLoaded() {
  OsHandle handle = handle_.load();
  return handle != nullptr && handle != kUnavailable;
}

bool CLoad::IsAvailable() { return Resolve(); }

void CLoad::ResetFailed() {
  OsHandle expected = kUnavailable;
  handle_.compare_exchange_strong(expected, nullptr);
}

void CLoad::Unload() {
  WriteScope scope(this);
  UnloadLocked();
}

void CLoad::UnloadLocked() {
  OsHandle handle = handle_.load();
  if (handle == kUnavailable) return;
  if (handle != nullptr && builtin_ == nullptr) OsFreeLibrary(handle);
  builtin_ = nullptr;
  handle_.store(nullptr);
  std::free(name_);
  name_ = nullptr;
  exceptionCount_.store(0);
}

void CLoad::UnloadEntries(void** entries, size_t count) {
  WriteScope scope(this);
  for (size_t i = 0; i < count; ++i) entries[i] = nullptr;
  UnloadLocked();
}

bool CLoad::ResolveEntries(const char* library, const char* const* names, size_t count, void** entries,
                           const bool* mandatory) {
  OsHandle handle = handle_.load();
  if (handle != nullptr && handle != kUnavailable) return true;
  // Unavailable to the loading thread itself. Another thread decides under
  // the lock: the same mark stands for a load in progress, which it waits
  // for, and for a failed one (read without the lock, a load that ended
  // between the two reads was taken for a failure).
  if (handle == kUnavailable && OwnedByThisThread()) return false;
  WriteScope scope(this);
  if (handle_.load() == nullptr && LoadLocked(library)) {
    bool complete = true;
    for (size_t i = 0; i < count; ++i) {
      entries[i] = GetProcAddress(names[i]);
      if (!entries[i] && mandatory && mandatory[i]) complete = false;
    }
    if (!complete) {
      for (size_t i = 0; i < count; ++i) entries[i] = nullptr;
      UnloadLocked();
      handle_.store(kUnavailable);
    }
  }
  return IsLoaded();
}

void* CLoad::GetProcAddress(const char* function) {
  if (!IsLoaded() || !function) return nullptr;
  if (builtin_) {
    for (u32 i = 0; i < builtin_->count; ++i) {
      if (StrCompare(builtin_->functions[i].name, function) == 0) return builtin_->functions[i].address;
    }
    return nullptr;
  }
  return OsGetProcAddress(handle_.load(), function);
}

// ---- loading ----

bool CLoad::Load(const char* library) {
  WriteScope scope(this);
  return LoadLocked(library);
}

bool CLoad::LoadLocked(const char* library) {
  OsHandle current = handle_.load();
  if (current != nullptr) return current != kUnavailable;
  handle_.store(kUnavailable);
  std::free(name_);
  name_ = StrDuplicate(library);
  if (!name_) return false;

  char path[kMaxPath] = {};
  char signer[kSignerSize] = {};
  bool checkSigner = false;
  if (HasSeparator(library)) {
    if (!CopyBounded(path, sizeof path, library)) {
      TraceMessage("Load - Library '%s' not available [%s]", library, "missing");
      return false;
    }
  } else {
    if (!SearchPath(library, path, signer)) {
      TraceMessage("Load - Library '%s' not available [%s]", library, "missing");
      return false;
    }
    checkSigner = signer[0] && StrCompare(signer, "none") != 0;
  }

  // The signer is checked before the file is loaded, so that no code of a
  // refused library ever runs (its constructors run at load). The library's
  // own stand-ins are part of this module and need no signature.
  const LoadBuiltinLibrary* builtin = nullptr;
  if (StrCompareN(path, kLoadBuiltinPrefix, StrLength(kLoadBuiltinPrefix)) == 0) {
    builtin = LoadFindBuiltin(path + StrLength(kLoadBuiltinPrefix));
  } else if (checkSigner) {
    u8* certificate = nullptr;
    u32 length = 0;
    bool accepted = GetFileSigner(path, &certificate, &length) && CheckSigner(signer, certificate, length);
    std::free(certificate);
    if (!accepted) {
      TraceMessage("Load - Library '%s' not allowed", path);
      return false;
    }
  }

  OsSetLastError(0);
  OsHandle module = builtin ? const_cast<LoadBuiltinLibrary*>(builtin) : OsLoadLibrary(path);
  if (!module) {
    // A file the system could not load counts as a module not found unless
    // the facade named a reason.
    if (OsGetLastError() == 0) OsSetLastError(kErrorModNotFound);
    const char* error = builtin ? "missing" : OsGetLastErrorText();
    TraceMessage("Load - Library '%s' not available [%s]", library, error ? error : "");
    return false;
  }
  char* loadedPath = StrDuplicate(path);
  if (!loadedPath) {
    if (!builtin) OsFreeLibrary(module);
    return false;
  }
  std::free(name_);
  name_ = loadedPath;
  builtin_ = builtin;
  handle_.store(module);
  TraceMessage("Load - Library '%s' available", path);
  return true;
}

// Steps 4 and 5 of the load: section "Load", the system folder, the bare
// name; the signer list of the entry or of "Signer".
bool CLoad::SearchPath(const char* library, char* path, char* signer) {
  CConfig* config = GetConfig();
  bool found = FindLoadEntry(config, library, path, kMaxPath, signer, kSignerSize, &option_);
  if (found && !signer[0] && config &&
      !config->GetStringCopy("Load", "Signer", signer, kSignerSize, nullptr)) {
    signer[0] = 0;
  }
  ReleaseConfig(config);
  return found;
}

bool CLoad::FindLoadEntry(CConfig* config, const char* library, char* path, u32 pathSize, char* signer,
                          u32 signerSize, i32* option) {
  if (!library || !path || pathSize == 0 || !signer || signerSize == 0) return false;
  if (config && config->HasSection("Load")) {
    char entry[kMaxPath];
    // An entry that does not fit the path buffer ends the reading.
    u32 counter = 0;
    while (counter < kMaxLoadEntry &&
           config->GetNumberedCopy("Load", &counter, entry, std::min(pathSize, kMaxPath))) {
      char* comma = StrFindChar(entry, ',');
      if (!comma) continue;
      *comma = 0;
      if (StrCompareNoCase(entry, library) != 0) continue;
      signer[0] = 0;
      char* fieldPath = comma + 1;
      char* fieldSigner = StrFindChar(fieldPath, ',');
      char* fieldOption = nullptr;
      if (fieldSigner) {
        *fieldSigner++ = 0;
        fieldOption = StrFindChar(fieldSigner, ',');
        if (fieldOption) *fieldOption++ = 0;
        if (StrLength(fieldSigner) < signerSize) StrCopy(signer, fieldSigner);
      }
      if (fieldOption && option) *option = static_cast<i32>(TextToNumber(fieldOption));
      // Refused: not even a loader with the fallback flag takes it.
      if (StrCompare(fieldPath, "none") == 0) return false;
      StrCopy(path, fieldPath);
      // A stand-in of this module may be named too.
      if (StrCompareN(path, kLoadBuiltinPrefix, StrLength(kLoadBuiltinPrefix)) == 0) {
        if (LoadFindBuiltin(path + StrLength(kLoadBuiltinPrefix))) return true;
        continue;
      }
      if (FindLibraryFile(path, pathSize)) return true;
    }
  }

  const char* mapped = LoadMapLibraryName(library);
  if (mapped && StrCompareN(mapped, kLoadBuiltinPrefix, StrLength(kLoadBuiltinPrefix)) == 0) {
    // A stand-in of this module is always present where the system keeps
    // its libraries.
    if (!CopyBounded(path, pathSize, mapped)) return false;
    TraceMessage("Load - Path '%s'", path);
    return true;
  }
  char file[kMaxPath];
  file[0] = 0;
  if (mapped) {
    if (!CopyBounded(file, sizeof file, mapped)) return false;
  } else if (!CopyBounded(file, sizeof file, library) ||
             !StrAppendBounded(file, sizeof file, kOsLibrarySuffix)) {
    return false;
  }
  path[0] = 0;
  if (StrAppendBounded(path, pathSize, "%SYSTEM%") && StrAppendBounded(path, pathSize, "/") &&
      StrAppendBounded(path, pathSize, file) && FindLibraryFile(path, pathSize)) {
    return true;
  }
  if (!fallback_) return false;
  return CopyBounded(path, pathSize, file);
}

bool CLoad::FindLibraryFile(char* path, u32 size) {
  if (!path || size == 0) return false;
  if (!HelperExpandPathEx(path, size, false) || !path[0]) return false;
  bool assume = AssumePathExist();
  if (HasSeparator(path)) {
    if (!assume && !OsFileExists(path)) return false;
  } else {
    char candidate[kMaxPath];
    bool found = false;
    for (auto folderOf : {OsGetLibraryDirectory, OsGetSystemDirectory}) {
      if (!folderOf(candidate, sizeof candidate) || !StrAppendBounded(candidate, sizeof candidate, path)) {
        continue;
      }
      if (assume || OsFileExists(candidate)) {
        found = CopyBounded(path, size, candidate);
        break;
      }
    }
    if (!found) return false;
  }
  TraceMessage("Load - Path '%s'", path);
  return true;
}

// ---- signer check ----

bool CLoad::CheckSigner(const char* patterns, const u8* certificate, u32 length) {
  if (StrCompare(patterns, "any") == 0) return true;
  if (!patterns || !patterns[0]) return false;
  if (!CertificateDecodes(certificate, length)) return false;
  u32 size = StrLength(patterns) + 5;
  char* alternative = static_cast<char*>(std::malloc(size));
  char* pattern = static_cast<char*>(std::malloc(size));
  bool accepted = false;
  u32 count = 1;
  for (const char* p = patterns; *p; ++p) count += *p == ';';
  for (u32 i = 0; alternative && pattern && !accepted && i < count; ++i) {
    if (StrGetField(patterns, ';', i, alternative, size) == 0) continue;
    if (StrFindChar(alternative, '=')) {
      StrCopy(pattern, alternative);
    } else {
      StrCopy(pattern, "O=");
      StrCat(pattern, alternative);
      if (!StrFindChar(alternative, '*')) StrCat(pattern, "*");
    }
    accepted = IssuerMatches(certificate, length, pattern);
  }
  std::free(alternative);
  std::free(pattern);
  return accepted;
}

// ---- exception policy ----

void CLoad::OnException(CLoad* loader) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !loader) return;
  if (TraceIsMessageOn()) {
    char name[kMaxPath] = {};
    loader->CopyName(name, sizeof name);
    char text[kMaxPath + 40];
    StrFormat(text, sizeof text, "EXCEPTION: External thrown '%s'", name);
    TraceBanner("Load", text);
  }
  OsSleep(kExceptionPause);
  u32 count = loader->exceptionCount_.fetch_add(1) + 1;
  u32 limit = ctx->settings.reloadOnException;
  if (limit != 0 && count >= limit) loader->Unload();
  // The "ExceptionLoaded" reports belong to the agents' report layer, which
  // this build does not have yet.
}

// ---- text conversion ----

bool CLoad::ToWide(const char* text, char16_t** out) {
  if (!out) return false;
  *out = nullptr;
  if (!text) return true;
  if (!text[0]) {
    *out = static_cast<char16_t*>(std::calloc(1, sizeof(char16_t)));
    return *out != nullptr;
  }
  if (TextToWide(text, out) == 0) {
    std::free(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

bool CLoad::ToText(const char16_t* text, char** out) {
  if (!out) return false;
  *out = nullptr;
  if (!text) return false;
  if (!text[0]) {
    *out = static_cast<char*>(std::calloc(1, 1));
    return *out != nullptr;
  }
  if (WideToUtf8(text, out) == 0) {
    std::free(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

// ---- names, built-ins and configuration ----

const char* LoadMapLibraryName(const char* library) {
  if (!library) return nullptr;
  for (const LibraryMapping& m : kLibraryMap) {
    if (StrCompareNoCase(m.library, library) == 0) return m.file;
  }
  LoadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const BuiltinEntry& entry : r.builtins) {
    if (StrCompareNoCase(entry.library->name, library) == 0) return entry.path.c_str();
  }
  return nullptr;
}

void LoadRegisterBuiltin(const LoadBuiltinLibrary* library) {
  if (!library || !library->name) return;
  try {
    LoadRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const BuiltinEntry& entry : r.builtins) {
      if (entry.library == library) return;
    }
    r.builtins.push_back({library, std::string(kLoadBuiltinPrefix) + library->name});
  } catch (...) {
    // Out of memory: the stand-in stays unknown and its library unavailable.
  }
}

void LoadUnregisterBuiltin(const LoadBuiltinLibrary* library) {
  LoadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.builtins.begin(); it != r.builtins.end(); ++it) {
    if (it->library == library) {
      r.builtins.erase(it);
      return;
    }
  }
}

const LoadBuiltinLibrary* LoadFindBuiltin(const char* library) {
  if (!library) return nullptr;
  LoadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const BuiltinEntry& entry : r.builtins) {
    if (StrCompareNoCase(entry.library->name, library) == 0) return entry.library;
  }
  return nullptr;
}

// ---- registry and the two list operations ----

void LoadRegister(CLoad* loader, const char* library, bool inResetList) {
  if (!loader || !library) return;
  try {
    LoadRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const RegisteredLoader& entry : r.loaders) {
      if (entry.loader == loader) return;
    }
    r.loaders.push_back({loader, library, inResetList});
  } catch (...) {
    // Out of memory: the loader works but is left out of the two lists.
  }
}

void LoadUnregister(CLoad* loader) {
  LoadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  std::erase_if(r.loaders, [loader](const RegisteredLoader& entry) { return entry.loader == loader; });
}

CLoad* LoadFind(const char* library) {
  if (!library) return nullptr;
  LoadRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const RegisteredLoader& entry : r.loaders) {
    if (StrCompareNoCase(entry.library.c_str(), library) == 0) return entry.loader;
  }
  return nullptr;
}

void ResetFailedLoads() {
  for (CLoad* loader : ResetListSnapshot()) loader->ResetFailed();
}

void ReleaseAllLoaders() {
  for (CLoad* loader : ResetListSnapshot()) loader->Unload();
}

bool TestLoadLibrary(const char* library) {
  if (!library) return false;
  CLoad loader;
  return loader.Load(library);
}
