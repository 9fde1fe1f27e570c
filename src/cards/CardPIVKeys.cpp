// The card's key operations: GENERAL AUTHENTICATE for signatures,
// decryption and key agreement, and key generation with the decoding of the
// public key the card answers with.
#include <cstring>
#include <new>

#include "cards/CardPIV.h"
#include "cards/CardTlv.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsGeneralAuthenticate = 0x87;
constexpr u8 kInsGenerateKeyPair = 0x47;
constexpr u8 kClaChain = 0x10;
constexpr u32 kPart = 255;
constexpr u32 kAnswer = 256;
constexpr CK_RV kBadShape = 0x13;

constexpr u32 kMechanismRsaRaw = 0x0003;
constexpr u32 kMechanismEcdsa = 0x1041;
constexpr u32 kMechanismEcdh = 0x1050;

const u8 kOidP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const u8 kOidP384[] = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};

// A BER length at data[0] within `available` bytes: its header size and
// value length; false for a form other than 1, 81 xx and 82 xx xx.
bool ReadLength(const u8* data, u32 available, u32* header, u32* value) {
  if (available < 1) return false;
  if (data[0] < 0x80) {
    *header = 1;
    *value = data[0];
  } else if (data[0] == 0x81 && available >= 2) {
    *header = 2;
    *value = data[1];
  } else if (data[0] == 0x82 && available >= 3) {
    *header = 3;
    *value = (u32{data[1]} << 8) | data[2];
  } else {
    return false;
  }
  return true;
}

// The value of a one-byte-tag element that must fill the data exactly.
bool StripExact(u8 tag, const u8* data, u32 length, const u8** value, u32* valueLength) {
  u32 header = 0;
  if (length < 2 || data[0] != tag || !ReadLength(data + 1, length - 1, &header, valueLength)) return false;
  if (1 + header + *valueLength != length) return false;
  *value = data + 1 + header;
  return true;
}

struct WipedArray {
  explicit WipedArray(u32 n) : bytes(new (std::nothrow) u8[n]), size(n) {}
  ~WipedArray() {
    if (bytes) {
      SecureWipe(bytes, size);
      delete[] bytes;
    }
  }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  u8* bytes;
  u32 size;
};

}  // namespace

u8 CCardPIV::AlgorithmIdForSize(u32 bytes) {
  switch (bytes) {
    case 32:
      return kPivAlgorithmP256;
    case 48:
      return kPivAlgorithmP384;
    case 128:
      return kPivAlgorithmRsa1024;
    case 256:
      return kPivAlgorithmRsa2048;
    case 384:
      return kPivAlgorithmRsa3072;
    case 512:
      return kPivAlgorithmRsa4096;
    default:
      return 0;
  }
}

bool CCardPIV::IsRsaAlgorithm(u8 algorithm) {
  return algorithm == kPivAlgorithmRsa3072 || algorithm == kPivAlgorithmRsa1024 ||
         algorithm == kPivAlgorithmRsa2048 || algorithm == kPivAlgorithmRsa4096;
}

bool CCardPIV::IsEcAlgorithm(u8 algorithm) {
  return algorithm == kPivAlgorithmP256 || algorithm == kPivAlgorithmP384;
}

