// The suite table, the PRF and the key schedule of the TLS engine.
#include "rpc/TlsKeySchedule.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/TlsContext.h"
#include "system/OsTime.h"

const TlsSuite kTlsSuites[kTlsSuiteRows] = {
    {0x003C, CKM_AES_CBC, CKK_AES, 128, 16, CKM_SHA256, 0},
    {0x003D, CKM_AES_CBC, CKK_AES, 256, 16, CKM_SHA256, 0},
    {0x002F, CKM_AES_CBC, CKK_AES, 128, 16, CKM_SHA_1, 0},
    {0x0035, CKM_AES_CBC, CKK_AES, 256, 16, CKM_SHA_1, 0},
    {0xC013, CKM_AES_CBC, CKK_AES, 128, 16, CKM_SHA_1, 1},
    {0xC014, CKM_AES_CBC, CKK_AES, 256, 16, CKM_SHA_1, 1},
};

namespace {

struct SuiteName {
  u16 suite;
  const char* name;
};

const SuiteName kSuiteNames[] = {
    {0x0002, "rsa-null-sha1"},
    {0x000A, "rsa-3descbc-sha1"},
    {0x0013, "dhe-dss-3descbc-sha1"},
    {0x0016, "dhe-rsa-3descbc-sha1"},
    {0x002F, "rsa-aes128cbc-sha1"},
    {0x0032, "dhe-dss-aes128cbc-sha1"},
    {0x0033, "dhe-rsa-aes128cbc-sha1"},
    {0x0035, "rsa-aes256cbc-sha1"},
    {0x0038, "dhe-dss-aes256cbc-sha1"},
    {0x0039, "dhe-rsa-aes256cbc-sha1"},
    {0x003B, "rsa-null-sha256"},
    {0x003C, "rsa-aes128cbc-sha256"},
    {0x003D, "rsa-aes256cbc-sha256"},
    {0x0040, "dhe-dss-aes128cbc-sha256"},
    {0x006A, "dhe-dss-aes256cbc-sha256"},
    {0x008B, "psk-3descbc-sha1"},
    {0x008C, "psk-aes128cbc-sha1"},
    {0x008D, "psk-aes256cbc-sha1"},
    {0x0093, "rsa-psk-3descbc-sha1"},
    {0x0094, "rsa-psk-aes128cbc-sha1"},
    {0x0095, "rsa-psk-aes256cbc-sha1"},
    {0xC009, "ecdhe-ecdsa-aes128cbc-sha1"},
    {0xC00A, "ecdhe-ecdsa-aes256cbc-sha1"},
    {0xC013, "ecdhe-rsa-aes128cbc-sha1"},
    {0xC014, "ecdhe-rsa-aes256cbc-sha1"},
    {0xC023, "ecdhe-ecdsa-aes128cbc-sha256"},
    {0xC024, "ecdhe-ecdsa-aes256cbc-sha384"},
    {0xC027, "ecdhe-rsa-aes128cbc-sha256"},
    {0xC028, "ecdhe-rsa-aes256cbc-sha384"},
    {0xC02B, "ecdhe-ecdsa-aes128gcm-sha256"},
    {0xC02C, "ecdhe-ecdsa-aes256gcm-sha384"},
};

u32 HmacMechanism(u32 digest) {
  switch (digest) {
    case CKM_SHA_1: return CKM_SHA_1_HMAC;
    case CKM_SHA224: return CKM_SHA224_HMAC;
    case CKM_SHA256: return CKM_SHA256_HMAC;
    case CKM_SHA384: return CKM_SHA384_HMAC;
    case CKM_SHA512: return CKM_SHA512_HMAC;
    default: return 0;
  }
}

void StartHash(CSoftDigest* digest, bool* started) {
  if (*started) return;
  CSoftDigest::Init(digest, CKM_SHA256, nullptr, 0);
  *started = true;
}

bool Put(TlsBytes* target, const u8* bytes, u32 length) {
  if (length > sizeof target->bytes) return false;
  std::memcpy(target->bytes, bytes, length);
  target->length = length;
  return true;
}

}  // namespace

const char* const kTlsSuiteTableNames[kTlsSuiteRows] = {
    "rsa-aes128cbc-sha256", "rsa-aes256cbc-sha256",     "rsa-aes128cbc-sha1",
    "rsa-aes256cbc-sha1",   "ecdhe-rsa-aes128cbc-sha1", "ecdhe-rsa-aes256cbc-sha1",
};

