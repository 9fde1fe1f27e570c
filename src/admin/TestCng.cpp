/*
 * Turns OpenSSL keys into CNG and CryptoAPI blobs and back, and checks signatures and key
 * agreements with them. TestCspMakeKeyBlob writes a new pair through MakeRsa or MakeEc;
 * TestCngVerify and TestCngDerive name a blob by its magic, rebuild the OpenSSL key from its bytes
 * and compute on that. The curve and digest tables join the CryptoAPI ids, the CNG names, the byte
 * lengths and OpenSSL's numeric ids. Byte order is the thread through it all: CNG blobs hold
 * big-endian numbers behind little-endian header words, CryptoAPI RSA numbers are little-endian.
 */
#include "admin/TestCng.h"

#include <algorithm>
#include <cstring>

#include "core/Memory.h"
#include "pki/CapiNames.h"
#include "system/LoadOpenSSL.h"

namespace {

// The BCRYPT_*_MAGIC values ('R' 'S' 'A' '1' ... as little-endian words).
constexpr u32 kMagicRsa1 = 0x31415352;
constexpr u32 kMagicRsa2 = 0x32415352;
constexpr u32 kMagicRsa3 = 0x33415352;
constexpr u8 kEcdsaLetter = 'S';
constexpr u8 kEcdhLetter = 'K';
constexpr u32 kRsaHeader = 24;  // magic, bits and four lengths
constexpr u32 kEccHeader = 8;   // magic and key length
constexpr unsigned long kExponent = 65537;

// Put together byte by byte, so the blob needs no alignment and the host's byte order does not
// matter. The caller makes sure that four bytes are there.
u32 ReadWord(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}
void AppendWord(TestBytes* out, u32 value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<u8>(value >> shift));
}
// Changes a number between big-endian and little-endian. Counting from length down to 1 keeps the
// unsigned index from wrapping, and a length of 0 appends nothing.
void AppendReversed(TestBytes* out, const u8* bytes, u32 length) {
  for (u32 i = length; i > 0; --i) out->push_back(bytes[i - 1]);
}

// One row ties together what the key size, the blob magic and OpenSSL each call the same curve.
struct Curve {
  u32 bits;
  // Bytes of one coordinate or of the private value, the bits rounded up: 521 bits take 66 bytes.
  u32 keyLength;
  // OpenSSL's numeric id of the curve, for EC_KEY_new_by_curve_name.
  int nid;
  char digit;  // the magic's number of the public blob
  const char* ecdsa;
  const char* ecdh;
};
const Curve kCurves[] = {{256, 32, 415, '1', "ECDSA_P256", "ECDH_P256"},
                         {384, 48, 715, '3', "ECDSA_P384", "ECDH_P384"},
                         {521, 66, 716, '5', "ECDSA_P521", "ECDH_P521"}};

const Curve* CurveOfBits(u32 bits) {
  for (const Curve& curve : kCurves)
    if (curve.bits == bits) return &curve;
  return nullptr;
}
// A private blob's digit is one above the public one, so '3' and '4' both find the 384-bit row.
const Curve* CurveOfDigit(u8 digit) {
  for (const Curve& curve : kCurves)
    if (curve.digit == digit || curve.digit + 1 == digit) return &curve;
  return nullptr;
}

// The four magic characters, first one in the lowest byte: letter 'K' with the 384-bit curve gives
// "ECK3" for a public and "ECK4" for a private blob.
u32 EccMagic(char letter, const Curve& curve, bool isPrivate) {
  return static_cast<u32>('E') | static_cast<u32>('C') << 8 | static_cast<u32>(static_cast<u8>(letter)) << 16 |
         static_cast<u32>(static_cast<u8>(curve.digit + (isPrivate ? 1 : 0))) << 24;
}

struct Digest {
  u32 hash;
  const char* name;
  // In bytes. It also selects the hash in the library's Digest call, which gets no other id.
  u32 length;
  // OpenSSL's numeric id of the hash, which RSA_verify needs for the PKCS#1 padding.
  int nid;
};
const Digest kDigests[] = {{kCalgSha1, "SHA1", 20, 64},
                           {kCalgSha256, "SHA256", 32, 672},
                           {kCalgSha384, "SHA384", 48, 673},
                           {kCalgSha512, "SHA512", 64, 674}};
const Digest* DigestOf(u32 hash) {
  for (const Digest& digest : kDigests)
    if (digest.hash == hash) return &digest;
  return nullptr;
}

