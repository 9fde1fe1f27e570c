// The soft-token blob as "-token import" takes it from outside: its header,
// the walk over its object records and the objects built from them, the
// PIN key, the verifier and the en- and deciphering of the private values,
// which must give back the blob it started from. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "core/Buffer.h"
#include "pkcs11/Object.h"
#include "tokens/SoftTokenBlob.h"

namespace fuzz {

inline void SoftTokenRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void SoftTokenFuzzOne(const uint8_t* data, size_t size, Random& random) {
  CBuffer blob;
  if (size && blob.SetData(data, static_cast<u32>(size)) != CKR_OK) return;
  const u32 length = blob.GetLength();
  const u32 count = SoftBlobRecordCount(blob);
  SoftTokenRequire(count <= kSoftBlobMaxRecords);
  (void)SoftBlobHasPin(blob);
  SoftTokenRequire(SoftBlobIterations(blob) >= 2000 || length < kSoftBlobHeaderSize);
  // Every record found lies inside the blob, one behind the other, and
  // builds an object or is refused as damaged.
  u32 previous = 0;
  for (u32 index = 0; index < count; ++index) {
    const u32 offset = SoftBlobRecordOffset(blob.GetData(), length, index);
    if (offset == 0) break;
    const u32 recordSize = SoftBlobRecordSize(blob.GetData(), length, offset);
    SoftTokenRequire(recordSize >= 2 && static_cast<u64>(offset) + recordSize <= length);
    SoftTokenRequire(offset > previous);
    previous = offset;
    CObject object;
    if (object.InitializeFromData(blob.GetData()[offset], blob.GetData() + offset + 2, recordSize - 2) ==
        CKR_OK) {
      u32 type = 0, flags = 0, valueLength = 0, cursor = 0xFFFFFFFF;
      const void* value = nullptr;
      while (object.GetEntryFields(&type, &flags, &value, &valueLength, &cursor) == CKR_OK) {
        SoftTokenRequire(valueLength <= recordSize);
      }
    }
  }
  // The private values: deciphering what was enciphered gives the blob back.
  u8 key[16];
  for (u8& b : key) b = static_cast<u8>(random.Next());
  CBuffer copy;
  if (length && copy.SetData(blob.GetData(), length) != CKR_OK) return;
  if (SoftBlobCryptPrivateValues(copy, key, sizeof key) == CKR_OK) {
    SoftTokenRequire(SoftBlobCryptPrivateValues(copy, key, sizeof key) == CKR_OK);
  }
  SoftTokenRequire(copy.GetLength() == length);
  SoftTokenRequire(length == 0 || std::memcmp(copy.GetData(), blob.GetData(), length) == 0);
  // A PIN key and the verifier on a blob's salt (few iterations of an
  // imported blob are still at least 2000: only short runs derive).
  if (length >= kSoftBlobHeaderSize && random.Below(16) == 0) {
    const u8 pin[] = {'1', '2', '3', '4'};
    u8 macKey[32];
    if (SoftBlobDerivePinKey(blob, 3, pin, sizeof pin, macKey, sizeof macKey) == CKR_OK) {
      (void)SoftBlobCheckVerifier(blob, macKey, sizeof macKey);
    }
  }
}

}  // namespace fuzz
