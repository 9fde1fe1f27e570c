// The "-csp" command: the provider's token certificates copied into the
// user's "MY" or taken out, its algorithm table, a token shown through it,
// a test key pair generated in a container, and repeated reads for load
// tests; and the container utilities that enrolment and the tools use
// through any CryptoAPI provider.
//
// Log tag "CSP"; all output goes to the trace. The PC/SC library is the
// one the facade loads: nothing is loaded from the program's folder.
#pragma once

#include <string>

#include "core/Types.h"

struct CertListEntry;

// The text after "-csp "; 0 always.
u32 CspCommand(const char* argumentText);

u32 CspMoveCertificates();
u32 CspRemoveCertificates(CertListEntry* keepList);
void CspShowToken(const char* options);
void CspGenerateKey(const char* options);

// 0, or 6 when a step fails.
u32 CspSignHash(const char* providerName, const char* pin, u32 keySpec, const char* container, u32 hashAlgId,
                const u8* data, u32 length, u8* signature, u32* signatureLength);
// A key pair of the key spec and size (0: the provider's default) in a new
// container of a fresh GUID name, written to containerName.
u32 CspCreateKeyContainer(const char* providerName, const char* pin, u32 keySpec, u32 bits,
                          char* containerName, u32 nameLength);
// The key spec's public key as DER, into the same buffer (*length: room in,
// the DER's length out). Type 0 is read from the registry.
u32 CspExportPublicKeyDer(const char* providerName, u32 providerType, u32 keySpec, const char* container,
                          u8* buffer, u32* length);
// The first container whose public key (key spec 1, then 2) occurs in the
// data.
bool CspFindContainerForPublicKey(const char* providerName, const u8* data, u32 length, std::string* containerName,
                                  u32* keySpec);
// The certificate into the container of its key (KP_CERTIFICATE).
u32 CspStoreCertificate(const char* providerName, const char* pin, const u8* certificate, u32 length);
// The first occurrence of the needle; null when it is not shorter than the
// haystack or not there.
const u8* CapiMemFind(const u8* haystack, u32 haystackLength, const u8* needle, u32 needleLength);
