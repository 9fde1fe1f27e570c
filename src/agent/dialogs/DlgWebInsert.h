// The request to insert a token, or the token of a certificate.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebInsert : public CDlgWeb {
 public:
  CDlgWebInsert();

  bool LoadDialog(u32 slotId, const u8* certificate, u32 length) override;
  // Shows the request without answer; OK when the token is present then.
  u32 ShowInsert(void* owner);
  // The certificate's token (the dialog's slot tried first; the slot found
  // becomes the dialog's), or the dialog's slot with a token present.
  bool IsTokenPresent();

 protected:
  bool BuildArguments(char** arguments) override;
  // The slot must not hold a token yet.
  bool LoadSlot(u32 slotId) override;
};
