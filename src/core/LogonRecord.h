// Logon credential records and pin-pad progress kept in the cache service.
//
// When a user logs on with a token, the certificate (and, where the cache
// keeps it protected, the PIN) that was used is remembered per
// window-station session; a pin-pad reader publishes how far a PIN entry
// has come. These helpers read and write those values through the cache
// client and the credential services, both registered by the subsystems
// that own them. While a table is not registered every request answers
// "not available": getters give null (or false) and setters fail.
//
// "New" texts and buffers are std::malloc'd for the caller to free.
#pragma once

#include "core/Types.h"

// A credential record of the certificate list (opaque here).
struct CertRecord;

// Value kinds of the cache.
constexpr u32 kCacheKindLogon = 0;
constexpr u32 kCacheKindProtected = 0x1000000;
constexpr u32 kCacheKindLogonPin = 0x1000001;
constexpr u32 kCacheKindPinPad = 0x10000000;

// The client of the cache service. The service builds each key from the
// name, the kind and the optional suffix; a value of length 0 removes it.
struct LogonCacheClient {
  // A new copy of the value (std::free) and its length; false when absent
  // or the service cannot be reached.
  bool (*CacheGetValue)(const char* name, u32 kind, const char* suffix, u8** value, u32* length);
  // Stores the bytes; false on failure.
  bool (*CacheUpdateValue)(const char* name, u32 kind, const char* suffix, const u8* value, u32 length);
  bool (*CacheSetText)(const char* name, u32 kind, const char* suffix, const char* text);
  bool (*CacheSetValue)(const char* name, u32 kind, const char* suffix, const u8* value, u32 length);
  // The cache keeps values of the kind protected for the user.
  bool (*CacheIsProtectedKind)(u32 kind);
};

// Fields of a certificate that can name its user.
enum LogonCertificateField : u32 {
  kLogonFieldPrincipalName = 0,   // alternative name, other name 1.3.6.1.4.1.311.20.2.3
  kLogonFieldEmailAttribute = 1,  // subject attribute 1.2.840.113549.1.9.1
  kLogonFieldEmailAltName = 2,    // alternative name's e-mail entry
  kLogonFieldSecurityId = 3,      // extension 1.3.6.1.4.1.311.25.2
  kLogonFieldCommonName = 4,      // subject 2.5.4.3
  kLogonFieldThumbprint = 5,      // hexadecimal
};

// One session of this server.
struct LogonSession {
  char winStation[64];
  bool active;
};

// The certificate list, its token list and the sessions of the server.
struct LogonCredentialServices {
  // New record parsed from its text form; null on failure.
  CertRecord* (*CertRecordFromText)(const char* text);
  // New text form of the record; null on failure.
  char* (*CertRecordToText)(const CertRecord* record);
  void (*CertListFree)(CertRecord* record);
  // The record's token label; null or empty when it has none.
  const char* (*RecordTokenLabel)(const CertRecord* record);
  // Fills label, slot id, flags and identity fields from the token list
  // entry that holds the record's certificate; false when none does.
  bool (*CompleteFromTokenList)(CertRecord* record);
  // A token list exists; the label of its entry holding the certificate.
  bool (*TokenListExists)();
  bool (*TokenLabelByCertificate)(const CertRecord* record, char* buffer, u32 size);
  // New record of the token of that label, or null.
  CertRecord* (*TokenRecordByName)(const char* label);
  // The certificate's field as text; false when it has none.
  bool (*GetCertificateField)(const CertRecord* record, u32 field, char* buffer, u32 size);
  // New array (std::free) of the server's sessions and its count.
  bool (*EnumerateSessions)(LogonSession** sessions, u32* count);
};

// Registers (or with null clears) the tables; a copy is kept.
void LogonRegisterCacheClient(const LogonCacheClient* client);
void LogonRegisterCredentialServices(const LogonCredentialServices* services);

char* HelperLogonCredentialName(const char* winStation);
CertRecord* HelperGetCredential(const char* winStation);
CertRecord* HelperGetLogonCredential(char* winStation, u32 size);
bool HelperNoLogonCredential();
CertRecord* HelperFindLogonSession(const char* label, char* winStation, u32 size);
bool HelperSetLogonCredential(const char* winStation, const CertRecord* record, const char* pin);
bool HelperSetLogonCredentialByToken(const char* label, const char* pin);
bool HelperResetLogonCredential();
bool HelperCompleteCredential(CertRecord* record);
// The buffer holds at least 256 bytes.
bool HelperGetCertificateUserName(const CertRecord* record, char* buffer, u32 size);
bool HelperGetPinPadProgress(const char* readerKey, u32* progress);
// Kind in bits 16..23, PINs completed in 8..15, digits in 0..7; a kind of
// 0 removes the progress.
bool HelperSetPinPadProgress(const char* readerKey, u32 kind, u32 completed, u32 digits);
