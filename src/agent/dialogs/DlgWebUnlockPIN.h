// The PIN-unlock dialog: with the PUK, or with the response to the card's
// challenge where the token unlocks that way.
#pragma once

#include "agent/dialogs/DlgWebPIN.h"

class CDlgWebUnlockPIN : public CDlgWebPIN {
 public:
  explicit CDlgWebUnlockPIN(const char* name = "UnlockPIN");

  // Appends "-CHV" or "-PUK" to the name and sets the fields and the mode
  // word for the token's way of unlocking.
  bool LoadDialog(u32 slotId, const u8* certificate, u32 length) override;

 protected:
  // The response length and its time-out where the token unlocks by a
  // challenge's response.
  virtual bool GetChallengeResponseInfo(u32 slotId, u32* length, u32* timeout);

 private:
  bool named_ = false;
};
