/*
 * Turns the text behind the two tool commands into a dialog or a run of token actions, and the
 * outcome into an exit value. A dialog command opens the token context, picks the handler by the
 * leading word of the text, and then looks for an action option that fits the answer. The handlers
 * share one context object, so a certificate chosen or a slot changed in the dialog is what the
 * following actions receive. The action command skips the dialog and passes its options straight
 * to the same action runner. Both commands are registered during static initialisation.
 */
#include "agent/dialogs/DlgCommand.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/TokenSelection.h"
#include "agent/dialogs/DlgExitWindows.h"
#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/dialogs/DlgWebNotify.h"
#include "core/Command.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "pki/CertListFilters.h"
#include "system/OsConsole.h"
#include "system/OsSession.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

// Counts the terminating zero, so a secret holds at most 63 characters.
constexpr u32 kSecretSize = 64;
constexpr u32 kActionSize = 256;
// Key usage bits count from the most significant end of the byte: nonRepudiation is bit 1, so 0x80
// >> 1 = 0x40.
constexpr u8 kNonRepudiation = 0x40;

// One of these in the command text makes CommandTokens initialise the PKCS#11 wrapper before the
// token list is opened.
const char* const kInitializingOptions[] = {"-thumbprint", "-certificate", "-slotid", "-slot", "-number"};

// A PIN option's value: "-" reads a line of standard input. The value in
// the buffer is the caller's to wipe.

bool ReadSecret(const char* text, const char* name, char* secret) {
  secret[0] = 0;
  if (!HelperGetOption(text, name, secret, kSecretSize)) return false;
  // A dash counts in two forms: copied as the value, or left out by the option lookup with the
  // buffer empty. An option that is simply empty does not prompt and fails at the end.
  if (std::strcmp(secret, "-") == 0 || (!secret[0] && HelperIsDashOptionValue(text, name))) {
    char prompt[32];
    // Skips the leading dash of the option name, so "-oldpin" prompts with "oldpin: ".
    std::snprintf(prompt, sizeof prompt, "%s: ", name + 1);
    if (!OsReadSecretLine(prompt, secret, kSecretSize)) return false;
  }
  return secret[0] != 0;
}

// The command's slot and certificate; ends the wrapper it started.
class CommandTokens {
 public:
  explicit CommandTokens(const char* text) {
    for (const char* option : kInitializingOptions) started_ = started_ || HelperHasOption(text, option);
    // Until here the flag means that an option asked for the wrapper; from here on it means that
    // this object initialised it. An already running wrapper leaves it false, so the destructor
    // does not finalise it under its other users.
    if (started_) started_ = !HelperPkcs11IsWrapperInitialized() && HelperPkcs11EnsureInitialized() == CKR_OK;
    listed_ = TokenListOpen(0, nullptr, nullptr);
  }
  // Releases in the reverse order of use: certificates, then the token list, and the wrapper last.
  ~CommandTokens() {
    CertListFree(certificates);
    if (listed_) TokenListRelease(nullptr);
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    if (started_ && functions) functions->C_Finalize(nullptr);
  }
  CommandTokens(const CommandTokens&) = delete;
  CommandTokens& operator=(const CommandTokens&) = delete;

  // Without the certificate only the slot is looked up, and the certificate list stays as it is.
  bool Read(const char* text, bool withCertificate) {
    return DlgGetTokenOptions(text, &slotId, withCertificate ? &certificates : nullptr);
  }
  // On failure the data pointer is null, which lets callers ignore the result and pass on "no
  // certificate". The caller does not free the data.
  bool CertificateDer(const u8** der, u32* length) const {
    u8* data = nullptr;
    *der = nullptr;
    *length = 0;
    if (!certificates || !certificates->certificate ||
        certificates->certificate->cert.GetData(&data, length) != 0 || !data)
      return false;
    *der = data;
    return true;
  }

  // 0 stands for no slot; PinCommand refuses it.
  u32 slotId = 0;
  // Owned here and freed by the destructor; code that replaces the list must free the old one
  // first, as SelectCommand does.
  CertListEntry* certificates = nullptr;

 private:
  bool started_ = false;
  bool listed_ = false;
};

bool StartsWith(const char* text, const char* type) { return strncasecmp(text, type, std::strlen(type)) == 0; }

u32 MessageCommand(void* window, const char* options, u32 style, CommandTokens* tokens) {
  // The result is ignored on purpose of the flow: a message is shown even when no token matches.
  tokens->Read(options, true);
  char* text = DlgMessageText(options, tokens->slotId, tokens->certificates);
  if (!text) return kDlgCancel;
  const u32 result = DlgMessageBox(window, text, style, HelperHasOption(options, "-native"));
  std::free(text);
  return result;
}

u32 EnterPinCommand(void* window, const char* options, CommandTokens* tokens) {
  if (!tokens->Read(options, true)) return kDlgCancel;
  DlgPinRequest request{};
  request.slotId = tokens->slotId;
  tokens->CertificateDer(&request.certificate, &request.certificateLength);
  const u32 result = DlgEnterPinLogin(window, HelperHasOption(options, "-force"), &request);
  // Wiped whatever the dialog returned, since the request lives on this stack frame.
  SecureWipe(request.pin, sizeof request.pin);
  return result;
}

