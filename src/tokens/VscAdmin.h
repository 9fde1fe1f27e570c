// Soft-token administration (log tag "VSC"): label rules, the soft-token kind
// list, the storage names and protection of token blobs, import and migration
// of old soft tokens, and the creation and removal of soft tokens.
#pragma once

#include "core/Types.h"

struct SoftTokenRequest;
class CConfig;

// 1..32 characters, none of "*,/:;<=>?\| and no ".YYYYMMDDhhmmssZ" ending.
bool VscIsValidTokenLabel(const char* label, bool quiet);
// "TPM,Trusted Platform Module;VSC,Internal Soft Token" by the enabled kinds;
// copied when it fits with its terminator.
bool VscGetTokenKinds(char* buffer, u32 size);
// The same list as a new text; null when no kind is enabled.
char* VscTokenKindList();

struct VscTokenKind {
  char kind[16];
  char description[64];
};
// The kinds of the PKCS#11 variable "soft-token-type" (at most 255
// characters); returns how many were filled in.
u32 VscParseTokenKinds(VscTokenKind* kinds, u32 capacity);
// "vsc_" P "_" name, or for a null name the session token's "session_" P "_"
// VscDeriveName("Virtual", 16); P is [Install] "ProductID" or "default". New
// text, freed by the caller.
char* VscValueName(const char* tokenName);
// The stored text with a "**" protection undone (*protectedOut set); null
// when nothing is stored. New text.
char* VscReadStorage(const char* tokenName, bool* protectedOut);
// VscReadStorage that tells "nothing stored" (0, *text null) from a stored
// value that cannot be read or unprotected (6), so that a token does not
// start empty and overwrite it; 2 when memory runs out.
CK_RV VscReadStorageEx(const char* tokenName, char** text, bool* protectedOut);
// Stores the blob text (null deletes); protection is forced by a host's
// external protector. 0, 2, 6, or 0x31 (CKR_DEVICE_MEMORY) when the storage
// database has no room for it (nothing is written then).
CK_RV VscWriteStorage(const char* tokenName, const char* blobText, bool* protect);
CK_RV VscDeleteSessionValue();
// ';'-separated names of all stored soft tokens, dated backups left out; new
// text or null when there is none.
char* VscListTokens();
i64 VscStorageChangeTime();
// "name|blob"; an existing token is never overwritten (6), the name must be
// a valid label (6); 7 when the text is not of that form.
CK_RV VscImportSoftToken(const char* text);
// Imports the soft tokens of an older installation: "old name;key;path"
// (defaults "vmq", the file-name key, the per-user data folder). True when
// at least one token was imported.
bool VscMoveSoftTokens(const char* text, bool allUsers);
// Letters and digits derived from the text and this installation; length
// 8..256. New text or null.
char* VscDeriveName(const char* text, u32 length);
char* VscHiddenName();
// The 32-character password of hidden soft tokens; built at run time.
char* VscDerivedPassword();
// Creates a soft token from a request (mode 1 keep, 2 back up, 3 replace).
bool VscCreateToken(const SoftTokenRequest* request, CConfig* config);
bool VscRemoveToken(const char* label);
