#include "tokens/SoftTokenBlob.h"

#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Pkcs12Key.h"
#include "crypto/Rc4.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "tokens/SoftPinKeyCache.h"

namespace {

constexpr u32 kRecordHeaderSize = 2;
constexpr u32 kAttributeHeaderSize = 12;
constexpr u32 kMinIterations = 2000;
constexpr u32 kNewIterations = 0x2000;

u32 ReadBe32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Calls visit(offset of the value, length, enciphered flag) for every
// attribute of the record at the offset; the record's size, 0 when any part
// runs past the end. Sizes are summed in 64 bits so that no length wraps.
template <typename Visit>
u32 WalkRecord(const u8* blob, u32 length, u32 offset, Visit&& visit) {
  if (!blob || offset >= length || length - offset < kRecordHeaderSize) return 0;
  u32 count = blob[offset];
  u64 position = static_cast<u64>(offset) + kRecordHeaderSize;
  for (u32 i = 0; i < count; ++i) {
    if (position + kAttributeHeaderSize > length) return 0;
    const u8* header = blob + position;
    u64 valueLength = ReadBe32(header + 8);
    u64 valueOffset = position + kAttributeHeaderSize;
    if (valueOffset + valueLength > length) return 0;
    visit(static_cast<u32>(valueOffset), static_cast<u32>(valueLength), (ReadBe32(header + 4) & 1) != 0);
    position = valueOffset + valueLength;
  }
  return static_cast<u32>(position - offset);
}

}  // namespace

void SoftBlobCreateEmpty(CBuffer& blob) {
  u8 empty[kSoftBlobHeaderSize] = {};
  empty[0] = kSoftBlobMajorVersion;
  empty[1] = kSoftBlobMinorVersion;
  empty[kSoftBlobIterationsOffset] = static_cast<u8>(kNewIterations >> 8);
  empty[kSoftBlobIterationsOffset + 1] = static_cast<u8>(kNewIterations & 0xFF);
  blob.SetData(empty, sizeof empty);
}

u32 SoftBlobRecordSize(const u8* blob, u32 length, u32 offset) {
  return WalkRecord(blob, length, offset, [](u32, u32, bool) {});
}

u32 SoftBlobRecordOffset(const u8* blob, u32 length, u32 index) {
  if (!blob || length < kSoftBlobHeaderSize || index >= blob[kSoftBlobCountOffset]) return 0;
  u32 offset = kSoftBlobHeaderSize;
  for (u32 i = 0; i < index; ++i) {
    u32 size = SoftBlobRecordSize(blob, length, offset);
    if (size == 0) return 0;
    offset += size;
  }
  return SoftBlobRecordSize(blob, length, offset) ? offset : 0;
}

u32 SoftBlobRecordCount(const CBuffer& blob) {
  return blob.GetLength() >= kSoftBlobHeaderSize ? blob.GetData()[kSoftBlobCountOffset] : 0;
}

bool SoftBlobHasPin(const CBuffer& blob) {
  if (blob.GetLength() < kSoftBlobHeaderSize) return false;
  const u8* salt = blob.GetData() + kSoftBlobSaltOffset;
  for (u32 i = 0; i < kSoftBlobSaltSize; ++i) {
    if (salt[i]) return true;
  }
  return false;
}

u32 SoftBlobIterations(const CBuffer& blob) {
  if (blob.GetLength() < kSoftBlobHeaderSize) return kMinIterations;
  const u8* p = blob.GetData() + kSoftBlobIterationsOffset;
  u32 stored = static_cast<u32>(p[0]) << 8 | p[1];
  return stored < kMinIterations ? kMinIterations : stored;
}