// The direct change or unlock with both secrets; OK or CANCEL.
u32 SetPinsDirectly(u32 slotId, bool unlock, const char* first, const char* second) {
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(slotId, &session) != CKR_OK) return kDlgCancel;
  // The order of the secrets matters: PUK then new PIN for an unlock, old PIN then new PIN for a
  // change.
  const CK_RV result = unlock ? HelperPkcs11UnlockPin(session, first, second, nullptr)
                              : HelperPkcs11SetPin(session, first, second, nullptr);
  HelperPkcs11CloseSession(session);
  return result == CKR_OK ? kDlgOk : kDlgCancel;
}

// A token that cannot be queried counts as not to be changed, which ends the loop in PinCommand
// instead of repeating the dialog.
bool StillToBeChanged(u32 slotId) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  return functions && functions->C_GetTokenInfo(slotId, &info) == CKR_OK &&
         (info.flags & CKF_USER_PIN_TO_BE_CHANGED);
}

u32 PinCommand(void* window, const char* options, bool unlock, CommandTokens* tokens) {
  if (!tokens->Read(options, false) || !tokens->slotId) return kDlgCancel;
  const char* firstName = unlock ? "-puk" : "-oldpin";
  const char* secondName = unlock ? "-pin" : "-newpin";
  // The direct way needs both options; with just one of them the dialog is shown.
  if (HelperHasOption(options, firstName) && HelperHasOption(options, secondName)) {
    char first[kSecretSize];
    char second[kSecretSize];
    u32 result = kDlgCancel;
    if (ReadSecret(options, firstName, first) && ReadSecret(options, secondName, second)) {
      result = SetPinsDirectly(tokens->slotId, unlock, first, second);
    }
    SecureWipe(first, sizeof first);
    SecureWipe(second, sizeof second);
    return result;
  }
  if (unlock) return DlgUnlockPin(window, tokens->slotId);
  // As long as the whole option text, so the type name always fits; it stays empty without
  // "-type".
  std::vector<char> name(std::strlen(options) + 1, 0);
  HelperGetOption(options, "-type", name.data(), static_cast<u32>(name.size()));
  u32 result = kDlgCancel;
  do {
    result = DlgChangePinNamed(window, tokens->slotId, name.data());
    // A cancelled dialog ends the repetition.
  } while (result != kDlgCancel && StillToBeChanged(tokens->slotId));
  return result;
}

u32 SelectCommand(void* window, const char* options, CommandTokens* tokens) {
  char match[256] = "";
  HelperGetOption(options, "-match", match, sizeof match);
  u32 kinds = 0;
  // A missing mode and 0xFFFFFFFF both become 0.
  if (!HelperGetOptionNumber(options, "-mode", &kinds) || kinds == 0xFFFFFFFFu) kinds = 0;
  const u8 required = HelperHasOption(options, "-signature") ? kNonRepudiation : 0;
  const u8 forbidden = HelperHasOption(options, "-authenticate") ? kNonRepudiation : 0;
  TokenListRefresh(0);
  CertListEntry* list = TokenListGetCertificates(0);
  // The filter takes over the list and returns its new head, so the old pointer must not be used
  // again.
  list = CertListFilterTokens(list, required, forbidden, kinds, match[0] ? match : nullptr);
  CertListEntry* chosen = nullptr;
  if (list && HelperHasOption(options, "-first")) {
    chosen = list;
    u8* der = nullptr;
    u32 length = 0;
    if (chosen->certificate && chosen->certificate->cert.GetData(&der, &length) == 0 && der)
      CertificateSetLastThumbprint(der, length);
  } else if (list) {
    // Gets the address of the list, so the head freed below is the one the dialog leaves behind.
    chosen = DlgSelectCertificate(window, &list);
  }
  if (chosen) {
    CertListFree(tokens->certificates);
    // The chosen entry belongs to the list freed below, so it is copied first; the copy is what
    // the answer's actions work on.
    tokens->certificates = CertListCopyEntry(chosen);
  }
  CertListFree(list);
  return chosen ? kDlgOk : kDlgCancel;
}

u32 InsertCommand(void* window, const char* options, CommandTokens* tokens) {
  tokens->Read(options, true);
  const u8* der = nullptr;
  u32 length = 0;
  tokens->CertificateDer(&der, &length);
  // The slot goes in by address, so a slot set by the dialog reaches the answer's actions.
  return DlgInsertToken(window, der, length, &tokens->slotId);
}

