#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Pkcs12Key.h"
#include "crypto/Rc4.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "tokens/SoftTokenBlob.h"

namespace {

using Bytes = std::vector<u8>;
using testbytes::PutBe32;

struct Attribute {
  u32 type;
  u32 flags;
  Bytes value;
};

Bytes Record(bool isPrivate, const std::vector<Attribute>& attributes) {
  Bytes out{static_cast<u8>(attributes.size()), static_cast<u8>(isPrivate ? 1 : 0)};
  for (const Attribute& a : attributes) {
    PutBe32(out, a.type);
    PutBe32(out, a.flags);
    PutBe32(out, static_cast<u32>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
  return out;
}

CBuffer Blob(const std::vector<Bytes>& records) {
  CBuffer blob;
  SoftBlobCreateEmpty(blob);
  blob.GetData()[kSoftBlobCountOffset] = static_cast<u8>(records.size());
  for (const Bytes& r : records) blob.Append(r.data(), static_cast<u32>(r.size()));
  return blob;
}

Bytes Content(const CBuffer& blob) { return Bytes(blob.GetData(), blob.GetData() + blob.GetLength()); }

TEST(SoftBlobLayout, EmptyBlobIsTheTwentyTwoBytes) {
  CBuffer blob;
  SoftBlobCreateEmpty(blob);
  const Bytes expected{1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
  EXPECT_EQ(Content(blob), expected);
  EXPECT_FALSE(SoftBlobHasPin(blob));
  EXPECT_EQ(SoftBlobRecordCount(blob), 0u);
  EXPECT_EQ(SoftBlobIterations(blob), 8192u);
  EXPECT_EQ(SoftBlobRecordOffset(blob.GetData(), blob.GetLength(), 0), 0u);
}

TEST(SoftBlobLayout, RecordWalkFindsEveryRecord) {
  Bytes first = Record(false, {{CKA_CLASS, 0, {0, 0, 0, 0}}, {CKA_LABEL, 0, {'a', 'b'}}});
  Bytes second = Record(true, {});
  Bytes third = Record(true, {{CKA_VALUE, 1, Bytes(300, 7)}});
  CBuffer blob = Blob({first, second, third});
  const u8* data = blob.GetData();
  u32 length = blob.GetLength();
  EXPECT_EQ(SoftBlobRecordSize(data, length, 22), first.size());
  EXPECT_EQ(SoftBlobRecordOffset(data, length, 0), 22u);
  EXPECT_EQ(SoftBlobRecordOffset(data, length, 1), 22u + first.size());
  EXPECT_EQ(SoftBlobRecordOffset(data, length, 2), 22u + first.size() + second.size());
  EXPECT_EQ(SoftBlobRecordSize(data, length, 22 + first.size() + second.size()), third.size());
  EXPECT_EQ(SoftBlobRecordOffset(data, length, 3), 0u);
}

TEST(SoftBlobLayout, ABrokenRecordIsNeverWalkedPastTheEnd) {
  Bytes record = Record(false, {{CKA_LABEL, 0, {'x', 'y', 'z'}}});
  CBuffer whole = Blob({record});
  // Every truncation of the record is refused, and no read goes past it.
  for (u32 cut = 22; cut < whole.GetLength(); ++cut) {
    std::vector<u8> copy(whole.GetData(), whole.GetData() + cut);
    EXPECT_EQ(SoftBlobRecordSize(copy.data(), cut, 22), 0u) << cut;
    EXPECT_EQ(SoftBlobRecordOffset(copy.data(), cut, 0), 0u) << cut;
  }
  // A value length that would wrap a 32-bit sum.
  Bytes huge = Record(false, {{CKA_LABEL, 0, {}}});
  huge[10] = huge[11] = huge[12] = huge[13] = 0xFF;
  CBuffer wrapped = Blob({huge});
  EXPECT_EQ(SoftBlobRecordSize(wrapped.GetData(), wrapped.GetLength(), 22), 0u);
  EXPECT_EQ(SoftBlobRecordSize(wrapped.GetData(), wrapped.GetLength(), 0xFFFFFFFF), 0u);
  EXPECT_EQ(SoftBlobRecordSize(nullptr, 0, 0), 0u);
}

TEST(SoftBlobLayout, TheLargestRecordAndCountAreAccepted) {
  std::vector<Attribute> attributes(255, Attribute{CKA_LABEL, 0, {1}});
  Bytes record = Record(false, attributes);
  std::vector<Bytes> records(255, Record(false, {}));
  records[254] = record;
  CBuffer blob = Blob(records);
  EXPECT_EQ(SoftBlobRecordCount(blob), 255u);
  u32 last = SoftBlobRecordOffset(blob.GetData(), blob.GetLength(), 254);
  ASSERT_NE(last, 0u);
  EXPECT_EQ(SoftBlobRecordSize(blob.GetData(), blob.GetLength(), last), record.size());
}

class SoftBlobCrypt : public ::testing::Test {
 protected:
  const Bytes key_ = Bytes(kSoftPinKeySize, 0x5A);
  Bytes Keystream(u32 n) {
    Rc4State state;
    Rc4SetKey(&state, key_.data(), static_cast<u32>(key_.size()));
    Bytes zeros(n, 0), out(n);
    Rc4Crypt(&state, out.data(), zeros.data(), n);
    return out;
  }
};

TEST_F(SoftBlobCrypt, OneKeystreamRunsThroughThePrivateFlaggedValuesOnly) {
  Bytes a(5, 0), b(7, 0), plain(4, 0x11), pub(3, 0x22);
  CBuffer blob = Blob({Record(true, {{CKA_LABEL, 0, plain}, {CKA_VALUE, 1, a}}),
                       Record(false, {{CKA_VALUE, 1, pub}}), Record(true, {{CKA_VALUE, 3, b}})});
  Bytes before = Content(blob);
  ASSERT_EQ(SoftBlobCryptPrivateValues(blob, key_.data(), static_cast<u32>(key_.size())), CKR_OK);
  Bytes after = Content(blob);
  Bytes stream = Keystream(12);
  // Offsets of the values inside the blob.
  u32 firstValue = 22 + 2 + 12 + 4 + 12;
  u32 publicValue = firstValue + 5 + 2 + 12;
  u32 secondValue = publicValue + 3 + 2 + 12;
  EXPECT_EQ(Bytes(after.begin() + firstValue, after.begin() + firstValue + 5),
            Bytes(stream.begin(), stream.begin() + 5));
  EXPECT_EQ(Bytes(after.begin() + secondValue, after.begin() + secondValue + 7),
            Bytes(stream.begin() + 5, stream.end()));
  EXPECT_EQ(Bytes(after.begin() + publicValue, after.begin() + publicValue + 3), pub);
  EXPECT_EQ(Bytes(after.begin() + firstValue - 16, after.begin() + firstValue - 12), plain);
  // Deciphering is the same walk.
  ASSERT_EQ(SoftBlobCryptPrivateValues(blob, key_.data(), static_cast<u32>(key_.size())), CKR_OK);
  EXPECT_EQ(Content(blob), before);
}

TEST_F(SoftBlobCrypt, ARecordPastTheEndRestoresTheBlob) {
  CBuffer blob =
      Blob({Record(true, {{CKA_VALUE, 1, Bytes(8, 1)}}), Record(true, {{CKA_VALUE, 1, Bytes(8, 2)}})});
  blob.SetLength(blob.GetLength() - 1);
  Bytes before = Content(blob);
  EXPECT_EQ(SoftBlobCryptPrivateValues(blob, key_.data(), static_cast<u32>(key_.size())), CKR_DEVICE_ERROR);
  EXPECT_EQ(Content(blob), before);
  // More records counted than present.
  CBuffer counted = Blob({Record(true, {{CKA_VALUE, 1, Bytes(8, 1)}})});
  counted.GetData()[kSoftBlobCountOffset] = 2;
  before = Content(counted);
  EXPECT_EQ(SoftBlobCryptPrivateValues(counted, key_.data(), static_cast<u32>(key_.size())),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(Content(counted), before);
  CBuffer shortBlob;
  shortBlob.SetData("\x01\x04", 2);
  EXPECT_EQ(SoftBlobCryptPrivateValues(shortBlob, key_.data(), 16), CKR_DEVICE_ERROR);
  EXPECT_EQ(SoftBlobCryptPrivateValues(counted, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(Content(counted), before);
}

struct IterationCase {
  u8 high, low;
  u32 used;
};

TEST(SoftBlobPin, KeysUseTheSaltAndAtLeastTwoThousandIterations) {
  const IterationCase cases[] = {{0x03, 0xE8, 2000}, {0x20, 0x00, 8192}, {0, 0, 2000}, {0x07, 0xD1, 2001}};
  const u8 salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const IterationCase& c : cases) {
    CBuffer blob;
    SoftBlobCreateEmpty(blob);
    std::memcpy(blob.GetData() + kSoftBlobSaltOffset, salt, 8);
    blob.GetData()[kSoftBlobIterationsOffset] = c.high;
    blob.GetData()[kSoftBlobIterationsOffset + 1] = c.low;
    EXPECT_EQ(SoftBlobIterations(blob), c.used);
    u8 key[kSoftPinKeySize], expected[kSoftPinKeySize];
    ASSERT_EQ(SoftBlobDerivePinKey(blob, 3, reinterpret_cast<const u8*>("1234"), 4, key, sizeof key), CKR_OK);
    ASSERT_EQ(Pkcs12DeriveKey("1234", 3, salt, 8, c.used, expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << c.used;
  }
}

TEST(SoftBlobPin, VerifierIsTheHmacPrefixOfTheSalt) {
  CBuffer blob;
  SoftBlobCreateEmpty(blob);
  const u8 salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  std::memcpy(blob.GetData() + kSoftBlobSaltOffset, salt, 8);
  EXPECT_TRUE(SoftBlobHasPin(blob));
  u8 macKey[kSoftPinKeySize];
  ASSERT_EQ(SoftBlobDerivePinKey(blob, 3, reinterpret_cast<const u8*>("secret"), 6, macKey, sizeof macKey),
            CKR_OK);
  u8 verifier[8], mac[20];
  SoftBlobVerifier(macKey, sizeof macKey, salt, verifier);
  HmacSha1(salt, 8, macKey, sizeof macKey, mac);
  EXPECT_EQ(std::memcmp(verifier, mac, 8), 0);
  EXPECT_FALSE(SoftBlobCheckVerifier(blob, macKey, sizeof macKey));
  std::memcpy(blob.GetData() + kSoftBlobVerifierOffset, verifier, 8);
  EXPECT_TRUE(SoftBlobCheckVerifier(blob, macKey, sizeof macKey));
  u8 other[kSoftPinKeySize];
  ASSERT_EQ(SoftBlobDerivePinKey(blob, 3, reinterpret_cast<const u8*>("secreT"), 6, other, sizeof other),
            CKR_OK);
  EXPECT_FALSE(SoftBlobCheckVerifier(blob, other, sizeof other));
}

TEST(SoftBlobPin, UnusableInputIsRefused) {
  CBuffer blob;
  SoftBlobCreateEmpty(blob);
  u8 key[16];
  EXPECT_EQ(SoftBlobDerivePinKey(blob, 1,
                                 reinterpret_cast<const u8*>("12\0"
                                                             "34"),
                                 5, key, sizeof key),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(SoftBlobDerivePinKey(blob, 1, nullptr, 3, key, sizeof key), CKR_ARGUMENTS_BAD);
  CBuffer shortBlob;
  shortBlob.SetData("\x01\x04", 2);
  EXPECT_EQ(SoftBlobDerivePinKey(shortBlob, 1, reinterpret_cast<const u8*>("1"), 1, key, sizeof key),
            CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(SoftBlobCheckVerifier(shortBlob, key, sizeof key));
  // An empty PIN is a PIN of its own (no password bytes), not a failure.
  EXPECT_EQ(SoftBlobDerivePinKey(blob, 1, nullptr, 0, key, sizeof key), CKR_OK);
}

}  // namespace
