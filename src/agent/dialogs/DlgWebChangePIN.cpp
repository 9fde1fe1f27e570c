/*
 * Turns the PIN dialog into another one by name, title and field mask alone; loading stays with
 * CDlgWebPIN.
 */
#include "agent/dialogs/DlgWebChangePIN.h"

CDlgWebChangePIN::CDlgWebChangePIN(const char* name) : CDlgWebPIN(name && name[0] ? name : "ChangePIN") {
  SetTitleIds(1007, 0);
  SetPinFieldMask(0x70);
}

bool CDlgWebChangePIN::LoadDialog(u32 slotId, const u8* certificate, u32 length) {
  return CDlgWebPIN::LoadDialog(slotId, certificate, length);
}
