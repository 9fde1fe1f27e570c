#include "crypto/Pkcs12Key.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u32 kMaxBlock = kSha512BlockLength;  // the largest v
constexpr u32 kMaxHash = kDigestMaxLength;     // the largest u

// A scratch vector that leaves nothing of the password behind.
struct WipedBytes {
  std::vector<u8> bytes;
  explicit WipedBytes(size_t n) : bytes(n, 0) {}
  ~WipedBytes() {
    if (!bytes.empty()) SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  }
  u8* data() { return bytes.data(); }
  u32 size() const { return static_cast<u32>(bytes.size()); }
};

// The password as big-endian UTF-16 with its terminator. With cut, a
// password of 32 or more characters is cut to 32 and loses the terminator.
// False when the conversion fails.
bool PasswordBytes(const char* password, bool cut, WipedBytes* out) {
  out->bytes.clear();
  if (!password || !*password) return true;
  char16_t* wide = nullptr;
  u32 units = Utf8ToWide(password, &wide);
  if (!wide || units == 0) {
    std::free(wide);
    return false;
  }
  u32 kept = !cut || units < kPkcs12MaxPasswordChars ? units + 1 : kPkcs12MaxPasswordChars;
  try {
    out->bytes.resize(2 * static_cast<size_t>(kept));
  } catch (const std::bad_alloc&) {
    SecureWipe(wide, units * sizeof(char16_t));
    std::free(wide);
    throw;
  }
  for (u32 i = 0; i < kept; ++i) {
    char16_t unit = i < units ? wide[i] : u'\0';
    out->bytes[2 * i] = static_cast<u8>(unit >> 8);
    out->bytes[2 * i + 1] = static_cast<u8>(unit & 0xFF);
  }
  SecureWipe(wide, units * sizeof(char16_t));
  std::free(wide);
  return true;
}

struct Hash {
  u32 mechanism;
  u32 u;  // output bytes
  u32 v;  // block bytes
};

bool HashOf(u32 mechanism, Hash* hash) {
  switch (mechanism) {
    case CKM_SHA_1:
      *hash = {mechanism, kSha1Length, kSha1BlockLength};
      return true;
    case CKM_SHA224:
      *hash = {mechanism, kSha224Length, kSha256BlockLength};
      return true;
    case CKM_SHA256:
      *hash = {mechanism, kSha256Length, kSha256BlockLength};
      return true;
    case CKM_SHA384:
      *hash = {mechanism, kSha384Length, kSha512BlockLength};
      return true;
    case CKM_SHA512:
      *hash = {mechanism, kSha512Length, kSha512BlockLength};
      return true;
    default:
      return false;
  }
}

// H(D || I).
void FirstHash(const Hash& hash, const u8* diversifier, const u8* input, u32 inputLength, u8* a) {
  CSoftDigest context;
  u32 length = hash.u;
  CSoftDigest::Init(&context, hash.mechanism, nullptr, 0);
  context.Update(diversifier, hash.v);
  context.Update(input, inputLength);
  context.Final(a, &length);
  SecureWipe(&context, sizeof context);
}

// a = H(a), rounds times.
void Rehash(const Hash& hash, u8* a, u32 rounds) {
  if (rounds == 0) return;
  if (hash.mechanism == CKM_SHA_1) {
    // The stored soft tokens' PIN keys take thousands of these rounds: on
    // the compression function, without a digest context per round.
    Sha1Iterate(a, rounds);
    return;
  }
  CSoftDigest context;
  u32 length = hash.u;
  for (u32 round = 0; round < rounds; ++round) {
    CSoftDigest::Init(&context, hash.mechanism, nullptr, 0);
    context.Update(a, hash.u);
    context.Final(a, &length);
  }
  SecureWipe(&context, sizeof context);
}

// Every v-byte block Ij of I becomes (Ij + B + 1) mod 2^(8v).
void AddToBlocks(u8* input, u32 inputLength, const u8* b, u32 v) {
  for (u32 offset = 0; offset < inputLength; offset += v) {
    u32 carry = 1;
    for (u32 k = v; k-- > 0;) {
      u32 sum = input[offset + k] + b[k] + carry;
      input[offset + k] = static_cast<u8>(sum);
      carry = sum >> 8;
    }
  }
}

u32 RoundUp(u32 n, u32 v) { return (n + v - 1) / v * v; }

// One derivation's state: its diversifier D, its input I and its output.
struct Lane {
  u8 diversifier[kMaxBlock];
  WipedBytes input;
  u8* out;
  u8 a[kMaxHash] = {};
  Lane(u8 id, const WipedBytes& start, u8* output) : input(start.bytes.size()), out(output) {
    std::memset(diversifier, id, sizeof diversifier);
    input.bytes = start.bytes;
  }
  ~Lane() { SecureWipe(a, sizeof a); }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Takes the block's output and, when more is to come, adjusts I.
  void Take(const Hash& hash, u32 done, u32 length) {
    const u32 take = length - done < hash.u ? length - done : hash.u;
    std::memcpy(out + done, a, take);
    if (done + take < length) {
      u8 b[kMaxBlock];
      Pkcs12Repeat(b, hash.v, a, hash.u);
      AddToBlocks(input.data(), input.size(), b, hash.v);
      SecureWipe(b, sizeof b);
    }
  }
};

