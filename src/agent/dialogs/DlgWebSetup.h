// The setup dialog: install, upgrade or uninstall, shown from the built-in
// configuration without waiting for an answer.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebSetup : public CDlgWeb {
 public:
  CDlgWebSetup();
  // 0 install, 1 upgrade, 2 uninstall; loads when the configuration is open.
  bool SetAction(u32 action);

 protected:
  bool BuildArguments(char** arguments) override;

 private:
  u32 action_ = 0;
};
