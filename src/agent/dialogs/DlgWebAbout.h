// The about dialog: the product and what the PKCS#11 layer tells of the
// system.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebAbout : public CDlgWeb {
 public:
  CDlgWebAbout();
  // "01040035" becomes "1.4.0.35"; other lengths or a buffer under 20
  // bytes fail.
  static bool FormatVersion(const char* version, char* buffer, u32 size);

 protected:
  bool BuildArguments(char** arguments) override;
};
