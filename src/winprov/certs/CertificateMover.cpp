/*
 * Keeps the user's certificate stores in step with what a set of providers currently offers. A
 * settings text becomes a linked list of sources, loading merges their certificates into one list,
 * and a run compares that list with the copy kept from the run before, withdrawing first and
 * adding afterwards. The mover holds this copy, the entries that failed and the worker thread
 * between rounds. Updates either start the worker or ask it for another pass, and one lock covers
 * that decision. The one-shot commands use the same functions on a mover that has no thread.
 */
#include "winprov/certs/CertificateMover.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/GlobalLockTable.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "pki/CertListEntry.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "system/OsError.h"
#include "system/OsThread.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/ksp/KspSettings.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

constexpr u32 kLockPropagation = 8;
// Applies when neither the configuration nor the command line names a mode, and also when a mode
// is asked of a null mover.
constexpr u32 kDefaultModeStore = 9;
// Counts the terminator, so a configured text is cut to 255 characters, the most the command line
// buffer can hold too.
constexpr u32 kSourceTextRoom = 256;
constexpr u32 kRemoveListRoom = 256;
constexpr char kSection[] = "Service Mover";

// Allocated with malloc because CertificateSourcesFree releases names with free. Null when memory
// runs out.
char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Appended at the tail; false when memory runs out.
bool AddSource(CertificateSource*** tail, u32 kind, const std::string& name, u32 type, u32 mode) {
  // calloc leaves next null, so the list is terminated as soon as the node is linked. The tail
  // pointer then moves to the new node's next, which keeps the sources in configured order.
  auto* source = static_cast<CertificateSource*>(std::calloc(1, sizeof(CertificateSource)));
  if (!source) return false;
  source->name = Copy(name);
  if (!source->name) {
    std::free(source);
    return false;
  }
  source->kind = static_cast<u8>(kind);
  source->providerType = type;
  source->mode = mode;
  **tail = source;
  *tail = &source->next;
  return true;
}

// An empty field gives 0, which makes CertificateSourcesParse detect the kind itself. The words
// are matched case-sensitively, and other text is read as a number, so "3" means the same as
// "ksp".
u32 KindOf(const std::string& field) {
  if (field.empty()) return 0;
  if (field == "pkcs11") return kCertificateSourcePkcs11;
  if (field == "csp") return kCertificateSourceCsp;
  if (field == "ksp") return kCertificateSourceKsp;
  if (field == "md") return kCertificateSourceMiniDriver;
  return ParseNumber(field.c_str());
}

// Empty fields are kept because their position carries meaning: "a,,24" gives "a", "" and "24".
// Empty text gives one empty field, so the result has at least one element.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// Sources are added with mode 0 and so follow the mover's default mode. Null when no provider is
// set up and the context has no product name either.
CertificateSource* AutomaticSources() {
  CertificateSource* sources = nullptr;
  CertificateSource** tail = &sources;
  bool any = false;
  if (const CspSettings* csp = CspGetSettings()) {
    if (!csp->providerName.empty())
      any |= AddSource(&tail, kCertificateSourceCsp, csp->providerName, csp->type, 0);
  }
  if (KspLoadSettings(false) && KspGetSettings()) {
    char16_t* wide = KspGetProviderName();
    const std::string name = PlatformToUtf8(wide);
    std::free(wide);
    if (!name.empty()) any |= AddSource(&tail, kCertificateSourceKsp, name, 0, 0);
  }
  if (MiniDriverSettings* md = MiniDriverGetSettings()) {
    if (md->providerName && md->providerName[0])
      any |= AddSource(&tail, kCertificateSourceMiniDriver, md->providerName, md->providerType, 0);
  }
  ProcessContext* ctx = ContextGet();
  // The PKCS#11 source is only a fallback: it is added when none of the three providers above was.
  if (!any && ctx && ctx->productName[0]) AddSource(&tail, kCertificateSourcePkcs11, ctx->productName, 0, 0);
  return sources;
}

struct Settings {
  std::string sources;
  u32 modeStore = kDefaultModeStore;
};

// The configuration is read first so that command line options can replace it value by value.
// Either argument may be null, and an option that is not given leaves the configured value in
// place.
Settings ReadSettings(const char* commandLine, CConfig* config) {
  Settings settings;
  if (config) {
    char* text = config->GetStringDup(kSection, "ModeReadCertificate", nullptr, false);
    if (text) settings.sources = std::string(text).substr(0, kSourceTextRoom - 1);
    std::free(text);
    settings.modeStore = config->GetDwordDefault(kSection, "ModeStore", kDefaultModeStore);
  }
  if (commandLine) {
    char text[kSourceTextRoom] = {};
    if (HelperGetOption(commandLine, "-read-certificate", text, sizeof text)) settings.sources = text;
    u32 mode = 0;
    if (HelperGetOptionNumber(commandLine, "-mode-store", &mode)) settings.modeStore = mode;
  }
  return settings;
}

