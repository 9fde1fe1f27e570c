/*
 * Runs the agent's dialogs from the caller's side: the entry points build a page, show it and turn
 * its answer into a result, and the PIN ones also carry out the login, change or unlock on the
 * token. Many of them hold the token list open through a scoped object while they work. A stored
 * simulated PIN can stand in for the PIN dialog, with the certificate's thumbprint as its key. The
 * later functions run token actions, expand message texts and test token images, and a reader for
 * token options is registered at load.
 */
#include "agent/dialogs/DlgFrontEnd.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/TokenSelection.h"
#include "agent/dialogs/DlgResources.h"
#include "agent/dialogs/DlgWebAbout.h"
#include "agent/dialogs/DlgWebChangePIN.h"
#include "agent/dialogs/DlgWebCustom.h"
#include "agent/dialogs/DlgWebInsert.h"
#include "agent/dialogs/DlgWebPIN.h"
#include "agent/dialogs/DlgWebSelect.h"
#include "agent/dialogs/DlgWebUnlockPIN.h"
#include "agent/dialogs/DlgWebViewToken.h"
#include "core/Config.h"
#include "core/Expand.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "pki/Certificate.h"
#include "system/OsTrust.h"
#include "system/OsWindow.h"
#include "system/Protect.h"
#include "tokens/CertList.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

namespace {

constexpr const char* kSimulateSection = "DialogSimulate";
// The platform's user protection marks what it protected; a value without
// the mark is of the older form, under a key of the thumbprint alone.
constexpr const char* kUserProtectedMark = "@@";
constexpr u32 kPinSize = sizeof(DlgPinRequest::pin);
constexpr u32 kPairAnswerSize = 512;
constexpr char kPairSeparator = '\t';
constexpr CK_RV kAlreadyLoggedIn = 0x100;

// The token list for the length of one entry point.
class TokenListUse {
 public:
  // The list is released only if opening it worked. Uses may nest, as when RunTokenAction holds
  // one around DlgRunActions, and each releases just its own.
  TokenListUse() : open_(TokenListOpen(0, nullptr, nullptr)) {}
  ~TokenListUse() {
    if (open_) TokenListRelease(nullptr);
  }
  TokenListUse(const TokenListUse&) = delete;
  TokenListUse& operator=(const TokenListUse&) = delete;