CK_RV CCardPIV::GeneralAuthenticate(u8 tag, u8 algorithm, u8 keyReference, PinRef* pin,
                                    const ByteString* input, ByteString* output) {
  if (!input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardPIV - Failed to verify pin");
      return rv;
    }
  }
  WipedArray buffer(kPivExchangeBuffer);
  if (!buffer.bytes) return CKR_HOST_MEMORY;
  u8* b = buffer.bytes;
  // 7C L { 82 00, tag L input }
  u8 inner[4];
  const u32 innerHeader = CardPutTlvLength(input->length, inner);
  const u32 body = 2 + 1 + innerHeader + input->length;
  u8 outer[4];
  const u32 outerHeader = CardPutTlvLength(body, outer);
  const u32 total = 1 + outerHeader + body;
  if (total > kPivExchangeBuffer) return CKR_FUNCTION_FAILED;
  u32 n = 0;
  b[n++] = 0x7C;
  std::memcpy(b + n, outer, outerHeader);
  n += outerHeader;
  b[n++] = 0x82;
  b[n++] = 0x00;
  b[n++] = tag;
  std::memcpy(b + n, inner, innerHeader);
  n += innerHeader;
  std::memcpy(b + n, input->value, input->length);
  n += input->length;

  u32 offset = 0;
  u16 sw = 0;
  CK_RV rv = CKR_OK;
  while (rv == CKR_OK && n - offset > kPart) {
    rv = BuildAndTransmit(kClaChain, kInsGeneralAuthenticate, algorithm, keyReference, b + offset, kPart,
                          nullptr, nullptr, &sw, kCardTimeoutKeyOperation);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
    offset += kPart;
  }
  u32 got = 0;
  if (rv == CKR_OK) {
    got = IsRsaAlgorithm(algorithm) && n < kAnswer ? n : kAnswer;
    // The command's tail is copied out first: the answer reuses the buffer.
    u8 tail[kPart];
    const u32 left = n - offset;
    std::memcpy(tail, b + offset, left);
    rv = Exchange(0x00, kInsGeneralAuthenticate, algorithm, keyReference, tail, left, b, &got, &sw,
                  kCardTimeoutKeyOperation);
    SecureWipe(tail, sizeof tail);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
  }
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to send data");
    return rv;
  }
  rv = FetchRemaining(sw, b, &got, kPivExchangeBuffer);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to get response");
    return rv;
  }
  const u8* templ = nullptr;
  u32 templLength = 0;
  const u8* value = nullptr;
  u32 valueLength = 0;
  if (!StripExact(0x7C, b, got, &templ, &templLength) ||
      !StripExact(0x82, templ, templLength, &value, &valueLength)) {
    return kBadShape;
  }
  const u32 capacity = output->length;
  if (IsRsaAlgorithm(algorithm)) {
    if (valueLength > capacity) return CKR_DEVICE_ERROR;
    std::memcpy(output->value, value, valueLength);
    output->length = valueLength;
    return CKR_OK;
  }
  // A shared secret may well begin with 30: only a signature is a sequence.
  if (tag != kPivTagExponentiation && valueLength && value[0] == 0x30) {
    // SEQUENCE { INTEGER r, INTEGER s } with one-byte lengths.
    const u32 half = capacity / 2;
    if (valueLength < 2 || value[1] != valueLength - 2) return CKR_DEVICE_ERROR;
    const u8* p = value + 2;
    const u8* end = value + valueLength;
    const u8* parts[2];
    u32 lengths[2];
    for (int i = 0; i < 2; ++i) {
      if (end - p < 2 || p[0] != 0x02 || p[1] >= 0x80 || p[1] == 0 || p[1] > end - p - 2)
        return CKR_DEVICE_ERROR;
      parts[i] = p + 2;
      lengths[i] = p[1];
      p += 2 + p[1];
      if (lengths[i] > 1 && parts[i][0] == 0) {
        ++parts[i];
        --lengths[i];
      }
      if (lengths[i] > half) return CKR_DEVICE_ERROR;
    }
    if (p != end || half == 0) return CKR_DEVICE_ERROR;
    std::memset(output->value, 0, 2 * half);
    std::memcpy(output->value + half - lengths[0], parts[0], lengths[0]);
    std::memcpy(output->value + 2 * half - lengths[1], parts[1], lengths[1]);
    output->length = 2 * half;
    return CKR_OK;
  }
  if (capacity != 2 * valueLength || valueLength == 0) return CKR_DEVICE_ERROR;
  std::memcpy(output->value, value, valueLength);
  output->length = valueLength;
  return CKR_OK;
}

