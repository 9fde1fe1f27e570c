/*
 * Asks for a token's PIN on the page or through the native prompt. SetPinKind chooses titles and
 * loads the dialog, and BuildArguments describes slot and token to the page. On the native path
 * CreateNativePrompt turns result protection off, and VerifyNativePin tests the PIN with a real
 * login in a session of its own.
 */
#include "agent/dialogs/DlgWebPIN.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pki/Certificate.h"

namespace {

constexpr u32 kPinMask = 0x01;
constexpr CK_RV kPinIncorrect = 0xA0;
constexpr CK_RV kAlreadyLoggedIn = 0x100;

}  // namespace

// These are defaults for derived dialogs too, whose constructors run afterwards and replace titles
// or mask.
CDlgWebPIN::CDlgWebPIN(const char* name) : CDlgWeb(name ? name : "PIN") {
  SetTitleIds(1004, 1205);
  SetPinFieldMask(kPinMask);
  SetProtectResult(true);
}

bool CDlgWebPIN::SetPinKind(u32 kind, u32 slotId, const u8* certificate, u32 length) {
  if (slotId == 0) return false;
  pinKind_ = kind;
  if (kind == 1) {
    SetTitleIds(1006, 1207);
  } else if (kind == 2) {
    SetTitleIds(1005, 1206);
  } else {
    // Kinds other than 1 and 2 get the user PIN's titles, which also resets a dialog used before
    // for another kind.
    SetTitleIds(1004, 1205);
  }
  return LoadDialog(slotId, certificate, length);
}

DlgNativePrompt* CDlgWebPIN::CreateNativePrompt() {
  // The system prompt hands the PIN back in clear.
  SetProtectResult(false);
  return NewNativePrompt();
}

u32 CDlgWebPIN::VerifyNativePin(const char* pin) {
  // An empty PIN is reported as incorrect without a login attempt on the token.
  if (!pin || !pin[0]) return kPinIncorrect;
  CK_SESSION_HANDLE session = 0;
  const CK_RV opened = HelperPkcs11OpenSession(slotId_, &session);
  if (opened != CKR_OK) return static_cast<u32>(opened);
  u8* der = nullptr;
  u32 length = 0;
  // Without a certificate der stays null and length 0, and the login is made with the slot alone.
  if (certificate_) certificate_->cert.GetData(&der, &length);
  const CK_RV result = HelperPkcs11LoginWithReport(slotId_, der, length, session, CKU_USER, pin, nullptr);
  HelperPkcs11CloseSession(session);
  // Already logged in counts as success, so 0 is returned for it; other codes go back unchanged.
  return result == kAlreadyLoggedIn ? 0 : static_cast<u32>(result);
}

bool CDlgWebPIN::BuildArguments(char** arguments) {
  char buffer[8192] = "";
  char number[32];
  std::snprintf(number, sizeof number, "%u", pinKind_);
  AppendArgument("action", number, buffer, sizeof buffer);
  std::snprintf(number, sizeof number, "%u", slotId_);
  AppendArgument("slotid", number, buffer, sizeof buffer);
  // The index is the distance from the main slot: slot 6 with main slot 5 gives 1, the main slot
  // itself 0. Slot 0 skips the lookup and gives 0.
  std::snprintf(number, sizeof number, "%u", slotId_ ? slotId_ - GetMainSlotId(slotId_) : 0);
  AppendArgument("index", number, buffer, sizeof buffer);
  // Label, serial number and flags are left out when no token is loaded.
  if (const TokenListEntry* token = Token()) {
    char* label = Encode(token->label);
    char* serial = Encode(token->serialNumber);
    AppendArgument("token", label, buffer, sizeof buffer);
    AppendArgument("number", serial, buffer, sizeof buffer);
    std::free(label);
    std::free(serial);
    std::snprintf(number, sizeof number, "%08X", token->tokenFlags);
    AppendArgument("flags", number, buffer, sizeof buffer);
  }
  AppendImageAndTexts(buffer, sizeof buffer);
  AppendCommonArguments(buffer, sizeof buffer);
  return TakeArguments(buffer, arguments);
}
