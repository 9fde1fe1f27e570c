#include "profiles/ProfileISO7816Ex.h"

#include "cards/Card.h"
#include "pkcs11/Pkcs11Definitions.h"

CK_RV CProfileISO7816Ex::VerifyPin(PinRef* pin, bool select) {
  const CK_RV rv = CProfilePKCS15::VerifyPin(pin, select);
  if (rv == CKR_OK) pinState_ = true;
  return rv;
}

void CProfileISO7816Ex::SetStateFlag(u8 mask, bool on) {
  CProfilePKCS15::SetStateFlag(mask, on);
  pinState_ = on;
}

CK_RV CProfileISO7816Ex::LoadDirectories(u32 mask, PinRef* pin) {
  // The card shows its private-key directories to a verified PIN only.
  if (!pinState_ && mask == Pkcs15KindBit(kPkcs15PrivateKeys)) return CKR_FUNCTION_FAILED;
  return CProfilePKCS15::LoadDirectories(mask, pin);
}

CK_RV CProfileISO7816Ex::FindDirectoryFile(u32 kind, u32 flags, u8 pinKind, u32* index) {
  if (!index) return CKR_ARGUMENTS_BAD;
  const u32 from = *index;
  const CK_RV rv = CProfilePKCS15::FindDirectoryFile(kind, flags, pinKind, index);
  if (rv != CKR_OK) return rv;
  const u32 chosen = *index;
  if (chosen == from || (flags & kObjectPrivate) || chosen >= GetOdf().count) return CKR_OK;
  const Pkcs15OdfEntry& entry = GetOdf().entries[chosen];
  if (entry.form != kPkcs15OdfFormPath || !card_) return CKR_OK;
  CardPath path{};
  if (!CardPathSet(&path, entry.path.path.data, entry.path.path.length)) return CKR_OK;
  bool allowed = true;
  if (card_->CheckKeyAccess(&path, 0, 0, &allowed) != CKR_OK || allowed) return CKR_OK;
  // A directory the card keeps behind a PIN takes no public object.
  return FindDirectoryFile(kind, flags, pinKind, index);
}