 private:
  bool open_;
};

bool CertificateDer(CertificateRecord* record, u8** der, u32* length) {
  *der = nullptr;
  *length = 0;
  // An empty encoding counts as a failure, so on true both the pointer and the length are usable.
  return record && record->cert.GetData(der, length) == 0 && *der && *length;
}

// The text is the key under which a simulated PIN is stored; the reader and DlgSetSimulatedPin
// both get it here, so they agree on it.
bool Thumbprint(const u8* certificate, u32 length, char* text, u32 size) {
  return certificate && length && CertificateGetThumbprintText(certificate, length, text, size);
}

// The simulated PIN of the certificate into the buffer; false when none.
bool ReadSimulatedPin(const u8* certificate, u32 length, char* pin, u32 size) {
  char thumbprint[41];
  if (!Thumbprint(certificate, length, thumbprint, sizeof thumbprint)) return false;
  // The user's own value first: that is where the PIN is stored.
  std::vector<char> text(4096, 0);
  // The value is restored in place: at most 3072 of the 4096 bytes are read, while the restoring
  // calls may use the full buffer.
  const u32 room = static_cast<u32>(text.size()) - 1024;
  if ((!GetConfigString(kSimulateSection, thumbprint, text.data(), room, true) || !text[0]) &&
      (!GetConfigString(kSimulateSection, thumbprint, text.data(), room, false) || !text[0]))
    return false;
  const u32 capacity = static_cast<u32>(text.size());
  const bool restored = std::strncmp(text.data(), kUserProtectedMark, 2) == 0
                            ? OsProtectUserData(false, text.data(), capacity)
                            : ProtectText(false, thumbprint, text.data(), capacity, false);
  const size_t n = restored ? strnlen(text.data(), capacity) : 0;
  // The copy takes n + 1 bytes to include the terminator, so n must be below the buffer size. A
  // longer PIN counts as none rather than being cut.
  const bool fits = restored && n > 0 && n < size;
  if (fits) std::memcpy(pin, text.data(), n + 1);
  // Wiped on failure too, since the buffer may hold the PIN in clear text.
  SecureWipe(text.data(), capacity);
  if (!restored) TraceMessage("Dlg - Simulated pin of '%s' cannot be read", thumbprint);
  return fits;
}

constexpr u32 kTokenProtectedPath = 0x100;

// DlgEnterPin creates its dialog as "PIN", which lacks this ending, so the name is worth testing
// only after SetPinKind.
bool IsPinPadDialog(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && std::strcmp(name + n - 4, "-PAD") == 0;
}

bool HasPinPad(u32 slotId) {
  TokenListUse tokens;
  TokenListEntry entry{};
  return TokenListFind(slotId, nullptr, &entry) && (entry.tokenFlags & kTokenProtectedPath);
}

// The two PINs of a change or unlock page's answer.
bool SplitPair(char* answer, char** first, char** second) {
  // Cuts the answer in place at the first tab: 1111, a tab and 2222 become the strings 1111 and
  // 2222. Both point into the answer, so wiping it wipes them as well. An empty half is refused.
  char* separator = std::strchr(answer, kPairSeparator);
  if (!separator) return false;
  *separator = 0;
  *first = answer;
  *second = separator + 1;
  return (*first)[0] && (*second)[0];
}

enum class PinAction { kChange, kUnlock };

// Sets the PINs of the page's answer on the slot; CANCEL on any failure.
u32 ApplyPinPair(u32 slotId, PinAction action, char* answer) {
  char* first = nullptr;
  char* second = nullptr;
  if (!SplitPair(answer, &first, &second)) return kDlgCancel;
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(slotId, &session) != CKR_OK) return kDlgCancel;
  const CK_RV result = action == PinAction::kChange ? HelperPkcs11SetPin(session, first, second, nullptr)
                                                    : HelperPkcs11UnlockPin(session, first, second, nullptr);
  // Closed before the result is looked at, so a refused PIN does not leave the session open.
  HelperPkcs11CloseSession(session);
  return result == CKR_OK ? kDlgOk : kDlgCancel;
}

// The common path of change and unlock: the page is loaded for the slot and shown, and the token
// is touched only after an OK. A slot of 0 is answered with CANCEL and no dialog.
u32 ShowPinPair(void* window, u32 slotId, CDlgWebPIN* dialog, PinAction action) {
  TokenListUse tokens;
  if (!slotId || !dialog->LoadDialog(slotId, nullptr, 0)) return kDlgCancel;
  std::vector<char> answer(kPairAnswerSize, 0);
  u32 result = dialog->Show(window, answer.data(), kPairAnswerSize);
  if (result == kDlgOk) result = ApplyPinPair(slotId, action, answer.data());
  // The answer holds both PINs in clear text, so it is wiped whatever the result was.
  SecureWipe(answer.data(), kPairAnswerSize);
  return result;
}

}  // namespace

const char* DlgResultName(u32 result) {
  switch (result) {
    case kDlgOk:
      return "OK";
    case kDlgCancel:
      return "CANCEL";
    case kDlgYes:
      return "YES";
    case kDlgNo:
      return "NO";
    default:
      return "DONE";
  }
}

