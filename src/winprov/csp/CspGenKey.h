// Key generation of the CryptoAPI provider (session keys and key pairs on
// the token), the identifiers it gives new keys, and the PINs applications
// hand it: checked on the token, kept in the context, and a PIN that just
// failed on the same token never tried again (one fingerprint per process,
// so a retrying application cannot use up the card's retry counter).
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;
struct CspKey;

constexpr u32 kCspPpKeyExchangePin = 32;
constexpr u32 kCspPpSignaturePin = 33;
constexpr u32 kCspScardWrongChv = 0x8010006B;
constexpr u32 kCspScardChvBlocked = 0x8010006C;

bool GenKey(u32 context, u32 algId, u32 flags, u32* key);
// PP_KEYEXCHANGE_PIN and PP_SIGNATURE_PIN; any other parameter goes to the
// handler registered for the rest (NTE_BAD_TYPE without one).
bool SetProvParam(u32 context, u32 param, const u8* data, u32 flags);
using CspProvParamSetter = bool (*)(u32 context, u32 param, const u8* data, u32 flags);
void CspRegisterProvParamSetter(CspProvParamSetter setter);

// The PIN for the key spec (none: null) checked on the token and
// stored; false with SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED or NTE_FAIL.
bool CspSetPin(CspContext* context, u32 keySpec, const char* pin);
// The identifier of a new key: the container name, ">" and the key
// spec's digit; else for an object the first 8 bytes of the SHA-1
// of its modulus or point. False when there is none (*length in: capacity).
bool CspMakeKeyId(CspContext* context, u32 keySpec, u32 object, const u8* data, u8* id, u32* length);
// The slot of a key spec's PIN and generation: a signature key
// on a card takes the second slot of its reader where it has a token
// (unless [SmartCard] "MayCreateWithSecondaryPIN" excludes its
// application), all else the context's slot.
u32 CspPinSlot(CspContext* context, u32 keySpec);
// Forgets the process's PIN-failure fingerprint.
void CspForgetFailedPin();
// Remembers the certificate as the one to choose among several of its
// kind: its thumbprint as [CSP] "DefaultSignature" for a non-repudiation
// certificate, else "DefaultKeyExchange". False when it cannot be written.
bool CspSetDefaultCertificate(const u8* certificate, u32 length);

// How an encrypted PRIVATEKEYBLOB is deciphered with a session key (the
// cipher operations register it): in place, *length the plain length.
using CspBlobDecrypter = bool (*)(CspContext* context, CspKey* key, u8* data, u32* length);
void CspRegisterBlobDecrypter(CspBlobDecrypter decrypter);
bool CspDecryptWithKey(CspContext* context, CspKey* key, u8* data, u32* length);
