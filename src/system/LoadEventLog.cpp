// The event log loaders.
#include "system/LoadEventLog.h"

#include <cstdlib>
#include <memory>

#include "core/Encoding.h"
#include "system/LoadAdvapi32.h"

namespace {

// The order is that of CLoadEventLog::Table. ResolveTable gets the names and the address of the
// table with no other link between them, so a name moved alone would put a function behind the
// wrong signature.
constexpr const char* kEventNames[] = {"RegisterEventSourceW", "DeregisterEventSource", "ReportEventW"};
constexpr bool kEventMandatory[] = {true, true, true};
constexpr const char* kViewerNames[] = {"EvtSubscribe", "EvtClose", "EvtCreateRenderContext", "EvtRender"};
constexpr bool kViewerMandatory[] = {true, true, true, true};

// The description is built once, on the first call, and as a static it keeps its address until the
// program ends.
const LoadBuiltinLibrary* WevtapiBuiltin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformWevtapiFunctions(&count);
    return LoadBuiltinLibrary{"wevtapi", functions, count};
  }();
  return &library;
}

// UTF-8 to UTF-16 with Utf8ToWide; null stays null.
bool Wide(const char* text, char16_t** out) {
  *out = nullptr;
  if (!text) return true;
  // An empty text takes its own path because a 0 from Utf8ToWide counts as failure below. The
  // result is one zero unit, an empty but non-null string.
  if (!text[0]) {
    *out = static_cast<char16_t*>(std::calloc(1, sizeof(char16_t)));
    return *out != nullptr;
  }
  // A failure leaves *out null, so the caller may pass it to free whatever the outcome.
  if (Utf8ToWide(text, out) == 0 || !*out) {
    std::free(*out);
    *out = nullptr;
    return false;
  }
  return true;
}

// The converted insertion strings, freed with the scope.
class WideArray {
 public:
  // A count of 0 still allocates one slot, since calloc of 0 items may return null and Fill would
  // take that for a failure. The zeroed slots let the destructor run over a partly filled array:
  // if the second of three texts fails, slot 0 is freed and slots 1 and 2 are null.
  explicit WideArray(u16 count)
      : items_(static_cast<char16_t**>(std::calloc(count ? count : 1, sizeof(char16_t*)))), count_(count) {}
  ~WideArray() {
    if (!items_) return;
    for (u16 i = 0; i < count_; ++i) std::free(items_[i]);
    std::free(items_);
  }
  // A copy would free the same strings a second time.
  WideArray(const WideArray&) = delete;
  WideArray& operator=(const WideArray&) = delete;
  // A null text inside the array is no failure; its slot stays null and is passed on as a null
  // entry.
  bool Fill(const char** texts) {
    if (!items_) return false;
    for (u16 i = 0; i < count_; ++i) {
      if (!Wide(texts[i], &items_[i])) return false;
    }
    return true;
  }
  const char16_t** Get() const { return const_cast<const char16_t**>(items_); }

 private:
  char16_t** items_;
  u16 count_;
};

}  // namespace

CLoadEventLog::CLoadEventLog() {
  LoadRegisterBuiltin(LoadAdvapi32Builtin());
  LoadRegister(this, "advapi32", true);
}

CLoadEventLog::~CLoadEventLog() {
  LoadUnregister(this);
  // The unload has to happen here, while table_ still exists; the base destructor can no longer
  // reach this override.
  CLoadEventLog::Unload();
}

bool CLoadEventLog::Resolve() { return ResolveTable("advapi32", kEventNames, &table_, kEventMandatory); }

void CLoadEventLog::Unload() { UnloadTable(&table_); }

OsHandle CLoadEventLog::RegisterEventSourceW(const char* server, const char* source) {
  char16_t* wideServer = nullptr;
  char16_t* wideSource = nullptr;
  OsHandle handle = nullptr;
  // The source is converted only if the server succeeded. Both pointers start null, so the two
  // frees below fit each outcome.
  if (Wide(server, &wideServer) && Wide(source, &wideSource)) {
    handle = Call(table_.RegisterEventSourceW, static_cast<OsHandle>(nullptr), wideServer, wideSource);
  }
  std::free(wideServer);
  std::free(wideSource);
  return handle;
}

i32 CLoadEventLog::DeregisterEventSource(OsHandle source) {
  return Call(table_.DeregisterEventSource, i32{0}, source);
}

i32 CLoadEventLog::ReportEventW(OsHandle source, u16 type, u16 category, u32 eventId, void* userSid,
                                u16 count, u32 dataSize, const char** strings, void* data) {
  // Resolving first spares the conversion when the function is unavailable. The array must hold at
  // least count entries, because Fill reads that many.
  if (!strings || !Resolve() || !table_.ReportEventW) return 0;
  WideArray wide(count);
  if (!wide.Fill(strings)) return 0;
  return Call(table_.ReportEventW, i32{0}, source, type, category, eventId, userSid, count, dataSize,
              wide.Get(), data);
}

CLoadEventViewer::CLoadEventViewer() {
  LoadRegisterBuiltin(WevtapiBuiltin());
  LoadRegister(this, "wevtapi", false);
}

CLoadEventViewer::~CLoadEventViewer() {
  LoadUnregister(this);
  CLoadEventViewer::Unload();
}

bool CLoadEventViewer::Resolve() { return ResolveTable("wevtapi", kViewerNames, &table_, kViewerMandatory); }

void CLoadEventViewer::Unload() { UnloadTable(&table_); }

WinEvtHandle CLoadEventViewer::EvtSubscribe(WinEvtHandle session, OsHandle signalEvent,
                                            const char16_t* channelPath, const char16_t* query,
                                            WinEvtHandle bookmark, void* context,
                                            WinEvtSubscribeCallback callback, u32 flags) {
  return Call(table_.EvtSubscribe, static_cast<WinEvtHandle>(nullptr), session, signalEvent, channelPath,
              query, bookmark, context, callback, flags);
}

i32 CLoadEventViewer::EvtClose(WinEvtHandle handle) { return Call(table_.EvtClose, i32{0}, handle); }

WinEvtHandle CLoadEventViewer::EvtCreateRenderContext(u32 pathCount, const char16_t** paths, u32 flags) {
  return Call(table_.EvtCreateRenderContext, static_cast<WinEvtHandle>(nullptr), pathCount, paths, flags);
}

i32 CLoadEventViewer::EvtRender(WinEvtHandle context, WinEvtHandle fragment, u32 flags, u32 bufferSize,
                                void* buffer, u32* used, u32* propertyCount) {
  return Call(table_.EvtRender, i32{0}, context, fragment, flags, bufferSize, buffer, used, propertyCount);
}

CLoadEventLog& LoadEventLog() {
  static CLoadEventLog loader;
  return loader;
}

CLoadEventViewer& LoadEventViewer() {
  static CLoadEventViewer loader;
  return loader;
}