CK_RV CCardPIV::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!key || !input || !output) return CKR_FUNCTION_FAILED;
  if (mechanism != kMechanismRsaRaw && mechanism != kMechanismEcdsa) return CKR_FUNCTION_FAILED;
  const bool ec = mechanism == kMechanismEcdsa;
  const u8 algorithm = AlgorithmIdForSize(ec ? output->length / 2 : output->length);
  if (algorithm == 0 || IsEcAlgorithm(algorithm) != ec) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (!ec && input->length < output->length) {
    // A raw RSA block is as long as the modulus.
    WipedArray block(output->length);
    if (!block.bytes) return CKR_HOST_MEMORY;
    const u32 pad = output->length - input->length;
    std::memset(block.bytes, 0, pad);
    if (input->length) std::memcpy(block.bytes + pad, input->value, input->length);
    ByteString padded{output->length, block.bytes};
    rv = GeneralAuthenticate(kPivTagChallenge, algorithm, GetKeyReference(key), pin, &padded, output);
  } else if (!ec && input->length > output->length) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    rv = GeneralAuthenticate(kPivTagChallenge, algorithm, GetKeyReference(key), pin, input, output);
  }
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to create signature");
  return rv;
}

CK_RV CCardPIV::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output) {
  SecretScope secret(this);
  if (!key || !input || !output) return CKR_FUNCTION_FAILED;
  if (mechanism != kMechanismRsaRaw) return CKR_FUNCTION_FAILED;
  const u8 algorithm = AlgorithmIdForSize(input->length);
  if (!IsRsaAlgorithm(algorithm)) return CKR_FUNCTION_FAILED;
  CK_RV rv = GeneralAuthenticate(kPivTagChallenge, algorithm, GetKeyReference(key), pin, input, output);
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to decrypt data");
  return rv;
}

CK_RV CCardPIV::DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                          ByteString* output) {
  SecretScope secret(this);
  if (!key || !peer || !output || (peer->length && !peer->value)) return CKR_FUNCTION_FAILED;
  if (mechanism != kMechanismEcdh) return CKR_FUNCTION_FAILED;
  const u8 algorithm = AlgorithmIdForSize(output->length / 2);
  if (!IsEcAlgorithm(algorithm) || peer->length != output->length) return CKR_FUNCTION_FAILED;
  u8 point[1 + 2 * 66];
  point[0] = 0x04;
  std::memcpy(point + 1, peer->value, peer->length);
  ByteString input{peer->length + 1, point};
  CK_RV rv = GeneralAuthenticate(kPivTagExponentiation, algorithm, GetKeyReference(key), pin, &input, output);
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to derive key");
  return rv;
}

// ---- keys ----

CK_RV CCardPIV::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path) return CKR_FUNCTION_FAILED;
  key->keyId = GetKeyReference(path);
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardPIV - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv;
  if (key->generate) {
    rv = GenerateKeyPairByType(key);
    if (rv != CKR_OK) TraceMessage("CardPIV - Failed to generate key");
  } else {
    rv = ImportKey(key);
    if (rv != CKR_OK) TraceMessage("CardPIV - Failed to write key");
  }
  if (rv == CKR_OK) RememberPublicKey(key);
  return rv;
}

