// Finding the certificate a credential from outside names: by its provider
// and container (also a reader's "\\.\reader\" form and a container GUID
// with dashes), and the filter's log of such a credential.
#pragma once

#include "core/Types.h"

struct CertListEntry;

// The entry's provider and container match the given ones: both equal, or
// the entry's container has the thumbprint form (" (" at character 40) and
// the given container, dashes removed and cut before " (", is 32 or 40
// characters that start the entry's container (the provider is then not
// compared).
bool MatchContainerName(const CertListEntry* entry, const char* provider, const char* container);
// The entry a provider and container name: "\\.\reader\" picks that
// reader's last-used certificate of the provider, else its first one;
// "\\.\reader\name" compares name. Found: new UTF-16 copies (std::free) of
// the entry's provider, container and reader names and its key spec.
bool FindCertificateByContainer(const CertListEntry* list, const char16_t* provider, const char16_t* container,
                                char16_t** foundProvider, char16_t** foundContainer, char16_t** foundReader,
                                u32* keySpec);
// Frees (wiping them) and clears up to seven texts; null pointers are
// skipped.
void FreeCredentialStrings(char16_t** a, char16_t** b = nullptr, char16_t** c = nullptr, char16_t** d = nullptr,
                           char16_t** e = nullptr, char16_t** f = nullptr, char16_t** g = nullptr);
void LogFilterCredential(const char16_t* domain, const char16_t* user, const char16_t* card, const char16_t* csp,
                         const char16_t* container, const char16_t* reader, const char16_t* pin);

// ---- Completing a credential from outside ----

struct CertificateRecord;

// Resolver flags.
constexpr u32 kResolveUseLast = 0x2;
constexpr u32 kResolveUseSingle = 0x4;
constexpr u32 kResolveUseAny = 0x8;
constexpr u32 kResolveTranslateUser = 0x10;
constexpr u32 kResolveRegisterAll = 0x100;
constexpr u32 kResolveInThread = 0x200;

// Completes the credential from the certificate list: by its provider and
// container, else by its user (or any user with kResolveTranslateUser), by
// the last-used certificate, the single or any certificate. Parts are
// replaced (the old text freed) or cleared; the caller frees them all. A
// credential that names no user never gets a cached PIN: the last, single
// or any certificate is taken only with the client's own PIN (and one
// whose PIN is known must have that one). True when the credential ends
// with a provider and a container and either a PIN or a container that
// needs none.
bool ResolveRemoteCredential(u32 flags, char16_t** domain, char16_t** user, char16_t** card, char16_t** csp,
                             char16_t** container, char16_t** reader, char16_t** pin);
// The first entry of the user with a PIN that fits the given one: its own
// obtainable PIN equal to it (any when none was given), or none of its own
// while one was given. Found: the entry's names (as FindCertificateByContainer)
// and, when it has one, its PIN (*foundPin, null otherwise).
bool FindCertificateByUser(const CertListEntry* list, const char16_t* domain, const char16_t* user,
                           const char16_t* pin, char16_t** foundProvider, char16_t** foundContainer,
                           char16_t** foundReader, u32* keySpec, char16_t** foundPin);
// A user "@@..." belongs to the entry whose marshalled certificate user it
// starts; any other is the user part of the NT4 name of the certificate's
// principal name (else its e-mail address), and a given domain must be that
// name's domain.
bool MatchCertificateUser(const CertListEntry* entry, const char16_t* domain, const char16_t* user);
// The PIN to present for the entry's token (its cached PIN), as a new UTF-16
// text (std::free), or null.
char16_t* GetEntryPin(const CertListEntry* entry);
// The "@@" credential of the entry's certificate in the buffer of size
// characters; false when it does not fit or cannot be made.
bool CertificateMarshalledUser(const CertListEntry* entry, char16_t* buffer, u32 size);
// The first entry of the certificate list whose marshalled certificate user
// is the name: new texts (std::free) of its provider and container names,
// and its key spec.
bool FindMarshalledCertificate(const char16_t* marshalledUser, char** csp, char** container, u32* keySpec);
// The key provider data of the certificate in the user's "MY" store: new
// 256-byte texts (std::free) of provider and container, type and key spec;
// false and nulls when it is not there or has none.
bool CertificateKeyProvInfoFromStore(CertificateRecord* record, char** provider, u32* providerType,
                                     char** container, u32* keySpec);
// The directory's NT4 account name of a name in the offered format, as a
// new text (std::free), or null.
char16_t* CrackName(const char16_t* name, u32 offeredFormat);
char16_t* CrackNameToSam(const char16_t* principalName);

// ---- Windows users of certificates ----

// The SID text of the certificate's user (COM task memory), or null: the
// certificate's security identifier extension with kModeCertificateSid,
// otherwise (or without the extension) the account of its principal name
// (its NT4 name with kModeConvertUpnToSam, else the part before "@").
char16_t* GetCertificateUserSid(CertificateRecord* certificate, u32 mode);

// A user of the logon screen's user list.
struct LogonUserIdentity {
  const char16_t* userName;
  const char16_t* qualifiedUserName;
  const char16_t* sid;
};
// The SID (a COM-task-memory copy) of the first user whose name or
// qualified name is the name; with kModeUnknownUseFirstSid an unknown name
// gets the first user's. Null otherwise.
char16_t* LookupUserSid(const LogonUserIdentity* users, u32 count, const char16_t* name, u32 mode);
