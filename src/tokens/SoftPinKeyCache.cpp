#include "tokens/SoftPinKeyCache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Memory.h"
#include "crypto/Pkcs12Key.h"
#include "crypto/RandomText.h"
#include "crypto/SoftDigest.h"

namespace {

constexpr u32 kEntries = 16;
constexpr u32 kSaltMax = 32;
constexpr u32 kTagLength = kSha256Length;

struct Entry {
  bool used = false;
  u8 id = 0;
  u32 iterations = 0;
  u32 length = 0;
  u32 saltLength = 0;
  u8 salt[kSaltMax] = {};
  u8 tag[kTagLength] = {};
  u8 key[kSoftPinCacheKeyMax] = {};
  u64 lastUse = 0;
};

void Drop(Entry& entry) {
  SecureWipe(&entry, sizeof entry);
  entry.used = false;
}

// Constant-initialised, so that a token loaded by another static's
// constructor finds it ready; its destructor wipes what is left at exit.
struct Cache {
  std::mutex lock;
  bool closed = false;
  bool keyed = false;
  u8 tagKey[kTagLength] = {};
  Entry entries[kEntries];
  u64 clock = 0;
  u64 derivations = 0;

  ~Cache() {
    std::lock_guard<std::mutex> hold(lock);
    for (Entry& entry : entries) Drop(entry);
    SecureWipe(tagKey, sizeof tagKey);
    keyed = false;
    closed = true;
  }
};

constinit Cache g_cache;

void PutBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// The entry's tag: a digest of everything that goes into the derivation
// under a key of this process alone, so that a kept tag neither shows the
// PIN nor matches the tag of the same PIN elsewhere. False when the cache
// cannot be used (closed, no random key, no memory).
bool MakeTag(const u8* pin, u32 pinLength, u8 id, const u8* salt, u32 saltLength, u32 iterations, u32 length,
             u8 tag[kTagLength]) {
  u8 tagKey[kTagLength];
  {
    std::lock_guard<std::mutex> hold(g_cache.lock);
    if (g_cache.closed) return false;
    if (!g_cache.keyed) {
      if (GenerateRandomText(kRandomAnyBytes, g_cache.tagKey, sizeof g_cache.tagKey) != CKR_OK) return false;
      g_cache.keyed = true;
    }
    std::memcpy(tagKey, g_cache.tagKey, sizeof tagKey);
  }
  const u32 size = 13 + saltLength + pinLength;
  u8* input = static_cast<u8*>(std::malloc(size));
  if (input == nullptr) {
    SecureWipe(tagKey, sizeof tagKey);
    return false;
  }
  input[0] = id;
  PutBe32(input + 1, iterations);
  PutBe32(input + 5, length);
  PutBe32(input + 9, saltLength);
  if (saltLength) std::memcpy(input + 13, salt, saltLength);
  if (pinLength) std::memcpy(input + 13 + saltLength, pin, pinLength);
  HmacSha256(input, size, tagKey, sizeof tagKey, tag);
  SecureWipe(input, size);
  std::free(input);
  SecureWipe(tagKey, sizeof tagKey);
  return true;
}

bool Matches(const Entry& entry, const u8 tag[kTagLength], u8 id, const u8* salt, u32 saltLength,
             u32 iterations, u32 length) {
  if (!entry.used || entry.id != id || entry.iterations != iterations || entry.length != length ||
      entry.saltLength != saltLength || (saltLength && std::memcmp(entry.salt, salt, saltLength) != 0))
    return false;
  u8 difference = 0;
  for (u32 i = 0; i < kTagLength; ++i) difference |= entry.tag[i] ^ tag[i];
  return difference == 0;
}

int Compute(const u8* pin, u32 pinLength, u8 id, const u8* salt, u32 saltLength, u32 iterations, u8* out,
            u32 outLength) {
  char* text = static_cast<char*>(std::malloc(pinLength + 1));
  if (text == nullptr) return -1;
  if (pinLength) std::memcpy(text, pin, pinLength);
  text[pinLength] = 0;
  const int result = Pkcs12DeriveKey(text, id, salt, saltLength, iterations, out, outLength);
  SecureWipe(text, pinLength + 1);
  std::free(text);
  std::lock_guard<std::mutex> hold(g_cache.lock);
  ++g_cache.derivations;
  return result;
}

// Both keys at once, as Pkcs12DeriveKeyTwo gives them.
int ComputeTwo(const u8* pin, u32 pinLength, u8 firstId, u8 secondId, const u8* salt, u32 saltLength,
               u32 iterations, u8* first, u8* second, u32 outLength) {
  char* text = static_cast<char*>(std::malloc(pinLength + 1));
  if (text == nullptr) return -1;
  if (pinLength) std::memcpy(text, pin, pinLength);
  text[pinLength] = 0;
  const int result =
      Pkcs12DeriveKeyTwo(text, firstId, secondId, salt, saltLength, iterations, first, second, outLength);
  SecureWipe(text, pinLength + 1);
  std::free(text);
  std::lock_guard<std::mutex> hold(g_cache.lock);
  g_cache.derivations += 2;
  return result;
}

// The kept key for the tag, copied out; false when there is none.
bool FindKept(const u8 tag[kTagLength], u8 id, const u8* salt, u32 saltLength, u32 iterations, u8* out,
              u32 outLength) {
  std::lock_guard<std::mutex> hold(g_cache.lock);
  for (Entry& entry : g_cache.entries) {
    if (!g_cache.closed && Matches(entry, tag, id, salt, saltLength, iterations, outLength)) {
      std::memcpy(out, entry.key, outLength);
      entry.lastUse = ++g_cache.clock;
      return true;
    }
  }
  return false;
}

void Keep(const u8 tag[kTagLength], u8 id, const u8* salt, u32 saltLength, u32 iterations, const u8* key,
          u32 outLength) {
  std::lock_guard<std::mutex> hold(g_cache.lock);
  if (g_cache.closed) return;
  Entry* slot = &g_cache.entries[0];
  for (Entry& entry : g_cache.entries) {
    if (Matches(entry, tag, id, salt, saltLength, iterations, outLength)) {
      slot = &entry;
      break;
    }
    if (!entry.used) {
      if (slot->used) slot = &entry;
    } else if (slot->used && entry.lastUse < slot->lastUse) {
      slot = &entry;
    }
  }
  Drop(*slot);
  slot->used = true;
  slot->id = id;
  slot->iterations = iterations;
  slot->length = outLength;
  slot->saltLength = saltLength;
  if (saltLength) std::memcpy(slot->salt, salt, saltLength);
  std::memcpy(slot->tag, tag, kTagLength);
  std::memcpy(slot->key, key, outLength);
  slot->lastUse = ++g_cache.clock;
}

bool Cacheable(u32 saltLength, u32 outLength) {
  return outLength > 0 && outLength <= kSoftPinCacheKeyMax && saltLength <= kSaltMax;
}

}  // namespace

