// The least of the Windows providers that the certificate module needs, over
// the crypt32 stand-in: certificate lists of the tokens and of the system
// stores, the lookup by issuer and serial number in "MY", issuer chains from
// "CA" and "Root", the trust anchors of "Root" and the stand-in's check of a
// signed message. What the stand-in cannot do (encrypting, decrypting and
// signing messages with provider keys) answers "not available".
//
// Log tag "Helper". Records and lists returned are new and the caller's.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct CertificateRecord;
struct CertListEntry;

// Registers the list calls of the certificate lookups (pki/Certificate.h),
// the provider that the token lists give their certificates and the
// "MY" store calls of the CryptoAPI-backed tokens. The
// library does at its start; the chain and message operations do again
// before they look certificates up, so a registration withdrawn meanwhile
// is made again.
void CapiRegisterCertificateCalls();

// The certificates of every token (slot 0) or of one slot.
CertListEntry* CertListReadTokens(u32 slotId);
// The certificates of a system store of the current user.
CertListEntry* CertListReadStore(const char* storeName);
// The first certificate of a system store of the current user (null: "MY")
// whose SHA-1 thumbprint (upper-case hex) the match text begins with, case
// ignored; a match text beginning with '\' counts from its last '\' on.
// Null when none matches or the text is empty.
CertificateRecord* CertificateFindInStore(const char* storeName, const char* match);
// Appends the issuers of the chain's last certificate found in the "CA" and
// "Root" stores of the user and the machine while room is left; *count is
// the chain's length in and out. True when one was added.
bool CapiFindIssuersInStores(CertificateRecord** chain, u32 room, u32* count, u32 flags);
// The certificate is in a "Root" store of the user or the machine.
bool CapiIsTrustedRoot(CertificateRecord* record);

// The crypt32 stand-in can be loaded.
bool CapiIsAvailable();
// True when the stand-in can check the signed message itself: an attached
// signature of an RSA signer named by issuer and serial number.
bool CapiCanVerifyMessage(const u8* message, u32 length);
// The stand-in's check; the content and a record of the signer go to the
// caller. 0, 0xC0 for a signature that does not verify, 6 otherwise.
CK_RV CapiVerifyMessage(const u8* message, u32 length, u8** content, u32* contentLength,
                        CertificateRecord** signer);
// Not available here: 6, logged.
CK_RV CapiEncryptMessage();
CK_RV CapiDecryptMessage();
CK_RV CapiSignMessage();
