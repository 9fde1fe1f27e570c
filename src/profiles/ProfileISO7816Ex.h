// CProfileISO7816Ex: the ISO/IEC 7816-15 profile of the Gemalto cards of
// type 0x0403. Their private-key directories are read only once a PIN has
// been verified (or a state flag set), and a public object goes only into
// a directory file the card lets be written without a PIN.
#pragma once

#include "profiles/ProfileISO7816.h"

constexpr CardType kCardTypeGemaltoSis = 0x0403;

class CProfileISO7816Ex : public CProfileISO7816 {
 public:
  using CProfileISO7816::CProfileISO7816;

  CK_RV VerifyPin(PinRef* pin, bool select) override;
  void SetStateFlag(u8 mask, bool on) override;
  CK_RV FindDirectoryFile(u32 kind, u32 flags, u8 pinKind, u32* index) override;
  CK_RV LoadDirectories(u32 mask, PinRef* pin) override;

  bool PinState() const { return pinState_; }

 private:
  bool pinState_ = false;
};
