// The "CSP Encrypt" and "CSP Derive" families of the self-test tool:
// symmetric encryption with each cipher (in a verify context, with a
// SIMPLEBLOB round trip where the provider exports one) and the transport
// of a content key under an RSA exchange key with PKCS#1 v1.5 or OAEP
// padding; and ECDH agreement in the provider on P-256, P-384 and P-521
// with the "HASH" derivation, compared with the same agreement computed
// independently. Registered with the tool at load.
#pragma once

#include "admin/TestTool.h"

bool TestCspEncryptAll(u32 id, const char* provider, const char* reader, const char* pin,
                       TestReportCallback report);
bool TestCspDeriveAll(u32 id, const char* provider, const char* reader, const char* pin,
                      TestReportCallback report);
// The cipher's key length in bits (DES 56, RC2 and RC4 128 ...); 0 when
// unknown.
u32 TestCspCipherBits(u32 cipher);
// The case dispatcher: key algorithm 0 symmetric, CALG_RSA_KEYX key
// exchange, CALG_ECDH derivation (with the hash and key length in bits).
bool TestCspEncrypt(const char* provider, const char* container, const char* pin, u32 keyBits, u32 keyAlgorithm,
                    u32 cipher, bool oaep, u32 hash, u32 keyLength);