// Owners of the library's objects.
struct BigNum {
  OpenSslBigNum* value = nullptr;
  explicit BigNum(OpenSslBigNum* v = nullptr) : value(v) {}
  // BN_free accepts null, so an empty or released owner needs no test.
  ~BigNum() { LoadOpenSSL().BN_free(value); }
  // Gives the number up without freeing it, for use after an OpenSSL set0 call has succeeded and
  // its object owns the number.
  OpenSslBigNum* Release() {
    OpenSslBigNum* v = value;
    value = nullptr;
    return v;
  }
  // A copy would free the same number twice.
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;
};
struct EcKey {
  // May be null when the key could not be made; users test it before use.
  OpenSslEcKey* value;
  explicit EcKey(OpenSslEcKey* v) : value(v) {}
  ~EcKey() { LoadOpenSSL().EC_KEY_free(value); }
  EcKey(const EcKey&) = delete;
  EcKey& operator=(const EcKey&) = delete;
};

// Big-endian, padded to the length.
bool Fixed(const OpenSslBigNum* number, u32 length, u8* out) {
  // BN_bn2binpad fills with leading zeros and returns -1 when the number does not fit. The padding
  // matters because blob fields have fixed widths, while a number may happen to be shorter.
  return number && LoadOpenSSL().BN_bn2binpad(number, out, static_cast<int>(length)) == static_cast<int>(length);
}

// The CNG RSA blob's parts.
struct RsaBlob {
  u32 bits = 0;
  // Points into the caller's blob, as modulus does, so the blob must outlive this record.
  const u8* exponent = nullptr;
  u32 exponentLength = 0;
  const u8* modulus = nullptr;
  u32 modulusLength = 0;
};
// Splits the header and finds the numbers behind it: with a 4-byte exponent the modulus starts at
// 24 + 4 = 28. The magic is left to the caller.
bool ReadRsaBlob(const u8* blob, u32 length, RsaBlob* rsa) {
  if (length < kRsaHeader) return false;
  rsa->bits = ReadWord(blob + 4);
  rsa->exponentLength = ReadWord(blob + 8);
  rsa->modulusLength = ReadWord(blob + 12);
  // The two upper limits come before the sum, which therefore stays at 24 + 8 + 2048 at most and
  // cannot wrap.
  if (rsa->exponentLength == 0 || rsa->exponentLength > 8 || rsa->modulusLength == 0 ||
      rsa->modulusLength > 2048 || kRsaHeader + rsa->exponentLength + rsa->modulusLength > length)
    return false;
  rsa->exponent = blob + kRsaHeader;
  rsa->modulus = rsa->exponent + rsa->exponentLength;
  return true;
}

// An EC key of the CNG blob's curve with its public point (and, given,
// its private value).
OpenSslEcKey* EcKeyOfBlob(const u8* blob, u32 length, bool withPrivate) {
  CLoadOpenSSL& ssl = LoadOpenSSL();
  // Guarantees the magic and the length word that are read next.
  if (length <= kEccHeader) return nullptr;
  const Curve* curve = CurveOfDigit(blob[3]);
  const u32 keyLength = ReadWord(blob + 4);
  // The length word must equal the curve's own before it is multiplied. A 256-bit public blob
  // needs 8 + 2 * 32 = 72 bytes, a private one 104; longer blobs pass and the rest is ignored.
  if (!curve || keyLength != curve->keyLength || length < kEccHeader + (withPrivate ? 3 : 2) * keyLength)
    return nullptr;
  OpenSslEcKey* key = ssl.EC_KEY_new_by_curve_name(curve->nid);
  if (!key) return nullptr;
  BigNum x(ssl.BN_bin2bn(blob + kEccHeader, static_cast<int>(keyLength)));
  BigNum y(ssl.BN_bin2bn(blob + kEccHeader + keyLength, static_cast<int>(keyLength)));
  // OpenSSL refuses coordinates that do not lie on the curve. It copies the numbers, so x and y
  // stay with their owners here.
  bool ok = x.value && y.value && ssl.EC_KEY_set_public_key_affine_coordinates(key, x.value, y.value) == 1;
  if (ok && withPrivate) {
    BigNum d(ssl.BN_bin2bn(blob + kEccHeader + 2 * keyLength, static_cast<int>(keyLength)));
    ok = d.value && ssl.EC_KEY_set_private_key(key, d.value) == 1;
  }
  if (!ok) {
    ssl.EC_KEY_free(key);
    return nullptr;
  }
  // The caller owns the key; both callers wrap it in EcKey at once.
  return key;
}

