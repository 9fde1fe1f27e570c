// The process-wide token list that the desktop and service side reads:
// which slots hold which tokens, with labels, serial numbers, PIN flags and
// certificates, and whether they are logged in. Built from the process's
// own PKCS#11 interface and rebuilt only when it reports a slot event; in
// other modes it lists the PC/SC readers and their cards, or only paces a
// timer. Users open and release it; a snapshot lives while one holds it.
//
// Configuration read here:
//   [SmartCardReader]       NameAllow, NameDeny (reader mode)
//   [SmartCardReader PCSC]  Scope (reader mode)
//   [Service Mover]         UpdatePoll (timer mode, default 2997 ms)
//   the token kind's section: PinType, PinPolicy, TemporaryModel,
//                           TemporaryValidity
#pragma once

#include "core/Types.h"

class CConfig;
class CDerCertificate;
struct CertListEntry;
struct KeyListEntry;

// One token slot.
struct TokenListEntry {
  u32 slotId;
  u8 present;
  u32 slotFlags;
  char description[65];  // without trailing blanks; the reader name for card slots
  char serialNumber[33];
  char manufacturer[33];
  char label[65];
  char model[33];
  u32 tokenFlags;
  u32 minPinLength;
  u32 maxPinLength;
  i32 pinType;  // -1 when unknown
  char pinPolicy[67];
  u32 sessionState;  // of the last probe; 3 and 4 are logged in
};

// Mode kinds (low nibble); 0 stands for 0x22.
constexpr u32 kTokenListKindNone = 1;
constexpr u32 kTokenListKindPkcs11 = 2;
constexpr u32 kTokenListKindReaders = 3;
constexpr u32 kTokenListKindTimer = 4;
constexpr u32 kTokenListDefaultMode = 0x22;
// The session token's slot, never listed as an entry.
constexpr u32 kTokenListSessionSlot = 1000;

class CTokenList;

// The process-wide object, created on first use.
CTokenList* TokenListGet();
// The process holds a snapshot of its tokens (without making one).
bool TokenListExists();

// Counts a user; the first fixes the mode and creates the snapshot; a
// reader name adds that PC/SC reader as an external slot. Then refreshes.
bool TokenListOpen(u32 mode, CConfig* config, const char* readerName);
// Uncounts a user (removing the reader's external slot when named); the
// last frees the snapshot.
void TokenListRelease(const char* readerName);
// Only while users exist: off frees the snapshot, on recreates it.
void TokenListSetEnabled(bool on);
// Forgets what the list knows of the slot (0: of every slot) so that the
// next look reads the token again.
void TokenListRefresh(u32 slot);
// A change since the last look; drops the certificate and key lists then.
bool TokenListRefreshForce();
// The entry at *index (then counted up); index 0 refreshes first.
bool TokenListNext(bool mainSlotsOnly, bool withDetails, TokenListEntry* entry, u32* index);
u32 TokenListGetMode();
bool TokenListModeMatches(u32 mode);
bool TokenListFind(u32 slotId, const char* description, TokenListEntry* entry);
bool TokenListFindBySerial(const char* serial, TokenListEntry* entry);
// A new text (std::free); null when the slot is not listed.
char* TokenListGetSlotDescription(u32 slotId);
u32 TokenListGetSlotByDescription(const char* description);
bool TokenListFindByCertificate(const u8* certificate, u32 length, TokenListEntry* entry);
u32 TokenListGetSlotOfCertificate(const u8* certificate, u32 length);
// Copies the caller frees with CertListFree.
CertListEntry* TokenListFindByThumbprint(const char* thumbprint);
CertListEntry* TokenListGetCertificates(u32 slotId);
// A new array (delete[]) of all entries with details; the count.
u32 TokenListGetEntries(bool mainSlotsOnly, TokenListEntry** entries);
bool TokenListFindSlotOfKinds(bool presentOnly, u32 kinds, u32* slotId);
bool TokenListHasNoCertificates(u32 slotId);
bool TokenListIsTokenPresent(u32 slotId);
bool TokenListIsSingleToken(u32 slotId);
// Slot 0xFFFFFFFF probes every present slot with a session of its own.
bool TokenListIsLoggedIn(u32 slotId);
// The entry's user and SO PIN state flags (0x770000) taken from the
// argument; the new flags, or the argument when the slot is not listed.
// The flags are also remembered for TokenListGetPinFlags.
u32 TokenListSetPinFlags(u32 slot, u32 flags);
// The remembered PIN flags; false when none are known for the slot.
bool TokenListGetPinFlags(u32 slot, u32* flags);
// How many refreshes the PKCS#11 convenience layer asked for.
u32 TokenListRefreshCount();
// Wait kind 1: amount in milliseconds; others: amount of tries; kind 2
// reinitialises the slot (or all) before each try.
bool TokenListWaitFor(const char* description, u32 slotId, u32 waitKind, u32 amount);
// A new copy (FreeKeyList) of the key list's entries of the slot (0: all).
KeyListEntry* TokenListGetKeys(u32 slotId);
void TokenListFillDetails(TokenListEntry* entries, u32 count);
// The largest remaining validity of the slot's certificates; -1 when none.
bool TokenListGetMaxValidity(const TokenListEntry* entry, bool inDays, i64* value);
bool TokenListIsTemporaryToken(CConfig* config, const TokenListEntry* entry,
                               const CertListEntry* certificate);

// How the list starts and stops the process's PKCS#11 wrapper when it is
// not running yet (its C_Initialize with arguments, its C_Finalize); the
// wrapper registers them. Without them the convenience layer's start is
// used and the wrapper is left running.
struct TokenListWrapperCalls {
  u32 (*initialize)(void* initArgs);
  u32 (*finalize)();
};
void TokenListRegisterWrapperCalls(const TokenListWrapperCalls* calls);