CK_RV CCardPIV::GenerateKeyPairByType(CardKeyPair* key) {
  if (key->keyType == kCardKeyRsa) return GenerateRsaKeyPair(key);
  if (key->keyType == kCardKeyEc) return GenerateEcKeyPair(key);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardPIV::ImportKey(CardKeyPair* key) {
  if (key->keyType == kCardKeyRsa) return ImportRsaKey(key);
  if (key->keyType == kCardKeyEc) return ImportEcKey(key);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardPIV::ImportRsaKey(CardKeyPair*) {
  SecretScope secret(this);
  TraceMessage("CardPIV - Import key not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPIV::ImportEcKey(CardKeyPair*) {
  SecretScope secret(this);
  TraceMessage("CardPIV - Import key not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardPIV::EncodeEcImport(const CardKeyPair* key, u8 (&data)[2 + kEcCoordinateSize], u32* length,
                               u8* algorithm) {
  const u32 size = key->coordinateLength ? key->coordinateLength : key->privateLength;
  *algorithm = AlgorithmIdForSize(size);
  if (!IsEcAlgorithm(*algorithm)) return CKR_FUNCTION_NOT_SUPPORTED;
  if (key->privateLength == 0 || key->privateLength > size) return CKR_DEVICE_ERROR;
  data[0] = 0x06;
  data[1] = static_cast<u8>(size);
  // A short scalar is its number with the leading zeros left out.
  std::memset(data + 2, 0, size - key->privateLength);
  std::memcpy(data + 2 + size - key->privateLength, key->privateValue, key->privateLength);
  *length = 2 + size;
  return CKR_OK;
}

CK_RV CCardPIV::GenerateRsaKeyPair(CardKeyPair* key) {
  const u32 exponentLength = key->publicExponent.length;
  if (exponentLength >= 5) {
    TraceMessage("CardPIV - Unsupported public key exponent (too big)");
    return CKR_DEVICE_ERROR;
  }
  const u8 algorithm = AlgorithmIdForSize(key->modulusBits / 8);
  if (!IsRsaAlgorithm(algorithm) || key->modulusBits % 8 || key->modulusBits > maxRsaBits_) {
    TraceMessage("CardPIV - Unsupported key size");
    return CKR_DEVICE_ERROR;
  }
  u8 templ[16] = {0xAC, 0x03, 0x80, 0x01, algorithm};
  u32 n = 5;
  const u8 f4[] = {0x01, 0x00, 0x01};
  const bool standard =
      exponentLength == 0 || (exponentLength == 3 && std::memcmp(key->publicExponent.value, f4, 3) == 0);
  if (!standard) {
    templ[n++] = 0x81;
    templ[n++] = static_cast<u8>(exponentLength);
    std::memcpy(templ + n, key->publicExponent.value, exponentLength);
    n += exponentLength;
    templ[1] = static_cast<u8>(n - 2);
  }
  WipedArray buffer(kPivExchangeBuffer);
  if (!buffer.bytes) return CKR_HOST_MEMORY;
  u32 got = kAnswer;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsGenerateKeyPair, 0x00, key->keyId, templ, n, buffer.bytes, &got, &sw,
                      kCardTimeoutKeyGeneration);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to generate key pair");
    return rv;
  }
  rv = FetchRemaining(sw, buffer.bytes, &got, kPivExchangeBuffer);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to get response");
    return rv;
  }
  rv = DecodeRsaPublicKey(buffer.bytes, got, key);
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to decode generate key response");
  return rv;
}

CK_RV CCardPIV::DecodeRsaPublicKey(const u8* response, u32 length, CardKeyPair* key) {
  if (!response || !key) return CKR_FUNCTION_FAILED;
  u32 header = 0;
  u32 body = 0;
  if (length < 3 || response[0] != 0x7F || response[1] != 0x49 ||
      !ReadLength(response + 2, length - 2, &header, &body)) {
    TraceMessage("CardPIV - Bad response tag");
    return CKR_DEVICE_ERROR;
  }
  if (2 + header + body > length) {
    TraceMessage("CardPIV - Bad response length");
    return CKR_DEVICE_ERROR;
  }
  const u8* p = response + 2 + header;
  const u8* end = p + body;
  const u8* modulus = nullptr;
  u32 modulusLength = 0;
  const u8* exponent = nullptr;
  u32 exponentLength = 0;
  while (end - p >= 2) {
    const u8 tag = p[0];
    u32 h = 0;
    u32 v = 0;
    if (!ReadLength(p + 1, static_cast<u32>(end - p - 1), &h, &v) || v > static_cast<u32>(end - p - 1 - h))
      break;
    if (tag == 0x81) {
      modulus = p + 1 + h;
      modulusLength = v;
    } else if (tag == 0x82) {
      exponent = p + 1 + h;
      exponentLength = v;
    }
    p += 1 + h + v;
  }
  if (!modulus || !exponent || modulusLength == 0 || exponentLength == 0 || modulusLength > kKeyValueLarge ||
      exponentLength > kKeyValueLarge) {
    TraceMessage("CardPIV - Bad key data");
    return CKR_DEVICE_ERROR;
  }
  key->keyType = kCardKeyRsa;
  key->modulus.length = modulusLength;
  std::memcpy(key->modulus.value, modulus, modulusLength);
  key->publicExponent.length = exponentLength;
  std::memcpy(key->publicExponent.value, exponent, exponentLength);
  key->modulusBits = 8 * modulusLength;
  key->valid = 1;
  return CKR_OK;
}

CK_RV CCardPIV::GenerateEcKeyPair(CardKeyPair* key) {
  u32 size = key->coordinateLength;
  if (size == 0 && key->curveLength == sizeof kOidP256 && !std::memcmp(key->curve, kOidP256, sizeof kOidP256))
    size = 32;
  if (size == 0 && key->curveLength == sizeof kOidP384 && !std::memcmp(key->curve, kOidP384, sizeof kOidP384))
    size = 48;
  const u8 algorithm = AlgorithmIdForSize(size);
  if (!IsEcAlgorithm(algorithm)) {
    TraceMessage("CardPIV - Unsupported key size");
    return CKR_DEVICE_ERROR;
  }
  const u8 templ[] = {0xAC, 0x03, 0x80, 0x01, algorithm};
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsGenerateKeyPair, 0x00, key->keyId, templ, sizeof templ, answer, &got, &sw,
                      kCardTimeoutKeyGeneration);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to generate key pair");
    return rv;
  }
  rv = FetchRemaining(sw, answer, &got, sizeof answer);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to get response");
    return rv;
  }
  rv = DecodeEcPublicKey(answer, got, key);
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to decode generate key response");
  return rv;
}