// Writes the seven private numbers once, big-endian and at fixed widths, into one buffer and
// builds either blob kind from it. The output vectors are touched only after everything has been
// read successfully.
bool MakeRsa(u32 algorithm, u32 bits, bool convert, TestBytes* privateBlob, TestBytes* publicBlob) {
  CLoadOpenSSL& ssl = LoadOpenSSL();
  // A multiple of 16 makes bits / 16, the byte length of each prime, a whole number.
  if (bits < 512 || bits > 16384 || bits % 16) return false;
  OpenSslRsa* key = ssl.RSA_generate_key(static_cast<int>(bits), kExponent, nullptr);
  if (!key) return false;
  const OpenSslBigNum *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr,
                      *dq = nullptr, *qinv = nullptr;
  const u32 full = bits / 8, half = bits / 16;
  // For 2048 bits full is 256 and half 128, so values holds 2 * 256 + 5 * 128 = 1152 bytes.
  TestBytes e4(4), values(full * 2 + half * 5);
  // n, p, q, dp, dq, qinv, d: the order of both blob kinds after the exponent.
  u8* at = values.data();
  // The get0 calls lend pointers into the key, and the chain stops at the first failure, so no
  // number is converted before it was fetched.
  bool ok = ssl.RSA_get0_key(key, &n, &e, &d) && ssl.RSA_get0_factors(key, &p, &q) &&
            ssl.RSA_get0_crt_params(key, &dp, &dq, &qinv) && Fixed(e, 4, e4.data()) && Fixed(n, full, at) &&
            Fixed(p, half, at + full) && Fixed(q, half, at + full + half) && Fixed(dp, half, at + full + 2 * half) &&
            Fixed(dq, half, at + full + 3 * half) && Fixed(qinv, half, at + full + 4 * half) &&
            Fixed(d, full, at + full + 5 * half);
  // Only now, since the borrowed numbers die with the key.
  ssl.RSA_free(key);
  if (!ok) {
    SecureWipe(values.data(), static_cast<u32>(values.size()));
    return false;
  }
  privateBlob->clear();
  if (convert) {
    // PRIVATEKEYBLOB: BLOBHEADER, RSAPUBKEY, then every number little-endian.
    privateBlob->insert(privateBlob->end(), {7, 2, 0, 0});
    AppendWord(privateBlob, algorithm);
    AppendWord(privateBlob, kMagicRsa2);
    AppendWord(privateBlob, bits);
    // 65537 is held as 00 01 00 01 and goes out as 01 00 01 00.
    AppendReversed(privateBlob, e4.data(), 4);
    AppendReversed(privateBlob, at, full);
    // The five half-length numbers p, q, dp, dq and qinv lie one after another behind the modulus;
    // each is reversed by itself, as reversing the whole run would also swap their order.
    for (u32 i = 0; i < 5; ++i) AppendReversed(privateBlob, at + full + i * half, half);
    AppendReversed(privateBlob, at + full + 5 * half, full);
  } else {
    // Magic, bits, then the lengths of exponent, modulus and both primes. The numbers follow
    // unchanged, as values is already in CNG's order and byte order.
    for (u32 word : {kMagicRsa3, bits, 4u, full, half, half}) AppendWord(privateBlob, word);
    privateBlob->insert(privateBlob->end(), e4.begin(), e4.end());
    privateBlob->insert(privateBlob->end(), values.begin(), values.end());
  }
  if (publicBlob) {
    publicBlob->clear();
    // A public blob has no primes, so their lengths are 0.
    for (u32 word : {kMagicRsa1, bits, 4u, full, 0u, 0u}) AppendWord(publicBlob, word);
    publicBlob->insert(publicBlob->end(), e4.begin(), e4.end());
    publicBlob->insert(publicBlob->end(), at, at + full);
  }
  SecureWipe(values.data(), static_cast<u32>(values.size()));
  return true;
}