const TlsSuite* TlsFindSuite(u16 suite) {
  if (suite == 0) return nullptr;
  for (const TlsSuite& row : kTlsSuites)
    if (row.suite == suite) return &row;
  return nullptr;
}

const char* TlsSuiteName(u16 suite, char buffer[8]) {
  for (const SuiteName& row : kSuiteNames)
    if (row.suite == suite) return row.name;
  std::snprintf(buffer, 8, "0x%04X", suite);
  return buffer;
}

u32 TlsSuiteMacLength(const TlsSuite* suite) { return DigestLength(suite->macDigest); }

u32 TlsKeyBlockLength(const TlsSuite* suite) {
  return 2 * (TlsSuiteMacLength(suite) + suite->keyBits / 8 + suite->ivLength);
}

bool TlsHmac(u32 digest, const u8* key, u32 keyLength, const u8* data, u32 dataLength, u8* output,
             u32 outputLength) {
  const u32 mechanism = HmacMechanism(digest);
  if (!mechanism || outputLength > DigestLength(digest)) return false;
  CSoftDigest context;
  if (CSoftDigest::Init(&context, mechanism, key, keyLength) != CKR_OK) return false;
  u8 mac[kDigestMaxLength];
  u32 macLength = sizeof mac;
  const bool ok = context.Update(data, dataLength) == CKR_OK && context.Final(mac, &macLength) == CKR_OK;
  if (ok) std::memcpy(output, mac, outputLength);
  SecureWipe(mac, sizeof mac);
  SecureWipe(&context, sizeof context);
  return ok;
}

bool TlsPrf(const char* label, const u8* secret, u32 secretLength, const TlsSeedPart* parts, u32 partCount,
            u8* output, u32 outputLength) {
  // A(i) || seed' in one buffer, since the software HMAC takes its message
  // in one piece.
  std::vector<u8> buffer(kSha256Length);
  const u32 labelLength = static_cast<u32>(std::strlen(label));
  buffer.insert(buffer.end(), label, label + labelLength);
  for (u32 i = 0; i < partCount; ++i) buffer.insert(buffer.end(), parts[i].bytes, parts[i].bytes + parts[i].length);
  const u32 seedLength = static_cast<u32>(buffer.size()) - kSha256Length;
  u8* a = buffer.data();
  const u8* seed = buffer.data() + kSha256Length;
  bool ok = TlsHmac(CKM_SHA256, secret, secretLength, seed, seedLength, a, kSha256Length);
  for (u32 done = 0; ok && done < outputLength;) {
    u8 block[kSha256Length];
    ok = TlsHmac(CKM_SHA256, secret, secretLength, buffer.data(), static_cast<u32>(buffer.size()), block,
                 kSha256Length);
    const u32 take = outputLength - done < kSha256Length ? outputLength - done : kSha256Length;
    if (ok) std::memcpy(output + done, block, take);
    done += take;
    SecureWipe(block, sizeof block);
    u8 next[kSha256Length] = {};
    ok = ok && TlsHmac(CKM_SHA256, secret, secretLength, a, kSha256Length, next, kSha256Length);
    std::memcpy(a, next, kSha256Length);
    SecureWipe(next, sizeof next);
  }
  SecureWipe(buffer.data(), static_cast<u32>(buffer.size()));
  return ok;
}

void TlsHelloRandom(u8 random[32]) {
  const u32 now = static_cast<u32>(OsGetTime(nullptr));
  random[0] = static_cast<u8>(now >> 24);
  random[1] = static_cast<u8>(now >> 16);
  random[2] = static_cast<u8>(now >> 8);
  random[3] = static_cast<u8>(now);
  RandomBytes(random + 4, 28);
}

void TlsHashHandshake(TlsContext* context, const u8* message, u32 length) {
  if (length < 4 || message[0] == 0) return;
  TlsKeyState* keys = context->keys;
  StartHash(&keys->handshakeHash, &keys->handshakeHashStarted);
  keys->handshakeHash.Update(message, length);
}