// Types are matched as prefixes, ignoring case, and each offset equals the length of its prefix:
// "changepin -slot 1" hands on "-slot 1". Where the prefix ends in a space, the bare word does not
// match and falls through to the custom dialog below.
u32 ShowType(void* window, const char* text, CommandTokens* tokens) {
  if (StartsWith(text, "about")) return DlgAbout();
  if (StartsWith(text, "notify ")) {
    CDlgWebNotify dialog;
    if (!dialog.LoadTokenOptions(text + 7)) return kDlgCancel;
    return dialog.ShowNotify(window);
  }
  if (StartsWith(text, "error ")) return MessageCommand(window, text + 6, 0x30, tokens);
  if (StartsWith(text, "message ")) return MessageCommand(nullptr, text + 8, 0x40, tokens);
  if (StartsWith(text, "question ")) return MessageCommand(nullptr, text + 9, 0x24, tokens);
  if (StartsWith(text, "enterpin ")) return EnterPinCommand(window, text + 9, tokens);
  if (StartsWith(text, "changepin ")) return PinCommand(window, text + 10, false, tokens);
  if (StartsWith(text, "unlockpin ")) return PinCommand(window, text + 10, true, tokens);
  if (StartsWith(text, "viewtoken ")) return DlgViewToken(nullptr, text + 10);
  if (StartsWith(text, "inserttoken ")) return InsertCommand(window, text + 12, tokens);
  if (StartsWith(text, "custom ")) return DlgCustom(window, text + 7);
  if (StartsWith(text, "select")) return SelectCommand(window, text + 6, tokens);
  if (StartsWith(text, "exitwindows")) return DlgShowExitWindows(text + 11);
  const size_t length = std::strlen(text);
  // A single word of up to 16 characters names a custom dialog: "welcome" becomes "-type welcome".
  // Other unmatched text shows nothing and counts as OK.
  if (length && length <= 16 && !std::strchr(text, ' ')) {
    const std::string options = std::string("-type ") + text;
    return DlgCustom(window, options.c_str());
  }
  return kDlgOk;
}

// The answer's actions: the first option present for the result.
bool FindAnswerActions(const char* text, u32 result, char* actions) {
  const char* names[2] = {nullptr, nullptr};
  if (result == kDlgOk) {
    names[0] = "-action-ok";
    names[1] = "-action";
  } else if (result == kDlgCancel) {
    names[0] = "-action-cancel";
  } else if (result == kDlgYes) {
    names[0] = "-action-yes";
    names[1] = "-action";
  } else if (result == kDlgNo) {
    names[0] = "-action-no";
  }
  // The specific option wins over the general "-action", which serves only OK and YES. With
  // "-action" alone, NO or CANCEL therefore runs nothing.
  for (const char* name : names) {
    if (name && HelperGetOption(text, name, actions, kActionSize)) return true;
  }
  return false;
}

u32 RunDialogCommand(void* window, const char* line, const char* rest) {
  (void)line;
  return DlgCommand(window, rest);
}

// The names are the value of "-action" itself.
u32 RunActionCommand(void* window, const char* line, const char* rest) {
  (void)rest;
  return DlgActionCommand(window, line);
}

}  // namespace

u32 DlgCommand(void* window, const char* text) {
  if (!text) return 1;
  // Must outlive the dialog and the actions, as both use its slot and certificates; its destructor
  // runs on return.
  CommandTokens tokens(text);
  u32 result = ShowType(window, text, &tokens);
  // The session action performed is the answer actions' result, but the
  // exit value says whether any action was performed at all.
  bool done = result == kDlgOk || result == kDlgYes;
  if (StartsWith(text, "exitwindows")) done = result != kSessionActionNone;
  char actions[kActionSize] = "";
  // This also applies to a refusal: a cancelled dialog whose "-action-cancel" succeeds gives 0.
  if (FindAnswerActions(text, result, actions)) {
    // The actions' outcome decides the exit value.
    done = DlgRunActions(actions, tokens.slotId, tokens.certificates, nullptr, nullptr);
  }
  return done ? 0 : 1;
}

u32 DlgActionCommand(void* window, const char* text) {
  (void)window;
  if (!text) return 0;
  // No option value can be longer than the text it comes from, so buffers of this size do not cut
  // one off.
  const u32 size = static_cast<u32>(std::strlen(text)) + 1;
  std::vector<char> actions(size, 0);
  std::vector<char> path(size, 0);
  std::vector<char> uniqueId(size, 0);
  // Checked before the token context is created, so a command without actions never touches the
  // wrapper or the token list.
  if (!HelperGetOption(text, "-action", actions.data(), size) || !actions[0]) {
    TraceMessage("Dlg - Action missing");
    return 0;
  }
  HelperGetOption(text, "-path", path.data(), size);
  HelperGetOption(text, "-uniqueid", uniqueId.data(), size);
  CommandTokens tokens(text);
  // The actions run even when no token is found; the slot and certificates are then whatever the
  // lookup left.
  tokens.Read(text, true);
  DlgRunActions(actions.data(), tokens.slotId, tokens.certificates, path[0] ? path.data() : nullptr,
                uniqueId[0] ? uniqueId.data() : nullptr);
  return 0;
}

void DlgRegisterCommands() {
  CommandRegister("-dialog ", RunDialogCommand);
  CommandRegister("-action ", RunActionCommand);
}

namespace {

// The initialiser exists for its side effect. It runs among the static initialisers, so
// CommandRegister must not depend on an object initialised later.
[[maybe_unused]] const bool g_commands = (DlgRegisterCommands(), true);

}  // namespace