// Generates a pair on the curve of that size and lays out x, y and the private value at the
// curve's width. Unlike RSA, the converted form is the CNG blob with eight more bytes in front,
// with no change of byte order.
bool MakeEc(u32 algorithm, u32 bits, bool convert, TestBytes* privateBlob, TestBytes* publicBlob) {
  CLoadOpenSSL& ssl = LoadOpenSSL();
  const Curve* curve = CurveOfBits(bits);
  if (!curve) return false;
  EcKey key(ssl.EC_KEY_new_by_curve_name(curve->nid));
  if (!key.value || ssl.EC_KEY_generate_key(key.value) != 1) return false;
  BigNum x(ssl.BN_new()), y(ssl.BN_new());
  const u32 n = curve->keyLength;
  TestBytes values(3 * n);
  const bool ok = x.value && y.value &&
                  ssl.EC_POINT_get_affine_coordinates(ssl.EC_KEY_get0_group(key.value),
                                                      ssl.EC_KEY_get0_public_key(key.value), x.value,
                                                      y.value) == 1 &&
                  Fixed(x.value, n, values.data()) && Fixed(y.value, n, values.data() + n) &&
                  Fixed(ssl.EC_KEY_get0_private_key(key.value), n, values.data() + 2 * n);
  if (!ok) return false;
  // An ECDH and an ECDSA key differ here only in this letter of the magic.
  const char letter = algorithm == kCalgEcdh ? kEcdhLetter : kEcdsaLetter;
  privateBlob->clear();
  if (convert) {
    privateBlob->insert(privateBlob->end(), {7, 2, 0, 0});
    AppendWord(privateBlob, algorithm);
  }
  AppendWord(privateBlob, EccMagic(letter, *curve, true));
  AppendWord(privateBlob, n);
  privateBlob->insert(privateBlob->end(), values.begin(), values.end());
  // Wipes just the private third; x and y in front of it are still needed for the public blob.
  SecureWipe(values.data() + 2 * n, n);
  if (publicBlob) {
    publicBlob->clear();
    AppendWord(publicBlob, EccMagic(letter, *curve, false));
    AppendWord(publicBlob, n);
    publicBlob->insert(publicBlob->end(), values.begin(), values.begin() + 2 * n);
  }
  return true;
}

}  // namespace

// The size counts only for elliptic curve keys; RSA and the hashes are named whatever bits is. The
// names are static text that the caller must not free.
const char* TestCngAlgorithmName(u32 algorithm, u32 bits) {
  if (algorithm == kCalgRsaSign || algorithm == kCalgRsaKeyx) return "RSA";
  if (const Digest* digest = DigestOf(algorithm)) return digest->name;
  const Curve* curve = CurveOfBits(bits);
  if (!curve) return nullptr;
  if (algorithm == kCalgEcdsa) return curve->ecdsa;
  if (algorithm == kCalgEcdh) return curve->ecdh;
  return nullptr;
}

bool TestCngBlobNames(const u8* blob, u32 length, const char** algorithm, const char** blobType) {
  if (!blob || length <= 4) return false;
  const u32 magic = ReadWord(blob);
  if (magic == kMagicRsa1 || magic == kMagicRsa2) {
    *algorithm = "RSA";
    *blobType = magic == kMagicRsa1 ? "RSAPUBLICBLOB" : "RSAPRIVATEBLOB";
    return true;
  }
  // The digit gives the curve and also the blob type: "ECS1" is a public and "ECS2" a private key
  // of the 256-bit curve. Both outputs stay unset on failure.
  const Curve* curve = CurveOfDigit(blob[3]);
  if (blob[0] != 'E' || blob[1] != 'C' || (blob[2] != kEcdsaLetter && blob[2] != kEcdhLetter) || !curve)
    return false;
  *algorithm = blob[2] == kEcdsaLetter ? curve->ecdsa : curve->ecdh;
  *blobType = blob[3] == static_cast<u8>(curve->digit) ? "ECCPUBLICBLOB" : "ECCPRIVATEBLOB";
  return true;
}

bool TestCspMakeKeyBlob(u32 algorithm, u32 bits, bool convert, TestBytes* privateBlob, TestBytes* publicBlob) {
  if (!privateBlob) return false;
  if (algorithm == kCalgRsaSign || algorithm == kCalgRsaKeyx)
    return MakeRsa(algorithm, bits, convert, privateBlob, publicBlob);
  if (algorithm == kCalgEcdsa || algorithm == kCalgEcdh)
    return MakeEc(algorithm, bits, convert, privateBlob, publicBlob);
  return false;
}