// The slot found for the certificate is written back into the request, and DlgEnterPinLogin relies
// on that for its login.
u32 DlgEnterPin(void* window, bool force, DlgPinRequest* request) {
  if (!request) return kDlgCancel;
  TokenListUse tokens;
  CDlgWebPIN dialog("PIN");
  TraceMessage("Dlg - Enter pin ...");
  if (!request->slotId && request->certificate && request->certificateLength) {
    request->slotId = DlgFindSlotOfCertificate(request->certificate, request->certificateLength, 0);
  }
  // This OK comes without a PIN, and the request's buffer stays as it was. Force asks for the PIN
  // even on a slot that is logged in.
  if (!force && request->slotId && HelperPkcs11IsSlotLoggedIn(request->slotId)) {
    TraceMessage("DlgEnterPin - Already logged in");
    return kDlgOk;
  }
  u32 result = kDlgCancel;
  if (dialog.SetPinKind(request->pinKind, request->slotId, request->certificate, request->certificateLength)) {
    dialog.SetWindowStation(request->windowStation);
    result = dialog.Show(window, request->pin, kPinSize);
    // The pin-pad page only confirms: the reader takes the PIN.
    if (IsPinPadDialog(dialog.Name())) SecureWipe(request->pin, kPinSize);
  }
  TraceMessage("Dlg - Enter pin ... %s", DlgResultName(result));
  return result;
}

// Takes the PIN from the simulated store or else from the dialog, then logs in with it. OK also
// covers the cases in which no login is tried: no slot, no PIN on a token without a pin pad, or no
// session. A refused login gives 2. The dialog's own answer is kept apart in dialogResult, which
// stays 0 when a simulated PIN was used.
u32 DlgEnterPinLogin(void* window, bool force, DlgPinRequest* request, u32* dialogResult) {
  if (dialogResult) *dialogResult = 0;
  if (!request) return kDlgCancel;
  // Emptied first, because DlgEnterPin can answer OK without writing a PIN, and a leftover would
  // then be used for the login.
  SecureWipe(request->pin, kPinSize);
  const bool simulated = ReadSimulatedPin(request->certificate, request->certificateLength, request->pin, kPinSize);
  if (!simulated) {
    const u32 answer = DlgEnterPin(window, force, request);
    if (dialogResult) *dialogResult = answer;
    if (answer != kDlgOk) return answer;
  } else if (!request->slotId) {
    // With a simulated PIN the dialog, which would have found the slot, does not run, so the
    // lookup is done here.
    request->slotId = DlgFindSlotOfCertificate(request->certificate, request->certificateLength, 0);
  }
  if (!request->slotId || (!request->pin[0] && !HasPinPad(request->slotId))) return kDlgOk;
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(request->slotId, &session) != CKR_OK) return kDlgOk;
  u32 result = kDlgOk;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO info{};
  // In PKCS#11 an application's sessions on a token share the login, so a new session may already
  // be in the user state and needs none.
  if (functions && functions->C_GetSessionInfo(session, &info) == CKR_OK && info.state != CKS_RW_USER_FUNCTIONS) {
    // An empty PIN is passed as null, which in PKCS#11 has a token with a protected authentication
    // path take the PIN at the reader. A login that already exists counts as success.
    const CK_RV login = HelperPkcs11LoginWithReport(request->slotId, request->certificate,
                                                    request->certificateLength, session, CKU_USER,
                                                    request->pin[0] ? request->pin : nullptr, nullptr);
    if (login != CKR_OK && login != kAlreadyLoggedIn) result = 2;
  }
  HelperPkcs11CloseSession(session);
  return result;
}

bool DlgSetSimulatedPin(const char* pin, const u8* certificate, u32 length) {
  char thumbprint[41];
  if (!Thumbprint(certificate, length, thumbprint, sizeof thumbprint)) return false;
  // A null PIN removes the stored value. The second place is tried only if the first call fails;
  // storing below works the same way.
  if (!pin) {
    return SetConfigValue(kSimulateSection, thumbprint, nullptr, true) ||
           SetConfigValue(kSimulateSection, thumbprint, nullptr, false);
  }
  const size_t n = std::strlen(pin);
  // The same bounds as in ReadSimulatedPin, which would refuse an empty PIN or one that does not
  // fit with its terminator.
  if (n == 0 || n >= kPinSize) return false;
  std::vector<char> text(4096, 0);
  // The buffer is zero-filled, so the PIN is terminated without copying its end; the rest is room
  // for the protected form, which is made in place.
  std::memcpy(text.data(), pin, n);
  bool stored = OsProtectUserData(true, text.data(), static_cast<u32>(text.size()));
  if (stored) {
    stored = SetConfigValue(kSimulateSection, thumbprint, text.data(), true) ||
             SetConfigValue(kSimulateSection, thumbprint, text.data(), false);
  }
  SecureWipe(text.data(), static_cast<u32>(text.size()));
  return stored;
}

