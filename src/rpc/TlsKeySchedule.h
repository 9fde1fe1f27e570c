// The cryptographic tables and derivations of the TLS engine: the suite
// table and names, hello randoms, the handshake and session hashes, HMAC,
// the TLS 1.2 PRF, the master secret (with and without the extended master
// secret), the key block, Finished and the elliptic-curve premaster.
#pragma once

#include "core/Types.h"

struct TlsContext;

struct TlsSuite {
  u16 suite;
  u32 cipherMechanism;
  u32 keyType;
  u32 keyBits;
  u32 ivLength;
  u32 macDigest;
  u8 ecdhe;
};

constexpr u32 kTlsSuiteRows = 16;
extern const TlsSuite kTlsSuites[kTlsSuiteRows];
extern const char* const kTlsSuiteTableNames[kTlsSuiteRows];

// The row of a suite, null for 0 or a suite outside the table.
const TlsSuite* TlsFindSuite(u16 suite);
// The suite's name, or "0x" and four hex digits written into the buffer.
const char* TlsSuiteName(u16 suite, char buffer[8]);
u32 TlsSuiteMacLength(const TlsSuite* suite);
u32 TlsKeyBlockLength(const TlsSuite* suite);

bool TlsHmac(u32 digest, const u8* key, u32 keyLength, const u8* data, u32 dataLength, u8* output,
             u32 outputLength);
// P_SHA256 over label || parts[0] || ... ; SHA-256 for every suite.
struct TlsSeedPart {
  const u8* bytes;
  u32 length;
};
bool TlsPrf(const char* label, const u8* secret, u32 secretLength, const TlsSeedPart* parts, u32 partCount,
            u8* output, u32 outputLength);

// Four bytes of the time, big-endian, then 28 random bytes.
void TlsHelloRandom(u8 random[32]);
// Handshake and session hash feeding of one whole message (header and body).
void TlsHashHandshake(TlsContext* context, const u8* message, u32 length);
void TlsHashSession(TlsContext* context, const u8* message, u32 length);
bool TlsHandshakeHashValue(TlsContext* context, u8 value[32]);

bool TlsDeriveKeys(TlsContext* context);
bool TlsComputeFinished(TlsContext* context, bool server, u8* output, u32 length);
// Drops any premaster, master secret and keys derived before.
void TlsDropKeyMaterial(TlsContext* context);
