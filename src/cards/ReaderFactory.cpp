/*
 * Decides through the type list which reader sources are active, merges their names and creates
 * the reader object that belongs to a name. LoadReaderTypes sets the type list and loads the
 * settings of the active sources. ListAllReaders then asks those sources and remembers the names
 * per source; CreateReaderByName searches these remembered lists, so a name must have been found
 * by a listing first. External slots bypass the lists and are built straight from the host's
 * record.
 */
#include "cards/ReaderFactory.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "cards/CardServices.h"
#include "cards/PcscSettings.h"
#include "cards/ReaderCTAPI.h"
#include "cards/ReaderExtern.h"
#include "cards/ReaderPCSC.h"
#include "core/Config.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"

namespace {

constexpr u32 kTypeListMax = 31;
constexpr u32 kListBuffer = 4096;

// Written while the supervisor (re)initialises, read by its thread.
std::mutex gGuard;
std::string gTypeList;
std::string gPcscNames;
std::string gYkfNames;
std::string gCtapiNames;

bool TypeOn(const char* word, bool byDefault) { return IsNameInList(word, gTypeList.c_str(), byDefault); }

// "none" is a pattern that matches nothing, so it is looked for as a word.
bool HasWord(const std::string& list, const char* word) {
  // Splits at ';' and compares whole words without regard to case: "std;none" is tested as "std",
  // then as "none" from position 4. The <= lets the empty word after a final ';' be tested too,
  // and the loop ends once `at` passes the size.
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    if (StrCompareNoCase(list.substr(at, end - at).c_str(), word) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Appends one source's names (without its closing NUL) to the list.
void AddSource(const char* implementation, std::string* names, std::string* out) {
  // A source that fails counts as one without readers, so the others are still listed. Example:
  // the 5 bytes "A\0B\0\0" shrink to "A\0B" and are stored as "A\0B\0", ready for the next
  // source's names to follow.
  std::string buffer(kListBuffer, '\0');
  u32 length = kListBuffer;
  if (ListReaders(buffer.data(), &length, implementation) != CKR_OK) length = 0;
  // Trailing NULs end the list; keep the names with their separators.
  while (length && buffer[length - 1] == 0) --length;
  *names = length ? buffer.substr(0, length) + '\0' : std::string();
  *out += *names;
}

bool InList(const std::string& list, const char* name) {
  return IsNameInReaderList(name, list.data(), static_cast<u32>(list.size()));
}

}  // namespace

const char* GetReaderTypeList() { return gTypeList.c_str(); }

void LoadReaderTypes(CConfig* config) {
  char variable[64] = {};
  std::string list;
  // A non-empty variable wins over the configuration, which isn't read then.
  if (CardServiceGetPrefixedVariable("reader-type-list", variable, sizeof variable) && variable[0]) {
    list = variable;
  } else if (config) {
    const char* text = nullptr;
    if (config->GetString("SmartCardReader", "TypeList", &text, nullptr) && text) list = text;
  }
  // The cut to 31 characters comes before the search for "none", so a "none" beyond it has no
  // effect.
  if (list.size() > kTypeListMax) list.resize(kTypeListMax);
  if (HasWord(list, "none")) list = "none";
  {
    std::lock_guard<std::mutex> guard(gGuard);
    gTypeList = list;
  }
  TraceMessage("Reader - Active type list '%s'", list.c_str());
  // Both kinds run over PC/SC and share its settings, so one load serves either or both.
  if (TypeOn("std", true) || TypeOn("ykf", true)) LoadPcscSettings(config, true);
  if (TypeOn("ctapi", true)) LoadCtapiSettings(config);
}

void ReleaseReaderTypes() {
  // Goes by the type list still in force. It must therefore run before LoadReaderTypes replaces
  // the list, or a source dropped from the new list would never be shut down.
  if (TypeOn("std", true) || TypeOn("ykf", true)) PcscShutdown();
  if (TypeOn("ctapi", true)) ReleaseCtapiList();
  std::lock_guard<std::mutex> guard(gGuard);
  gPcscNames.clear();
  gYkfNames.clear();
  gCtapiNames.clear();
}

void ReloadReaderTypes(CConfig* config) {
  ReleaseReaderTypes();
  LoadReaderTypes(config);
}

CK_RV ListAllReaders(char* buffer, u32* size) {
  if (!size) return CKR_FUNCTION_FAILED;
  std::string all;
  std::string pcsc;
  std::string ykf;
  if (TypeOn("std", true)) AddSource(nullptr, &pcsc, &all);
  if (TypeOn("ykf", true)) AddSource(kYkfImplementation, &ykf, &all);
  std::string ctapi;
  if (TypeOn("ctapi", true)) {
    // The first call, without a buffer, yields the needed size; the second fills the string.
    u32 length = 0;
    if (GetCtapiReaderList(nullptr, &length) == CKR_OK && length) {
      ctapi.assign(length, '\0');
      if (GetCtapiReaderList(ctapi.data(), &length) != CKR_OK) length = 0;
      ctapi.resize(length);
    }
    all += ctapi;
  }
  {
    // Stored before the caller's buffer is checked, so even a call that fails for lack of room
    // updates what CreateReaderByName can find. An inactive source stores an empty list.
    std::lock_guard<std::mutex> guard(gGuard);
    gPcscNames = pcsc;
    gYkfNames = ykf;
    gCtapiNames = ctapi;
  }
  const u32 capacity = *size;
  if (all.empty() || !buffer || capacity < 2) {
    *size = 0;
    return CKR_FUNCTION_FAILED;
  }
  // One byte stays for the closing NUL.
  if (all.size() > capacity - 1) {
    all.resize(capacity - 1);
    // Drops a name cut in half. With capacity 6, "AB\0CD\0" is cut to "AB\0CD" and then back to
    // "AB\0", and *size becomes 4. If not even the first name fits, nothing is left, *size is 1
    // and the call fails.
    if (all.back() != 0) {
      const size_t cut = all.find_last_of('\0');
      all.resize(cut == std::string::npos ? 0 : cut + 1);
    }
  }
  std::memcpy(buffer, all.data(), all.size());
  buffer[all.size()] = 0;
  *size = static_cast<u32>(all.size()) + 1;
  return *size < 2 ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Compares whole entries, case included. An empty entry ends the search, and strnlen keeps a last
// entry without a NUL inside `length`.
bool IsNameInReaderList(const char* name, const char* list, u32 length) {
  if (!name || !list) return false;
  const size_t n = std::strlen(name);
  for (u32 at = 0; at < length;) {
    const char* entry = list + at;
    const size_t entryLength = strnlen(entry, length - at);
    if (entryLength == 0) break;
    if (entryLength == n && std::memcmp(entry, name, n) == 0) return true;
    at += static_cast<u32>(entryLength) + 1;
  }
  return false;
}

// The caller owns the new reader. Null means an unknown name or no memory. If two sources report
// the same name, the order here decides: system PC/SC, then YKF, then CT-API.
CReader* CreateReaderByName(const char* name) {
  if (!name || !name[0]) return nullptr;
  std::lock_guard<std::mutex> guard(gGuard);
  if (InList(gPcscNames, name)) return new (std::nothrow) CReaderPCSC(name, nullptr);
  if (InList(gYkfNames, name)) return new (std::nothrow) CReaderPCSC(name, kYkfImplementation);
  if (InList(gCtapiNames, name)) return new (std::nothrow) CReaderCTAPI(name);
  return nullptr;
}

// The caller owns the result; a record of another kind gives null. Readers are returned already
// attached or initialized, so a failure there shows up as null here.
CReader* CreateExternalReader(const ExternalSlotRecord* record) {
  if (!record) return nullptr;
  if (record->kind == kExternalSlotPcsc) {
    auto* reader = new (std::nothrow) CReaderPCSC("Static", nullptr);
    if (!reader) return nullptr;
    if (!reader->AttachExternal(static_cast<PcscContext>(record->pcscContext),
                                static_cast<PcscHandle>(record->pcscCard))) {
      TraceMessage("Reader - Failed to initialize external PC/SC");
      delete reader;
      return nullptr;
    }
    return reader;
  }
  if (record->kind == kExternalSlotCallbacks) {
    ExternCallbacks callbacks{};
    callbacks.user = reinterpret_cast<void*>(record->user);
    callbacks.initialize = reinterpret_cast<ExternInitialize>(record->initialize);
    callbacks.removed = reinterpret_cast<ExternRemoved>(record->removed);
    callbacks.cardPresent = reinterpret_cast<ExternCardPresent>(record->cardPresent);
    callbacks.open = reinterpret_cast<ExternOpen>(record->open);
    callbacks.close = reinterpret_cast<ExternClose>(record->close);
    callbacks.send = reinterpret_cast<ExternSend>(record->send);
    auto* reader = new (std::nothrow) CReaderExtern(callbacks);
    if (!reader) return nullptr;
    if (!reader->Initialize()) {
      TraceMessage("Reader - Failed to initialize external");
      // The destructor runs Release, so a host with a `removed` callback is told of the removal
      // even though initialization failed.
      delete reader;
      return nullptr;
    }
    return reader;
  }
  return nullptr;
}

bool CanWatchReaders() {
  if (TypeOn("extern", false)) return true;
  // PC/SC types count only while PC/SC itself is enabled; otherwise the CT-API type decides.
  if ((TypeOn("std", true) || TypeOn("ykf", true)) && IsPcscEnabled()) return true;
  return TypeOn("ctapi", true);
}