u32 DlgChangePinNamed(void* window, u32 slotId, const char* name) {
  CDlgWebChangePIN dialog(name);
  TraceMessage("Dlg - Change pin ...");
  const u32 result = ShowPinPair(window, slotId, &dialog, PinAction::kChange);
  TraceMessage("Dlg - Change pin ... %s", DlgResultName(result));
  return result;
}

u32 DlgChangePin(void* window, u32 slotId) { return DlgChangePinNamed(window, slotId, nullptr); }

u32 DlgUnlockPin(void* window, u32 slotId) {
  CDlgWebUnlockPIN dialog;
  TraceMessage("Dlg - Unlock pin ...");
  const u32 result = ShowPinPair(window, slotId, &dialog, PinAction::kUnlock);
  TraceMessage("Dlg - Unlock pin ... %s", DlgResultName(result));
  return result;
}

u32 DlgInsertToken(void* window, const u8* certificate, u32 length, u32* slotId) {
  if (!slotId) return kDlgCancel;
  TokenListUse tokens;
  CDlgWebInsert dialog;
  TraceMessage("Dlg - Insert token ...");
  // A certificate takes the place of the slot: the caller's value is cleared and stays 0 unless
  // the dialog ends with OK. Without a certificate the slot keeps its value on a cancel.
  if (certificate && length) *slotId = 0;
  u32 result = kDlgCancel;
  if (dialog.LoadDialog(*slotId, certificate, length)) {
    result = dialog.ShowInsert(window);
    if (result == kDlgOk) *slotId = dialog.SlotId();
  }
  TraceMessage("Dlg - Insert token ... %s", DlgResultName(result));
  return result;
}

u32 DlgMessageBox(void* window, const char* text, u32 style, bool native) {
  TraceMessage("Dlg - Message box ...");
  u32 result = kDlgCancel;
  if (native) {
    char caption[256] = "";
    LanguageObject().EnsureLoaded();
    LanguageObject().GetText(105, caption, sizeof caption);
    result = static_cast<u32>(OsMessageBox(nullptr, caption, text ? text : "", style));
  } else {
    CDlgWebNotify dialog;
    bool prepared = false;
    // The bits are tried in the order error, information, question, and a later one only while
    // nothing is prepared. A style with none of them shows nothing and gives CANCEL.
    if (style & 0x10) prepared = dialog.SetError(text);
    if (!prepared && (style & 0x40)) prepared = dialog.SetInformation(text);
    if (!prepared && (style & 0x20)) prepared = dialog.SetQuestion(text);
    if (prepared) result = dialog.ShowNotify(window);
  }
  TraceMessage("Dlg - Message box ... %s", DlgResultName(result));
  return result;
}

u32 DlgQuestion(void* window, u32 textId, const char* name) {
  std::string text;
  if (textId) {
    char buffer[1024] = "";
    LanguageObject().EnsureLoaded();
    LanguageObject().GetText(textId, buffer, sizeof buffer);
    text = buffer;
    const std::string placeholder = "{name}";
    // The search goes on behind the inserted name, since a name that contains "{name}" would
    // otherwise be replaced without end.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
      text.replace(at, placeholder.size(), name ? name : "");
      at += name ? std::strlen(name) : 0;
    }
  } else if (name) {
    text = name;
  }
  if (text.empty()) return kDlgCancel;
  // 0x24 has the bit 0x20 but neither 0x10 nor 0x40, so DlgMessageBox takes the question page.
  return DlgMessageBox(window, text.c_str(), 0x24, false);
}

