// The PIN-change dialog: the current PIN, the new one and its repetition.
#pragma once

#include "agent/dialogs/DlgWebPIN.h"

class CDlgWebChangePIN : public CDlgWebPIN {
 public:
  explicit CDlgWebChangePIN(const char* name = nullptr);

  bool LoadDialog(u32 slotId, const u8* certificate, u32 length) override;
};