CK_RV CCardPIV::DecodeEcPublicKey(const u8* response, u32 length, CardKeyPair* key) {
  if (!response || !key) return CKR_FUNCTION_FAILED;
  // 7F 49 L { 86 L 04 X Y }
  const u8* point = nullptr;
  u32 pointLength = 0;
  bool ok = length >= 5 && response[0] == 0x7F && response[1] == 0x49;
  if (ok) {
    u32 h = 0;
    u32 body = 0;
    ok = ReadLength(response + 2, length - 2, &h, &body) && 2 + h + body <= length;
    if (ok) {
      const u8* p = response + 2 + h;
      u32 h2 = 0;
      ok = body >= 2 && p[0] == 0x86 && ReadLength(p + 1, body - 1, &h2, &pointLength) &&
           1 + h2 + pointLength <= body;
      point = p + 1 + h2;
    }
  }
  ok = ok && pointLength > 2 && (pointLength & 1) && point[0] == 0x04;
  const u32 size = ok ? (pointLength - 1) / 2 : 0;
  const u8* oid = size == 32 ? kOidP256 : size == 48 ? kOidP384 : nullptr;
  const u32 oidLength = size == 32 ? sizeof kOidP256 : sizeof kOidP384;
  if (!oid) {
    TraceMessage("CardPIV - Bad public key data");
    return CKR_DEVICE_ERROR;
  }
  key->keyType = kCardKeyEc;
  key->curveLength = oidLength;
  std::memcpy(key->curve, oid, oidLength);
  key->coordinateLength = size;
  std::memcpy(key->x, point + 1, size);
  std::memcpy(key->y, point + 1 + size, size);
  key->modulusBits = 8 * size;
  key->valid = 1;
  return CKR_OK;
}

CK_RV CCardPIV::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  if (GetRememberedPublicKey(GetKeyReference(path), key)) return CKR_OK;
  TraceMessage("CardPIV - Read of key value not supported");
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardPIV::DeleteKey(CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  CardKeyPair* fresh = new (std::nothrow) CardKeyPair;
  if (!fresh) return CKR_HOST_MEMORY;
  std::memset(fresh, 0, sizeof *fresh);
  fresh->keyType = kCardKeyRsa;
  fresh->generate = 1;
  fresh->modulusBits = 2048;
  fresh->publicExponent.length = 3;
  fresh->publicExponent.value[0] = 0x01;
  fresh->publicExponent.value[1] = 0x00;
  fresh->publicExponent.value[2] = 0x01;
  CK_RV rv = CKR_OK;
  if (pin && pin->kind) rv = VerifyPinChecked(pin);
  if (rv == CKR_OK) {
    fresh->keyId = GetKeyReference(path);
    rv = GenerateRsaKeyPair(fresh);
  }
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to overwrite/regenerate key");
  RememberPublicKey(nullptr);
  SecureWipe(fresh, sizeof *fresh);
  delete fresh;
  return rv;
}
