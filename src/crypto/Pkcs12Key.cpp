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

// A = H(D || I), then hashed again iterations - 1 times.
void HashBlock(const Hash& hash, const u8* diversifier, const u8* input, u32 inputLength, u32 iterations,
               u8* a) {
  CSoftDigest context;
  u32 length = hash.u;
  CSoftDigest::Init(&context, hash.mechanism, nullptr, 0);
  context.Update(diversifier, hash.v);
  context.Update(input, inputLength);
  context.Final(a, &length);
  for (u32 round = 1; round < iterations; ++round) {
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

int Derive(const Hash& hash, const u8* pass, u32 passLength, u8 id, const u8* salt, u32 saltLength,
           u32 iterations, u8* out, u32 length) {
  if (!salt) saltLength = 0;
  if (!pass) passLength = 0;
  if (saltLength > 0x10000000 || passLength > 0x10000000) return -1;
  u32 sLength = RoundUp(saltLength, hash.v);
  u32 pLength = RoundUp(passLength, hash.v);
  WipedBytes input(sLength + pLength);
  Pkcs12Repeat(input.data(), sLength, salt, saltLength);
  Pkcs12Repeat(input.data() + sLength, pLength, pass, passLength);

  u8 diversifier[kMaxBlock];
  std::memset(diversifier, id, sizeof diversifier);
  u8 a[kMaxHash];
  u8 b[kMaxBlock];
  for (u32 done = 0; done < length;) {
    HashBlock(hash, diversifier, input.data(), input.size(), iterations, a);
    u32 take = length - done < hash.u ? length - done : hash.u;
    std::memcpy(out + done, a, take);
    done += take;
    if (done < length) {
      Pkcs12Repeat(b, hash.v, a, hash.u);
      AddToBlocks(input.data(), input.size(), b, hash.v);
    }
  }
  SecureWipe(a, sizeof a);
  SecureWipe(b, sizeof b);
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
