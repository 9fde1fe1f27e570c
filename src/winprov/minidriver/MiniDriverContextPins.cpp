/*
 * Turns a PIN into a session PIN and back with AES-GCM, under one random key kept in the process
 * context. Encrypting makes that key if there is none yet, while decrypting fails without it, so a
 * session PIN opens only where the key that sealed it is still held. Both directions set the
 * output length to 0 first and fill it in only on success.
 */
#include <cstring>

#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/AesGcm.h"
#include "crypto/Random.h"
#include "winprov/minidriver/MiniDriverContext.h"

namespace {

// nonce ‖ sealed PIN ‖ tag
constexpr u32 kOverhead = kAesGcmNonceLength + kAesGcmTagLength;
constexpr u32 kKeyLength = sizeof(ProcessContext::miniDriverPinKey);

// The process's key, made at the first need; null without a process
// context (or, when make is false, before the first session PIN).
const u8* PinKey(bool make) {
  ProcessContext* pc = ContextGet();
  if (!pc) return nullptr;
  if (!pc->miniDriverPinKeyMade) {
    if (!make) return nullptr;
    RandomBytes(pc->miniDriverPinKey, kKeyLength);
    pc->miniDriverPinKeyMade = true;
  }
  return pc->miniDriverPinKey;
}

}  // namespace

u32 CMiniDriverContext::EncryptSessionPin(const u8* pin, u32 length, u8** sessionPin, u32* sessionLength) {
  *sessionPin = nullptr;
  *sessionLength = 0;
  const u8* key = PinKey(true);
  if (!key || length > kMiniDriverMaxPin) return SCARD_E_INVALID_PARAMETER;
  const u32 total = length + kOverhead;
  u8* block = static_cast<u8*>(Alloc(total));
  if (!block) {
    TraceMessage("MD - Out of memory");
    return SCARD_E_NO_MEMORY;
  }
  // A new nonce is drawn for each PIN, as GCM must not use one twice under the same key. It
  // travels in front of the sealed bytes, where DecryptSessionPin reads it back.
  RandomBytes(block, kAesGcmNonceLength);
  u8* sealed = block + kAesGcmNonceLength;
  if (!AesGcmEncrypt(key, kKeyLength, block, kAesGcmNonceLength, nullptr, 0, pin, length, sealed,
                     sealed + length, kAesGcmTagLength)) {
    Free(block);
    return SCARD_E_INVALID_PARAMETER;
  }
  *sessionPin = block;
  *sessionLength = total;
  return SCARD_S_SUCCESS;
}

u32 CMiniDriverContext::DecryptSessionPin(const u8* sessionPin, u32 sessionLength, u8* pin, u32* length) {
  *length = 0;
  const u8* key = PinKey(false);
  if (!key) {
    TraceMessage("MD - Pin session key not generated");
    return SCARD_E_INVALID_PARAMETER;
  }
  // The test against kOverhead comes first because the unsigned subtraction after it would wrap on
  // a shorter block. A block of exactly kOverhead bytes passes and holds an empty PIN.
  if (!sessionPin || sessionLength < kOverhead || sessionLength - kOverhead > kMiniDriverMaxPin) {
    TraceMessage("MD - Bad session pin value");
    return SCARD_E_INVALID_PARAMETER;
  }
  const u32 n = sessionLength - kOverhead;
  const u8* sealed = sessionPin + kAesGcmNonceLength;
  if (!AesGcmDecrypt(key, kKeyLength, sessionPin, kAesGcmNonceLength, nullptr, 0, sealed, n, pin, sealed + n,
                     kAesGcmTagLength)) {
    TraceMessage("MD - Bad session pin value");
    return SCARD_E_INVALID_PARAMETER;
  }
  *length = n;
  return SCARD_S_SUCCESS;
}
