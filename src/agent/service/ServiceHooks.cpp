// What the lower floors reach through the service host's floor: the windows
// and the session for the token event actions, and the remote-session
// library behind the session-change notifications.
#include "agent/service/ServiceHooks.h"

#include <string>

#include "core/EndSession.h"
#include "core/LogonRecord.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "system/LoadWTS.h"
#include "system/OsSession.h"
#include "tokens/TokenEvent.h"

namespace {

struct WindowSearch {
  const char* className;
  const char* title;
  void* found;
};

i32 MatchWindow(void* window, intptr_t context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  CLoadUser32& user32 = LoadUser32();
  char text[512] = {};
  if (search->className && search->className[0]) {
    if (!user32.GetClassNameW(window, text, sizeof text) || std::string(text) != search->className) return 1;
  }
  if (search->title && search->title[0]) {
    text[0] = 0;
    if (!user32.GetWindowTextW(window, text, sizeof text)) return 1;
    if (std::string(text).find(search->title) == std::string::npos) return 1;
  }
  search->found = window;
  return 0;
}

// The windows of this process first (the title need only hold the text);
// a window of another process of this user is found by its exact class
// and title.
bool FindWindowHolding(const char* className, const char* title, u64* window, u32* processId) {
  WindowSearch search{className, title, nullptr};
  WinUser::EnumWindows(MatchWindow, reinterpret_cast<intptr_t>(&search));
  if (!search.found && className && className[0] && title && title[0]) {
    search.found = LoadUser32().FindWindowW(className, title);
  }
  if (!search.found) return false;
  u32 owner = 0;
  WinUser::GetWindowThreadProcessId(search.found, &owner);
  if (window) *window = reinterpret_cast<uintptr_t>(search.found);
  if (processId) *processId = owner;
  return true;
}

bool PostClose(u64 window) {
  return LoadUser32().PostMessageW(reinterpret_cast<void*>(static_cast<uintptr_t>(window)), kWmClose, 0, 0) != 0;
}

bool IsLocked() { return OsIsWorkstationLocked(false); }
bool Lock() { return OsLockWorkstation(); }
bool HasLogonCredential() { return !HelperNoLogonCredential(); }

i32 RegisterNotification(OsHandle window, u32 flags) { return LoadWTS().WTSRegisterSessionNotification(window, flags); }
i32 UnregisterNotification(OsHandle window) { return LoadWTS().WTSUnRegisterSessionNotification(window); }

}  // namespace

void ServiceRegisterHooks() {
  TokenEventCalls calls{};
  calls.findWindow = FindWindowHolding;
  calls.postClose = PostClose;
  calls.isWorkstationLocked = IsLocked;
  calls.lockWorkstation = Lock;
  calls.hasLogonCredential = HasLogonCredential;
  TokenEventRegisterCalls(calls);
  SessionNotificationFunctions notification;
  notification.WTSRegisterSessionNotification = RegisterNotification;
  notification.WTSUnRegisterSessionNotification = UnregisterNotification;
  SessionNotificationRegister(&notification);
}
