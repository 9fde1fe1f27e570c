#include "agent/Taskbar.h"

#include "agent/PinDialog.h"
#include "agent/Report.h"
#include "agent/service/NetControl.h"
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

void LoginFailed(CK_SLOT_ID slot, CK_RV result) {
  ReportLoginFailed("", static_cast<u32>(slot), nullptr, 0, static_cast<u32>(result));
}
void LoginSuccess(CK_SLOT_ID slot, const u8* certificate, u32 length) {
  ReportLoginSuccess(nullptr, "", static_cast<u32>(slot), certificate, length);
}

constexpr Pkcs11LoginAgent kLoginAgent = {DlgLoginForRecord,   TaskbarIsClient, TaskbarRefresh, TaskbarIsInProgress,
                                          TaskbarProgressWait, LoginFailed,     LoginSuccess,
                                          NetControlOnSessionSignature};

// The convenience layer reaches the desktop once the agent is linked in.
[[maybe_unused]] const bool g_loginAgent = (HelperPkcs11RegisterLoginAgent(&kLoginAgent), true);

// The providers' PIN and insert-token dialogs and process control.
constexpr WinprovAgentCalls kProviderAgent = {DlgProviderEnterPin, DlgProviderInsertToken, NetControlOnSignature,
                                              TaskbarRefresh};
[[maybe_unused]] const bool g_providerAgent = (WinprovRegisterAgent(&kProviderAgent), true);

}  // namespace
