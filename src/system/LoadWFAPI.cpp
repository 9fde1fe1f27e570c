#include "system/LoadWFAPI.h"

#include <cstring>

#include "core/NumberText.h"
#include "core/Trace.h"
#include "platform/RemoteSession.h"
#include "system/LoadWTS.h"

namespace {

constexpr const char* kNames[] = {
    "WFQuerySessionInformationW", "WFVirtualChannelOpen", "WFVirtualChannelClose",
    "WFVirtualChannelQuery",      "WFVirtualChannelWrite", "WFVirtualChannelRead",
    "WFGetActiveProtocol",        "WFFreeMemory",          "WFSendMessageW",
};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true};
static_assert(sizeof kMandatory == sizeof kNames / sizeof kNames[0]);

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformWfapiFunctions(&count);
    return LoadBuiltinLibrary{kWfapiLibraryName, functions, count};
  }();
  return &library;
}

char g_protocolName[16];

// The services session is told by its window station.
bool IsServicesSession() {
  char station[64];
  return WtsQuerySessionText(kWtsWinStationName, station, sizeof station) && std::strcmp(station, "Services") == 0;
}

}  // namespace

CLoadWFAPI::CLoadWFAPI() {
  SetFallback(true);
  LoadRegister(this, kWfapiLibraryName, true);
}

CLoadWFAPI::~CLoadWFAPI() {
  LoadUnregister(this);
  CLoadWFAPI::Unload();
}

bool CLoadWFAPI::Resolve() {
  if (IsNotTried()) {
    if (PlatformRemoteProductInstalled("citrix")) {
      LoadRegisterBuiltin(Builtin());
    } else {
      LoadUnregisterBuiltin(Builtin());
    }
  }
  return ResolveTable(kWfapiLibraryName, kNames, &table_, kMandatory);
}

void CLoadWFAPI::Unload() { UnloadTable(&table_); }

i32 CLoadWFAPI::WFQuerySessionInformationW(void* server, u32 session, u32 infoClass, char16_t** buffer,
                                           u32* bytes) {
  return Call(table_.WFQuerySessionInformationW, i32{0}, server, session, infoClass, buffer, bytes);
}
void* CLoadWFAPI::WFVirtualChannelOpen(void* server, u32 session, char* name) {
  return Call(table_.WFVirtualChannelOpen, static_cast<void*>(nullptr), server, session, name);
}
i32 CLoadWFAPI::WFVirtualChannelClose(void* channel) { return Call(table_.WFVirtualChannelClose, i32{0}, channel); }
i32 CLoadWFAPI::WFVirtualChannelQuery(void* channel, u32 infoClass, void** buffer, u32* bytes) {
  return Call(table_.WFVirtualChannelQuery, i32{0}, channel, infoClass, buffer, bytes);
}
i32 CLoadWFAPI::WFVirtualChannelWrite(void* channel, const u8* data, u32 length, u32* written) {
  return Call(table_.WFVirtualChannelWrite, i32{0}, channel, data, length, written);
}
i32 CLoadWFAPI::WFVirtualChannelRead(void* channel, u32 timeout, u8* buffer, u32 size, u32* read) {
  return Call(table_.WFVirtualChannelRead, i32{0}, channel, timeout, buffer, size, read);
}
i32 CLoadWFAPI::WFGetActiveProtocol(u32 session) { return Call(table_.WFGetActiveProtocol, i32{-1}, session); }
void CLoadWFAPI::WFFreeMemory(void* block) {
  CallScope scope(this);
  if (!scope.Entered() || table_.WFFreeMemory == nullptr) return;
  try {
    table_.WFFreeMemory(block);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
i32 CLoadWFAPI::WFSendMessageW(void* server, u32 session, char16_t* title, u32 titleLength, char16_t* message,
                               u32 messageLength, u32 style, u32 timeout, u32* response, i32 wait) {
  return Call(table_.WFSendMessageW, i32{0}, server, session, title, titleLength, message, messageLength, style,
              timeout, response, wait);
}

CLoadWFAPI& LoadWFAPI() {
  // Never destroyed: a channel transport of a static wrapper may still send
  // its last call while the process exits.
  static CLoadWFAPI* loader = new CLoadWFAPI;
  return *loader;
}

const char* WfapiProtocolName(i32 protocol) {
  switch (protocol) {
    case kWfProtocolConsole:
      return "CONSOLE";
    case kWfProtocolIca:
      return "ICA";
    case kWfProtocolRdp:
      return "RDP";
    case -1:
      return "UNKNOWN";
    default:
      g_protocolName[0] = '0';
      g_protocolName[1] = 'x';
      NumberToHex(static_cast<u32>(protocol), g_protocolName + 2, sizeof g_protocolName - 2);
      return g_protocolName;
  }
}

bool WfapiIsTerminalSession() {
  if (IsServicesSession()) return false;
  const i32 protocol = LoadWFAPI().WFGetActiveProtocol(kWtsCurrentSession);
  const bool terminal = protocol == kWfProtocolIca || protocol == kWfProtocolRdp;
  TraceMessage("WFAPI - Terminal server %s (protocol %s)", terminal ? "ON" : "OFF", WfapiProtocolName(protocol));
  return terminal;
}
