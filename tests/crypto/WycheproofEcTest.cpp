// Wycheproof vectors for ECDSA verification (DER and IEEE P1363 signatures)
// and ECDH with invalid points. A vector marked "invalid" must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"

namespace {

using Bytes = std::vector<u8>;

const std::string kFolder = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveDeleter>;

// A strict DER length: definite and minimal. Advances the position.
bool ReadLength(const Bytes& der, size_t* position, size_t* length) {
  // Running out of bytes is a refusal, and the check has to come before the indexed read below. On
  // any failure the position may already have moved, so callers give up instead of trying again.
  if (*position >= der.size()) return false;
  const u8 first = der[(*position)++];
  if (first < 0x80) {
    *length = first;
    return true;
  }
  // Long form: the low seven bits count the length bytes that follow. A count of 0 is the
  // indefinite form, and two bytes reach 65535. With count at least 1, the bounds test also covers
  // the read of der[*position] after it, so the order of these conditions matters.
  const size_t count = first & 0x7F;
  if (count == 0 || count > 2 || *position + count > der.size() || der[*position] == 0) return false;
  size_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | der[(*position)++];
  // A value below 0x80 belongs in the short form: 81 7F is refused, while 81 80 gives 128.
  if (value < 0x80) return false;
  *length = value;
  return true;
}

// A positive, minimally encoded INTEGER, left-filled into `size` bytes.
bool ReadInteger(const Bytes& der, size_t* position, size_t end, u32 size, u8* out) {
  size_t length = 0;
  if (*position >= end || der[(*position)++] != 0x02 || !ReadLength(der, position, &length)) return false;
  // Refusing length 0 here is what lets value[0] be read below, and the test against `end` keeps
  // the whole content inside the buffer.
  if (length == 0 || *position + length > end) return false;
  const u8* value = &der[*position];
  *position += length;
  if (value[0] & 0x80) return false;  // negative
  // A leading zero is legal only where the next byte would otherwise read as negative: content 00
  // 80 is 128, content 00 7F is refused. A lone 00 passes as the number zero; the range of r and s
  // is not checked here.
  if (value[0] == 0 && length > 1) {
    if (!(value[1] & 0x80)) return false;  // needless leading zero
    ++value;
    --length;
  }
  // Measured after the sign byte is dropped, so 33 content bytes can still fit a size of 32. It
  // also keeps size - length from wrapping around in the fill below.
  if (length > size) return false;
  std::memset(out, 0, size - length);
  std::memcpy(out + size - length, value, length);
  return true;
}

// SEQUENCE { INTEGER r, INTEGER s } in strict DER, to r || s.
bool ParseDerSignature(const Bytes& der, u32 size, Bytes* rs) {
  // Sized before rs->data() is handed out, because ReadInteger writes through raw pointers into
  // both halves.
  rs->assign(2 * size, 0);
  size_t position = 0, length = 0;
  if (der.empty() || der[position++] != 0x30 || !ReadLength(der, &position, &length)) return false;
  // The SEQUENCE must end exactly where the signature ends, so both truncated input and trailing
  // bytes are refused.
  if (position + length != der.size()) return false;
  // Left-to-right evaluation matters: r moves the position to the start of s. The last condition
  // refuses extra content inside the SEQUENCE. With size 32, 30 06 02 01 01 02 01 02 sets rs[31]
  // to 1 and rs[63] to 2.
  return ReadInteger(der, &position, der.size(), size, rs->data()) &&
         ReadInteger(der, &position, der.size(), size, rs->data() + size) && position == der.size();
}

// The result 0 stands for an unknown hash name, and RunEcdsaFile stops on it.
u32 DigestFor(const std::string& name) {
  if (name == "SHA-256") return CKM_SHA256;
  if (name == "SHA-384") return CKM_SHA384;
  if (name == "SHA-512") return CKM_SHA512;
  return 0;
}

// Hex of a big-endian number to exactly `size` bytes; false when wider.
bool FitNumber(const std::string& hex, u32 size, Bytes* out) {
  Bytes bytes = testbytes::StrictHex(hex);
  // Leading zeros carry no value, so a 33-byte number starting with 00 still fits 32 bytes. A
  // shorter number gets its zeros back in front, and an empty one becomes all zeros.
  size_t skip = 0;
  while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  if (bytes.size() - skip > size) return false;
  out->assign(size - (bytes.size() - skip), 0);
  out->insert(out->end(), bytes.begin() + static_cast<long>(skip), bytes.end());
  return true;
}

struct Tally {
  int valid = 0;
  int refused = 0;
};

// Verifies exactly the valid signatures of one file.
void RunEcdsaFile(const char* file, bool p1363) {
  // The ASSERT macros return from this function alone, which is why it is void; a failed one skips
  // the remaining groups of the file.
  SCOPED_TRACE(file);
  const auto doc = json::LoadFile(kFolder + file);
  ASSERT_TRUE(doc);
  Tally tally;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    const json::Value& key = group["publicKey"];
    CurvePtr curve(EccFindCurve(key["curve"].Str().c_str()));
    ASSERT_TRUE(curve) << key["curve"].Str();
    const u32 size = curve->bytes;
    const Bytes point = testbytes::StrictHex(key["uncompressed"].Str());
    // The point is one format byte, then x and y, 65 bytes for a 32-byte curve. This check keeps
    // the two pointers given to EcdsaVerify inside the vector.
    ASSERT_EQ(point.size(), 2 * size + 1);
    const u32 digest = DigestFor(group["sha"].Str());
    ASSERT_NE(digest, 0u);
    for (const json::Value& test : group["tests"].Items()) {
      SCOPED_TRACE("tcId " + test["tcId"].Str() + ": " + test["comment"].Str());
      const Bytes message = testbytes::StrictHex(test["msg"].Str());
      const Bytes signature = testbytes::StrictHex(test["sig"].Str());
      // 64 bytes hold the longest digest DigestFor can choose, SHA-512.
      u8 hash[64];
      u32 hashLength = sizeof hash;
      ASSERT_TRUE(DigestCompute(digest, message.data(), static_cast<u32>(message.size()), hash, &hashLength));
      Bytes rs;
      bool parsed = false;
      if (p1363) {
        // P1363 is plain r || s at fixed width, so length is the only thing to parse.
        parsed = signature.size() == 2 * size;
        rs = signature;
      } else {
        parsed = ParseDerSignature(signature, size, &rs);
      }
      // EcdsaVerify gets no length for rs, so `parsed` must be tested first: a short P1363
      // signature would otherwise be read past its end.
      const bool verified = parsed && EcdsaVerify(rs.data(), point.data() + 1, point.data() + 1 + size, hash,
                                                  hashLength, curve.get());
      const std::string& result = test["result"].Str();
      // A vector with any other result still runs, but is neither judged nor counted.
      if (result == "valid") {
        EXPECT_TRUE(verified);
        ++tally.valid;
      } else if (result == "invalid") {
        EXPECT_FALSE(verified);
        ++tally.refused;
      }
    }
  }
  // Without these two checks, a file with no groups or an unexpected layout would pass with
  // nothing tested.
  EXPECT_GT(tally.valid, 0);
  EXPECT_GT(tally.refused, 0);
}

