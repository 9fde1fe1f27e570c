// A key of the key storage provider: a token key of a provider's key list
// (named), an imported public key or an agreed secret (unnamed), with its
// handle (kind 2), the PKCS#11 objects behind it and a table of 24 named
// properties that CNG callers read.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

constexpr u32 kKspPropertyCount = 24;

// Usage bits.
constexpr u32 kKspAllowDecrypt = 0x1;
constexpr u32 kKspAllowSigning = 0x2;
constexpr u32 kKspAllowKeyAgreement = 0x4;

// Kinds: 1 RSA with encipherment, 2 other RSA, 3..5 ECDSA and 6..8 ECDH on
// P-256, P-384, P-521.
constexpr u32 kKspKindRsaExchange = 1;
constexpr u32 kKspKindRsaSignature = 2;
constexpr u32 kKspKindEcdsaP256 = 3;
constexpr u32 kKspKindEcdhP256 = 6;
constexpr u32 kKspKindEcdhP521 = 8;

struct KspProperty {
  std::u16string name;  // empty: the entry is free
  std::vector<u8> value;
};

struct KspKey {
  u32 handle = 0;
  std::u16string name;  // empty for imported keys and secrets
  u32 openFlags = 0;
  u32 usage = 0;
  u32 kind = 0;
  KspProperty properties[kKspPropertyCount];
  u32 slotId = 0;
  u32 session = 0;
  u32 object = 0;  // the public part on the token, found when first needed
  u32 privateObject = 0;
  // An agreed secret: it borrows the session of its private key and keeps
  // its peer's point, so that the peer key may go before the derivation.
  bool secret = false;
  std::vector<u8> peerPoint;
};

// "RSA", "ECDSA_P256" ... by kind; "UNKNOWN" for any other.
const char16_t* KspKindAlgorithmName(u32 kind);
const char16_t* KspKindAlgorithmGroup(u32 kind);
bool KspKindIsEc(u32 kind);

// A zero-filled key without a name and with a kind-2 handle;
// NTE_NO_MEMORY, or NTE_FAIL when no handle can be had.
u32 KspNewKey(KspKey** key);
// Removes the handle and frees the key; null does nothing. The key's
// PKCS#11 session is the caller's business.
void KspFreeKey(KspKey* key);

// The entry of the name: "KeyLength" and "PublicKeyLength" are read as
// "Length"; "Modified", "Security Descr" and "Use Count" give
// NTE_NOT_SUPPORTED; a null name, one above 64 characters or one not in the
// table NTE_INVALID_PARAMETER.
u32 KspFindProperty(KspKey* key, const char16_t* name, KspProperty** entry);
// Replaces the value of the name or takes the first free entry:
// NTE_INVALID_PARAMETER for an empty value or a name above 31 characters,
// NTE_INTERNAL_ERROR when all 24 entries hold other names.
u32 KspSetProperty(KspKey* key, const char16_t* name, const void* value, u32 length);
// UTF-16 with its terminator, 4 bytes, 8 bytes, 8-bit text with its
// terminator.
u32 KspSetPropertyText(KspKey* key, const char16_t* name, const std::u16string& text);
u32 KspSetPropertyU32(KspKey* key, const char16_t* name, u32 value);
u32 KspSetPropertyPointer(KspKey* key, const char16_t* name, u64 value);
u32 KspSetPropertyAnsi(KspKey* key, const char16_t* name, const std::string& text);
// A 4-byte property as a number; false when missing or of another size.
bool KspGetPropertyU32(KspKey* key, const char16_t* name, u32* value);

// UTF-8 of a UTF-16 text (null: empty), for log lines and 8-bit uses.
std::string KspUtf8(const char16_t* text);
std::string KspUtf8(const std::u16string& text);
std::u16string KspWide(const std::string& text);
// The UTF-16 text's length up to its terminator, stopping at limit + 1.
u32 KspWideLength(const char16_t* text, u32 limit);
