// The certificate selection: the page lists the certificates and answers
// the thumbprint of the one chosen.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebSelect : public CDlgWeb {
 public:
  CDlgWebSelect();
  // Shows the list; the entry of the answered thumbprint, null for none.
  CertListEntry* ShowSelect(void* owner, u32* result);

 protected:
  bool BuildArguments(char** arguments) override;
};
