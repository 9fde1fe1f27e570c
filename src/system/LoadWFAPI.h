// The Citrix session and virtual-channel loader ("wfapi64"). Present only
// where the Citrix product is installed (on Linux: the stand-in of
// platform/RemoteSession.h, for the products of the platform profile).
#pragma once

#include "core/Types.h"
#include "system/Load.h"

constexpr const char* kWfapiLibraryName = "wfapi64";

class CLoadWFAPI : public CLoad {
 public:
  CLoadWFAPI();
  ~CLoadWFAPI() override;

  // All 9 entries are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0 unless noted.
  i32 WFQuerySessionInformationW(void* server, u32 session, u32 infoClass, char16_t** buffer, u32* bytes);
  void* WFVirtualChannelOpen(void* server, u32 session, char* name);
  i32 WFVirtualChannelClose(void* channel);
  i32 WFVirtualChannelQuery(void* channel, u32 infoClass, void** buffer, u32* bytes);
  i32 WFVirtualChannelWrite(void* channel, const u8* data, u32 length, u32* written);
  i32 WFVirtualChannelRead(void* channel, u32 timeout, u8* buffer, u32 size, u32* read);
  // Failure value -1.
  i32 WFGetActiveProtocol(u32 session);
  void WFFreeMemory(void* block);
  i32 WFSendMessageW(void* server, u32 session, char16_t* title, u32 titleLength, char16_t* message,
                     u32 messageLength, u32 style, u32 timeout, u32* response, i32 wait);

 private:
  struct Table {
    i32 (*WFQuerySessionInformationW)(void*, u32, u32, char16_t**, u32*);
    void* (*WFVirtualChannelOpen)(void*, u32, char*);
    i32 (*WFVirtualChannelClose)(void*);
    i32 (*WFVirtualChannelQuery)(void*, u32, void**, u32*);
    i32 (*WFVirtualChannelWrite)(void*, const u8*, u32, u32*);
    i32 (*WFVirtualChannelRead)(void*, u32, u8*, u32, u32*);
    i32 (*WFGetActiveProtocol)(u32);
    void (*WFFreeMemory)(void*);
    i32 (*WFSendMessageW)(void*, u32, char16_t*, u32, char16_t*, u32, u32, u32, u32*, i32);
  };
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadWFAPI& LoadWFAPI();

// "CONSOLE", "ICA", "RDP", "UNKNOWN" (-1), else "0x" and eight hexadecimal
// digits in one process-wide buffer that the next such call replaces.
const char* WfapiProtocolName(i32 protocol);
// An ICA or RDP session of the current session (never in the services
// session); logs its verdict.
bool WfapiIsTerminalSession();
