/*
 * Runs a CryptoAPI provider through symmetric encryption, RSA key transport and ECDH agreement.
 * The two family functions walk tables of keys, hashes and ciphers, work out from the provider's
 * algorithm lists whether a combination applies, and give the family a callback into
 * TestCspEncrypt, which picks the routine by key algorithm. The two encryption routines judge
 * their result by decrypting a short text again, while the agreement is checked against a value
 * computed through CNG. Key and hash handles have to go before the context they belong to, so the
 * order of the local declarations matters.
 */
#include "admin/TestCspEncrypt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "admin/TestCng.h"
#include "admin/TestCsp.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "system/LoadAdvapi32.h"

namespace {

constexpr u32 kProvRsaFull = 1;
constexpr u32 kCryptExportable = 1;
constexpr u32 kCryptOaep = 0x40;
constexpr u32 kSimpleBlob = 1;
// The longest input is 16 bytes, and padding adds a whole block when the text already fills one:
// with 16-byte blocks, 16 bytes become 32.
constexpr u32 kRoom = 32;
constexpr u8 kSymmetricData[] = "TEST TEST TEST TEST";
constexpr u8 kExchangeData[] = "TEST TEST";  // with its terminating zero: 10 bytes
constexpr u8 kSharedData[] = "SHARED DATA";  // 12 bytes with the zero
constexpr u32 kExchangeLength = 10;
constexpr u32 kSharedLength = 12;

// Owns the handles of one run, so that an early return releases them too. A member set back to 0
// is skipped, which is why code that destroys a key itself must clear it.
struct Handles {
  WinCryptProv context = 0;
  WinCryptKey key = 0, copy = 0, imported = 0;
  ~Handles() {
    CLoadAdvapi32& advapi = LoadAdvapi32();
    // Keys are destroyed first because they belong to the context released below.
    for (WinCryptKey k : {copy, imported, key})
      if (k) advapi.CryptDestroyKey(k);
    if (context) advapi.CryptReleaseContext(context, 0);
  }
};

// Decrypts a copy of the ciphertext with the key; it must give the data.
bool DecryptsTo(WinCryptKey key, const u8* cipherText, u32 cipherLength, const u8* data, u32 length) {
  // CryptDecrypt overwrites its input, so the work is done on a copy and the caller can decrypt
  // the same ciphertext again with another key.
  u8 buffer[kRoom] = {};
  if (cipherLength > kRoom) return false;
  std::memcpy(buffer, cipherText, cipherLength);
  u32 plain = cipherLength;
  return LoadAdvapi32().CryptDecrypt(key, 0, 1, 0, buffer, &plain) && plain == length &&
         std::memcmp(buffer, data, length) == 0;
}

// Encrypts prefixes of the text with one generated key and decrypts them with a duplicate and,
// where the export works, with a re-imported key. It needs no container or PIN because the context
// is a verify context.
bool Symmetric(const char* provider, u32 cipher) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  Handles h;
  if (!advapi.CryptAcquireContextW(&h.context, nullptr, provider, kProvRsaFull, kWinCryptVerifyContext) ||
      !advapi.CryptGenKey(h.context, cipher, kCryptExportable, &h.key))
    return false;
  // The lengths lie just below and exactly on the block sizes of 8 and 16 bytes. With an 8-byte
  // block, 7 bytes pad to 8, but 8 bytes pad to 16.
  for (u32 length : {7u, 8u, 15u, 16u}) {
    u8 cipherText[kRoom] = {};
    u32 cipherLength = length;
    // Work is done on duplicates so that the state of h.key, such as its chaining or stream
    // position, never advances. Encryption and decryption therefore start from the same point in
    // each round.
    if (!advapi.CryptDuplicateKey(h.key, nullptr, 0, &h.copy)) return false;
    // Without a buffer the call just reports the size needed, which must fit the fixed buffer
    // before real data is passed.
    bool ok = advapi.CryptEncrypt(h.copy, 0, 1, 0, nullptr, &cipherLength, 0) && cipherLength >= length &&
              cipherLength <= kRoom;
    if (ok) {
      std::memcpy(cipherText, kSymmetricData, length);
      // The size query replaced the length with the ciphertext size, so the plain length has to be
      // set again.
      cipherLength = length;
      ok = advapi.CryptEncrypt(h.copy, 0, 1, 0, cipherText, &cipherLength, kRoom) != 0;
    }
    advapi.CryptDestroyKey(h.copy);
    // Cleared so that the destructor of Handles does not destroy the same key twice.
    h.copy = 0;
    if (!ok || !advapi.CryptDuplicateKey(h.key, nullptr, 0, &h.copy)) return false;
    ok = DecryptsTo(h.copy, cipherText, cipherLength, kSymmetricData, length);
    advapi.CryptDestroyKey(h.copy);
    h.copy = 0;
    if (!ok) return false;
    // A provider may refuse a plain export; one it gives must import.
    u32 blobLength = 0;
    if (!advapi.CryptExportKey(h.key, 0, kSimpleBlob, 0, nullptr, &blobLength) || blobLength == 0) continue;
    TestBytes blob(blobLength);
    if (!advapi.CryptExportKey(h.key, 0, kSimpleBlob, 0, blob.data(), &blobLength)) continue;
    // From here on a failure counts: the re-imported key must decrypt what the duplicate of the
    // original key encrypted.
    if (!advapi.CryptImportKey(h.context, blob.data(), blobLength, 0, 0, &h.imported)) return false;
    ok = DecryptsTo(h.imported, cipherText, cipherLength, kSymmetricData, length);
    advapi.CryptDestroyKey(h.imported);
    h.imported = 0;
    if (!ok) return false;
  }
  return true;
}