bool Contains(CertListEntry* list, CertificateRecord* certificate) {
  CertListEntry* found = nullptr;
  return certificate && CertListFindCertificate(list, certificate, 0, &found);
}

// The mode is checked before the children, so an entry with the never-remove bit protects its
// whole subtree. Otherwise the children go first, each checked again under its own provider name.
void Withdraw(CertificateMover* mover, CertListEntry* entry) {
  if (CertificateMoverModeOf(mover, entry->providerName) & kCertModeNeverRemove) return;
  for (CertListEntry* child = entry->children; child; child = child->next) Withdraw(mover, child);
  if (entry->certificate) CertificateRemoveFromMy(entry->certificate, entry->providerName);
}

// Children are placed first and their results dropped: an entry with two children still counts as
// one at most. A certificate that cannot be added joins the failed list, and later passes of this
// mover skip it there instead of trying again.
bool Place(CertificateMover* mover, CertListEntry* entry) {
  for (CertListEntry* child = entry->children; child; child = child->next) Place(mover, child);
  if (!entry->certificate || Contains(mover->failed, entry->certificate)) return false;
  const u32 mode = CertificateMoverModeOf(mover, entry->providerName);
  if (CertStoreAddEntry(entry->certificate, entry->providerName, entry->providerType, entry->containerName,
                        entry->keySpec, entry->slotId, entry->readerName, entry->tokenSerial,
                        entry->tokenFlags, entry->flags, mode))
    return true;
  mover->failed = CertListMergeEntry(mover->failed, entry);
  return false;
}

// The passes of the thread: while a round asked for another, one more.
u32 PropagationThread(void* parameter) {
  auto* mover = static_cast<CertificateMover*>(parameter);
  // Once the thread handle is cleared the mover may go: what the end of
  // the round needs is taken now.
  void* owner = mover->owner;
  const CertificateMoverOwnerCalls* calls = mover->ownerCalls;
  for (;;) {
    // Loading and placing run without the lock, so CertificateMoverUpdate can note a new request
    // without waiting for the pass to end.
    CertListEntry* list = CertificateStoreLoad(mover->sources);
    CertificateMoverRun(mover, list);
    // After setCertificates the list belongs to the owner and must not be touched here. That is
    // why the run comes first and keeps only a copy.
    if (calls && calls->setCertificates)
      calls->setCertificates(owner, list);
    else
      CertListFree(list);
    bool again = false;
    {
      // The flag is tested and the handle cleared in one locked step, so no request gets lost: an
      // update either sets the flag before this test or finds no thread and starts one. Two
      // updates during one pass lead to a single further pass.
      IndexLock lock(kLockPropagation);
      again = mover->rerun;
      mover->rerun = false;
      if (!again) {
        OsThreadClose(mover->thread);
        mover->thread = nullptr;
      }
    }
    if (!again) break;
  }
  // Called once per thread, not once per pass, and only through the values saved above.
  if (calls && calls->completeRound) calls->completeRound(owner);
  return 0;
}

}  // namespace

const char* CertificateSourceKindName(u32 kind) {
  switch (kind) {
    case kCertificateSourcePkcs11:
      return "PKCS11";
    case kCertificateSourceCsp:
      return "CSP";
    case kCertificateSourceKsp:
      return "KSP";
    case kCertificateSourceMiniDriver:
      return "MiniDriver";
    default:
      return "UNKNOWN";
  }
}

