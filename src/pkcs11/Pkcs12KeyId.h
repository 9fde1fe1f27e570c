// The identifier a key from a PKCS#12 file gets on a token: the CKA_ID of
// the session's key object with the same public key when there is one, else
// the key identifier of the public key (at most 8 bytes).
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

struct Pkcs12Data;

// The bag whose data is byte-equal to the given data; a key bag leads to
// its certificate. False when no such bag or certificate is found.
bool Pkcs12GetKeyId(const Pkcs12Data& data, CK_SESSION_HANDLE session, const u8* bag, u32 length, u8* id,
                    u32* idLength);
// The CKA_ID of the session's key object with the SubjectPublicKeyInfo's
// key, found without creating one.
bool Pkcs12GetTokenKeyId(CK_SESSION_HANDLE session, const u8* publicKeyInfo, u32 length, u8* id,
                         u32* idLength);