// Plays both sides of a key transport: a content key encrypts the text, is wrapped under the
// container's RSA public key, unwrapped with the private key, and the unwrapped key must decrypt
// the text.
bool KeyExchange(const char* provider, const char* container, const char* pin, u32 bits, u32 cipher, bool oaep) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  const u32 keySpec = CapiKeySpecFromAlg(kCalgRsaKeyx, bits);
  CTestCspContainer box(provider, container);
  // CryptGenKey takes the key length in the upper 16 bits of its flags: 1024 << 16 is 0x04000000.
  if (!box.Create(pin, keySpec) || !advapi.CryptGenKey(box.Context(), keySpec, bits << 16, box.Key())) return false;
  // Declared after box, so the content keys are destroyed before the container object goes. The
  // context member stays 0 here because box supplies the context.
  Handles h;
  if (!advapi.CryptGenKey(box.Context(), cipher, kCryptExportable, &h.key)) return false;
  u8 cipherText[kRoom] = {};
  std::memcpy(cipherText, kExchangeData, kExchangeLength);
  u32 cipherLength = kExchangeLength;
  // Ten bytes pad to 16 with blocks of 8 as well as 16 bytes, so a buffer length of 16 is enough.
  if (!advapi.CryptEncrypt(h.key, 0, 1, 0, cipherText, &cipherLength, 16)) return false;
  const u32 flags = oaep ? kCryptOaep : 0;
  u32 blobLength = 0;
  // RSA output is as long as the modulus under either padding, so the size asked for without the
  // OAEP flag also fits the export with it.
  if (!advapi.CryptExportKey(h.key, *box.Key(), kSimpleBlob, 0, nullptr, &blobLength) || blobLength == 0)
    return false;
  TestBytes blob(blobLength);
  // Export and import must use the same flags, since a key wrapped with OAEP cannot be unwrapped
  // as PKCS#1 v1.5.
  if (!advapi.CryptExportKey(h.key, *box.Key(), kSimpleBlob, flags, blob.data(), &blobLength) ||
      !advapi.CryptImportKey(box.Context(), blob.data(), blobLength, *box.Key(), flags, &h.imported))
    return false;
  return DecryptsTo(h.imported, cipherText, cipherLength, kExchangeData, kExchangeLength);
}

