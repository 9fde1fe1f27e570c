// The event log loaders: the classic event-source functions of advapi32
// (entries written into the system's event log) and the subscription and
// rendering functions of wevtapi (watching the system's event channels).
// On Linux both libraries are the built-in stand-in of platform/EventLog.h.
#pragma once

#include "core/Types.h"
#include "platform/EventLog.h"
#include "system/Load.h"

class CLoadEventLog : public CLoad {
 public:
  CLoadEventLog();
  ~CLoadEventLog() override;

  // All three functions are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Server and source are UTF-8 texts; a null stays null. Failure null.
  OsHandle RegisterEventSourceW(const char* server, const char* source);
  i32 DeregisterEventSource(OsHandle source);
  // The insertion strings are UTF-8 texts; a null array answers FALSE
  // without a call, whatever the count.
  i32 ReportEventW(OsHandle source, u16 type, u16 category, u32 eventId, void* userSid, u16 count,
                   u32 dataSize, const char** strings, void* data);

 private:
  struct Table {
    OsHandle (*RegisterEventSourceW)(const char16_t*, const char16_t*);
    i32 (*DeregisterEventSource)(OsHandle);
    i32 (*ReportEventW)(OsHandle, u16, u16, u32, void*, u16, u32, const char16_t**, void*);
  };
  Table table_{};
};

class CLoadEventViewer : public CLoad {
 public:
  CLoadEventViewer();
  ~CLoadEventViewer() override;

  // All four functions are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Arguments unchanged (the caller builds the UTF-16 texts). Failure 0.
  WinEvtHandle EvtSubscribe(WinEvtHandle session, OsHandle signalEvent, const char16_t* channelPath,
                            const char16_t* query, WinEvtHandle bookmark, void* context,
                            WinEvtSubscribeCallback callback, u32 flags);
  i32 EvtClose(WinEvtHandle handle);
  WinEvtHandle EvtCreateRenderContext(u32 pathCount, const char16_t** paths, u32 flags);
  i32 EvtRender(WinEvtHandle context, WinEvtHandle fragment, u32 flags, u32 bufferSize, void* buffer,
                u32* used, u32* propertyCount);

 private:
  struct Table {
    WinEvtHandle (*EvtSubscribe)(WinEvtHandle, OsHandle, const char16_t*, const char16_t*, WinEvtHandle,
                                 void*, WinEvtSubscribeCallback, u32);
    i32 (*EvtClose)(WinEvtHandle);
    WinEvtHandle (*EvtCreateRenderContext)(u32, const char16_t**, u32);
    i32 (*EvtRender)(WinEvtHandle, WinEvtHandle, u32, u32, void*, u32*, u32*);
  };
  Table table_{};
};

// The process-wide loaders (built on first use). The event-source loader
// is in the lists of ResetFailedLoads and ReleaseAllLoaders; the viewer is
// in neither: once wevtapi is unavailable it stays so.
CLoadEventLog& LoadEventLog();
CLoadEventViewer& LoadEventViewer();
