/*
 * Opens the PIN and insert-token dialogs for other layers and reduces the two results of the PIN
 * dialog to one answer: done, failed or cancelled.
 */
#include "agent/PinDialog.h"

#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Memory.h"
#include "pkcs11/HelperPkcs11Login.h"

namespace {

// A dialog that did not end with OK was refused or cancelled, which the
// callers tell from a failed login.
u32 LoginAnswer(u32 result, u32 dialogResult) {
  // This test comes first, so a cancelled dialog wins over the login result; a dialog result of 0
  // leaves the decision to the login result.
  if (dialogResult && dialogResult != kDlgOk) return kPinDialogCancelled;
  return result == kDlgOk ? kPinDialogDone : kPinDialogLoginFailed;
}

}  // namespace

u32 DlgLoginForRecord(void* parent, Pkcs11LoginRecord* record) {
  if (!record) return kPinDialogCancelled;
  DlgPinRequest request{};
  request.slotId = static_cast<u32>(record->slot);
  request.certificate = record->certificate;
  request.certificateLength = record->certificateLength;
  u32 dialogResult = 0;
  const u32 result = DlgEnterPinLogin(parent, false, &request, &dialogResult);
  // This request ends with the call, so its PIN must not stay on the stack.
  SecureWipe(request.pin, sizeof request.pin);
  return LoginAnswer(result, dialogResult);
}

u32 DlgProviderEnterPin(void* window, bool force, WinprovPinRequest* request) {
  if (!request) return kWinprovPinCancelled;
  u32 dialogResult = 0;
  const u32 result = DlgEnterPinLogin(window, force, request, &dialogResult);
  return LoginAnswer(result, dialogResult);
}

u32 DlgProviderInsertToken(void* window, const u8* certificate, u32 length, u32* slotId) {
  return DlgInsertToken(window, certificate, length, slotId);
}