// Side A's private key goes into the provider and side B's to CNG. Each side combines its own
// private key with the other's public key, so both must reach the same secret and the same hash
// over it.
bool DeriveEcdh(const char* provider, const char* container, const char* pin, u32 bits, u32 hash, u32 derivedBits) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  const u32 n = derivedBits / 8;
  const u32 keySpec = CapiKeySpecFromAlg(kCalgEcdh, bits);
  TestBytes aPrivate, aPublic, bPrivate, bPublic;
  if (!TestCspMakeKeyBlob(kCalgEcdh, bits, true, &aPrivate, &aPublic) ||
      !TestCspMakeKeyBlob(kCalgEcdh, bits, false, &bPrivate, &bPublic))
    return false;
  // Declared after the key blobs, so it wipes both private keys on each return below, before the
  // vectors free their memory.
  struct Wipe {
    TestBytes* a;
    TestBytes* b;
    ~Wipe() {
      SecureWipe(a->data(), static_cast<u32>(a->size()));
      SecureWipe(b->data(), static_cast<u32>(b->size()));
    }
  } wipe{&aPrivate, &bPrivate};
  CTestCspContainer box(provider, container);
  if (!box.Create(pin, keySpec) ||
      !advapi.CryptImportKey(box.Context(), aPrivate.data(), static_cast<u32>(aPrivate.size()), 0, 0, box.Key()))
    return false;
  // B's point, X then Y, as the provider's ECDH "encryption" takes it.
  if (bPublic.size() < 8 || bPublic[0] != 'E' || bPublic[1] != 'C' || bPublic[2] != 'K') return false;
  // The blob has a 4-byte magic, a little-endian coordinate length and then X and Y. For P-521 the
  // length is 66, so the size must be 8 + 132 = 140 bytes.
  const u32 keyLength = static_cast<u32>(bPublic[4]) | static_cast<u32>(bPublic[5]) << 8;
  if (bPublic.size() != 8 + 2 * keyLength) return false;
  TestBytes point(bPublic.begin() + 8, bPublic.end());
  u32 length = 2 * keyLength;
  // The call works in place: the point goes in, and the shared secret comes back at the start of
  // the same buffer, where the hash below reads keyLength bytes.
  if (!advapi.CryptEncrypt(*box.Key(), 0, 1, 0, point.data(), &length, 2 * keyLength) || length < keyLength)
    return false;
  // 64 bytes hold a SHA-512 value.
  u8 value[64] = {};
  u32 valueLength = sizeof value;
  WinCryptHash digest = 0;
  // The derived value is the hash of the secret followed by the shared data with its terminating
  // zero. It must supply at least n bytes: for 168 bits, n is 21, so a 20-byte hash fails.
  bool ok = advapi.CryptCreateHash(box.Context(), hash, 0, 0, &digest) &&
            advapi.CryptHashData(digest, point.data(), keyLength, 0) &&
            advapi.CryptHashData(digest, kSharedData, kSharedLength, 0) &&
            advapi.CryptGetHashParam(digest, kWinHpHashVal, value, &valueLength, 0) && valueLength >= n;
  if (digest) advapi.CryptDestroyHash(digest);
  // The buffer now holds the shared secret instead of B's public point.
  SecureWipe(point.data(), static_cast<u32>(point.size()));
  TestBytes independent;
  ok = ok && TestCngDerive(bPrivate, aPublic, hash, kSharedData, kSharedLength, &independent) &&
       independent.size() >= n;
  if (!ok) return false;
  if (std::memcmp(value, independent.data(), n) != 0) {
    TraceMessage("TestCSP - Derived value not equal between CSP and CNG");
    return false;
  }
  return true;
}

// Two digits of the curve, one of the hash and one of the cipher.
std::string Digits(u32 outer, u32 middle, u32 inner) {
  char text[12];
  // The remainders keep the result at four digits: 2, 3 and 6 give "0236".
  std::snprintf(text, sizeof text, "%02u%u%u", outer % 100, middle % 10, inner % 10);
  return text;
}

}  // namespace

// Parity bits are not counted, so triple DES is 3 * 56 = 168. TestCspDeriveAll uses the result as
// the number of bits to derive.
u32 TestCspCipherBits(u32 cipher) {
  switch (cipher) {
    case kCalgDes: return 56;
    case kCalgRc2:
    case kCalgRc4:
    case kCalgAes128: return 128;
    case kCalg3Des: return 168;
    case kCalgAes192: return 192;
    case kCalgAes256: return 256;
    default: return 0;
  }
}

bool TestCspEncrypt(const char* provider, const char* container, const char* pin, u32 keyBits, u32 keyAlgorithm,
                    u32 cipher, bool oaep, u32 hash, u32 keyLength) {
  // The symmetric case ignores the container, PIN, key size and hash. The derivation does not look
  // at the cipher, which matters there just through keyLength.
  if (keyAlgorithm == 0) return Symmetric(provider, cipher);
  if (keyAlgorithm == kCalgRsaKeyx) return KeyExchange(provider, container, pin, keyBits, cipher, oaep);
  if (keyAlgorithm == kCalgEcdh) return DeriveEcdh(provider, container, pin, keyBits, hash, keyLength);
  return false;
}

