// Plain elliptic-curve helpers of the engines and the card code.
#include "crypto/EccEngineUtil.h"

#include <cstring>
#include <vector>

#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

// One positive DER INTEGER, minimally encoded, with a one- or two-byte
// length form; null when the element is anything else or runs past the end.
// Other encodings of the same numbers would make a second valid signature
// out of every signature.
const u8* ReadInteger(const u8* data, u32 remaining, u32* length, u32* consumed) {
  if (remaining < 2 || data[0] != 0x02) return nullptr;
  u32 header = 2;
  u32 size = data[1];
  if (size == 0x81) {
    if (remaining < 3 || data[2] < 0x80) return nullptr;
    size = data[2];
    header = 3;
  } else if (size >= 0x80) {
    return nullptr;
  }
  if (size == 0 || size > remaining - header) return nullptr;
  const u8* value = data + header;
  if ((value[0] & 0x80) != 0) return nullptr;
  if (value[0] == 0x00 && size > 1 && (value[1] & 0x80) == 0) return nullptr;
  *length = size;
  *consumed = header + size;
  return value;
}

// A SEQUENCE header of the same forms; the content length out.
const u8* ReadSequence(const u8* data, u32 length, u32* contentLength) {
  if (length < 2 || data[0] != 0x30) return nullptr;
  u32 header = 2;
  u32 size = data[1];
  if (size == 0x81) {
    if (length < 3 || data[2] < 0x80) return nullptr;
    size = data[2];
    header = 3;
  } else if (size >= 0x80) {
    return nullptr;
  }
  if (size != length - header) return nullptr;
  *contentLength = size;
  return data + header;
}

// The integer right-aligned into size bytes; false when it does not fit.
bool PlaceInteger(const u8* value, u32 length, u8* target, u32 size) {
  if (length > size && value[0] == 0x00) {
    ++value;
    --length;
  }
  if (length > size) return false;
  std::memcpy(target + size - length, value, length);
  return true;
}

}  // namespace

CK_RV EcdsaSignatureFromDer(CBuffer& signature, u32 size) {
  // DER of small numbers may be shorter than r || s, or just as long; an
  // r || s that is also strict DER of two fitting numbers is beyond chance.
  const u32 total = signature.GetLength();
  const u8* data = signature.GetData();
  u32 contentLength = 0;
  const u8* content = ReadSequence(data, total, &contentLength);
  if (content == nullptr) return CKR_OK;
  u32 rLength = 0, rUsed = 0, sLength = 0, sUsed = 0;
  const u8* r = ReadInteger(content, contentLength, &rLength, &rUsed);
  if (r == nullptr) return CKR_OK;
  const u8* s = ReadInteger(content + rUsed, contentLength - rUsed, &sLength, &sUsed);
  if (s == nullptr || rUsed + sUsed != contentLength) return CKR_OK;
  std::vector<u8> raw;
  try {
    raw.assign(2 * size, 0);
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
  if (!PlaceInteger(r, rLength, raw.data(), size) || !PlaceInteger(s, sLength, raw.data() + size, size)) {
    return CKR_OK;
  }
  return signature.SetData(raw.data(), 2 * size);
}

bool SplitSharedData(const u8* sharedData, u32 length, EcdhSharedParts* parts) {
  *parts = EcdhSharedParts{};
  if (sharedData == nullptr || length == 0) return false;
  bool twoStrings = false;
  const u8* data = sharedData;
  if (length > 5 && data[0] == 0x30 && data[1] == length - 2 && data[2] == 0x04) {
    const u32 first = data[3];
    const u32 secondAt = 4 + first;
    if (first < 0x80 && secondAt + 2 <= length && data[secondAt] == 0x04) {
      const u32 second = data[secondAt + 1];
      if (second < 0x80 && second <= length - secondAt - 2) {
        parts->append = data + 4;
        parts->appendLength = first;
        parts->prepend = data + secondAt + 2;
        parts->prependLength = second;
        twoStrings = true;
      }
    }
  }
  if (!twoStrings) {
    parts->append = sharedData;
    parts->appendLength = length;
  }
  if (DiagnosticMode()) {
    TraceHex("Engine - Derive prepend data", parts->prepend, parts->prependLength);
    TraceHex("Engine - Derive append data", parts->append, parts->appendLength);
  } else {
    TraceMessage("Engine - Shared data %u + %u bytes", parts->prependLength, parts->appendLength);
  }
  return twoStrings;
}

CK_RV EccSignWithKey(const char* curve, const u8* point, u32 pointLength, const u8* value, u32 valueLength,
                     u32 digestMechanism, const u8* data, u32 dataLength, u8* signature,
                     u32* signatureLength) {
  CEccKey key;
  if (!key.SetKey(curve, point, pointLength, value, valueLength)) return CKR_FUNCTION_FAILED;
  return key.EccKeySignHash(digestMechanism, data, dataLength, signature, signatureLength);
}

CK_RV EcdhRawSecret(const EccCurveParams* curve, const u8* d, const u8* otherX, const u8* otherY,
                    const u8* ownX, const u8* ownY, u8* output, u32 length) {
  if (curve == nullptr || length != curve->bytes || d == nullptr) return CKR_FUNCTION_FAILED;
  CEccKey own;
  CEccKey other;
  if (!own.SetRaw(length, ownX, ownY, d) || !other.SetRaw(length, otherX, otherY, nullptr)) {
    return CKR_FUNCTION_FAILED;
  }
  own.isPrivate = 1;
  return own.EccKeyAgree(other, output, length);
}
