// The one place through which the library asks its user something or tells
// them something: the entry points that the providers, the PKCS#11
// convenience layer, the tools and the desktop components call. Each builds
// its dialog on the stack, shows it, logs the outcome and destroys it.
#pragma once

#include "agent/dialogs/DlgWebNotify.h"
#include "core/Types.h"
#include "winprov/ProviderAgent.h"

struct CertListEntry;

// The request of the PIN dialogs; the caller zeroes it and fills it in.
using DlgPinRequest = WinprovPinRequest;

// "OK", "CANCEL", "YES", "NO"; "DONE" for every other value.
const char* DlgResultName(u32 result);

// The PIN dialog, unless forced not for a slot logged in already (OK then);
// a request without slot gets the slot of its certificate's token.
u32 DlgEnterPin(void* window, bool force, DlgPinRequest* request);
// The simulated PIN of the certificate or the PIN dialog, then the login:
// 1 done, 2 login failed, else the dialog's result. The dialog's result
// goes to *dialogResult when asked (0 for a simulated PIN).
u32 DlgEnterPinLogin(void* window, bool force, DlgPinRequest* request, u32* dialogResult = nullptr);
// Stores (null: removes) the simulated PIN of the certificate.
bool DlgSetSimulatedPin(const char* pin, const u8* certificate, u32 length);

// The change and unlock dialogs for the slot; the page's PINs are set.
u32 DlgChangePin(void* window, u32 slotId);
u32 DlgChangePinNamed(void* window, u32 slotId, const char* name);
u32 DlgUnlockPin(void* window, u32 slotId);
// OK with the slot of the present token, else CANCEL.
u32 DlgInsertToken(void* window, const u8* certificate, u32 length, u32* slotId);
// Style bit 0x10 an error, 0x40 an information, 0x20 a question (YES or
// NO); native: the system message box.
u32 DlgMessageBox(void* window, const char* text, u32 style, bool native);
// The translated text with "{name}" replaced (the name alone for id 0).
u32 DlgQuestion(void* window, u32 textId, const char* name);
// The chosen entry of the list (which the dialog may reorder), or null.
CertListEntry* DlgSelectCertificate(void* window, CertListEntry** list);
u32 DlgViewToken(void* window, const char* options);
u32 DlgAbout();
// The dialog named by "-type" (with "-mode" and "-param").
u32 DlgCustom(void* window, const char* options);

// Runs the configured actions for the token (named, else of the slot).
u32 RunTokenAction(void* window, const char* actions, u32 slotId, const char* tokenName, const char* path,
                   const char* uniqueId);
// The action named by field `index` of a ";" list, each cut at its ",".
u32 RunTokenActionByIndex(void* window, const char* list, u32 index);
// The actions for the slot (or the certificate's token); true when they
// succeeded.
bool DlgRunActions(const char* actions, u32 slotId, const CertListEntry* certificate, const char* path,
                   const char* uniqueId);

// The text the "message", "question" and "error" commands show: "-text",
// or the translated text of the PKCS#11 code of "-pkcs11", expanded for the
// token; empty when there is none. A new text (std::free).
char* DlgMessageText(const char* options, u32 slotId, const CertListEntry* certificate);

// The "-image" test of the "-test dlg" command: the image of the token that
// the token options name, traced as a data URL. 0 when it was traced, 1
// when no token or no image was found; "-image" absent does nothing.
u32 DlgTestImage(const char* options);
