/*
 * Asks for a token and judges the outcome by looking at the slots, not by what the page answered.
 * LoadDialog picks the titles, LoadSlot accepts a slot without a token, and ShowInsert ends with
 * IsTokenPresent, which may move slotId_ to the slot where the certificate was found.
 */
#include "agent/dialogs/DlgWebInsert.h"

#include <cstdio>
#include <cstdlib>

#include "agent/TokenSelection.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"

CDlgWebInsert::CDlgWebInsert() : CDlgWeb("Insert") { SetTitleIds(1010, 1214); }

bool CDlgWebInsert::LoadDialog(u32 slotId, const u8* certificate, u32 length) {
  if (certificate && length) {
    SetTitleIds(1011, 1215);
  } else {
    // Set again here because an earlier load with a certificate may have left the other titles.
    SetTitleIds(1010, 1214);
  }
  return CDlgWeb::LoadDialog(slotId, certificate, length);
}

// When the base cannot load the slot, its number is still kept, as BuildArguments and
// IsTokenPresent work from slotId_.
bool CDlgWebInsert::LoadSlot(u32 slotId) {
  // The token asked for is usually not there: the slot alone is enough.
  if (!CDlgWeb::LoadSlot(slotId)) slotId_ = slotId;
  return true;
}

bool CDlgWebInsert::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  char number[16];
  std::snprintf(number, sizeof number, "%u", slotId_);
  AppendArgument("slotid", number, buffer, sizeof buffer);
  AppendImageAndTexts(buffer, sizeof buffer);
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}

u32 CDlgWebInsert::ShowInsert(void* owner) {
  char answer[16];
  // Result and answer are ignored: a cancelled dialog still gives kDlgOk if the token is there by
  // now.
  Show(owner, answer, sizeof answer);
  return IsTokenPresent() ? kDlgOk : kDlgCancel;
}

bool CDlgWebInsert::IsTokenPresent() {
  u8* der = nullptr;
  u32 length = 0;
  if (certificate_ && certificate_->cert.GetData(&der, &length) == 0 && der && length) {
    // A result of 0 means not found, and slotId_ then stays as it was.
    const u32 slot = DlgFindSlotOfCertificate(der, length, slotId_);
    if (slot) slotId_ = slot;
    return slot != 0;
  }
  CK_SLOT_INFO info{};
  return slotId_ && HelperPkcs11GetSlotInfo(slotId_, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
}
