// The PIN dialog: one PIN of a token, asked for on the page or through the
// system's PIN prompt; the page answers the PIN protected under the
// dialog's context.
#pragma once

#include "agent/dialogs/DlgWeb.h"

class CDlgWebPIN : public CDlgWeb {
 public:
  explicit CDlgWebPIN(const char* name = "PIN");

  DlgNativePrompt* CreateNativePrompt() override;
  u32 VerifyNativePin(const char* pin) override;
  // Kind 0 the user PIN, 1 and 2 other titles; fails for slot 0.
  virtual bool SetPinKind(u32 kind, u32 slotId, const u8* certificate, u32 length);
  u32 PinKind() const { return pinKind_; }

 protected:
  bool BuildArguments(char** arguments) override;

  u32 pinKind_ = 0;
};
