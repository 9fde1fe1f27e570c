/*
 * Sends the setup page its action, the matching button text and the system information. SetAction
 * stores the action before it loads the dialog, and BuildArguments uses it as an index into both
 * tables.
 */
#include "agent/dialogs/DlgWebSetup.h"

#include <cstdlib>

namespace {

const char* const kActions[] = {"install", "upgrade", "uninstall"};
// Parallel to kActions: upgrade, action 1, takes text 1107.
const u32 kButtons[] = {1105, 1107, 1106};

}  // namespace

CDlgWebSetup::CDlgWebSetup() : CDlgWeb("Setup") {}

bool CDlgWebSetup::SetAction(u32 action) {
  // Keeps action_ within the two three-entry tables.
  if (action > 2) return false;
  action_ = action;
  return config_ && LoadDialog(0, nullptr, 0);
}

bool CDlgWebSetup::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  if (char* product = GetSystemInfo()) {
    AppendArgument("product", product, buffer, sizeof buffer);
    std::free(product);
  }
  AppendArgument("action", kActions[action_], buffer, sizeof buffer);
  if (char* button = GetText(kButtons[action_], false, false)) {
    AppendArgument("button", button, buffer, sizeof buffer);
    std::free(button);
  }
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}
