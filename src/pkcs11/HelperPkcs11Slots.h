// Slot lists, slot kinds by id, the default slot and finding a slot by a
// token's label or serial number, all through the process's PKCS#11 wrapper.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// Token kinds of the slot id ranges.
constexpr u32 kSlotKindSmartCard = 0;
constexpr u32 kSlotKindVsc = 1;
constexpr u32 kSlotKindCsp = 2;
constexpr u32 kSlotKindTpm = 3;
constexpr u32 kSlotKindLocal = 4;
constexpr u32 kSlotKindRtk = 5;
constexpr u32 kSlotKindNone = 255;

// The slot ids (with a token when asked) in a new array (std::free) and their
// count; 0 and a null array when there is none or a call fails. A list that
// grows between the two calls is fetched again, at most 10 rounds.
u32 HelperPkcs11GetSlotList(bool tokenPresent, CK_SLOT_ID** slots);
// The same with the slot information of every id in a second new array.
u32 HelperPkcs11GetSlotInfos(bool tokenPresent, CK_SLOT_ID** slots, CK_SLOT_INFO** infos);
// The slot to use when none is named; 0 when no token is present.
CK_SLOT_ID HelperPkcs11SelectSlot();
// "Empty Slot", and unless only empty ones are asked for, "Virtual Slot".
bool HelperPkcs11IsEmptySlot(const CK_SLOT_INFO& info, bool emptyOnly);
bool HelperPkcs11IsVirtualSlot(const CK_SLOT_INFO& info);

// The kind of a slot id; false with kSlotKindNone for ids outside the ranges.
bool HelperPkcs11GetSlotKind(CK_SLOT_ID slot, u32* kind);
bool HelperPkcs11IsSlotOfKind(CK_SLOT_ID slot, u32 kind);
// The mask has bit (1 << kind) for every kind asked for.
bool HelperPkcs11IsSlotOfKinds(CK_SLOT_ID slot, u32 mask);
bool HelperPkcs11IsVscSlot(CK_SLOT_ID slot);
bool HelperPkcs11IsTpmSlot(CK_SLOT_ID slot);
bool HelperPkcs11IsRtkSlot(CK_SLOT_ID slot);
// The configuration section of a kind; null for an unknown kind.
const char* HelperPkcs11GetTokenKindName(u32 kind);
// The position of a card slot within its reader (0..2); 0 for other kinds.
u32 HelperPkcs11GetReaderSlotIndex(CK_SLOT_ID slot);

// The slot description without trailing blanks; false when it is empty, for
// slot 0 and when the slot information cannot be read.
bool HelperPkcs11GetSlotDescription(CK_SLOT_ID slot, char* buffer, u32 size);

// The slot of the present token with the (raw) label; 0 when none.
CK_SLOT_ID HelperPkcs11FindSlotByLabel(const char* label);
// A serial number, optionally followed by a blank and one digit that is added
// to the slot found; 0 when none.
CK_SLOT_ID HelperPkcs11FindSlotBySerial(const char* text);
// A text shorter than 8 characters is a decimal slot id, a longer one a
// serial number; 0 when none.
CK_SLOT_ID HelperPkcs11ParseSlotId(const char* text);