// For "A,ksp;B,,,4", A becomes a key storage source with type 0 and mode 0. B has no kind, so the
// registry lookup decides it, and its mode is 4. An unusable item is skipped and the rest still
// count.
CertificateSource* CertificateSourcesParse(const char* text) {
  if (!text || !text[0]) return AutomaticSources();
  CertificateSource* sources = nullptr;
  CertificateSource** tail = &sources;
  for (const std::string& item : Split(text, ';')) {
    char expanded[kSourceTextRoom * 2] = {};
    // The buffer starts zeroed and at most 511 bytes are copied, so the text stays terminated. The
    // spare room is for expanded placeholders.
    std::memcpy(expanded, item.c_str(), std::min<size_t>(item.size(), sizeof expanded - 1));
    // The engine tidies empty fields away, which would shift those after
    // them: a source without a placeholder is taken as written.
    if (std::strchr(expanded, '{') && !ExpandVariables(expanded, sizeof expanded)) continue;
    std::vector<std::string> fields = Split(expanded, ',');
    // Pads missing trailing fields with empty ones and drops surplus ones, so indexes 0 to 3 are
    // valid below.
    fields.resize(4);
    if (fields[0].empty()) continue;
    u32 kind = KindOf(fields[1]);
    u32 type = fields[2].empty() ? 0 : ParseNumber(fields[2].c_str());
    const u32 mode = fields[3].empty() ? 0 : ParseNumber(fields[3].c_str());
    // A name registered with CryptoAPI is a CSP and takes its registered type. Any other name is
    // taken as a key storage provider. Either way a type written in the text is overridden.
    if (kind == 0) {
      u32 registered = 0;
      if (CapiGetProviderType(fields[0].c_str(), &registered)) {
        kind = kCertificateSourceCsp;
        type = registered;
      } else {
        kind = kCertificateSourceKsp;
        type = 0;
      }
    }
    // This bound also ensures that the kind fits the u8 field in AddSource.
    if (kind > kCertificateSourceMiniDriver) continue;
    if (!AddSource(&tail, kind, fields[0], type, mode)) break;
  }
  return sources;
}

void CertificateSourcesFree(CertificateSource* sources) {
  while (sources) {
    CertificateSource* next = sources->next;
    std::free(sources->name);
    std::free(sources);
    sources = next;
  }
}

// The owner and the calls table are kept as plain pointers and must outlive the mover. The
// configuration is read only here, so the caller may release it right after.
CertificateMover* CertificateMoverCreateFor(void* owner, const CertificateMoverOwnerCalls* calls,
                                            const char* commandLine, CConfig* config) {
  const Settings settings = ReadSettings(commandLine, config);
  CertificateSource* sources = CertificateSourcesParse(settings.sources.c_str());
  if (!sources) return nullptr;
  // Zeroed memory is the valid start state: no earlier list, no failures, no thread, no rerun.
  auto* mover = static_cast<CertificateMover*>(std::calloc(1, sizeof(CertificateMover)));
  if (!mover) {
    CertificateSourcesFree(sources);
    return nullptr;
  }
  mover->owner = owner;
  mover->ownerCalls = calls;
  mover->defaultMode = settings.modeStore;
  mover->sources = sources;
  return mover;
}

CertificateMover* CertificateMoverCreate(void* owner, const CertificateMoverOwnerCalls* calls,
                                         CConfig* config) {
  return CertificateMoverCreateFor(owner, calls, nullptr, config);
}

void CertificateMoverUpdate(CertificateMover* mover, u32 phase) {
  if (!mover || phase != 0) return;
  IndexLock lock(kLockPropagation);
  if (mover->thread) {
    mover->rerun = true;
    return;
  }
  // Created under the lock, so even a thread that finishes at once has to wait until its handle is
  // stored before it can clear it. If creation gives null, the next update tries again.
  mover->thread = OsThreadCreate(PropagationThread, mover);
}

// Must not be called from the worker itself, for instance inside an owner call made during a pass:
// only the worker clears the handle this loop waits for. No further update may arrive meanwhile.
void CertificateMoverDestroy(CertificateMover* mover) {
  if (!mover) return;
  for (;;) {
    {
      IndexLock lock(kLockPropagation);
      if (!mover->thread) break;
    }
    // Sleeps with the lock released, since the worker needs it to clear its handle.
    OsSleep(9);
  }
  CertListFree(mover->placed);
  CertListFree(mover->failed);
  for (u32 i = 0; i < 10; ++i) {
    {
      IndexLock lock(kLockPropagation);
      if (!mover->thread) break;
    }
    OsSleep(99);
  }
  CertificateSourcesFree(mover->sources);
  std::free(mover);
}

// The first source with exactly this name decides, and its mode 0 stands for the default. With
// default 9 and a source "A" of mode 4, "A" gives 4 and any other name gives 9.
u32 CertificateMoverModeOf(const CertificateMover* mover, const char* providerName) {
  if (!mover) return kDefaultModeStore;
  if (providerName) {
    for (const CertificateSource* s = mover->sources; s; s = s->next) {
      if (s->name && std::strcmp(s->name, providerName) == 0) return s->mode ? s->mode : mover->defaultMode;
    }
  }
  return mover->defaultMode;
}