bool TestCspEncryptAll(u32 id, const char* provider, const char* reader, const char* pin,
                       TestReportCallback report) {
  const struct {
    u32 algorithm, bits;
    bool oaep;
  } kConfigurations[] = {{0, 0, false},
                         {kCalgRsaKeyx, 1024, false},
                         {kCalgRsaKeyx, 1024, true},
                         {kCalgRsaKeyx, 2048, false},
                         {kCalgRsaKeyx, 2048, true}};
  CTestCspFamily family(id, "CSP Encrypt", provider, report);
  const TestCspLists& lists = family.Lists();
  const bool md = provider && std::strcmp(provider, kTestMdProvider) == 0;
  // Five configurations with seven ciphers give 35 cases. The bound is written out and must follow
  // the table when a row is added.
  for (u32 k = 0; k < 5; ++k) {
    const auto& configuration = kConfigurations[k];
    const std::string label1 = std::string(configuration.algorithm ? CapiAlgShortName(configuration.algorithm)
                                                                   : "NONE") +
                               (configuration.oaep ? " OAEP (" : " PKCS1 (") + std::to_string(configuration.bits) +
                               " bits)";
    for (u32 c = 0; c < 7; ++c) {
      const u32 cipher = kTestCspCiphers[c];
      const std::string container = TestCspContainer(reader, "ENC_", TestCspDigits(k, c).c_str());
      // Algorithm 0 needs no key support from the provider, and OAEP is taken as unsupported for
      // the provider named by kTestMdProvider.
      const bool supported =
          TestCspHasAlgorithm(lists.ciphers, cipher, 0) &&
          (configuration.algorithm == 0 ||
           TestCspHasAlgorithm(lists.keys, configuration.algorithm, configuration.bits)) &&
          !(configuration.oaep && md);
      family.Case(label1.c_str(), CapiAlgShortName(cipher), true, supported, [&] {
        return TestCspEncrypt(provider, container.c_str(), pin, configuration.bits, configuration.algorithm, cipher,
                              configuration.oaep, 0, 0);
      });
    }
  }
  // The result is true whatever the cases gave; their outcome goes through the family object.
  return true;
}

bool TestCspDeriveAll(u32 id, const char* provider, const char* reader, const char* pin,
                      TestReportCallback report) {
  const u32 kCurveBits[] = {256, 384, 521};
  CTestCspFamily family(id, "CSP Derive", provider, report);
  const TestCspLists& lists = family.Lists();
  // Three curves, four hashes and seven ciphers give 84 cases, each with its own container name
  // built from the three indices.
  for (u32 k = 0; k < 3; ++k) {
    for (u32 h = 0; h < 4; ++h) {
      const u32 hash = kTestCspHashes[h];
      const std::string label1 = "ECDH (" + std::to_string(kCurveBits[k]) + " bits) " + CapiAlgShortName(hash);
      for (u32 c = 0; c < 7; ++c) {
        const u32 cipher = kTestCspCiphers[c];
        const u32 derivedBits = TestCspCipherBits(cipher);
        const std::string container = TestCspContainer(reader, "DER_", Digits(k, h, c).c_str());
        // The hash length is passed apart from provider support, because DeriveEcdh needs a hash
        // value at least as long as the cipher's key.
        family.Case(label1.c_str(), CapiAlgShortName(cipher), TestCspHashLongEnough(lists.hashes, hash, derivedBits),
                    TestCspHasAlgorithm(lists.ciphers, cipher, 0) &&
                        TestCspHasAlgorithm(lists.keys, kCalgEcdh, kCurveBits[k]) &&
                        TestCspHasAlgorithm(lists.hashes, hash, 0),
                    [&] {
                      return TestCspEncrypt(provider, container.c_str(), pin, kCurveBits[k], kCalgEcdh, cipher,
                                            false, hash, derivedBits);
                    });
      }
    }
  }
  return true;
}

namespace {
// The comma expression runs both registrations during static initialisation and then yields true;
// the variable exists just to trigger them.
[[maybe_unused]] const bool g_registered =
    (TestToolRegisterCspFamily(kTestCspEncrypt, TestCspEncryptAll),
     TestToolRegisterCspFamily(kTestCspDerive, TestCspDeriveAll), true);
}  // namespace
