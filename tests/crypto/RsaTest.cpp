/*
 * Tests RSA by running the primitives on known keys and comparing the results with Wycheproof
 * vectors, with the key file's own components, or with the inverse operation. In the vector tests
 * a JSON key goes into a Key record, RsaPublic or RsaPrivate transforms a copy of the input block,
 * and helpers written here check or strip the padding, so a fault in the raw primitive shows up as
 * a wrong verdict. The two fixtures load the same 2048-bit private key and use it as the reference
 * for the primitive, for completion from primes and for the conversion to and from attribute sets.
 * Key generation has no fixed answer, so those tests check properties instead: exact size, prime
 * factors and a working round trip.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/AttributeValue.h"
#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/BigInt.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/Rsa.h"
#include "crypto/RsaKeyAttributes.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Attributes.h"

namespace {

using Bytes = std::vector<u8>;
using testattributes::ValueOf;
using testbytes::UnsignedHex;

// VEMOX_SOURCE_DIR has to expand to a string literal, because it is joined to the path by literal
// concatenation. The result does not depend on the directory the tests are run from.
const std::string kWycheproof = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

// An RSA key record that frees itself.
struct Key {
  // The engine functions take this raw record by address and may fill, replace or release its
  // buffers; the wrapper only ties its lifetime to a scope.
  RsaKey key;
  Key() { RsaKeyInit(&key); }
  ~Key() { RsaKeyFree(&key); }
  // A copy would hold the same component pointers, and both destructors would then release them.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // Replaces one component with a copy of the value. The old buffer is freed first, so a component
  // can be set repeatedly, but a value must not point into the record's own buffer.
  void Set(u32 component, const Bytes& value) {
    std::free(key.values[component]);
    // An empty value still gets one byte, since malloc(0) may return null and a null pointer is
    // how the tests recognise an absent component.
    key.values[component] = static_cast<u8*>(std::malloc(value.size() ? value.size() : 1));
    std::memcpy(key.values[component], value.data(), value.size());
    key.lengths[component] = static_cast<u32>(value.size());
    // The bit count is the byte length times 8, not the position of the highest set bit: a modulus
    // of 129 bytes gives 1032 even if it has only 1025 significant bits.
    if (component == kRsaModulus) key.modulusBits = static_cast<u32>(value.size()) * 8;
  }
  // Returns an independent copy. An absent component, with a null pointer and length 0, comes back
  // as an empty vector, which the load tests rely on when they compare dropped parts.
  Bytes Get(u32 component) const {
    return Bytes(key.values[component], key.values[component] + key.lengths[component]);
  }
  // The length is in bytes; signatures, ciphertexts and blocks for the primitives must have
  // exactly this size.
  u32 Length() const { return key.lengths[kRsaModulus]; }
};

// Copies the components that the JSON object names and leaves the others untouched, so an object
// with only a modulus and public exponent makes a public key. The presence of a private exponent
// alone decides isPrivate.
void LoadKey(const json::Value& object, Key& key) {
  // The order must follow the kRsa component indexes, because i picks the name here and the slot
  // in the record.
  static const char* const kNames[kRsaComponentCount] = {"modulus",   "publicExponent", "privateExponent",
                                                         "prime1",    "prime2",         "exponent1",
                                                         "exponent2", "coefficient"};
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    if (object.Has(kNames[i])) key.Set(i, UnsignedHex(object[kNames[i]].Str()));
  }
  key.key.isPrivate = object.Has("privateExponent") ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Test-side padding, after RFC 8017, over the raw primitive.

struct Hash {
  // Compared exactly with the "sha" and "mgfSha" strings of the vector files, so the spelling
  // matters.
  const char* name;
  u32 mechanism;
  u32 length;
  Bytes digestInfo;  // DER prefix of the DigestInfo
};

// A vector group that names a hash missing from this table fails its tests, because FindHash then
// returns null.
const Hash kHashes[] = {
    {"SHA-1",
     CKM_SHA_1,
     20,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {"SHA-256",
     CKM_SHA256,
     32,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {"SHA-512",
     CKM_SHA512,
     64,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

// The pointer refers to the static table and stays valid for the whole run. Callers must test for
// null before they dereference it.
const Hash* FindHash(const std::string& name) {
  for (const Hash& hash : kHashes)
    if (name == hash.name) return &hash;
  return nullptr;
}

// A failing digest is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The buffer is returned all the same and the caller carries on with it.
Bytes Digest(const Hash& hash, const Bytes& data) {
  Bytes out(hash.length);
  u32 length = hash.length;
  EXPECT_TRUE(DigestCompute(hash.mechanism, data.data(), static_cast<u32>(data.size()), out.data(), &length));
  return out;
}

// Hashes the seed followed by a counter, appends block after block and cuts the surplus. For 223
// bytes with SHA-256 it makes 7 blocks, 224 bytes, and drops the last byte.
Bytes Mgf1(const Hash& hash, const Bytes& seed, size_t length) {
  Bytes mask;
  for (u32 counter = 0; mask.size() < length; ++counter) {
    Bytes input = seed;
    // The counter goes in as four bytes, most significant first: counter 1 appends 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<u8>(counter >> shift));
    const Bytes block = Digest(hash, input);
    mask.insert(mask.end(), block.begin(), block.end());
  }
  mask.resize(length);
  return mask;
}

// The public operation on a signature of exactly the modulus length.
bool PublicOp(const Key& key, const Bytes& signature, Bytes& out) {
  // A signature that is a byte too short or too long is refused here, even if its numeric value
  // would be acceptable.
  if (signature.size() != key.Length()) return false;
  // The primitive overwrites its block with the result, so it gets a copy and the caller's
  // signature stays as it was.
  out = signature;
  return RsaPublic(&key.key, out.data(), static_cast<u32>(out.size())) == CKR_OK;
}

// The private counterpart of PublicOp, with the same exact-length rule and the same working copy.
// On a false return the content of out must not be used.
bool PrivateOp(const Key& key, const Bytes& cipher, Bytes& out) {
  if (cipher.size() != key.Length()) return false;
  out = cipher;
  return RsaPrivate(&key.key, out.data(), static_cast<u32>(out.size())) == CKR_OK;
}

// Builds the one correct encoding and compares the whole block instead of parsing the decrypted
// one. Short padding, trailing bytes or a differently encoded DigestInfo therefore fail without a
// check of their own.
bool VerifyPkcs1(const Key& key, const Hash& hash, const Bytes& message, const Bytes& signature) {
  Bytes em;
  if (!PublicOp(key, signature, em)) return false;
  Bytes t = hash.digestInfo;
  const Bytes h = Digest(hash, message);
  t.insert(t.end(), h.begin(), h.end());
  // The 11 bytes are 00 01, at least eight FF and the closing 00. The check also keeps the
  // unsigned subtraction below from wrapping.
  if (em.size() < t.size() + 11) return false;
  Bytes expected{0x00, 0x01};
  // For a 256-byte block and SHA-256, t has 19 + 32 = 51 bytes. The resize goes to 204, which is
  // 00 01 and 202 bytes of FF; the 00 and t then complete 256.
  expected.resize(em.size() - t.size() - 1, 0xFF);
  expected.push_back(0x00);
  expected.insert(expected.end(), t.begin(), t.end());
  return em == expected;
}

// Undoes the PSS encoding step by step: splits the block, unmasks db, checks its fixed part, and
// recomputes the hash from the recovered salt. The same hash serves for the message and the mask,
// so callers must make sure the vector uses one hash for both.
bool VerifyPss(const Key& key, const Hash& hash, size_t saltLength, const Bytes& message,
               const Bytes& signature) {
  Bytes out;
  if (!PublicOp(key, signature, out)) return false;
  // The true bit length is counted from the modulus itself, because modulusBits in the record is
  // rounded up to whole bytes.
  std::vector<BnWord> n(kBnMaxWords);
  BnDecode(n.data(), kBnMaxWords, key.key.values[kRsaModulus], key.Length());
  // The encoded message has one bit less than the modulus: 2048 bits give emBits 2047 and emLength
  // 256.
  const size_t emBits = BnBits(n.data(), kBnMaxWords) - 1;
  const size_t emLength = (emBits + 7) / 8;
  // Matters when emBits is a multiple of 8. A 2049-bit modulus has 257 bytes but emLength is 256,
  // so the extra leading byte must be zero before it is cut off.
  if (out.size() > emLength && out[0] != 0) return false;
  const Bytes em(out.end() - static_cast<long>(emLength), out.end());
  const size_t hLen = hash.length;
  // Besides the trailer byte, this ensures room for the hash, the salt and the 01 separator, so
  // neither dbLength nor zeros can wrap below.
  if (emLength < hLen + saltLength + 2 || em.back() != 0xBC) return false;
  const size_t dbLength = emLength - hLen - 1;
  // With a 256-byte block and SHA-256 the split is 223 bytes of masked db, 32 bytes of hash and
  // the trailer.
  Bytes db(em.begin(), em.begin() + static_cast<long>(dbLength));
  const Bytes h(em.begin() + static_cast<long>(dbLength), em.end() - 1);
  // Keeps the bits of the first byte that belong to emBits: 8 * 256 - 2047 = 1 unused bit gives
  // 0x7F.
  const u8 topMask = static_cast<u8>(0xFF >> (8 * emLength - emBits));
  if (db[0] & ~topMask) return false;
  const Bytes mask = Mgf1(hash, h, dbLength);
  for (size_t i = 0; i < dbLength; ++i) db[i] ^= mask[i];
  // The mask is made of whole bytes and can set the unused top bits, so they are cleared again
  // before the zero check.
  db[0] &= topMask;
  // For dbLength 223 and a 32-byte salt there are 190 zero bytes, then 01 at index 190, then the
  // salt. A salt of any other length moves the 01 and is refused.
  const size_t zeros = dbLength - saltLength - 1;
  for (size_t i = 0; i < zeros; ++i)
    if (db[i] != 0) return false;
  if (db[zeros] != 0x01) return false;
  // The hash in the block covers eight zero bytes, the message hash and the salt, in that order.
  Bytes m2(8, 0);
  const Bytes mHash = Digest(hash, message);
  m2.insert(m2.end(), mHash.begin(), mHash.end());
  m2.insert(m2.end(), db.end() - static_cast<long>(saltLength), db.end());
  return Digest(hash, m2) == h;
}

// Finds the first zero byte after 00 02 and returns what follows it. An empty message is legal:
// the separator is then the last byte and the assigned range is empty.
bool DecryptPkcs1(const Key& key, const Bytes& cipher, Bytes& message) {
  Bytes em;
  if (!PrivateOp(key, cipher, em)) return false;
  if (em.size() < 11 || em[0] != 0x00 || em[1] != 0x02) return false;
  size_t i = 2;
  while (i < em.size() && em[i] != 0) ++i;
  // The padding starts at index 2, so a separator at index 10 leaves exactly eight nonzero bytes
  // before it.
  if (i == em.size() || i < 10) return false;  // no separator, or fewer than 8 padding bytes
  message.assign(em.begin() + static_cast<long>(i) + 1, em.end());
  return true;
}

// Reverses the two maskings and then checks the label hash and the separator. The first hash gives
// the label digest and the seed length, the second only drives the masks, so the two may differ.
bool DecryptOaep(const Key& key, const Hash& hash, const Hash& mgfHash, const Bytes& label,
                 const Bytes& cipher, Bytes& message) {
  Bytes em;
  if (!PrivateOp(key, cipher, em)) return false;
  const size_t hLen = hash.length;
  // The minimum of 2 * hLen + 2 leaves db at least hLen + 1 bytes, so comparing the label hash
  // cannot read beyond its end.
  if (em.size() < 2 * hLen + 2) return false;
  const Bytes maskedSeed(em.begin() + 1, em.begin() + 1 + static_cast<long>(hLen));
  Bytes db(em.begin() + 1 + static_cast<long>(hLen), em.end());
  Bytes seed = maskedSeed;
  // The order is fixed: the seed is masked with a value made from the still masked db, so it must
  // be recovered before db is changed. Only the recovered seed can then unmask db.
  const Bytes seedMask = Mgf1(mgfHash, db, hLen);
  for (size_t i = 0; i < hLen; ++i) seed[i] ^= seedMask[i];
  const Bytes dbMask = Mgf1(mgfHash, seed, db.size());
  for (size_t i = 0; i < db.size(); ++i) db[i] ^= dbMask[i];
  const Bytes lHash = Digest(hash, label);
  if (em[0] != 0 || !std::equal(lHash.begin(), lHash.end(), db.begin())) return false;
  // After the label hash come zero or more 00 bytes and then a single 01; the message starts right
  // behind it and may be empty.
  size_t i = hLen;
  while (i < db.size() && db[i] == 0) ++i;
  if (i == db.size() || db[i] != 0x01) return false;
  message.assign(db.begin() + static_cast<long>(i) + 1, db.end());
  return true;
}

// ---------------------------------------------------------------------------
// Wycheproof vectors: "valid" must pass, "invalid" must be refused,
// "acceptable" may go either way.

template <typename Check>
void RunVectors(const std::string& file, Check check) {
  // Runs the check on each test of each group and compares the verdict with the vector's. The
  // groups are used by reference, so the document has to live until the loops are done.
  const auto doc = json::LoadFile(kWycheproof + file);
  // The fatal assertion leaves only this function; a test that loops over several files still goes
  // on to the next one.
  ASSERT_TRUE(doc.has_value()) << file;
  int count = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      // The check gets both objects because the key and hash names belong to the group, while the
      // message and the expected result belong to the single test.
      const bool passed = check(group, test);
      const std::string& result = test["result"].Str();
      // The tcId in the failure text is the way back to the vector, since all tests of a file
      // share one expectation line.
      const std::string where = file + " tcId " + test["tcId"].Str() + " " + test["comment"].Str();
      if (result == "valid") {
        EXPECT_TRUE(passed) << where;
      } else if (result == "invalid") {
        EXPECT_FALSE(passed) << where;
      }
      ++count;
    }
  }
  // Without this a file whose groups or tests were not found would run nothing and still pass.
  EXPECT_EQ(count, (*doc)["numberOfTests"].Int()) << file;
}

TEST(WycheproofRsa, Pkcs1SignatureVerification) {
  for (const char* file : {"rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha256_test.json",
                           "rsa_signature_4096_sha512_test.json"}) {
    RunVectors(file, [](const json::Value& group, const json::Value& test) {
      Key key;
      // The key is either an object of its own or spread over the group. In the second form the
      // modulus and exponent are called "n" and "e", names LoadKey does not look for, so they are
      // set separately below.
      LoadKey(group["publicKey"].IsObject() ? group["publicKey"] : group, key);
      if (!group["publicKey"].IsObject()) {
        key.Set(kRsaModulus, UnsignedHex(group["n"].Str()));
        key.Set(kRsaPublicExponent, UnsignedHex(group["e"].Str()));
      }
      const Hash* hash = FindHash(group["sha"].Str());
      // The lambda returns a bool, so a fatal assertion is not possible; the null test in the
      // return keeps an unknown hash from being dereferenced.
      EXPECT_NE(hash, nullptr);
      return hash && VerifyPkcs1(key, *hash, testbytes::StrictHex(test["msg"].Str()),
                                 testbytes::StrictHex(test["sig"].Str()));
    });
  }
}

TEST(WycheproofRsa, PssSignatureVerification) {
  RunVectors("rsa_pss_2048_sha256_mgf1_32_test.json", [](const json::Value& group, const json::Value& test) {
    Key key;
    LoadKey(group["publicKey"], key);
    const Hash* hash = FindHash(group["sha"].Str());
    // VerifyPss uses one hash for the message and the mask, so a group with different ones could
    // not be judged and must fail.
    EXPECT_TRUE(hash && group["mgfSha"].Str() == group["sha"].Str());
    return hash &&
           VerifyPss(key, *hash, static_cast<size_t>(group["sLen"].Int()),
                     testbytes::StrictHex(test["msg"].Str()), testbytes::StrictHex(test["sig"].Str()));
  });
}

TEST(WycheproofRsa, Pkcs1Decryption) {
  RunVectors("rsa_pkcs1_2048_test.json", [](const json::Value& group, const json::Value& test) {
    Key key;
    LoadKey(group["privateKey"], key);
    // A vector passes only if the padding is accepted and the message matches, so a wrong
    // plaintext counts as a refusal.
    Bytes message;
    return DecryptPkcs1(key, testbytes::StrictHex(test["ct"].Str()), message) &&
           message == testbytes::StrictHex(test["msg"].Str());
  });
}

TEST(WycheproofRsa, OaepDecryption) {
  for (const char* file :
       {"rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha256_mgf1sha256_test.json"}) {
    RunVectors(file, [](const json::Value& group, const json::Value& test) {
      Key key;
      LoadKey(group["privateKey"], key);
      // The message hash and the mask hash are looked up separately, as the vector group names
      // them separately.
      const Hash* hash = FindHash(group["sha"].Str());
      const Hash* mgf = FindHash(group["mgfSha"].Str());
      EXPECT_TRUE(hash && mgf);
      Bytes message;
      return hash && mgf &&
             DecryptOaep(key, *hash, *mgf, testbytes::StrictHex(test["label"].Str()),
                         testbytes::StrictHex(test["ct"].Str()), message) &&
             message == testbytes::StrictHex(test["msg"].Str());
    });
  }
}

// ---------------------------------------------------------------------------
// The primitive and the key record on a Wycheproof 2048-bit private key.

class RsaPrimitive : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto doc = json::LoadFile(kWycheproof + "rsa_pkcs1_2048_test.json");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty key.
    ASSERT_TRUE(doc.has_value());
    // The object is copied into the fixture because doc ends with this function, while the tests
    // still read the original hex strings.
    source = (*doc)["testGroups"][0]["privateKey"];
    LoadKey(source, full);
  }
  Bytes Component(const char* name) const { return UnsignedHex(source[name].Str()); }
  // n - delta as a block of modulus length.
  Bytes ModulusMinus(u8 delta) const {
    Bytes block = full.Get(kRsaModulus);
    // Subtracts from the last byte towards the first. When a byte is smaller than delta it wraps
    // and a borrow of 1 goes on to the next: an ending of 01 00 minus 1 becomes 00 FF.
    for (size_t i = block.size(); i-- > 0;) {
      const u8 before = block[i];
      block[i] = static_cast<u8>(before - delta);
      if (before >= delta) break;
      delta = 1;
    }
    return block;
  }

  // Kept beside the loaded record for the tests that need the hex text as written, including its
  // leading zeros.
  json::Value source;
  // The reference key with its CRT parts; tests that need fewer components copy single ones into a
  // fresh Key.
  Key full;
};

// The two blocks sit on either side of the limit: n is the smallest value refused and n - 1 the
// largest accepted.
TEST_F(RsaPrimitive, PrivateRefusesTheModulusAndTakesOneBelow) {
  Bytes block = full.Get(kRsaModulus);
  EXPECT_EQ(RsaPrivate(&full.key, block.data(), static_cast<u32>(block.size())), CKR_DEVICE_ERROR);
  EXPECT_EQ(block, full.Get(kRsaModulus)) << "a refused block stays as it was";
  // (n - 1)^d = (-1)^d = n - 1 for the odd d.
  block = ModulusMinus(1);
  ASSERT_EQ(RsaPrivate(&full.key, block.data(), static_cast<u32>(block.size())), CKR_OK);
  EXPECT_EQ(block, ModulusMinus(1));
}

TEST_F(RsaPrimitive, PublicNeedsTheModulusLengthAndABlockBelowIt) {
  // As a number this block is far below the modulus, so only its length can be the reason for the
  // refusal.
  Bytes shorter(full.Length() - 1, 0x01);
  EXPECT_EQ(RsaPublic(&full.key, shorter.data(), static_cast<u32>(shorter.size())), CKR_DEVICE_ERROR);
  // Here the length is right and the value is exactly n, which is one too large.
  Bytes modulus = full.Get(kRsaModulus);
  EXPECT_EQ(RsaPublic(&full.key, modulus.data(), static_cast<u32>(modulus.size())), CKR_DEVICE_ERROR);
  // The number 2 as a big-endian block padded to the modulus length. The changed last byte shows
  // that the result was written back into the block.
  Bytes two(full.Length(), 0);
  two.back() = 2;
  ASSERT_EQ(RsaPublic(&full.key, two.data(), static_cast<u32>(two.size())), CKR_OK);
  EXPECT_NE(two.back(), 2);
}

TEST_F(RsaPrimitive, PlainAndCrtPathsAgreeAndInvertThePublicOperation) {
  Key plain;
  plain.Set(kRsaModulus, full.Get(kRsaModulus));
  plain.Set(kRsaPublicExponent, full.Get(kRsaPublicExponent));
  plain.Set(kRsaPrivateExponent, full.Get(kRsaPrivateExponent));
  plain.Set(kRsaPrime1, full.Get(kRsaPrime1));
  plain.Set(kRsaPrime2, full.Get(kRsaPrime2));  // no dP, dQ, qInv: the slow path
  for (u8 seed : {0x00, 0x5A, 0xC3}) {
    Bytes block(full.Length());
    // A repeatable byte pattern that wraps at 256: seed 0 gives 0, 7, 14 and so on, and seed 0x5A
    // starts at 90 * 31 = 2790, which is 0xE6 as a byte.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<u8>(seed * 31 + i * 7);
    // A 2048-bit modulus has its top bit set, so clearing the top bit of the block keeps it below
    // the modulus.
    block[0] &= 0x7F;
    Bytes crt = block, slow = block;
    ASSERT_EQ(RsaPrivate(&full.key, crt.data(), static_cast<u32>(crt.size())), CKR_OK);
    ASSERT_EQ(RsaPrivate(&plain.key, slow.data(), static_cast<u32>(slow.size())), CKR_OK);
    EXPECT_EQ(crt, slow);
    // Both private results have been compared already, so undoing one of them covers both paths.
    ASSERT_EQ(RsaPublic(&full.key, crt.data(), static_cast<u32>(crt.size())), CKR_OK);
    EXPECT_EQ(crt, block);
  }
  EXPECT_EQ(RsaKeyTest(&full.key), CKR_OK);
  EXPECT_EQ(RsaKeyTest(&plain.key), CKR_OK);
}

TEST_F(RsaPrimitive, CompletionFromPrimesInEitherOrderRebuildsTheKey) {
  const Bytes e = Component("publicExponent"), p = Component("prime1"), q = Component("prime2");
  // The exponents and the coefficient depend on which prime counts as the first. Passing the
  // primes both ways shows that the completion orders them itself and does not depend on the
  // caller.
  for (bool swapped : {false, true}) {
    Key made;
    const Bytes& first = swapped ? q : p;
    const Bytes& second = swapped ? p : q;
    ASSERT_EQ(RsaKeyFromPrimes(2048, static_cast<u32>(e.size()), e.data(), first.data(),
                               static_cast<u32>(first.size()), second.data(), static_cast<u32>(second.size()),
                               &made.key),
              CKR_OK);
    EXPECT_EQ(made.key.isPrivate, 1u);
    EXPECT_EQ(made.key.modulusBits, 2048u);
    EXPECT_EQ(made.Get(kRsaModulus), full.Get(kRsaModulus));
    EXPECT_EQ(made.Get(kRsaPublicExponent), e);
    EXPECT_EQ(made.Get(kRsaPrime1), p) << "the larger prime comes first";
    EXPECT_EQ(made.Get(kRsaPrime2), q);
    EXPECT_EQ(made.Get(kRsaExponent1), full.Get(kRsaExponent1));
    // Several private exponents would work for the same primes, differing by multiples of lcm(p -
    // 1, q - 1), so this equality also fixes which of them the completion picks.
    EXPECT_EQ(made.Get(kRsaPrivateExponent), full.Get(kRsaPrivateExponent));
    // Written at the fixed width of half the modulus, as the key file has them.
    EXPECT_EQ(made.Get(kRsaExponent2), testbytes::StrictHex(source["exponent2"].Str()));
    EXPECT_EQ(made.Get(kRsaCoefficient), testbytes::StrictHex(source["coefficient"].Str()));
    EXPECT_EQ(RsaKeyTest(&made.key), CKR_OK);
  }
}

TEST(RsaKeyRecord, InitWritesTypesAndFreeReleasesEverything) {
  // The raw record is used instead of Key, whose constructor and destructor would already make the
  // calls under test.
  RsaKey key;
  // Nonzero filler makes a field that RsaKeyInit does not write visible as a wrong pointer or
  // length.
  std::memset(&key, 0xA5, sizeof key);
  RsaKeyInit(&key);
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    EXPECT_EQ(key.types[i], kRsaAttributeTypes[i]);
    EXPECT_EQ(key.values[i], nullptr);
    EXPECT_EQ(key.lengths[i], 0u);
  }
  // The loop above only compares the record with the type table; these literal values also pin the
  // ends of the table itself.
  EXPECT_EQ(key.types[kRsaModulus], 0x120u);
  EXPECT_EQ(key.types[kRsaCoefficient], 0x128u);
  EXPECT_EQ(key.generatorName, nullptr);
  // The record takes ownership of the name, so it is allocated with malloc. Eight bytes hold the
  // seven letters and the terminator.
  key.generatorName = static_cast<char*>(std::malloc(8));
  std::strcpy(key.generatorName, "backend");
  const u8 e[] = {1, 0, 1};
  // Fills the component buffers, so that the null pointers after RsaKeyFree come from releasing
  // them and not from the initial state.
  ASSERT_EQ(RsaGenerateKey(512, e, 3, &key), CKR_OK);
  RsaKeyFree(&key);
  EXPECT_EQ(key.generatorName, nullptr);
  for (u32 i = 0; i < kRsaComponentCount; ++i) EXPECT_EQ(key.values[i], nullptr);
}

TEST(RsaKeyRecord, CompletionRefusesWhatCannotBeAKey) {
  // Big-endian bytes, so this exponent is 65536 + 1 = 65537.
  const u8 e[] = {1, 0, 1};
  const u8 seven[] = {7};
  const u8 zero[] = {0};
  const u8 threeE[] = {3};
  const u8 p7[] = {7}, q13[] = {13};  // (7 - 1)(13 - 1) = 72 is divisible by 3
  // The same record goes through several failed completions, so a part left behind by one of them
  // would show in the null check below.
  Key key;
  EXPECT_EQ(RsaKeyFromPrimes(8, 3, e, seven, 1, seven, 1, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);  // p = q
  EXPECT_EQ(RsaKeyFromPrimes(8, 3, e, zero, 1, seven, 1, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(RsaKeyFromPrimes(8, 1, threeE, p7, 1, q13, 1, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(key.key.values[kRsaModulus], nullptr) << "nothing kept of a failed completion";
  const Bytes big(300, 0xFF);  // two 2400-bit factors: beyond 4096 bits
  EXPECT_EQ(RsaKeyFromPrimes(4800, 3, e, big.data(), 300, big.data(), 300, &key.key),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

// Sizes that are not multiples of 16, and primes of unequal lengths, keep
// every component whole.
TEST(RsaKeyGeneration, AnySizeGivesAWorkingKeyOfExactlyThatSize) {
  const u8 e[] = {1, 0, 1};
  // The sizes cover a multiple of 16, a multiple of 8 only, one bit above a byte boundary and an
  // odd size.
  for (u32 bits : {1024u, 1000u, 1025u, 777u}) {
    Key key;
    ASSERT_EQ(RsaGenerateKey(bits, e, 3, &key.key), CKR_OK) << bits;
    const Bytes n = key.Get(kRsaModulus);
    // Rounded up to whole bytes: 1025 bits need 129 bytes and 777 bits need 98.
    ASSERT_EQ(n.size(), (bits + 7) / 8) << bits;
    std::vector<BnWord> w(kBnMaxWords);
    BnDecode(w.data(), kBnMaxWords, n.data(), static_cast<u32>(n.size()));
    // The exact size is counted in the number itself, as the record's own bit count is a multiple
    // of 8: 1032 for the 1025-bit key.
    EXPECT_EQ(BnBits(w.data(), kBnMaxWords), bits);
    EXPECT_EQ(key.key.modulusBits, n.size() * 8);
    // Half the modulus rounded up to bits and then to bytes: for 1025 bits this is 513 bits and 65
    // bytes, for 777 bits 389 bits and 49 bytes.
    const u32 pBytes = ((bits + 1) / 2 + 7) / 8;
    EXPECT_GE(key.key.lengths[kRsaPrime1], pBytes) << bits;
    EXPECT_EQ(RsaKeyTest(&key.key), CKR_OK) << bits;
    // The primes multiply back to the modulus.
    std::vector<BnWord> p(kBnMaxWords), q(kBnMaxWords), pq(2 * kBnMaxWords);
    BnDecode(p.data(), kBnMaxWords, key.key.values[kRsaPrime1], key.key.lengths[kRsaPrime1]);
    BnDecode(q.data(), kBnMaxWords, key.key.values[kRsaPrime2], key.key.lengths[kRsaPrime2]);
    // The product takes twice the words of a factor. Comparing the low kBnMaxWords words is enough
    // for these sizes, since the modulus fits in them.
    BnMult(pq.data(), p.data(), q.data(), kBnMaxWords);
    EXPECT_EQ(BnCmp(pq.data(), w.data(), kBnMaxWords), 0);
    EXPECT_TRUE(BnProbablePrime(p.data(), kBnMaxWords));
    EXPECT_TRUE(BnProbablePrime(q.data(), kBnMaxWords));
  }
  Key key;
  EXPECT_EQ(RsaGenerateKey(1024, e, 0, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
  // An even exponent shares the factor 2 with p - 1, so no private exponent can exist for it.
  const u8 even[] = {1, 0, 0};
  EXPECT_EQ(RsaGenerateKey(1024, even, 3, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
  // The value is odd, so the parity rule does not apply; what sets it apart is its length of nine
  // bytes.
  const u8 nine[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(RsaGenerateKey(1024, nine, 9, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
  // One byte above 4096 bits, and still a multiple of 8, so the size limit is what refuses it.
  EXPECT_EQ(RsaGenerateKey(4104, e, 3, &key.key), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(RsaKeyGeneration, PrimesOfUnequalLengthMakeAWorkingKey) {
  // Two primes of 520 and 500 bits from a generated 1040-bit and 1000-bit key.
  const u8 e[] = {1, 0, 1};
  Key a, b;
  ASSERT_EQ(RsaGenerateKey(1040, e, 3, &a.key), CKR_OK);
  ASSERT_EQ(RsaGenerateKey(1000, e, 3, &b.key), CKR_OK);
  // The longer prime has 65 bytes and the shorter one 63, while half of a 1020-bit modulus, 510
  // bits, rounds up to 64.
  const Bytes p = a.Get(kRsaPrime1), q = b.Get(kRsaPrime2);
  Key key;
  // The shorter prime is passed first, so the completion also has to exchange the two.
  ASSERT_EQ(RsaKeyFromPrimes(1020, 3, e, q.data(), static_cast<u32>(q.size()), p.data(),
                             static_cast<u32>(p.size()), &key.key),
            CKR_OK);
  EXPECT_EQ(key.Get(kRsaPrime1), p);
  // The 63-byte prime gets a leading zero to reach 64 bytes, while the 65-byte prime above keeps
  // its full length instead of being cut to that width.
  EXPECT_EQ(key.key.lengths[kRsaPrime2], 64u) << "the shorter prime at the fixed width";
  EXPECT_EQ(RsaKeyTest(&key.key), CKR_OK);
  Bytes block(key.Length(), 0x42);
  // A zero first byte keeps the block below the modulus, whose first byte is not zero.
  block[0] = 0;
  Bytes copy = block;
  ASSERT_EQ(RsaPrivate(&key.key, copy.data(), static_cast<u32>(copy.size())), CKR_OK);
  ASSERT_EQ(RsaPublic(&key.key, copy.data(), static_cast<u32>(copy.size())), CKR_OK);
  EXPECT_EQ(copy, block);
}

// ---------------------------------------------------------------------------
// The key record and attribute sets, on the 2048-bit Wycheproof private key.

class RsaAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto doc = json::LoadFile(kWycheproof + "rsa_pkcs1_2048_test.json");
    ASSERT_TRUE(doc.has_value());
    source = (*doc)["testGroups"][0]["privateKey"];
    LoadKey(source, full);
  }
  // A half-size component at the fixed width of 128 bytes.
  Bytes Fixed(const char* name) const {
    Bytes value = UnsignedHex(source[name].Str());
    // UnsignedHex may return fewer than 128 bytes, and the missing ones are put back as leading
    // zeros: 127 bytes get one. The value must not be longer than 128, or the unsigned count would
    // wrap.
    value.insert(value.begin(), 128 - value.size(), 0);
    return value;
  }
  // Lists the reference key as attributes in component order; the tests then drop or empty single
  // entries to build their cases.
  std::vector<enginetest::Attr> AllComponents() const {
    std::vector<enginetest::Attr> list;
    for (u32 i = 0; i < kRsaComponentCount; ++i) list.push_back({kRsaAttributeTypes[i], full.Get(i)});
    return list;
  }
  json::Value source;
  Key full;
};

TEST_F(RsaAttributes, PrivateLoadTakesWhatIsThereAndRequiresModulusAndExponent) {
  struct Case {
    const char* name;
    // Passed on to RsaKeyLoadPrivate. When true, the modulus and the private exponent must both be
    // present and not empty; when false, even a set without components loads.
    bool required;
    std::vector<u32> dropped;  // left out of the set
    u32 emptied;               // present with an empty value (0: none)
    CK_RV expected;
  };
  const Case cases[] = {
      {"whole key, required", true, {}, 0, CKR_OK},
      {"no CRT parts, required",
       true,
       {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT},
       0,
       CKR_OK},
      {"no private exponent, required", true, {CKA_PRIVATE_EXPONENT}, 0, CKR_ATTRIBUTE_VALUE_INVALID},
      {"no modulus, required", true, {CKA_MODULUS}, 0, CKR_ATTRIBUTE_VALUE_INVALID},
      {"empty private exponent, required", true, {}, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_VALUE_INVALID},
      {"only primes and e, required",
       true,
       {CKA_MODULUS, CKA_PRIVATE_EXPONENT},
       0,
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no private exponent, not required", false, {CKA_PRIVATE_EXPONENT}, 0, CKR_OK},
      {"nothing at all, not required",
       false,
       {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
        CKA_EXPONENT_2, CKA_COEFFICIENT},
       0,
       CKR_OK},
  };
  for (const Case& c : cases) {
    std::vector<enginetest::Attr> list = AllComponents();
    for (u32 type : c.dropped) list = enginetest::Without(list, type);
    if (c.emptied != 0) list = enginetest::With(list, {c.emptied, {}});
    // An attribute that is not a key component, so the load also has to cope with unrelated
    // entries in the set.
    list.push_back(enginetest::Ulong(CKA_CLASS, CKO_PRIVATE_KEY));
    const auto set = enginetest::MakeSet(list);
    Key key;
    // An earlier key in the record must not leak into the new one.
    ASSERT_EQ(RsaGenerateKey(512, full.key.values[kRsaPublicExponent], full.key.lengths[kRsaPublicExponent],
                             &key.key),
              CKR_OK);
    ASSERT_EQ(RsaKeyLoadPrivate(c.required, *set, &key.key), c.expected) << c.name;
    // The record is marked private even after a refused load, so isPrivate alone does not tell
    // that a key is there.
    EXPECT_EQ(key.key.isPrivate, 1u) << c.name;
    for (u32 i = 0; i < kRsaComponentCount; ++i) {
      // A component is expected only if the load succeeded, the set contains its type and the
      // value was not emptied. After a refusal no component may remain, not even those that were
      // valid.
      const bool kept = c.expected == CKR_OK &&
                        enginetest::FindAttr(list, kRsaAttributeTypes[i]) != nullptr &&
                        kRsaAttributeTypes[i] != c.emptied;
      EXPECT_EQ(key.Get(i), kept ? full.Get(i) : Bytes{}) << c.name << ", component " << i;
      if (!kept) {
        EXPECT_EQ(key.key.values[i], nullptr) << c.name << ", component " << i;
      }
    }
    // A full load gives 256 * 8 = 2048. A successful load without a modulus has length 0 and so
    // also gives 0.
    EXPECT_EQ(key.key.modulusBits, c.expected == CKR_OK ? key.key.lengths[kRsaModulus] * 8 : 0u) << c.name;
  }
}

TEST_F(RsaAttributes, LoadedPrivateKeyWorksAndPublicLoadTakesOnlyModulusAndExponent) {
  const auto set = enginetest::MakeSet(AllComponents());
  Key priv, pub;
  ASSERT_EQ(RsaKeyLoadPrivate(true, *set, &priv.key), CKR_OK);
  EXPECT_EQ(priv.key.modulusBits, 2048u);
  EXPECT_EQ(RsaKeyTest(&priv.key), CKR_OK);
  ASSERT_EQ(RsaKeyLoadPublic(*set, &pub.key), CKR_OK);
  EXPECT_EQ(pub.key.isPrivate, 0u);
  EXPECT_EQ(pub.key.modulusBits, 2048u);
  EXPECT_EQ(pub.Get(kRsaModulus), full.Get(kRsaModulus));
  EXPECT_EQ(pub.Get(kRsaPublicExponent), full.Get(kRsaPublicExponent));
  // The set holds the private parts as well, so the null pointers show that the public load passed
  // over them. The loop relies on the modulus and public exponent being the first two components.
  for (u32 i = kRsaPrivateExponent; i < kRsaComponentCount; ++i) EXPECT_EQ(pub.key.values[i], nullptr);
  // The public operation of the loaded public key undoes the private one.
  Bytes block(256, 0x3C);
  block[0] = 0;
  Bytes copy = block;
  ASSERT_EQ(RsaPrivate(&priv.key, copy.data(), 256), CKR_OK);
  ASSERT_EQ(RsaPublic(&pub.key, copy.data(), 256), CKR_OK);
  EXPECT_EQ(copy, block);
}

TEST_F(RsaAttributes, PublicLoadRefusesAMissingOrEmptyPartAndKeepsNothing) {
  for (const u32 type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT}) {
    for (const bool empty : {false, true}) {
      std::vector<enginetest::Attr> list = AllComponents();
      // An empty value and a missing attribute must be treated alike, so each type is tried both
      // ways.
      list = empty ? enginetest::With(list, {type, {}}) : enginetest::Without(list, type);
      const auto set = enginetest::MakeSet(list);
      Key key;
      EXPECT_EQ(RsaKeyLoadPublic(*set, &key.key), CKR_ATTRIBUTE_VALUE_INVALID) << type << " " << empty;
      // The other required part was valid in the set, but it must not stay behind in a record
      // whose load was refused.
      for (u32 i = 0; i < kRsaComponentCount; ++i) EXPECT_EQ(key.key.values[i], nullptr);
    }
  }
}

TEST_F(RsaAttributes, ToAttributesWritesThePartsOfTheRecordAndAGeneratorName) {
  // A public record writes only e and n; the generator name is empty.
  Key pub;
  pub.Set(kRsaModulus, full.Get(kRsaModulus));
  pub.Set(kRsaPublicExponent, full.Get(kRsaPublicExponent));
  // The set starts with a short modulus of three bytes, so the write has to change both the value
  // and its length.
  auto set = enginetest::MakeSet({enginetest::Bytes(CKA_MODULUS, {1, 2, 3})});
  ASSERT_EQ(RsaKeyToAttributes(&pub.key, *set), CKR_OK);
  EXPECT_EQ(ValueOf(*set, CKA_MODULUS), full.Get(kRsaModulus)) << "an existing value is overwritten";
  EXPECT_EQ(ValueOf(*set, CKA_PUBLIC_EXPONENT), full.Get(kRsaPublicExponent));
  EXPECT_FALSE(set->Has(CKA_PRIVATE_EXPONENT));
  EXPECT_FALSE(set->Has(CKA_PRIME_1));
  ASSERT_TRUE(set->Has(CKA_GENERATOR_NAME));
  // The attribute exists but has length 0, because this record has no generator name to write.
  EXPECT_EQ(set->GetValueLength(CKA_GENERATOR_NAME), 0u);

  // A private record writes all eight; the record's generator name goes in,
  // unless the set already names one.
  full.key.generatorName = static_cast<char*>(std::malloc(9));
  std::strcpy(full.key.generatorName, "Software");
  set = enginetest::MakeSet({enginetest::Ulong(CKA_CLASS, CKO_PRIVATE_KEY)});
  ASSERT_EQ(RsaKeyToAttributes(&full.key, *set), CKR_OK);
  for (u32 i = 0; i < kRsaComponentCount; ++i)
    EXPECT_EQ(ValueOf(*set, kRsaAttributeTypes[i]), full.Get(i)) << i;
  EXPECT_TRUE(set->EqualsValue(CKA_GENERATOR_NAME, "Software", 8));
  // A name already in the set wins over the one in the record, unlike the modulus above, which is
  // overwritten.
  set = enginetest::MakeSet({enginetest::Text(CKA_GENERATOR_NAME, "Card")});
  ASSERT_EQ(RsaKeyToAttributes(&full.key, *set), CKR_OK);
  EXPECT_TRUE(set->EqualsValue(CKA_GENERATOR_NAME, "Card", 4));
  // A set that cannot take values reports the failed write.
  CAttributes unusable;
  EXPECT_NE(RsaKeyToAttributes(&full.key, unusable), CKR_OK);
}

TEST_F(RsaAttributes, CompletionFromPrimesFillsEveryPartWithTheLargerPrimeFirst) {
  const Bytes e = full.Get(kRsaPublicExponent);
  // Both primes are brought to the same width, as the completion refuses primes whose stored
  // lengths differ.
  const Bytes p = Fixed("prime1"), q = Fixed("prime2");
  ASSERT_EQ(p.size(), 128u);
  ASSERT_EQ(q.size(), 128u);
  // The same number in 257 bytes. It must be accepted as matching, so the modulus is compared by
  // value and not byte for byte.
  Bytes paddedModulus = full.Get(kRsaModulus);
  paddedModulus.insert(paddedModulus.begin(), 0);
  struct Case {
    const char* name;
    bool swapped;
    Bytes modulus;  // empty: no CKA_MODULUS in the set
  };
  const Case cases[] = {
      {"primes in order", false, {}},
      {"smaller prime first", true, {}},
      {"matching modulus with a leading zero", true, paddedModulus},
  };
  for (const Case& c : cases) {
    std::vector<enginetest::Attr> list = {
        enginetest::Ulong(CKA_CLASS, CKO_PRIVATE_KEY), enginetest::Ulong(CKA_KEY_TYPE, CKK_RSA),
        enginetest::Bytes(CKA_PUBLIC_EXPONENT, e), enginetest::Bytes(CKA_PRIME_1, c.swapped ? q : p),
        enginetest::Bytes(CKA_PRIME_2, c.swapped ? p : q)};
    if (!c.modulus.empty()) list.push_back(enginetest::Bytes(CKA_MODULUS, c.modulus));
    const auto set = enginetest::MakeSet(list);
    ASSERT_EQ(RsaCompletePrivateKey(*set), CKR_OK) << c.name;
    // For the padded case this also shows that the 257-byte value was replaced by the plain
    // 256-byte modulus.
    EXPECT_EQ(ValueOf(*set, CKA_MODULUS), full.Get(kRsaModulus)) << c.name;
    EXPECT_EQ(ValueOf(*set, CKA_PRIME_1), p) << c.name;
    EXPECT_EQ(ValueOf(*set, CKA_PRIME_2), q) << c.name;
    EXPECT_EQ(ValueOf(*set, CKA_EXPONENT_1), Fixed("exponent1")) << c.name;
    EXPECT_EQ(ValueOf(*set, CKA_EXPONENT_2), Fixed("exponent2")) << c.name;
    EXPECT_EQ(ValueOf(*set, CKA_COEFFICIENT), Fixed("coefficient")) << c.name;
    EXPECT_TRUE(set->EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY)) << "other attributes stay";
    // Loading the completed set back and testing it checks that the written attributes work
    // together as a key, not only one by one.
    Key loaded;
    ASSERT_EQ(RsaKeyLoadPrivate(true, *set, &loaded.key), CKR_OK) << c.name;
    EXPECT_EQ(RsaKeyTest(&loaded.key), CKR_OK) << c.name;
  }
}

TEST_F(RsaAttributes, CompletionLeavesIncompleteSetsAloneAndRefusesBadOnes) {
  const Bytes e = full.Get(kRsaPublicExponent);
  const Bytes p = Fixed("prime1"), q = Fixed("prime2");
  Bytes longer = q;
  // As a number this is still q, so only the stored length can cause the refusal.
  longer.insert(longer.begin(), 0);  // 129 bytes against 128
  Bytes wrongModulus = full.Get(kRsaModulus);
  // Flipping bit 1 changes the value by 2 and keeps the modulus odd and of the same length, so
  // only the comparison with p * q can reject it.
  wrongModulus.back() ^= 2;
  struct Case {
    const char* name;
    std::vector<enginetest::Attr> list;
    CK_RV expected;
  };
  // Two kinds of outcome: a set that lacks an exponent or a prime, or has an empty one, is not an
  // error and returns CKR_OK untouched; a set with all three parts that do not fit together is
  // refused.
  const Case cases[] = {
      {"no public exponent", {{CKA_PRIME_1, p}, {CKA_PRIME_2, q}}, CKR_OK},
      {"empty second prime", {{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, {}}}, CKR_OK},
      {"primes of unequal size",
       {{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, longer}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"equal primes",
       {{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, p}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"zero prime",
       {{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, Bytes(128, 0)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"modulus of another key",
       {{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p}, {CKA_PRIME_2, q}, {CKA_MODULUS, wrongModulus}},
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    const auto set = enginetest::MakeSet(c.list);
    EXPECT_EQ(RsaCompletePrivateKey(*set), c.expected) << c.name;
    // Nothing changes: no part is added, the given ones stay as they were.
    EXPECT_EQ(set->GetCount(), c.list.size()) << c.name;
    for (const enginetest::Attr& a : c.list) EXPECT_EQ(ValueOf(*set, a.type), a.value) << c.name;
  }
  // Primes of 64 and 65 bytes.
  const Bytes p64(64, 0xC5), q65(65, 0xB3);
  // Here both values use their full length, with no leading zero, so the one-byte difference is a
  // real difference in size.
  const auto set = enginetest::MakeSet({{CKA_PUBLIC_EXPONENT, e}, {CKA_PRIME_1, p64}, {CKA_PRIME_2, q65}});
  EXPECT_EQ(RsaCompletePrivateKey(*set), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