CertListEntry* CertificateStoreLoad(const CertificateSource* sources) {
  CertListEntry* total = nullptr;
  for (const CertificateSource* s = sources; s; s = s->next) {
    const char* kind = CertificateSourceKindName(s->kind);
    TraceMessage("CertificateStore - Load '%s' for '%s' started", kind, s->name);
    CertListEntry* list = nullptr;
    if (s->kind == kCertificateSourcePkcs11) list = CertListReadSource(0x20, s->name, s->providerType, 0);
    if (s->kind == kCertificateSourceCsp) list = CertListReadSource(0x30, s->name, s->providerType, 0);
    if (s->kind == kCertificateSourceKsp) list = CertListReadSource(0x40, s->name, s->providerType, 0);
    TraceMessage("CertificateStore - Load '%s' for '%s' found %u certificates", kind, s->name,
                 CertListCount(list));
    total = CertListMerge(total, list);
    CertListFree(list);
  }
  TraceMessage("CertificateStore - Found %u unique certificates", CertListCount(total));
  return total;
}

u32 CertificateMoverRun(CertificateMover* mover, CertListEntry* list) {
  if (!mover) return 0;
  // Compares the kept list with the new one, so both must still exist here. The kept list is
  // replaced only at the end.
  for (CertListEntry* old = mover->placed; old; old = old->next) {
    if (!Contains(list, old->certificate)) Withdraw(mover, old);
  }
  // Skipped on a mover's first pass, and so by the one-shot commands, and also after a pass whose
  // list was empty.
  if (mover->placed) {
    ProcessContext* ctx = ContextGet();
    // strstr finds an empty text in every string, so the loop skips all entries when there is no
    // product name.
    const char* product = ctx ? ctx->productName : "";
    CertListEntry* my = CertListReadUserStore("MY", nullptr, nullptr);
    for (CertListEntry* entry = my; entry; entry = entry->next) {
      // The product's providers by name: also those of an earlier setup.
      if (!entry->providerName || !product[0] || !std::strstr(entry->providerName, product)) continue;
      if (CertificateMoverModeOf(mover, entry->providerName) & kCertModeNeverRemove) continue;
      if (Contains(list, entry->certificate)) continue;
      CertificateRemoveFromMy(entry->certificate, entry->providerName);
    }
    CertListFree(my);
  }
  u32 placed = 0;
  for (CertListEntry* entry = list; entry; entry = entry->next) placed += Place(mover, entry) ? 1 : 0;
  CertListFree(mover->placed);
  // A copy, because the caller or the owner frees the list after the run.
  mover->placed = CertListCopy(list);
  return placed;
}

u32 CertificateMoverMoveOnce(const char* commandLine) {
  CConfig* config = GetConfig();
  CertificateMover* mover = CertificateMoverCreateFor(nullptr, nullptr, commandLine, config);
  u32 placed = 0;
  if (mover) {
    CertListEntry* list = CertificateStoreLoad(mover->sources);
    placed = CertificateMoverRun(mover, list);
    CertListFree(list);
    CertificateMoverDestroy(mover);
  }
  if (config) ReleaseConfig(config);
  return placed;
}

// Collects the names as "A;B" and makes one removal call for all of them. The names are copied
// into the string, so the mover can be destroyed before that call.
u32 CertificateMoverRemoveAll(const char* commandLine) {
  CConfig* config = GetConfig();
  CertificateMover* mover = CertificateMoverCreateFor(nullptr, nullptr, commandLine, config);
  if (config) ReleaseConfig(config);
  if (!mover) return 0;
  std::string providers;
  for (const CertificateSource* s = mover->sources; s; s = s->next) {
    if (CertificateMoverModeOf(mover, s->name) & kCertModeNeverRemove) continue;
    const std::string joined = providers.empty() ? std::string(s->name) : providers + ";" + s->name;
    // A name that does not fit is passed over, while a later, shorter one may still be added:
    // after 200 characters a name of 60 would make 261, but one of 50 makes 251.
    if (joined.size() >= kRemoveListRoom) continue;
    providers = joined;
  }
  CertificateMoverDestroy(mover);
  return providers.empty() ? 0 : CertStoreRemoveAllProvider(providers.c_str(), nullptr);
}

// The host keeps the mover as an untyped pointer. A null result may be passed on, since update and
// free both accept it.
void* CertificateComponentCreate(void* host, const CertificateMoverOwnerCalls* calls, CConfig* config) {
  return CertificateMoverCreate(host, calls, config);
}

void CertificateComponentUpdate(void* component, u32 phase) {
  CertificateMoverUpdate(static_cast<CertificateMover*>(component), phase);
}

void CertificateComponentFree(void* component) {
  CertificateMoverDestroy(static_cast<CertificateMover*>(component));
}
