#include "pki/Pkcs12Key.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "crypto/SoftDigest.h"

namespace {

constexpr u32 kBlock = kSha1BlockLength;  // v
constexpr u32 kHash = kSha1Length;        // u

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

// The password as big-endian UTF-16 with its terminator; a password of 32 or
// more characters is cut to 32 and loses the terminator. False when the
// conversion fails.
bool PasswordBytes(const char* password, u8 out[2 * kPkcs12MaxPasswordChars], u32* length) {
  *length = 0;
  if (!password || !*password) return true;
  char16_t* wide = nullptr;
  u32 units = Utf8ToWide(password, &wide);
  if (!wide || units == 0) {
    std::free(wide);
    return false;
  }
  u32 kept = units < kPkcs12MaxPasswordChars ? units + 1 : kPkcs12MaxPasswordChars;
  for (u32 i = 0; i < kept; ++i) {
    char16_t unit = i < units ? wide[i] : u'\0';
    out[2 * i] = static_cast<u8>(unit >> 8);
    out[2 * i + 1] = static_cast<u8>(unit & 0xFF);
  }
  SecureWipe(wide, units * sizeof(char16_t));
  std::free(wide);
  *length = 2 * kept;
  return true;
}

// A = SHA-1(D || I), then hashed again iterations - 1 times.
void HashBlock(const u8* diversifier, const u8* input, u32 inputLength, u32 iterations, u8 a[kHash]) {
  Sha1State state;
  Sha1Init(&state);
  Sha1Update(&state, diversifier, kBlock);
  Sha1Update(&state, input, inputLength);
  Sha1Final(&state, a);
  for (u32 round = 1; round < iterations; ++round) {
    Sha1Init(&state);
    Sha1Update(&state, a, kHash);
    Sha1Final(&state, a);
  }
  SecureWipe(&state, sizeof state);
}

// Every 64-byte block Ij of I becomes (Ij + B + 1) mod 2^512.
void AddToBlocks(u8* input, u32 inputLength, const u8 b[kBlock]) {
  for (u32 offset = 0; offset < inputLength; offset += kBlock) {
    u32 carry = 1;
    for (u32 k = kBlock; k-- > 0;) {
      u32 sum = input[offset + k] + b[k] + carry;
      input[offset + k] = static_cast<u8>(sum);
      carry = sum >> 8;
    }
  }
}

u32 RoundUp(u32 n) { return (n + kBlock - 1) / kBlock * kBlock; }

int Derive(const char* password, u8 id, const u8* salt, u32 saltLength, u32 iterations, u8* out, u32 length) {
  u8 pass[2 * kPkcs12MaxPasswordChars];
  u32 passLength = 0;
  if (!PasswordBytes(password, pass, &passLength)) return -1;
  if (!salt) saltLength = 0;
  u32 sLength = RoundUp(saltLength);
  u32 pLength = RoundUp(passLength);  // the password is at most 64 bytes
  WipedBytes input(sLength + pLength);
  Pkcs12Repeat(input.data(), sLength, salt, saltLength);
  Pkcs12Repeat(input.data() + sLength, pLength, pass, passLength);
  SecureWipe(pass, sizeof pass);

  u8 diversifier[kBlock];
  std::memset(diversifier, id, sizeof diversifier);
  u8 a[kHash];
  u8 b[kBlock];
  for (u32 done = 0; done < length;) {
    HashBlock(diversifier, input.data(), input.size(), iterations, a);
    u32 take = length - done < kHash ? length - done : kHash;
    std::memcpy(out + done, a, take);
    done += take;
    if (done < length) {
      Pkcs12Repeat(b, kBlock, a, kHash);
      AddToBlocks(input.data(), input.size(), b);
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
    return Derive(password, id, salt, saltLength, iterations, out, length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

void Pkcs12Hmac(const u8* data, u32 length, const u8* key, u32 keyLength, u8 out[kPkcs12HmacLength]) {
  HmacSha1(data, length, key, keyLength, out);
}