TEST(WycheproofEcdsa, Secp192r1Sha256) { RunEcdsaFile("ecdsa_secp192r1_sha256_test.json", false); }
TEST(WycheproofEcdsa, Secp224r1Sha256) { RunEcdsaFile("ecdsa_secp224r1_sha256_test.json", false); }
TEST(WycheproofEcdsa, Secp256r1Sha256) { RunEcdsaFile("ecdsa_secp256r1_sha256_test.json", false); }
TEST(WycheproofEcdsa, Secp256r1Sha256P1363) { RunEcdsaFile("ecdsa_secp256r1_sha256_p1363_test.json", true); }
TEST(WycheproofEcdsa, Secp384r1Sha384) { RunEcdsaFile("ecdsa_secp384r1_sha384_test.json", false); }
TEST(WycheproofEcdsa, Secp521r1Sha512) { RunEcdsaFile("ecdsa_secp521r1_sha512_test.json", false); }

// Derives the shared secret of every valid vector and refuses every invalid
// point of one file.
void RunEcdhFile(const char* file) {
  SCOPED_TRACE(file);
  const auto doc = json::LoadFile(kFolder + file);
  ASSERT_TRUE(doc);
  Tally tally;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    CurvePtr curve(EccFindCurve(group["curve"].Str().c_str()));
    ASSERT_TRUE(curve) << group["curve"].Str();
    const u32 size = curve->bytes;
    for (const json::Value& test : group["tests"].Items()) {
      SCOPED_TRACE("tcId " + test["tcId"].Str() + ": " + test["comment"].Str());
      // The peer point goes in exactly as encoded, with no size check, because judging malformed
      // points is the job of EcdhDerive under test.
      const Bytes peer = testbytes::StrictHex(test["public"].Str());
      Bytes d;
      ASSERT_TRUE(FitNumber(test["private"].Str(), size, &d));
      // A successful derivation reports 2 * size bytes, but the vector's secret is an x
      // coordinate, so only the first half is compared.
      Bytes shared(2 * size);
      u32 length = static_cast<u32>(shared.size());
      const bool derived = EcdhDerive(d.data(), peer.data(), static_cast<u32>(peer.size()), shared.data(),
                                      &length, curve.get());
      const std::string& result = test["result"].Str();
      if (result == "valid") {
        // Fatal, unlike the checks after it, since length and shared mean nothing when the
        // derivation failed.
        ASSERT_TRUE(derived);
        EXPECT_EQ(length, 2 * size);
        EXPECT_EQ(Bytes(shared.begin(), shared.begin() + size), testbytes::StrictHex(test["shared"].Str()));
        ++tally.valid;
      } else if (result == "invalid") {
        EXPECT_FALSE(derived);
        ++tally.refused;
      }
    }
  }
  EXPECT_GT(tally.valid, 0);
  EXPECT_GT(tally.refused, 0);
}

TEST(WycheproofEcdh, Secp224r1) { RunEcdhFile("ecdh_secp224r1_ecpoint_test.json"); }
TEST(WycheproofEcdh, Secp256r1) { RunEcdhFile("ecdh_secp256r1_ecpoint_test.json"); }
TEST(WycheproofEcdh, Secp384r1) { RunEcdhFile("ecdh_secp384r1_ecpoint_test.json"); }
TEST(WycheproofEcdh, Secp521r1) { RunEcdhFile("ecdh_secp521r1_ecpoint_test.json"); }

}  // namespace
