// The token view: the token's identity and its certificates.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebViewToken : public CDlgWeb {
 public:
  CDlgWebViewToken();

 protected:
  bool BuildArguments(char** arguments) override;
};