int SoftPinKeyDerive(const u8* pin, u32 pinLength, u8 id, const u8* salt, u32 saltLength, u32 iterations,
                     u8* out, u32 outLength) {
  if (out == nullptr || (pin == nullptr && pinLength) || (salt == nullptr && saltLength)) return -1;
  u8 tag[kTagLength];
  const bool cacheable = Cacheable(saltLength, outLength) &&
                         MakeTag(pin, pinLength, id, salt, saltLength, iterations, outLength, tag);
  if (!cacheable) return Compute(pin, pinLength, id, salt, saltLength, iterations, out, outLength);
  if (FindKept(tag, id, salt, saltLength, iterations, out, outLength)) {
    SecureWipe(tag, sizeof tag);
    return 0;
  }
  // Derived outside the lock: one slow derivation holds up no other token.
  const int result = Compute(pin, pinLength, id, salt, saltLength, iterations, out, outLength);
  if (result == 0) Keep(tag, id, salt, saltLength, iterations, out, outLength);
  SecureWipe(tag, sizeof tag);
  return result;
}

int SoftPinKeyDeriveTwo(const u8* pin, u32 pinLength, u8 firstId, u8 secondId, const u8* salt, u32 saltLength,
                        u32 iterations, u8* first, u8* second, u32 outLength) {
  if (first == nullptr || second == nullptr || (pin == nullptr && pinLength) ||
      (salt == nullptr && saltLength))
    return -1;
  u8 firstTag[kTagLength], secondTag[kTagLength];
  const bool cacheable =
      Cacheable(saltLength, outLength) &&
      MakeTag(pin, pinLength, firstId, salt, saltLength, iterations, outLength, firstTag) &&
      MakeTag(pin, pinLength, secondId, salt, saltLength, iterations, outLength, secondTag);
  const bool firstKept =
      cacheable && FindKept(firstTag, firstId, salt, saltLength, iterations, first, outLength);
  const bool secondKept =
      cacheable && FindKept(secondTag, secondId, salt, saltLength, iterations, second, outLength);
  int result = 0;
  if (!firstKept && !secondKept) {
    result =
        ComputeTwo(pin, pinLength, firstId, secondId, salt, saltLength, iterations, first, second, outLength);
  } else if (!firstKept) {
    result = Compute(pin, pinLength, firstId, salt, saltLength, iterations, first, outLength);
  } else if (!secondKept) {
    result = Compute(pin, pinLength, secondId, salt, saltLength, iterations, second, outLength);
  }
  if (result == 0 && cacheable) {
    if (!firstKept) Keep(firstTag, firstId, salt, saltLength, iterations, first, outLength);
    if (!secondKept) Keep(secondTag, secondId, salt, saltLength, iterations, second, outLength);
  }
  SecureWipe(firstTag, sizeof firstTag);
  SecureWipe(secondTag, sizeof secondTag);
  return result;
}

void SoftPinKeyForgetSalt(const u8* salt, u32 saltLength) {
  if (salt == nullptr && saltLength) return;
  std::lock_guard<std::mutex> hold(g_cache.lock);
  for (Entry& entry : g_cache.entries) {
    if (entry.used && entry.saltLength == saltLength &&
        (saltLength == 0 || std::memcmp(entry.salt, salt, saltLength) == 0))
      Drop(entry);
  }
}

void SoftPinKeyForgetAll() {
  std::lock_guard<std::mutex> hold(g_cache.lock);
  for (Entry& entry : g_cache.entries) Drop(entry);
}

u64 SoftPinKeyDerivationCount() {
  std::lock_guard<std::mutex> hold(g_cache.lock);
  return g_cache.derivations;
}
