#include "cards/CardIasEccVariants.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsResize = 0x01;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsInternalAuthenticate = 0x88;
constexpr u32 kMechanismRsaPss = 0x000D;
constexpr u32 kMaxResize = 0x7FFF;
constexpr u32 kCounterFileSize = 10;

// The hash of a plain or DigestInfo-wrapped input and its DST algorithm.
struct IdMeHash {
  u32 plain;
  u32 digestInfo;
  u8 dst;
  u8 pss;  // the hash byte of ID-A's PSS reference
};
const IdMeHash kIdMeHashes[] = {
    {20, 35, 0x12, 0x21}, {32, 51, 0x42, 0x24}, {48, 67, 0x52, 0x25}, {64, 83, 0x62, 0x26},
};

const IdMeHash* FindHash(u32 length) {
  for (const IdMeHash& row : kIdMeHashes) {
    if (length == row.plain || length == row.digestInfo) return &row;
  }
  return nullptr;
}

}  // namespace

CCardIasEccGemalto::CCardIasEccGemalto(CReader* reader) : CCardIasEcc(reader) { cardType_ = kCardTypeIasEccGemalto; }

void CCardIasEccGemalto::ApplyModelDefaults() {
  if (!versionMajor_ && !versionMinor_) SetVersion(1, 1);
  dualInterface_ = false;
}

CCardIasEcc11::CCardIasEcc11(CReader* reader) : CCardIasEcc(reader) {}

void CCardIasEcc11::ApplyModelDefaults() {
  if (!versionMajor_ && !versionMinor_) SetVersion(1, 1);
  dualInterface_ = true;
}

bool CCardIasEcc11::GetUpdateCounterFile(CardPath* path, u32, u32) {
  if (!path) return false;
  const u8 id[] = {0xFD, 0x02};
  InitPathRecord(0, path);
  CardPathSet(path, id, sizeof id);
  if (SelectPath(path) == CKR_OK && fileSize_ == kCounterFileSize) {
    path->reference = 4;
    path->maxLength = 6;
    return true;
  }
  TraceMessage("CardIASECC - Oberthur minidriver update counter not available");
  InitPathRecord(0, path);
  return false;
}

CCardIasEccGeneric::CCardIasEccGeneric(CReader* reader) : CCardIasEcc11(reader) {}

CK_RV CCardIasEccGeneric::UpdateBinary(u32 offset, const u8* data, u32 length) {
  if (u64{offset} + length > fileSize_) {
    CK_RV rv = ResizeFile(offset + length);
    if (rv != CKR_OK) return rv;
  }
  return CCardIasEcc::UpdateBinary(offset, data, length);
}

CK_RV CCardIasEccGeneric::ResizeFile(u32 size) {
  if (size == 0) return CKR_OK;
  if (size > kMaxResize) {
    TraceMessage("CardIASECC - Size 0x%.4X too big (max 0x7FFF)", size);
    return CKR_DEVICE_MEMORY_CARD;
  }
  const u8 data[] = {static_cast<u8>(size >> 8), static_cast<u8>(size)};
  CK_RV rv = Command(classByte_, kInsResize, 0, 0, data, sizeof data, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to resize file");
    return rv;
  }
  fileSize_ = size;
  return CKR_OK;
}

CCardIasEccIdMe::CCardIasEccIdMe(CReader* reader) : CCardIasEcc11(reader) {}

CK_RV CCardIasEccIdMe::SignByPso(u8 ref, const ByteString* input, ByteString* output) {
  const IdMeHash* hash = FindHash(input->length);
  if (!hash) {
    TraceMessage("CardIASECC - Only SHA-1/SHA-256/SHA-384/SHA-512 digest algorithms supported");
    return CKR_DEVICE_ERROR;
  }
  const u8 dst[] = {0x84, 0x01, ref, 0x80, 0x01, hash->dst};
  CK_RV rv = SetEnvironment(0x41, 0xB6, dst, sizeof dst);
  if (rv != CKR_OK) return rv;
  return ComputeSignature(kInsPso, 0x9E, 0x9A, input->value + input->length - hash->plain, hash->plain, output,
                          nullptr);
}

CK_RV CCardIasEccIdMe::SignRsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                               ByteString* output) {
  const u8 ref = static_cast<u8>(GetKeyReference(key) | 0x80);
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  u8 usage = 0;
  if (GetKeyInfo(ref, nullptr, nullptr, &usage) == CKR_OK && !(usage & 0x20)) return SignByPso(ref, input, output);
  u8 mse[9] = {0x84, 0x01, ref, 0x80};
  u32 n = 4;
  if (mechanism == kMechanismRsaPss && std::strcmp(model_, "ID-A") == 0) {
    const IdMeHash* hash = FindHash(input->length);
    const u8 form[] = {0x04, 0xFF, static_cast<u8>(hash ? hash->pss : 0x20), 0x03, 0x00};
    std::memcpy(mse + n, form, sizeof form);
    n += sizeof form;
  } else {
    mse[n++] = 0x01;
    mse[n++] = mechanism == kMechanismRsaPss ? 0x03 : 0x02;
  }
  CK_RV rv = SetEnvironment(0x41, 0xA4, mse, n);
  if (rv != CKR_OK) return rv;
  const u32 capacity = output->length;
  u16 sw = 0;
  rv = ComputeSignature(kInsInternalAuthenticate, 0, 0, input->value, input->length, output, &sw);
  if (rv == CKR_OK || sw != 0x6982) return rv;
  // The key refuses INTERNAL AUTHENTICATE: it signs only by PSO.
  if (!FindHash(input->length)) return rv;
  output->length = capacity;
  return SignByPso(ref, input, output);
}

CK_RV CCardIasEccIdMe::SignEcdsa(u32, CardPath* key, PinRef* pin, const ByteString* hash, ByteString* output) {
  const u8 ref = static_cast<u8>(GetKeyReference(key) | 0x80);
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  u8 alg = 0;
  switch (hash->length) {
    case 20: alg = 0x11; break;
    case 28: alg = 0x13; break;
    case 32: alg = 0x14; break;
    case 48: alg = 0x15; break;
    case 64: alg = 0x16; break;
    default:
      TraceMessage("CardIASECC - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithm supported");
      return CKR_DEVICE_ERROR;
  }
  const u8 mse[] = {0x84, 0x01, ref, 0x80, 0x04, 0xFF, alg, 0x08, 0x00};
  CK_RV rv = SetEnvironment(0x41, 0xB6, mse, sizeof mse);
  if (rv != CKR_OK) return rv;
  return ComputeSignature(kInsPso, 0x9E, 0x9A, hash->value, hash->length, output, nullptr);
}

CK_RV CCardIasEccIdMe::DeriveKey(u32, CardPath* key, PinRef* pin, const ByteString* peer, ByteString* output) {
  SecretScope secret(this);
  if (!key || !peer || !output || !peer->value || !output->value) return CKR_FUNCTION_FAILED;
  if (output->length < peer->length) {
    TraceMessage("CardIASECC - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (peer->length > 2 * kEcCoordinateSize) return CKR_FUNCTION_FAILED;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  const u8 mse[] = {0x84, 0x01, GetKeyReference(key), 0x80, 0x04, 0xFF, 0x30, 0x04, 0x00};
  CK_RV rv = SetEnvironment(0x41, 0xB8, mse, sizeof mse);
  if (rv != CKR_OK) return rv;
  u8 data[1 + 2 * kEcCoordinateSize];
  data[0] = 0x04;
  std::memcpy(data + 1, peer->value, peer->length);
  return AgreeKey(data, peer->length + 1, output);
}
