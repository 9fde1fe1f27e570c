/*
 * Carries commands and trace text to the icon's window by window message, and hooks the agent's
 * dialogs, reports and icon calls into the login and provider layers through two tables of
 * function pointers. The hooks run as initialisers of constants at namespace scope, so linking the
 * file in is what connects them. Refresh and progress calls first ask whether refreshing is on;
 * plain commands and trace text go out regardless of that setting.
 */
#include "agent/Taskbar.h"

#include "agent/PinDialog.h"
#include "agent/Report.h"
#include "agent/service/NetControl.h"
#include "agent/service/ServiceControl.h"
#include "agent/taskbar/Taskbar.h"
#include "agent/taskbar/TaskbarCustom.h"
#include "agent/taskbar/TaskbarMenu.h"
#include "core/Context.h"
#include "core/TraceTarget.h"
#include "core/Trace.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "winprov/ProviderAgent.h"

namespace {

// A missing context counts as off, so callers that got true may use the context's settings.
bool RefreshOn() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->settings.taskbarRefreshTimeout != 0;
}

}  // namespace

bool TaskbarSendCommand(u32 command) {
  void* window = ServiceFindWindow("Taskbar", false);
  if (!window) return false;
  TraceMessage("Taskbar - Send message ...");
  // SendMessageW returns only when the window's procedure has answered, so the caller waits here.
  // No window and an answer of 0 both end as false.
  const bool answered = LoadUser32().SendMessageW(window, kWmCommand, command, 0) != 0;
  TraceMessage("Taskbar - Send message ... %s", answered ? "TRUE" : "FALSE");
  return answered;
}

bool TaskbarIsClient() { return RefreshOn() && ServiceFindWindow("Taskbar", true) != nullptr; }

bool TaskbarRefresh() { return RefreshOn() && TaskbarSendCommand(kTaskbarRefreshCommand); }

bool TaskbarIsInProgress() { return RefreshOn() && TaskbarSendCommand(kTaskbarInProgress); }

u32 TaskbarProgressWait() {
  if (!TaskbarIsClient()) return 0;
  // No null check is needed: TaskbarIsClient came back true, so RefreshOn has seen a context.
  return ContextGet()->settings.taskbarRefreshTimeout;
}

bool TaskbarSendTrace(const char* text, u32 length) {
  void* window = ServiceFindWindow("Taskbar", true);
  if (!window) return true;
  // The structure can live on the stack because SendMessageW does not return before the receiver
  // has handled it; the text needs to last no longer either.
  const WinCopyData copy{0, length, text};
  return LoadUser32().SendMessageW(window, kWmCopyData, 0, reinterpret_cast<intptr_t>(&copy)) == 0;
}

namespace {

void LoginFailed(CK_SLOT_ID slot, CK_RV result) {
  ReportLoginFailed("", static_cast<u32>(slot), nullptr, 0, static_cast<u32>(result));
}
void LoginSuccess(CK_SLOT_ID slot, const u8* certificate, u32 length) {
  ReportLoginSuccess(nullptr, "", static_cast<u32>(slot), certificate, length);
}
void RefreshIcon() { TaskbarRefresh(); }

// Entries follow the field order of Pkcs11LoginAgent. Being constexpr, the table is filled before
// the registrations below run, whatever the order of initialisation.
constexpr Pkcs11LoginAgent kLoginAgent = {DlgLoginForRecord,   TaskbarIsClient, RefreshIcon, TaskbarIsInProgress,
                                          TaskbarProgressWait, LoginFailed,     LoginSuccess,
                                          NetControlOnSessionSignature};

// The convenience layer reaches the desktop once the agent is linked in.
[[maybe_unused]] const bool g_loginAgent = (HelperPkcs11RegisterLoginAgent(&kLoginAgent), true);

// The providers' PIN and insert-token dialogs and process control.
constexpr WinprovAgentCalls kProviderAgent = {DlgProviderEnterPin, DlgProviderInsertToken, NetControlOnSignature,
                                              RefreshIcon};
[[maybe_unused]] const bool g_providerAgent = (WinprovRegisterAgent(&kProviderAgent), true);

// The icon component, its tool command and the trace lines that a file
// target hands to the agent.
[[maybe_unused]] const bool g_taskbar =
    (TaskbarComponentRegister(), TaskbarRegisterCommand(), TraceSetDesktopAgentSender(TaskbarSendTrace), true);

}  // namespace
