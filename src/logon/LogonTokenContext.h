// The logon code's access to one token through the process's PKCS#11
// wrapper: the selected slot, an open session, the token's information and
// an optional CryptoAPI container. Beside it: the process-wide challenge
// cache, the stored secrets that allow automatic logon (a cached PIN, a
// user name and password kept in a token property through the plug-in
// object) and the mapping of PIN errors to smart-card codes.
//
// Log tags "Credential" and "CredentialProvider"; PINs are never logged,
// secrets only by their length.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct CertificateRecord;
struct TokenListEntry;

struct LogonTokenContext {
  u8 initialised;  // this context's C_Initialize succeeded: it owes a C_Finalize
  u32 slotId;      // 0 = none
  u32 session;     // 0 = none
  CK_TOKEN_INFO tokenInfo;
  char cspName[64];
  uintptr_t cspHandle;
};

bool LogonTokenOpen(LogonTokenContext* context, const char* cspName, const char* container);
bool LogonTokenIsReady(const LogonTokenContext* context);
void LogonTokenClose(LogonTokenContext* context);
CK_RV LogonTokenGetSession(LogonTokenContext* context, bool open, CK_SESSION_HANDLE* session);
void LogonTokenCloseSession(LogonTokenContext* context);
// The slot whose description is the reader name, or without one the first
// slot with a token.
bool LogonTokenFindSlot(LogonTokenContext* context, const char* readerName);
// The present token of the serial number (a longer one by its last 16
// characters).
bool LogonTokenFindToken(LogonTokenContext* context, const char* serialNumber);
bool LogonTokenReadEntry(LogonTokenContext* context, TokenListEntry* entry);
bool LogonTokenReadLabel(LogonTokenContext* context, char* buffer, u32 size);
CK_RV LogonTokenReadSerial(LogonTokenContext* context, char* buffer, u32 size);
bool LogonTokenHasCertificate(LogonTokenContext* context, const CertificateRecord* certificate);
CK_RV LogonTokenLogin(LogonTokenContext* context, const char* pin, u32 pinLength, u32* tokenFlags);
CK_RV LogonTokenLoginPinPad(LogonTokenContext* context, u32* tokenFlags);
void LogonTokenLogout(LogonTokenContext* context);
CK_RV LogonTokenChangePin(LogonTokenContext* context, const char* oldPin, const char* newPin, u32* tokenFlags);
CK_RV LogonTokenUnlockPin(LogonTokenContext* context, const char* serialNumber, const char* unblockCode,
                          const char* newPin, u32* tokenFlags);
// A cached challenge of the serial number that fits is reused; else the
// token generates one (with the token timeout set) and it is cached.
CK_RV LogonTokenGetChallenge(LogonTokenContext* context, const char* serialNumber, u32 tokenTimeout, u8* buffer,
                             u32* length);
CK_RV LogonTokenForgetChallenge(LogonTokenContext* context, const char* serialNumber);
// The description of the first hardware slot with a token.
bool LogonFindPresentReader(LogonTokenContext* context, char* buffer, u32 size);

// ---- The challenge cache ("serial,HEX;" items) ----

bool ChallengeCacheLookup(const char* serialNumber, u8* buffer, u32* length);
// Replaces the serial's item; null bytes remove it.
void ChallengeCacheStore(const char* serialNumber, const u8* bytes, u32 length);
// The cache's text (for tests); empty when none.
const char* ChallengeCacheText();

// ---- Stored secrets ----

// The PIN the token layer keeps for the serial, protected for the user.
bool GetCachedPin(const char* serialNumber, char* buffer, u32 size);
// Mode "1": the cached PIN; any other mode text names the token property
// holding "user|password", which must be one of the token's private data
// ("PrivateData|" and a name). Nothing for a missing, empty or "0" mode.
bool GetStoredSecret(const char* mode, const char* serialNumber, char* user, u32 userSize, char* secret,
                     u32 secretSize);
// A user name with "\" or "@" and without "|" and a password, into the
// token's private data that the mode names ("PrivateData|" and a name; the
// token must be logged in). Any other property is refused.
bool StoreUserPassword(const char* mode, const char* serialNumber, const char* user, const char* password);
// The user-protected text unprotected, as a new UTF-16 text (std::free), or
// null.
char16_t* UnprotectTokenPin(const char* serialNumber, const char* protectedText);
// Presents the PIN to a CryptoAPI or key storage container: 0, 0xA0 for a
// wrong PIN, 0xA4 for a blocked one, else 6.
CK_RV SetContainerPin(const char* providerName, const char* containerName, const char* pin);
// 0xA0..0xA2 SCARD_W_WRONG_CHV, 0xA4 SCARD_W_CHV_BLOCKED, 1
// SCARD_W_CANCELLED_BY_USER, anything else E_UNEXPECTED.
i32 CkrToScardError(CK_RV result);
// A blank-padded field without its trailing blanks, at most size - 1
// characters, terminated.
void CopyBlankPadded(const u8* field, u32 fieldLength, char* buffer, u32 size);
