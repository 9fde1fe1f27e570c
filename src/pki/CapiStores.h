// The least of the Windows providers that the certificate module needs, over
// the crypt32 stand-in: certificate lists of the tokens and of the system
// stores, the lookup by issuer and serial number in "MY", issuer chains from
// "CA" and "Root", the trust anchors of "Root" and the stand-in's check of a
// signed message; and the message operations over the system's message
// functions.
//
// Log tag "Helper". Records and lists returned are new and the caller's.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "platform/CertStore.h"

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

// ---- Messages through the system's message functions ----
//
// The private-key step runs in the provider that the certificate's copy in
// the user's "MY" names. Results are 0 or a Windows code.

// A provider context of the certificate's key with the PIN set, when asked
// to (a window to clear or a PIN). False only when a PIN was given and no
// context could be had. CapiReleaseWithPin undoes it after the message call.
bool CapiAcquireWithPin(bool clearWindow, const char* pin, CertificateRecord* record, uintptr_t* provider,
                        u32* keySpec, bool* acquired);
void CapiReleaseWithPin(bool clearWindow, const char* pin, uintptr_t provider, u32 keySpec, bool acquired);
// The provider of the key of the certificate (its SHA-1 thumbprint in hex)
// in the user's "MY": the key storage provider with type 0, else a verify
// context of the CryptoAPI provider. Null when there is none. Closed with
// CapiReleaseProvider.
uintptr_t CapiAcquireForThumbprint(const char* thumbprint, u32* providerType);
void CapiReleaseProvider(uintptr_t provider, u32 providerType);

// The signed attributes of a signature: signing time (when time > 0) and
// host information (when given and room is left). They live in the set.
struct CapiAttributeSet {
  WinCryptAttribute items[3];
  WinCryptBlob values[3];
  std::vector<u8> buffers[3];
  u32 count = 0;
};
bool CapiSigningAttributes(const char* hostInfo, i64 time, CapiAttributeSet* attributes, u32 capacity);
// The signer's chain from the "CA" stores (and, with includeRoot, the
// "ROOT" stores): contexts[0] is the signer; *count is the room in and the
// chain's length out. The added contexts are the caller's. True when one was
// added.
bool CapiBuildChain(const WinCertContext** contexts, u32* count, bool includeRoot);

CK_RV CapiSignMessage(bool clearWindow, const u8* data, u32 length, const char* signatureMechanismOid,
                      CertificateRecord* record, const char* pin, bool detached, bool withChain, bool includeRoot,
                      i64 time, const char* hostInfo, u8** signature, u32* signatureLength);
// An attached signature by the certificate of the context, SHA-1 or SHA-256,
// signed now; std::free the signature.
bool CapiSignData(const WinCertContext* context, bool sha256, const u8* data, u32 length, u8** signature,
                  u32* signatureLength);
// Verifies every signer, and with room for more than one the signed
// messages nested in an attached content. The signers are new records (as
// many as *signerCount allows), the content the decoded one (std::free).
CK_RV CapiVerifyMessage(bool detached, const u8* signature, u32 length, u8** content, u32* contentLength,
                        CertificateRecord** signers, u32* signerCount);
bool CapiIsSignedData(const u8* data, u32 length);
CK_RV CapiEncryptMessage(const char* contentOid, const WinCertContext** recipients, u32 recipientCount,
                         const u8* data, u32 length, u8** message, u32* messageLength);
CK_RV CapiEncryptForCertificates(const char* contentOid, const CertListEntry* certificates, const u8* data,
                                 u32 length, u8** message, u32* messageLength);
bool CapiEncryptData(const WinCertContext* context, const char* contentOid, const u8* data, u32 length,
                     u8** message, u32* messageLength);
// The first recipient of the enveloped data whose certificate a token or
// the user's "MY" holds; null when none.
CertificateRecord* CapiFindRecipientCertificate(const u8* envelope, u32 length);
CK_RV CapiDecryptMessage(bool clearWindow, CertificateRecord* record, const char* pin, const u8* envelope,
                         u32 length, u8** content, u32* contentLength);
bool CapiDecryptData(const u8* envelope, u32 length, const char* pin, u8** content, u32* contentLength);
// The key provider data of the certificate's copy in the user's "MY".
bool CapiGetCertificateProvider(CertificateRecord* record, std::string* providerName, u32* providerType,
                                std::string* containerName, u32* keySpec);