void TlsHashSession(TlsContext* context, const u8* message, u32 length) {
  TlsKeyState* keys = context->keys;
  if (keys->sessionHashFrozen || length < 4) return;
  StartHash(&keys->sessionHash, &keys->sessionHashStarted);
  keys->sessionHash.Update(message, length);
  if (message[0] == 16) keys->sessionHashFrozen = true;
}

bool TlsHandshakeHashValue(TlsContext* context, u8 value[32]) {
  TlsKeyState* keys = context->keys;
  StartHash(&keys->handshakeHash, &keys->handshakeHashStarted);
  u32 length = kSha256Length;
  return CSoftDigest::FinalCopy(&keys->handshakeHash, value, &length) == CKR_OK;
}

void TlsDropKeyMaterial(TlsContext* context) {
  TlsKeyState* keys = context->keys;
  for (TlsBytes* secret : {&keys->premaster, &keys->master, &keys->clientMacKey, &keys->clientKey, &keys->clientIv,
                           &keys->serverMacKey, &keys->serverKey, &keys->serverIv})
    SecureWipe(secret, sizeof *secret);
  SecureWipe(&keys->clientCipher, sizeof keys->clientCipher);
  SecureWipe(&keys->serverCipher, sizeof keys->serverCipher);
  keys->keysDerived = false;
}

bool TlsDeriveKeys(TlsContext* context) {
  TlsKeyState* keys = context->keys;
  const TlsSuite* suite = TlsFindSuite(context->selectedSuite);
  if (!keys || !suite || keys->premaster.length == 0) return false;
  u8 master[kTlsMasterLength];
  bool ok;
  if (context->extendedMasterSecret) {
    StartHash(&keys->sessionHash, &keys->sessionHashStarted);
    u8 sessionHash[kSha256Length];
    u32 length = sizeof sessionHash;
    ok = CSoftDigest::FinalCopy(&keys->sessionHash, sessionHash, &length) == CKR_OK;
    if (ok && context->debug) TraceHex("TLS - Session state", sessionHash, length);
    const TlsSeedPart part{sessionHash, length};
    ok = ok && TlsPrf("extended master secret", keys->premaster.bytes, keys->premaster.length, &part, 1, master,
                      sizeof master);
  } else {
    const TlsSeedPart parts[2] = {{context->clientRandom, kTlsRandomLength},
                                  {context->serverRandom, kTlsRandomLength}};
    ok = TlsPrf("master secret", keys->premaster.bytes, keys->premaster.length, parts, 2, master, sizeof master);
  }
  if (!ok) return false;
  Put(&keys->master, master, sizeof master);
  SecureWipe(master, sizeof master);

  const u32 total = TlsKeyBlockLength(suite);
  u8 block[2 * (kSha256Length + 32 + 16)];
  const TlsSeedPart parts[2] = {{context->serverRandom, kTlsRandomLength},
                                {context->clientRandom, kTlsRandomLength}};
  if (!TlsPrf("key expansion", keys->master.bytes, keys->master.length, parts, 2, block, total)) return false;
  const u32 mac = TlsSuiteMacLength(suite), key = suite->keyBits / 8, iv = suite->ivLength;
  const u8* at = block;
  for (auto [target, length] : {std::pair{&keys->clientMacKey, mac}, std::pair{&keys->serverMacKey, mac},
                                std::pair{&keys->clientKey, key}, std::pair{&keys->serverKey, key},
                                std::pair{&keys->clientIv, iv}, std::pair{&keys->serverIv, iv}}) {
    Put(target, at, length);
    at += length;
  }
  SecureWipe(block, sizeof block);
  // The record cipher's keys stay expanded in the key state.
  if (suite->keyType == CKK_AES) {
    AesSetKey(&keys->clientCipher, keys->clientKey.bytes, keys->clientKey.length);
    AesSetKey(&keys->serverCipher, keys->serverKey.bytes, keys->serverKey.length);
  }
  return true;
}

bool TlsComputeFinished(TlsContext* context, bool server, u8* output, u32 length) {
  TlsKeyState* keys = context->keys;
  if (!keys || keys->master.length == 0) return false;
  u8 hash[kSha256Length];
  if (!TlsHandshakeHashValue(context, hash)) return false;
  const TlsSeedPart part{hash, sizeof hash};
  return TlsPrf(server ? "server finished" : "client finished", keys->master.bytes, keys->master.length, &part, 1,
                output, length);
}
