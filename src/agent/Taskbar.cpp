#include "agent/Taskbar.h"

#include "agent/PinDialog.h"
#include "agent/service/ServiceControl.h"
#include "core/Trace.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "winprov/ProviderAgent.h"

bool TaskbarSendCommand(u32 command) {
  void* window = ServiceFindWindow("Taskbar", false);
  if (!window) return false;
  TraceMessage("Taskbar - Send message ...");
  const bool answered = LoadUser32().SendMessageW(window, kWmCommand, command, 0) != 0;
  TraceMessage("Taskbar - Send message ... %s", answered ? "TRUE" : "FALSE");
  return answered;
}

bool TaskbarIsClient() { return false; }
void TaskbarRefresh() {}
bool TaskbarIsInProgress() { return false; }
u32 TaskbarProgressWait() { return 0; }

namespace {

// The login reports have no report lines yet; the agent writes none.
constexpr Pkcs11LoginAgent kLoginAgent = {DlgEnterPinLogin, TaskbarIsClient,    TaskbarRefresh, TaskbarIsInProgress,
                                          TaskbarProgressWait, nullptr, nullptr};

// The convenience layer reaches the desktop once the agent is linked in.
[[maybe_unused]] const bool g_loginAgent = (HelperPkcs11RegisterLoginAgent(&kLoginAgent), true);

// The providers' PIN dialog is the one that logs the slot in.
u32 ProviderEnterPin(void* window, bool, WinprovPinRequest* request) {
  Pkcs11LoginRecord record{request->slotId, request->certificate, request->certificateLength, 0};
  return DlgEnterPinLogin(window, &record);
}

// The insert-token dialog and process control come with their components.
constexpr WinprovAgentCalls kProviderAgent = {ProviderEnterPin, nullptr, nullptr, TaskbarRefresh};
[[maybe_unused]] const bool g_providerAgent = (WinprovRegisterAgent(&kProviderAgent), true);

}  // namespace