CertListEntry* DlgSelectCertificate(void* window, CertListEntry** list) {
  TraceMessage("Dlg - select certificate ...");
  CertListEntry* chosen = nullptr;
  // A single certificate leaves nothing to choose and is taken without a dialog; its thumbprint is
  // still recorded below as the last one.
  if (list && *list && !(*list)->next) {
    chosen = *list;
  } else if (list && *list) {
    CDlgWebSelect dialog;
    if (dialog.LoadCertificates(0, list)) chosen = dialog.ShowSelect(window, nullptr);
  }
  u8* der = nullptr;
  u32 length = 0;
  if (chosen && CertificateDer(chosen->certificate, &der, &length)) CertificateSetLastThumbprint(der, length);
  TraceMessage("Dlg - select certificate ... %s", chosen ? "OK" : "FAILED");
  return chosen;
}

u32 DlgViewToken(void* window, const char* options) {
  TokenListUse tokens;
  TraceMessage("Dlg - View token ...");
  u32 slotId = 0;
  u32 result = kDlgCancel;
  if (DlgGetTokenOptions(options, &slotId, nullptr)) {
    CertListEntry* all = TokenListGetCertificates(0);
    CertListEntry* list = nullptr;
    CertListEntry** tail = &list;
    while (all) {
      CertListEntry* node = all;
      all = all->next;
      node->next = nullptr;
      // Each node is either appended or freed, so nothing of the full list is left over. Comparing
      // main slots also keeps the certificates of other slots with the same main slot, and the
      // tail pointer keeps their order.
      if (GetMainSlotId(node->slotId) == GetMainSlotId(slotId)) {
        *tail = node;
        tail = &node->next;
      } else {
        CertListFreeEntry(node);
      }
    }
    {
      // The inner block ends the dialog before the list it was loaded with is freed.
      CDlgWebViewToken dialog;
      if (dialog.LoadCertificates(slotId, &list)) {
        char answer[16];
        result = dialog.Show(window, answer, sizeof answer);
      }
    }
    CertListFree(list);
  }
  TraceMessage("Dlg - View token ... %s", DlgResultName(result));
  return result;
}

u32 DlgAbout() {
  CDlgWebAbout dialog;
  if (!dialog.LoadDialog(0, nullptr, 0)) return kDlgCancel;
  char answer[16];
  return dialog.Show(nullptr, answer, sizeof answer);
}

u32 DlgCustom(void* window, const char* options) {
  if (!options) return kDlgCancel;
  // A value is a part of the options, so buffers of their length hold it. Only the type is
  // required.
  const u32 size = static_cast<u32>(std::strlen(options)) + 1;
  std::vector<char> type(size, 0);
  std::vector<char> mode(size, 0);
  std::vector<char> parameter(size, 0);
  if (!HelperGetOption(options, "-type", type.data(), size) || !type[0]) return kDlgCancel;
  HelperGetOption(options, "-mode", mode.data(), size);
  HelperGetOption(options, "-param", parameter.data(), size);
  CDlgWebCustom dialog;
  if (!dialog.SetType(type.data(), mode.data(), parameter.data())) return kDlgCancel;
  char answer[256];
  return dialog.Show(window, answer, sizeof answer);
}

bool DlgRunActions(const char* actions, u32 slotId, const CertListEntry* certificate, const char* path,
                   const char* uniqueId) {
  if (!actions || !actions[0]) return false;
  TokenListUse tokens;
  // The certificate's slot serves when none is given. If no token is found, the actions still run,
  // but without a token entry.
  if (!slotId && certificate) slotId = certificate->slotId;
  TokenListEntry entry{};
  const bool found = slotId && TokenListFind(slotId, nullptr, &entry);
  // Only a list fetched here is freed; a certificate passed in stays the caller's.
  CertListEntry* own = nullptr;
  if (!certificate && found) certificate = own = TokenListGetCertificates(slotId);
  const u32 result = TokenEventRunCommands(actions, found ? &entry : nullptr, certificate, nullptr, path, uniqueId,
                                           nullptr);
  CertListFree(own);
  // The runner answers the last command's result: 0 when it failed.
  return result != 0;
}

