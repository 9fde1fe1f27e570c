/*
 * Prepares unlocking by PUK or by challenge and response, decided at load time from what the slot
 * reports. The choice sets the name's ending, the PIN fields and the mode word before the base
 * class loads.
 */
#include "agent/dialogs/DlgWebUnlockPIN.h"

#include <cstring>

#include "pkcs11/HelperPkcs11Variables.h"

CDlgWebUnlockPIN::CDlgWebUnlockPIN(const char* name) : CDlgWebPIN(name && name[0] ? name : "UnlockPIN") {
  SetTitleIds(1008, 0);
}

bool CDlgWebUnlockPIN::LoadDialog(u32 slotId, const u8* certificate, u32 length) {
  u32 responseLength = 0;
  u32 timeout = 0;
  // Slot 0 or a response length of 0 falls back to the PUK.
  const bool challenge = slotId && GetChallengeResponseInfo(slotId, &responseLength, &timeout) && responseLength;
  // The ending is added once, so loading again does not give "UnlockPIN-PUK-PUK".
  if (!named_) {
    const char* tail = challenge ? "-CHV" : "-PUK";
    if (std::strlen(name_) + std::strlen(tail) < sizeof name_) std::strcat(name_, tail);
    named_ = true;
  }
  if (challenge) {
    SetPinFieldMask(0x68);
    // Length in the high half, time-out in the low: 8 and 60 give 0x0008003C.
    SetMode(((responseLength & 0xFFFF) << 16) | (timeout & 0xFFFF));
  } else {
    SetPinFieldMask(0x62);
    SetMode(0);
  }
  return CDlgWebPIN::LoadDialog(slotId, certificate, length);
}

bool CDlgWebUnlockPIN::GetChallengeResponseInfo(u32 slotId, u32* length, u32* timeout) {
  return HelperPkcs11GetChallengeResponseInfo(slotId, length, timeout);
}