// Hashes the data itself, then lets the blob's type choose between RSA and ECDSA. A malformed
// input, a library failure and a wrong signature all give false.
bool TestCngVerify(const u8* publicBlob, u32 publicLength, u32 hash, const u8* data, u32 dataLength,
                   const u8* signature, u32 signatureLength) {
  CLoadOpenSSL& ssl = LoadOpenSSL();
  const Digest* digest = DigestOf(hash);
  u8 value[64];
  if (!digest || !publicBlob || !signature || !signatureLength || !ssl.Digest(digest->length, data, dataLength, value))
    return false;
  const char *algorithm = nullptr, *blobType = nullptr;
  if (!TestCngBlobNames(publicBlob, publicLength, &algorithm, &blobType)) return false;
  if (std::strcmp(blobType, "RSAPUBLICBLOB") == 0) {
    RsaBlob rsa;
    // An RSA signature is exactly as long as the modulus, 256 bytes for a 2048-bit key.
    if (!ReadRsaBlob(publicBlob, publicLength, &rsa) || signatureLength != rsa.modulusLength) return false;
    // A reversed copy, because OpenSSL expects the signature big-endian.
    TestBytes reversed(signature, signature + signatureLength);
    std::reverse(reversed.begin(), reversed.end());
    OpenSslRsa* key = ssl.RSA_new();
    if (!key) return false;
    BigNum n(ssl.BN_bin2bn(rsa.modulus, static_cast<int>(rsa.modulusLength)));
    BigNum e(ssl.BN_bin2bn(rsa.exponent, static_cast<int>(rsa.exponentLength)));
    bool ok = n.value && e.value && ssl.RSA_set0_key(key, n.value, e.value, nullptr) == 1;
    if (ok) {
      // RSA_set0_key has taken both numbers over, and RSA_free will free them; without the release
      // they would be freed twice. When it fails, they still belong to n and e.
      n.Release();
      e.Release();
      ok = ssl.RSA_verify(digest->nid, value, digest->length, reversed.data(), signatureLength, key) == 1;
    }
    ssl.RSA_free(key);
    return ok;
  }
  if (std::strcmp(blobType, "ECCPUBLICBLOB") != 0) return false;
  // An ECDH public key checks as the ECDSA key of the same curve.
  EcKey key(EcKeyOfBlob(publicBlob, publicLength, false));
  const u32 half = signatureLength / 2;
  // Two halves of the key's length are required, such as 132 bytes for the 521-bit curve. The key
  // is tested first, as only a successfully read blob is sure to hold the length word.
  if (!key.value || signatureLength % 2 || half != ReadWord(publicBlob + 4)) return false;
  OpenSslEcdsaSig* sig = ssl.ECDSA_SIG_new();
  if (!sig) return false;
  BigNum r(ssl.BN_bin2bn(signature, static_cast<int>(half)));
  BigNum s(ssl.BN_bin2bn(signature + half, static_cast<int>(half)));
  bool ok = r.value && s.value && ssl.ECDSA_SIG_set0(sig, r.value, s.value) == 1;
  if (ok) {
    // The signature object owns r and s from here on, as with the RSA numbers above.
    r.Release();
    s.Release();
    ok = ssl.ECDSA_do_verify(value, static_cast<int>(digest->length), sig, key.value) == 1;
  }
  ssl.ECDSA_SIG_free(sig);
  return ok;
}

bool TestCngDerive(const TestBytes& privateBlob, const TestBytes& publicBlob, u32 hash, const u8* append,
                   u32 appendLength, TestBytes* derived) {
  CLoadOpenSSL& ssl = LoadOpenSSL();
  const Digest* digest = DigestOf(hash);
  const char *privateName = nullptr, *privateType = nullptr, *publicName = nullptr, *publicType = nullptr;
  // Equal names mean the same curve and the same magic letter; the types make sure that the
  // private blob is our side and the public one the peer's.
  if (!digest || !derived ||
      !TestCngBlobNames(privateBlob.data(), static_cast<u32>(privateBlob.size()), &privateName, &privateType) ||
      !TestCngBlobNames(publicBlob.data(), static_cast<u32>(publicBlob.size()), &publicName, &publicType) ||
      std::strcmp(privateName, publicName) != 0 || std::strcmp(privateType, "ECCPRIVATEBLOB") != 0 ||
      std::strcmp(publicType, "ECCPUBLICBLOB") != 0)
    return false;
  EcKey own(EcKeyOfBlob(privateBlob.data(), static_cast<u32>(privateBlob.size()), true));
  EcKey peer(EcKeyOfBlob(publicBlob.data(), static_cast<u32>(publicBlob.size()), false));
  if (!own.value || !peer.value) return false;
  const u32 keyLength = ReadWord(privateBlob.data() + 4);
  // Room for the shared coordinate with the appended bytes right behind it, so that one hash call
  // covers both.
  TestBytes secret(keyLength + appendLength);
  const int produced =
      ssl.ECDH_compute_key(secret.data(), keyLength, ssl.EC_KEY_get0_public_key(peer.value), own.value);
  // Anything but the full coordinate length counts as failure, and derived is then left untouched.
  bool ok = produced == static_cast<int>(keyLength);
  if (ok) {
    if (appendLength) std::memcpy(secret.data() + keyLength, append, appendLength);
    derived->assign(digest->length, 0);
    ok = ssl.Digest(digest->length, secret.data(), secret.size(), derived->data());
  }
  // Reached on success and failure alike, as the buffer may hold the shared secret in both cases.
  SecureWipe(secret.data(), static_cast<u32>(secret.size()));
  return ok;
}
