// The Windows remote-desktop session loader ("wtsapi32"): the session list
// and queries, session notifications and the RDP virtual channels. In a
// Horizon session the channel bridge hands its functions over, so that the
// same methods reach the bridge (see LoadVVC.h). On Linux the library is
// the stand-in of platform/RemoteSession.h.
#pragma once

#include "core/Types.h"
#include "platform/RemoteSession.h"
#include "system/Load.h"

constexpr const char* kWtsLibraryName = "wtsapi32";

class CLoadWTS : public CLoad {
 public:
  CLoadWTS();
  ~CLoadWTS() override;

  // All 11 entries are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0 (false, null).
  i32 WTSEnumerateSessionsW(void* server, u32 reserved, u32 version, WtsSessionInfo** info, u32* count);
  i32 WTSQuerySessionInformationW(void* server, u32 session, u32 infoClass, char16_t** buffer, u32* bytes);
  i32 WTSQueryUserToken(u32 session, void** token);
  i32 WTSRegisterSessionNotification(void* window, u32 flags);
  i32 WTSUnRegisterSessionNotification(void* window);
  void* WTSVirtualChannelOpen(void* server, u32 session, char* name);
  void* WTSVirtualChannelOpenEx(u32 session, char* name, u32 flags);
  i32 WTSVirtualChannelClose(void* channel);
  i32 WTSVirtualChannelRead(void* channel, u32 timeout, u8* buffer, u32 size, u32* read);
  i32 WTSVirtualChannelWrite(void* channel, const u8* data, u32 length, u32* written);
  void WTSFreeMemory(void* block);

  // Replaces the 11 entries in table order (the handle keeps its state).
  void SetFunctions(void* const (&functions)[11]);

 private:
  struct Table {
    i32 (*WTSEnumerateSessionsW)(void*, u32, u32, WtsSessionInfo**, u32*);
    i32 (*WTSQuerySessionInformationW)(void*, u32, u32, char16_t**, u32*);
    i32 (*WTSQueryUserToken)(u32, void**);
    i32 (*WTSRegisterSessionNotification)(void*, u32);
    i32 (*WTSUnRegisterSessionNotification)(void*);
    void* (*WTSVirtualChannelOpen)(void*, u32, char*);
    void* (*WTSVirtualChannelOpenEx)(u32, char*, u32);
    i32 (*WTSVirtualChannelClose)(void*);
    i32 (*WTSVirtualChannelRead)(void*, u32, u8*, u32, u32*);
    i32 (*WTSVirtualChannelWrite)(void*, const u8*, u32, u32*);
    void (*WTSFreeMemory)(void*);
  };

 protected:
  // A derived loader of another library: not registered in the lists.
  explicit CLoadWTS(bool registered);
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadWTS& LoadWTS();

// A session text of the current session (class 6 the window-station name,
// 5 the user name, 7 the domain) as UTF-8 in the buffer; false (buffer
// empty) when there is none or it does not fit.
bool WtsQuerySessionText(u32 infoClass, char* buffer, u32 size);
