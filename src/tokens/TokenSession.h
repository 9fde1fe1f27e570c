// CTokenSession: the installation's own soft token (slot 1000, "Virtual
// Slot"). Its key is derived from a built-in derived password, and it hides
// its objects from every search that does not carry its hidden name.
#pragma once

#include "tokens/TokenVSC.h"

class CTokenSession : public CTokenVSC {
 public:
  CTokenSession() = default;
  ~CTokenSession() override;

  CK_RV InitToken(const CBuffer& soPin, const char* label) override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) override;
  CK_RV Load(CConfig* config, u32 slotId, const char* name, const SoftTokenRequest* request) override;

 protected:
  char* hiddenName_ = nullptr;  // owned
};
