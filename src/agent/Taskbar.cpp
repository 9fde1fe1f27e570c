#include "agent/Taskbar.h"

#include "agent/PinDialog.h"
#include "pkcs11/HelperPkcs11Login.h"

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

}  // namespace
