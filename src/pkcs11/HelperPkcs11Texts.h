// Texts and small decisions of the convenience layer: PIN states and error
// texts for the dialogs, the write gates of a reader's secondary card slots,
// smart-card profile lines, the PIN placeholder and label helpers.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

class CBuffer;

// True when the user PIN is initialised (CKF_USER_PIN_INITIALIZED); then the
// translated text for a locked PIN, a final try or a low count is written
// (in that order of precedence; the buffer stays empty otherwise).
bool HelperPkcs11GetPinStatusText(CK_FLAGS flags, char* buffer, u32 size);
// 0 locked, 1 final try, 2 count low, 3 otherwise.
u32 HelperPkcs11GetPinState(CK_FLAGS flags);
// The number of the translated text that explains a return code (1300 for
// codes without an own text).
u32 HelperPkcs11GetErrorTextId(CK_RV code);

// True for a card slot that is not its reader's first, unless "NoWriteMapping"
// of section "SmartCard" lists the application text of the slot's
// "TokenSerialNumber" object (or that object cannot be read); then *slot
// becomes the reader's first slot.
bool HelperPkcs11MapWriteToFirstSlot(CK_SLOT_ID* slot);
// Moves a card slot to its reader's second slot when a token is present there
// and "MayCreateWithSecondaryPIN" of section "SmartCard" is absent, empty or
// lists that token's application text.
bool HelperPkcs11SelectSecondarySlot(CK_SLOT_ID* slot);

// The first line of section "SmartCardProfile <name>" holding "|" whose
// pattern before the "|" matches the token's label or model, or, on a card
// slot, its ATR; a new text (std::malloc) or null.
char* HelperPkcs11FindProfileSetting(CK_SLOT_ID slot, const char* name);
// A pattern with "*" is a wildcard match; otherwise equal texts, or the name
// equal to the pattern up to a following " (".
bool HelperPkcs11MatchName(const char* pattern, const char* name);

// A PIN of nothing but 0x09 bytes stands for the current login state: true,
// and *loggedIn tells whether the slot's token is logged in.
bool HelperPkcs11IsPinPlaceholder(CK_SLOT_ID slot, const CBuffer& pin, bool* loggedIn);
// For a card slot whose following id holds a token: whether the slot itself
// holds one.
bool HelperPkcs11IsNextSlotPresent(CK_SLOT_ID slot);
// Cuts the trailing blanks of the first `size` characters (at most) in
// place; the new length.
u32 HelperPkcs11TrimBlanks(char* text, u32 size);
// Cuts a label at its first " (".
void HelperPkcs11CutLabelSuffix(char* label);
