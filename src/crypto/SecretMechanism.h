// The secret-key mechanisms the software engines offer: for each one its key
// type, chaining mode and key-size limits. The engines fill their mechanism
// information from this table, and a token reads the same values without
// making an engine.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// Mode flags of a secret-key cipher engine.
constexpr u32 kSecretModeCbc = 0x1;
constexpr u32 kSecretModeEcb = 0x2;
constexpr u32 kSecretModePadding = 0x4;
constexpr u32 kSecretModeStream = 0x8;
// A key-wrap scheme of its own (RFC 3394 for AES, RFC 3217 for triple DES):
// wraps and unwraps keys, encrypts nothing else.
constexpr u32 kSecretModeKeyWrap = 0x10;

struct SecretMechanism {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  u32 mode;  // 0 for the key generators
  u32 minimumBits;
  u32 maximumBits;
  u32 flags;
};

// The table row of the mechanism, or null for one the engines do not offer.
const SecretMechanism* SecretMechanismFind(CK_MECHANISM_TYPE mechanism);

// The mechanism information (key sizes in bits, flags); false for a
// mechanism the engines do not offer, the information then zero.
bool SecretMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
