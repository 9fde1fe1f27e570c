// The byte buffers that travel between the logon face and Windows: the
// certificate logon (type 13) and unlock logon (type 15) with their CSP
// information, the interactive logon (2 and 7) and the PIN-only buffer,
// their readers, the classification of an incoming serialization and the
// LSA package look-up. Layouts are the 64-bit SDK logon structures with
// every pointer field holding the offset of its data from the buffer start.
// Buffers are COM task memory, zero-filled, owned by the caller.
#pragma once

#include "core/Types.h"

struct CertificateRecord;
struct WinLsaString;

constexpr u32 kKerbCertificateLogon = 13;
constexpr u32 kKerbCertificateUnlockLogon = 15;
constexpr u32 kKerbInteractiveLogon = 2;
constexpr u32 kKerbInteractiveUnlockLogon = 7;
constexpr u32 kMarshaledCertificateLogon = 0x200;
// Carried with the PIN-only buffer; no LSA package has this number.
constexpr u32 kPinOnlyPackage = 0xFFFFEB34;
// The key spec of a key storage provider's key.
constexpr u32 kKspKeySpec = 0xFFFFFFFF;

enum SerializationKind : u32 {
  SerializationNone = 0,
  SerializationStandard = 1,
  SerializationCertificate = 2,
  SerializationPin = 4,
};

// ---- Builders: true with the buffer and its size, or false and null ----

// Of the mode flags only ModeSlimKerberos is looked at: card and reader
// names are then written empty.
bool BuildCertificateLogon(u32 modeFlags, const char16_t* domain, const char16_t* user, const char16_t* pin,
                           const char16_t* card, const char16_t* csp, const char16_t* container,
                           const char16_t* reader, u32 keySpec, u8** buffer, u32* size);
bool BuildCertificateUnlockLogon(const char16_t* domain, const char16_t* user, const char16_t* pin,
                                 const char16_t* card, const char16_t* csp, const char16_t* container,
                                 const char16_t* reader, u32 keySpec, u8** buffer, u32* size);
// The dialog's pre-filled certificate logon. Without a record: the two
// names and key spec 0; with one, BuildOwnProviderLogon.
bool BuildContainerLogon(CertificateRecord* record, const char16_t* csp, const char16_t* container,
                         const char16_t* pin, u8** buffer, u32* size);
// The record's key in the product's own provider: the CryptoAPI provider's
// name while that provider is enabled, else the key storage provider's;
// the container name made from the certificate, its key spec.
bool BuildOwnProviderLogon(CertificateRecord* record, const char16_t* pin, u8** buffer, u32* size);
// Message type 2 or 7. The password travels protected for the user; when
// protection fails the buffer fails rather than carry it in the clear.
bool BuildInteractiveLogon(u32 messageType, const char16_t* domain, const char16_t* user,
                           const char16_t* password, u8** buffer, u32* size);
bool BuildInteractiveLogonUtf8(u32 messageType, const char* domain, const char* user, const char* password,
                               u8** buffer, u32* size);
// The 8-bit PIN after a type-13 header that sets only Pin.
bool BuildPinLogon(const char* pin, u8** buffer, u32* size);

// ---- Readers ----

// Every output is optional and set to null or 0 first; texts are new
// (std::free, PINs wiped first). Strings and the CSP information must lie
// inside the buffer and the two CSP sizes agree.
bool ParseCertificateLogon(const u8* buffer, u32 size, char16_t** domain, char16_t** user, char16_t** pin,
                           char16_t** card, char16_t** csp, char16_t** container, char16_t** reader,
                           u32* keySpec);
// UTF-8 outputs (std::free); card name and key spec required. A received
// PIN is unprotected for the user where it can be. The user name goes into
// userHint (hintChars characters) when X.509 hints are needed. Type 0x200
// names the certificate of the list whose marshalled credential is its
// user name (no card, no PIN).
bool ParseLogonBuffer(const u8* buffer, u32 size, char** csp, char** container, char** card, char** reader,
                      u32* keySpec, char** pin, char16_t* userHint, u32 hintChars);
bool ParseLogonBufferNoUser(const u8* buffer, u32 size, char** csp, char** container, char** card,
                            char** reader, u32* keySpec, char** pin);
void TraceLogonBuffer(const u8* buffer, u32 size);
// Three new texts (std::free), or false and three nulls.
bool ParseInteractiveLogon(const u8* buffer, u32 size, char16_t** domain, char16_t** user,
                           char16_t** password);
// The first certificate block {32, 1, n, DER}: a new record of the bytes
// from the DER to the end of the serialization, and the key's provider,
// container (new 256-byte texts or null) and key spec of the certificate
// in the user's "MY" store.
bool FindSerializedCertificate(const u8* serialization, u32 size, CertificateRecord** record, char** csp,
                               char** container, u32* keySpec);
bool ClassifySerialization(const u8* serialization, u32 size, SerializationKind* kind);
bool SerializationMatchesCertificate(SerializationKind kind, const u8* serialization, u32 size,
                                     CertificateRecord* record);

// ---- LSA ----

// 0, or 0x8000FFFF when the LSA cannot be reached or lacks the package.
u32 LookupKerberosPackage(bool useKerberos, u32* package);
void InitLsaString(WinLsaString* string, const char* text);
