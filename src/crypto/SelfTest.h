// The known-answer and sanity tests of the software cryptography, run as the
// provider's algorithm self-test. Each test answers true or false and logs
// what failed.
#pragma once

#include "core/Types.h"
#include "crypto/Ecc.h"

// MD5, SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512 over a fixed input,
// compared with their known digests. All six are always tried; a digest that
// cannot be computed is logged and passes, a wrong one fails the test.
bool EngineDigestSelfTest();
// Logs, in 16 lines, how often each byte value occurred in draws of 256
// random bytes (0 draws: 1024). Always true.
bool RandomDistributionTest(u32 draws);
// One 512-bit RSA key pair with the generators the engine mode allows.
bool RsaKeyGenSelfTest();
// EccF17MultiplyTest, EccSecp160KeyTest, EcdsaKnownAnswerTest; stops at the
// first failure.
bool EccSelfTest();
// Every multiple of the base point of the small test curve "F17".
bool EccF17MultiplyTest();
// A published secp160r1 key pair: the private value times the base point is
// the public point.
bool EccSecp160KeyTest();
// Published ECDSA signatures on secp256r1, secp384r1 and secp521r1 with a
// fixed nonce: the nonce's point, the signature and its verification.
bool EcdsaKnownAnswerTest();
// The whole algorithm test: the digests, the secret-key ciphers, the random
// distribution, RSA key generation and the elliptic curves, stopping at the
// first failure.
bool EngineAlgorithmSelfTest();

// The computations the two tests below rely on, replaceable so that a faulty
// implementation can be shown to fail them.
// A digest of the mechanism; 0 with *outputLength set, anything else when the
// digest cannot be computed.
using SelfTestDigestFunction = CK_RV (*)(u32 mechanism, const u8* data, u32 length, u8* output,
                                         u32* outputLength);
// The contract of EcPointMultiply.
using SelfTestMultiplyFunction = bool (*)(EcPoint* result, const EcPoint* p, const BnWord* scalar,
                                          const EccCurveParams* curve);
bool EngineDigestSelfTestWith(SelfTestDigestFunction digest);
bool EccF17MultiplyTestWith(SelfTestMultiplyFunction multiply);