CK_RV SoftBlobCryptPrivateValues(CBuffer& blob, const u8* key, u32 keyLength) {
  u32 length = blob.GetLength();
  u8* data = blob.GetData();
  if (!key || keyLength == 0) return CKR_ARGUMENTS_BAD;
  if (length < kSoftBlobHeaderSize) {
    TraceMessage("TokenVSC - Token object invalid");
    return CKR_DEVICE_ERROR;
  }
  // The walk changes values in place; a broken record must leave the blob as
  // it was, so the original is kept until the walk has finished.
  CBuffer original;
  if (original.Assign(blob) != CKR_OK) return CKR_HOST_MEMORY;
  Rc4State state;
  Rc4SetKey(&state, key, keyLength);
  u32 count = data[kSoftBlobCountOffset];
  u32 offset = kSoftBlobHeaderSize;
  CK_RV rv = CKR_OK;
  for (u32 i = 0; i < count; ++i) {
    bool isPrivate = offset + 1 < length && data[offset + 1] != 0;
    u32 size = WalkRecord(data, length, offset, [&](u32 valueOffset, u32 valueLength, bool enciphered) {
      if (isPrivate && enciphered) Rc4Crypt(&state, data + valueOffset, data + valueOffset, valueLength);
    });
    if (size == 0) {
      rv = CKR_DEVICE_ERROR;
      break;
    }
    offset += size;
  }
  SecureWipe(&state, sizeof state);
  if (rv != CKR_OK) {
    TraceMessage("TokenVSC - Token object invalid");
    std::memcpy(data, original.GetData(), length);
  }
  return rv;
}

CK_RV SoftBlobDerivePinKey(const CBuffer& blob, u8 id, const u8* pin, u32 pinLength, u8* out, u32 outLength) {
  if (blob.GetLength() < kSoftBlobHeaderSize || !out || outLength == 0 || (!pin && pinLength)) {
    return CKR_ARGUMENTS_BAD;
  }
  // The derivation reads the PIN as text: a zero byte inside would silently
  // make two different PINs equal.
  if (pinLength && std::memchr(pin, 0, pinLength)) return CKR_ARGUMENTS_BAD;
  const int result = SoftPinKeyDerive(pin, pinLength, id, blob.GetData() + kSoftBlobSaltOffset, kSoftBlobSaltSize,
                                      SoftBlobIterations(blob), out, outLength);
  return result == 0 ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV SoftBlobDerivePinKeys(const CBuffer& blob, const u8* pin, u32 pinLength, u8* macKey, u8* cipherKey,
                            u32 outLength) {
  if (blob.GetLength() < kSoftBlobHeaderSize || !macKey || !cipherKey || outLength == 0 ||
      (!pin && pinLength)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (pinLength && std::memchr(pin, 0, pinLength)) return CKR_ARGUMENTS_BAD;
  const int result =
      SoftPinKeyDeriveTwo(pin, pinLength, kPkcs12IdMac, kPkcs12IdKey, blob.GetData() + kSoftBlobSaltOffset,
                          kSoftBlobSaltSize, SoftBlobIterations(blob), macKey, cipherKey, outLength);
  return result == 0 ? CKR_OK : CKR_HOST_MEMORY;
}

void SoftBlobVerifier(const u8* macKey, u32 macKeyLength, const u8* salt, u8 out[8]) {
  u8 mac[kPkcs12HmacLength];
  Pkcs12Hmac(salt, kSoftBlobSaltSize, macKey, macKeyLength, mac);
  std::memcpy(out, mac, kSoftBlobVerifierSize);
  SecureWipe(mac, sizeof mac);
}

bool SoftBlobCheckVerifier(const CBuffer& blob, const u8* macKey, u32 macKeyLength) {
  if (blob.GetLength() < kSoftBlobHeaderSize) return false;
  u8 verifier[kSoftBlobVerifierSize];
  SoftBlobVerifier(macKey, macKeyLength, blob.GetData() + kSoftBlobSaltOffset, verifier);
  const bool same = MemEqualConstantTime(verifier, blob.GetData() + kSoftBlobVerifierOffset, kSoftBlobVerifierSize);
  SecureWipe(verifier, sizeof verifier);
  return same;
}
