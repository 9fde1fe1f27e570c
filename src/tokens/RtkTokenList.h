// The remote-token list text: what a remote-token table's Update hands out
// and what the remote-token slots are built from. Records are separated by
// "|"; each is
//   key,description;label,serial,manufacturer,model,flags,versions;name,name...
// with the key, flags and versions as "0x" and 8 hexadecimal digits and the
// versions as firmware major, firmware minor, hardware major, hardware minor
// from the high byte down. Texts carry no ",", ";" or "|".
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct RtkCertificate {
  std::string name;   // 16 upper-case hex digits of the SHA-1 thumbprint
  std::string value;  // Base64 of the DER; empty when only named
};

struct RtkToken {
  u32 key = 0;
  std::string description;
  std::string label;
  std::string serial;
  std::string manufacturer;
  std::string model;
  u32 flags = 0;
  u32 versions = 0;
  std::vector<RtkCertificate> certificates;
  u32 session = 0;  // the session a login opened, 0 when none
};

using RtkTokenList = std::vector<RtkToken>;

// The text of a list: a buffer of 274 bytes per token and 17 per
// certificate, a part that would not fit left out; empty for no tokens.
std::string RtkFormatTokenList(const RtkTokenList& list);
// A list from a text: records without both ";" or any of the fields are
// skipped; a key met twice adds its names to the first record. The names
// come without values.
RtkTokenList ParseRtkTokenList(const char* text);
// A fixed-width PKCS#11 text field as a list text: trailing blanks and every
// ",", ";" and "|" removed.
std::string RtkFieldText(const u8* field, u32 width);

// Sign and Decrypt: key name, mechanism, data in; bytes out.
using RtkKeyDataCall = CK_RV (*)(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length,
                                 u8* output, u32* outputLength);

// The remote-token table that a kit library fills (R_GetFunctionList): its
// size (the caller sets at least 88, the filler 88), then the ten calls.
// Open takes a token key and the PIN text and Close and Status a token key;
// each hands back the token's CK_TOKEN_INFO flags. Texts handed out are
// std::malloc'd and freed by the receiver.
struct RtkFunctionList {
  u32 size;
  CK_RV (*Connect)();
  CK_RV (*Disconnect)();
  CK_RV (*Update)(u32* value, char** text);
  CK_RV (*Read)(const char* name, char** text);
  CK_RV (*Open)(u32 value, const char* name, u32* handle);
  CK_RV (*Close)(u32 handle, u32* value);
  CK_RV (*Status)(u32 handle, u32* value, CK_BBOOL* flag);
  RtkKeyDataCall Sign;
  RtkKeyDataCall Decrypt;
  CK_RV (*DeriveKey)(const char* keyName, CK_MECHANISM* mechanism, u8* output, u32* outputLength);
};
constexpr u32 kRtkFunctionListSize = 88;
static_assert(sizeof(RtkFunctionList) == kRtkFunctionListSize);
// Non-zero when it filled the table.
using RtkGetFunctionList = u32 (*)(RtkFunctionList* list);

// The remote-token calls of the token kind: a higher floor registers them
// (a kit library's table or the calls sent to a serving process); without
// them no remote token exists. Connect fails where no remote tokens are
// to be had.
void TokenRegisterRemoteTokenTable(const RtkFunctionList* table);
const RtkFunctionList* TokenRemoteTokenTable();
