#include "system/LoadWTS.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Encoding.h"

namespace {

constexpr const char* kNames[] = {
    "WTSEnumerateSessionsW",   "WTSQuerySessionInformationW", "WTSQueryUserToken",
    "WTSRegisterSessionNotification", "WTSUnRegisterSessionNotification", "WTSVirtualChannelOpen",
    "WTSVirtualChannelOpenEx", "WTSVirtualChannelClose", "WTSVirtualChannelRead",
    "WTSVirtualChannelWrite",  "WTSFreeMemory",
};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true, true, true};
static_assert(sizeof kMandatory == sizeof kNames / sizeof kNames[0]);

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformWtsapiFunctions(&count);
    return LoadBuiltinLibrary{kWtsLibraryName, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadWTS::CLoadWTS() : CLoadWTS(true) {}

CLoadWTS::CLoadWTS(bool registered) {
  SetFallback(true);
  if (!registered) return;
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kWtsLibraryName, true);
}

CLoadWTS::~CLoadWTS() {
  LoadUnregister(this);
  CLoadWTS::Unload();
}

bool CLoadWTS::Resolve() { return ResolveTable(kWtsLibraryName, kNames, &table_, kMandatory); }

void CLoadWTS::Unload() { UnloadTable(&table_); }

void CLoadWTS::SetFunctions(void* const (&functions)[11]) {
  static_assert(sizeof(Table) == sizeof functions);
  std::memcpy(static_cast<void*>(&table_), functions, sizeof functions);
}

i32 CLoadWTS::WTSEnumerateSessionsW(void* server, u32 reserved, u32 version, WtsSessionInfo** info, u32* count) {
  return Call(table_.WTSEnumerateSessionsW, i32{0}, server, reserved, version, info, count);
}
i32 CLoadWTS::WTSQuerySessionInformationW(void* server, u32 session, u32 infoClass, char16_t** buffer, u32* bytes) {
  return Call(table_.WTSQuerySessionInformationW, i32{0}, server, session, infoClass, buffer, bytes);
}
i32 CLoadWTS::WTSQueryUserToken(u32 session, void** token) {
  return Call(table_.WTSQueryUserToken, i32{0}, session, token);
}
i32 CLoadWTS::WTSRegisterSessionNotification(void* window, u32 flags) {
  return Call(table_.WTSRegisterSessionNotification, i32{0}, window, flags);
}
i32 CLoadWTS::WTSUnRegisterSessionNotification(void* window) {
  return Call(table_.WTSUnRegisterSessionNotification, i32{0}, window);
}
void* CLoadWTS::WTSVirtualChannelOpen(void* server, u32 session, char* name) {
  return Call(table_.WTSVirtualChannelOpen, static_cast<void*>(nullptr), server, session, name);
}
void* CLoadWTS::WTSVirtualChannelOpenEx(u32 session, char* name, u32 flags) {
  return Call(table_.WTSVirtualChannelOpenEx, static_cast<void*>(nullptr), session, name, flags);
}
i32 CLoadWTS::WTSVirtualChannelClose(void* channel) { return Call(table_.WTSVirtualChannelClose, i32{0}, channel); }
i32 CLoadWTS::WTSVirtualChannelRead(void* channel, u32 timeout, u8* buffer, u32 size, u32* read) {
  return Call(table_.WTSVirtualChannelRead, i32{0}, channel, timeout, buffer, size, read);
}
i32 CLoadWTS::WTSVirtualChannelWrite(void* channel, const u8* data, u32 length, u32* written) {
  return Call(table_.WTSVirtualChannelWrite, i32{0}, channel, data, length, written);
}
void CLoadWTS::WTSFreeMemory(void* block) {
  CallScope scope(this);
  if (!scope.Entered() || table_.WTSFreeMemory == nullptr) return;
  try {
    table_.WTSFreeMemory(block);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

CLoadWTS& LoadWTS() {
  // Never destroyed: a channel transport of a static wrapper may still send
  // its last call while the process exits.
  static CLoadWTS* loader = new CLoadWTS;
  return *loader;
}

bool WtsQuerySessionText(u32 infoClass, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  CLoadWTS& wts = LoadWTS();
  char16_t* answer = nullptr;
  u32 bytes = 0;
  if (!wts.WTSQuerySessionInformationW(nullptr, kWtsCurrentSession, infoClass, &answer, &bytes) || !answer) {
    return false;
  }
  if (bytes > 2) {
    std::u16string text(answer, bytes / 2);
    const size_t end = text.find(u'\0');
    if (end != std::u16string::npos) text.resize(end);
    char* utf8 = nullptr;
    if (!text.empty() && WideToUtf8(text.c_str(), &utf8) && utf8 && std::strlen(utf8) < size) {
      std::memcpy(buffer, utf8, std::strlen(utf8) + 1);
    }
    std::free(utf8);
  }
  wts.WTSFreeMemory(answer);
  return buffer[0] != '\0';
}