// Answers 0 for success and 1 for failure, the reverse of DlgRunActions. A token name is tried as
// a serial number, then as a name, and a match replaces the given slot; without a match that slot
// is kept.
u32 RunTokenAction(void* window, const char* actions, u32 slotId, const char* tokenName, const char* path,
                   const char* uniqueId) {
  (void)window;
  TokenListUse tokens;
  TokenListEntry named{};
  if (tokenName && tokenName[0] &&
      (TokenListFindBySerial(tokenName, &named) || TokenListFind(0, tokenName, &named))) {
    slotId = named.slotId;
  }
  return DlgRunActions(actions, slotId, nullptr, path, uniqueId) ? 0 : 1;
}

// Runs the first action of the entry at the index, counted from 0. For "a,b;c,d" and index 1 the
// loop leaves "c,d", and the cut at the comma leaves "c". An index past the last entry or an empty
// action gives 1.
u32 RunTokenActionByIndex(void* window, const char* list, u32 index) {
  if (!list) return 1;
  std::string rest = list;
  for (u32 i = 0; i < index; ++i) {
    const size_t semicolon = rest.find(';');
    if (semicolon == std::string::npos) return 1;
    rest.erase(0, semicolon + 1);
  }
  const size_t end = rest.find_first_of(";,");
  if (end != std::string::npos) rest.resize(end);
  if (rest.empty()) return 1;
  return RunTokenAction(window, rest.c_str(), 0, nullptr, nullptr, nullptr);
}

char* DlgMessageText(const char* options, u32 slotId, const CertListEntry* certificate) {
  if (!options) return nullptr;
  // The 256 extra bytes are room for the variables, which are expanded in place.
  const u32 size = static_cast<u32>(std::strlen(options)) + 256;
  std::vector<char> text(size, 0);
  if (!HelperGetOption(options, "-text", text.data(), size) || !text[0]) {
    u32 code = 0;
    text[0] = 0;
    // Reached only without a "-text"; 0xFFFFFFFF counts as no code.
    if (HelperGetOptionNumber(options, "-pkcs11", &code) && code != 0xFFFFFFFFu) {
      LanguageObject().EnsureLoaded();
      LanguageObject().GetText(HelperPkcs11GetErrorTextId(code), text.data(), size);
    }
  }
  if (!text[0]) return nullptr;
  TokenListEntry entry{};
  const bool found = slotId && TokenListFind(slotId, nullptr, &entry);
  ExpandVariablesFor(text.data(), size, found ? &entry : nullptr, certificate, nullptr);
  // The caller owns this copy and releases it with free.
  return strdup(text.data());
}

u32 DlgTestImage(const char* options) {
  // Without "-image" nothing is tested and the answer is 0, the same as for an image that was
  // found; 1 means that the token or its image was not found.
  if (!options || !HelperHasOption(options, "-image")) return 0;
  TokenListUse tokens;
  u32 slotId = 0;
  CertListEntry* list = nullptr;
  u32 result = 1;
  TokenListEntry entry{};
  if (DlgGetTokenOptions(options, &slotId, &list) && TokenListFind(slotId, nullptr, &entry)) {
    char* url = DlgGetImageUrl(nullptr, &entry, list, 0, true);
    if (url) {
      TraceMessage("Dlg - Test: %s", url);
      result = 0;
    }
    std::free(url);
  }
  if (result) TraceMessage("Dlg - Test: no image");
  CertListFree(list);
  return result;
}

namespace {

// The token options of a dialog's own command text.
bool ReadTokenOptions(const char* options, u32* slotId, CertificateRecord** certificate) {
  CertListEntry* list = nullptr;
  const bool found = DlgGetTokenOptions(options, slotId, &list);
  // Duplicated before the list is freed, so that the caller's certificate outlives it. When none
  // is found, the caller's pointer is left untouched.
  if (certificate && list && list->certificate) *certificate = CertificateDuplicate(list->certificate);
  CertListFree(list);
  return found;
}

// Its initializer runs when the module is loaded, so the reader is registered without a setup
// call.
[[maybe_unused]] const bool g_tokenOptions = (DlgSetTokenOptionsReader(ReadTokenOptions), true);

}  // namespace