// I = S || P, each repeated to a multiple of v.
bool StartInput(const Hash& hash, const u8* pass, u32 passLength, const u8* salt, u32 saltLength,
                WipedBytes* input) {
  if (!salt) saltLength = 0;
  if (!pass) passLength = 0;
  if (saltLength > 0x10000000 || passLength > 0x10000000) return false;
  const u32 sLength = RoundUp(saltLength, hash.v);
  const u32 pLength = RoundUp(passLength, hash.v);
  input->bytes.assign(sLength + pLength, 0);
  Pkcs12Repeat(input->data(), sLength, salt, saltLength);
  Pkcs12Repeat(input->data() + sLength, pLength, pass, passLength);
  return true;
}

int Derive(const Hash& hash, const u8* pass, u32 passLength, u8 id, const u8* salt, u32 saltLength,
           u32 iterations, u8* out, u32 length) {
  WipedBytes start(0);
  if (!StartInput(hash, pass, passLength, salt, saltLength, &start)) return -1;
  Lane lane(id, start, out);
  const u32 rounds = iterations > 1 ? iterations - 1 : 0;
  for (u32 done = 0; done < length; done += hash.u) {
    FirstHash(hash, lane.diversifier, lane.input.data(), lane.input.size(), lane.a);
    Rehash(hash, lane.a, rounds);
    lane.Take(hash, done, length);
  }
  return 0;
}

// Two derivations of the same password, salt and count with their own ids,
// block by block side by side: SHA-1 runs both chains of rounds at once.
int DeriveTwo(const Hash& hash, const u8* pass, u32 passLength, u8 firstId, u8 secondId, const u8* salt,
              u32 saltLength, u32 iterations, u8* first, u8* second, u32 length) {
  WipedBytes start(0);
  if (!StartInput(hash, pass, passLength, salt, saltLength, &start)) return -1;
  Lane a(firstId, start, first), b(secondId, start, second);
  const u32 rounds = iterations > 1 ? iterations - 1 : 0;
  for (u32 done = 0; done < length; done += hash.u) {
    FirstHash(hash, a.diversifier, a.input.data(), a.input.size(), a.a);
    FirstHash(hash, b.diversifier, b.input.data(), b.input.size(), b.a);
    if (hash.mechanism == CKM_SHA_1) {
      Sha1IterateTwo(a.a, b.a, rounds);
    } else {
      Rehash(hash, a.a, rounds);
      Rehash(hash, b.a, rounds);
    }
    a.Take(hash, done, length);
    b.Take(hash, done, length);
  }
  return 0;
}

}  // namespace

void Pkcs12Repeat(u8* out, u32 n, const u8* source, u32 m) {
  if (!out || n == 0) return;
  if (!source || m == 0) {
    std::memset(out, 0, n);
    return;
  }
  for (u32 i = 0; i < n; i += m) std::memcpy(out + i, source, n - i < m ? n - i : m);
}

int Pkcs12DeriveKey(const char* password, u8 id, const u8* salt, u32 saltLength, u32 iterations, u8* out,
                    u32 length) {
  if (length == 0) return 0;
  if (!out) return -1;
  try {
    WipedBytes pass(0);
    if (!PasswordBytes(password, true, &pass)) return -1;
    Hash hash{};
    HashOf(CKM_SHA_1, &hash);
    return Derive(hash, pass.data(), pass.size(), id, salt, saltLength, iterations, out, length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Pkcs12DeriveKeyTwo(const char* password, u8 firstId, u8 secondId, const u8* salt, u32 saltLength,
                       u32 iterations, u8* first, u8* second, u32 length) {
  if (length == 0) return 0;
  if (!first || !second) return -1;
  try {
    WipedBytes pass(0);
    if (!PasswordBytes(password, true, &pass)) return -1;
    Hash hash{};
    HashOf(CKM_SHA_1, &hash);
    return DeriveTwo(hash, pass.data(), pass.size(), firstId, secondId, salt, saltLength, iterations, first,
                     second, length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Pkcs12PasswordToBytes(const char* password, u8* out, u32 capacity) {
  try {
    WipedBytes pass(0);
    if (!PasswordBytes(password, false, &pass)) return -1;
    if (out && pass.size() <= capacity && pass.size() > 0) std::memcpy(out, pass.data(), pass.size());
    return static_cast<int>(pass.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Pkcs12DeriveKeyFromBytes(u32 hashMechanism, const u8* password, u32 passwordLength, u8 id, const u8* salt,
                             u32 saltLength, u32 iterations, u8* out, u32 length) {
  if (length == 0) return 0;
  Hash hash{};
  if (!out || !HashOf(hashMechanism, &hash)) return -1;
  try {
    return Derive(hash, password, passwordLength, id, salt, saltLength, iterations, out, length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void Pkcs12Hmac(const u8* data, u32 length, const u8* key, u32 keyLength, u8 out[kPkcs12HmacLength]) {
  HmacSha1(data, length, key, keyLength, out);
}
