// The key objects of the Gemplus family: signing, decryption, ECDH on the
// card, key generation and import, public-key reading and key deletion.
// GPK cards take proprietary class-80 commands with little-endian data;
// IDPrime cards take MSE and PSO and key templates in GET and PUT DATA.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cards/CardGemplus.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/EngineAssymetric.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerPkcs15Entries.h"

namespace {

constexpr u8 kInsMse = 0x22;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsGetDataObject = 0xCB;
constexpr u8 kInsPutData = 0xDB;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsEraseKey = 0xED;
constexpr u32 kShortAnswer = 256;

struct AlgorithmRow {
  u32 length;
  u8 idPrime;
  u8 idPrimePrefix;
  u8 gpk;
  u8 gpkPrefix;
};

const AlgorithmRow kAlgorithms[] = {
    {16, 0x11, 0, 0x11, 0},   {20, 0x12, 0, 0x12, 0},   {28, 0x32, 0, 0x02, 0}, {32, 0x42, 0, 0x42, 0},
    {34, 0x11, 18, 0x11, 18}, {35, 0x12, 15, 0x12, 15}, {36, 0x02, 0, 0x18, 0}, {47, 0x32, 19, 0x02, 0},
    {48, 0x52, 0, 0x02, 0},   {51, 0x42, 19, 0x42, 19}, {64, 0x62, 0, 0x02, 0}, {67, 0x52, 19, 0x02, 0},
    {83, 0x62, 19, 0x02, 0},
};

void AlgorithmFor(u32 length, bool idPrime, u8* algorithm, u32* prefix) {
  *algorithm = 0x02;
  *prefix = 0;
  for (const AlgorithmRow& row : kAlgorithms) {
    if (row.length != length) continue;
    *algorithm = idPrime ? row.idPrime : row.gpk;
    *prefix = idPrime ? row.idPrimePrefix : row.gpkPrefix;
    return;
  }
}

bool EcdsaAlgorithmFor(u32 length, u8* algorithm) {
  switch (length) {
    case 20:
      *algorithm = 0x14;
      return true;
    case 28:
      *algorithm = 0x34;
      return true;
    case 32:
      *algorithm = 0x44;
      return true;
    case 48:
      *algorithm = 0x54;
      return true;
    case 64:
      *algorithm = 0x64;
      return true;
    default:
      return false;
  }
}

// Key parts and plain data on the host: wiped when the buffer ends.
class WipedBytes {
 public:
  explicit WipedBytes(size_t n) : bytes_(n, 0) {}
  ~WipedBytes() {
    if (!bytes_.empty()) SecureWipe(bytes_.data(), static_cast<u32>(bytes_.size()));
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  u8* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<u8> bytes_;
};

void Reverse(u8* bytes, u32 length) { std::reverse(bytes, bytes + length); }

// Tag and length of one DER element at `at`; the value starts at *value.
bool ReadElement(const u8* data, u32 size, u32 at, u32* tag, u32* value, u32* length) {
  if (at >= size) return false;
  u32 t = data[at++];
  if ((t & 0x1F) == 0x1F) {
    if (at >= size) return false;
    t = t << 8 | data[at++];
  }
  if (at >= size) return false;
  u32 n = data[at++];
  if (n == 0x81 || n == 0x82) {
    const u32 bytes = n - 0x80;
    if (at + bytes > size) return false;
    n = 0;
    for (u32 i = 0; i < bytes; ++i) n = n << 8 | data[at++];
  } else if (n > 0x80) {
    return false;
  }
  if (n > size - at) return false;
  *tag = t;
  *value = at;
  *length = n;
  return true;
}

void PutLength(std::vector<u8>* out, u32 length) {
  if (length < 0x80) {
    out->push_back(static_cast<u8>(length));
  } else if (length < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<u8>(length));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<u8>(length >> 8));
    out->push_back(static_cast<u8>(length));
  }
}

// Leading zero bytes dropped.
void StoreTrimmed(const u8* bytes, u32 length, u8* out, u32* outLength, u32 capacity) {
  while (length > 1 && *bytes == 0) {
    ++bytes;
    --length;
  }
  if (length > capacity) length = 0;
  std::memcpy(out, bytes, length);
  *outLength = length;
}

bool AllZero(const u8* bytes, u32 length) {
  for (u32 i = 0; i < length; ++i)
    if (bytes[i]) return false;
  return true;
}

const char* CurveNameOf(const CardKeyPair* key) {
  if (!key->curveLength) return nullptr;
  EccCurveParams* curve = EccFindCurveByOid(key->curve, key->curveLength);
  if (!curve) return nullptr;
  const char* name = curve->name;
  EccFreeCurve(curve);
  return name;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------------

// Plain, a first answer holds at most 256 bytes (one Le byte); protected, the
// channel fetches the whole answer.
static u32 FirstPart(bool secure, u32 capacity) {
  return secure ? capacity : std::min(capacity, kShortAnswer);
}

CK_RV CCardGemplus::PrepareKeyOperation(CardPath* key, PinRef* pin) {
  CK_RV rv = CKR_OK;
  if (IsIdPrimeClass()) {
    if (key && key->length) {
      rv = SelectPath(key);
    } else if (!UsePinPad() && applicationId_.GetLength()) {
      rv = SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
    }
  } else {
    if (!UsePinPad() && applicationId_.GetLength() > 3)
      SelectApplication(applicationId_.GetData(), applicationId_.GetLength() - 3, nullptr);
    if (pin && (pin->select || pin->path.length > 2)) {
      rv = SelectPath(&pin->path);
      if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to select path");
    }
  }
  if (rv != CKR_OK) return rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to verify pin");
  }
  return rv;
}

// A first answer of at most 256 bytes, then GET RESPONSE while the card
// has more and there is room.
CK_RV CCardGemplus::GetKeyData(const u8* request, u32 length, u8* answer, u32* answerLength) {
  const u32 capacity = *answerLength;
  u32 got = FirstPart(sm_.on, capacity);
  u16 sw = 0;
  CK_RV rv = SendCommand(0x00, kInsGetDataObject, 0x00, 0xFF, request, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  while ((sw & 0xFF00) == 0x6100 && got < capacity) {
    u32 more = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, capacity - got);
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer + got, &more, &sw);
    if (rv != CKR_OK) return rv;
    if (more == 0) return CKR_DEVICE_ERROR;
    got += more;
  }
  *answerLength = got;
  if ((sw & 0xFF00) == 0x6100) return CKR_DEVICE_ERROR;  // more than there is room for
  return MapStatusWord(sw);
}

// ---- signing, decryption, key agreement -----------------------------------------

CK_RV CCardGemplus::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                         ByteString* output) {
  if (mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_PKCS_PSS)
    return SignRsa(mechanism, key, pin, input, output);
  if (mechanism == CKM_ECDSA) return SignEcdsa(mechanism, key, pin, input, output);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardGemplus::SignRsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                            ByteString* output) {
  if (!input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  const u8 kref = GetKeyReference(key);
  const bool idPrime = IsIdPrimeClass();
  u8 algorithm = 0;
  u32 prefix = 0;
  AlgorithmFor(input->length, idPrime, &algorithm, &prefix);
  if (idPrime) {
    if (mechanism == CKM_RSA_PKCS_PSS) algorithm = static_cast<u8>((algorithm & 0xF5) | 0x05);
    // Through a channel opened for a file the card wants the DigestInfo whole.
    if (algorithm == 0x12 && openedForFile_) {
      algorithm = 0x02;
      prefix = 0;
    }
  }
  WipedBytes data(input->length - prefix);
  if (data.size() != 0) std::memcpy(data.data(), input->value + prefix, data.size());
  const u32 n = static_cast<u32>(data.size());
  const u32 capacity = output->length;
  CK_RV rv;
  if (!idPrime) {
    if (capacity < input->length) {
      TraceMessage("CardGemplus - Response buffer to small");
      return CKR_BUFFER_TOO_SMALL;
    }
    rv = PrepareKeyOperation(key, pin);
    if (rv != CKR_OK) return rv;
    Reverse(data.data(), n);
    rv = Command(0x80, 0xA6, kref, algorithm, nullptr, 0, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to select private key object");
      return rv;
    }
    rv = Command(0x80, 0xEA, 0x00, 0x00, data.data(), n, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to compute RSA");
      return rv;
    }
    u32 got = FirstPart(sm_.on, capacity);
    rv = Command(0x80, 0x86, 0x00, 0x00, nullptr, 0, output->value, &got);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get computed data");
      return rv;
    }
    Reverse(output->value, got);
    output->length = got;
    return CKR_OK;
  }
  if (n > 253) return CKR_FUNCTION_FAILED;
  rv = PrepareKeyOperation(key, pin);
  if (rv != CKR_OK) return rv;
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, kref};
  rv = Command(0x00, kInsMse, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select mse");
    return rv;
  }
  WipedBytes hash(n + 2);
  hash.data()[0] = 0x90;
  hash.data()[1] = static_cast<u8>(n);
  if (n != 0) std::memcpy(hash.data() + 2, data.data(), n);
  rv = Command(0x00, kInsPso, 0x90, 0xA0, hash.data(), n + 2, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to send hash");
    return rv;
  }
  u32 got = FirstPart(sm_.on, capacity);
  u16 sw = 0;
  rv = SendCommand(0x00, kInsPso, 0x9E, 0x9A, nullptr, 0, output->value, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to compute signature");
    return rv;
  }
  while ((sw & 0xFF00) == 0x6100 && got < capacity) {
    u32 more = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, capacity - got);
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, output->value + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv == CKR_OK && more == 0) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get computed signature");
      return rv;
    }
    got += more;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardGemplus::SignEcdsa(u32, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  u8 algorithm = 0;
  if (!EcdsaAlgorithmFor(input->length, &algorithm)) {
    TraceMessage("CardGemplus - Unknown data digest type");
    return CKR_FUNCTION_FAILED;
  }
  const u32 capacity = output->length;
  if (capacity < input->length) {
    TraceMessage("CardGemplus - Response buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (input->length + 2 > 256 || capacity > 256) {
    TraceMessage("CardGemplus - Data buffer too big");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = CKR_OK;
  if (IsIdPrimeClass()) {
    rv = PrepareKeyOperation(key, pin);
    if (rv != CKR_OK) return rv;
  }
  const u8 kref = GetKeyReference(key);
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, kref};
  rv = Command(0x00, kInsMse, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select mse");
    return rv;
  }
  std::vector<u8> hash = {0x90, static_cast<u8>(input->length)};
  hash.insert(hash.end(), input->value, input->value + input->length);
  rv = Command(0x00, kInsPso, 0x90, 0xA0, hash.data(), static_cast<u32>(hash.size()), nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to send hash");
    return rv;
  }
  u8 answer[258];
  u32 got = capacity;
  u16 sw = 0;
  rv = SendCommand(0x00, kInsPso, 0x9E, 0x9A, nullptr, 0, answer, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to compute signature");
    return rv;
  }
  if ((sw & 0xFF00) == 0x6100) {
    u32 more = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, sizeof answer - got);
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get signature");
      return rv;
    }
    got += more;
  }
  if (got == 0 || got > capacity) {
    TraceMessage("CardGemplus - Bad signature length");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(output->value, answer, got);
  output->length = got;
  return CKR_OK;
}

CK_RV CCardGemplus::Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                            const ByteString* input, ByteString* output) {
  SecretScope secret(this);
  if (!input || !output || !output->value || !input->value || !input->length) return CKR_FUNCTION_FAILED;
  const u8 kref = GetKeyReference(key);
  const u32 capacity = output->length;
  CK_RV rv;
  if (!IsIdPrimeClass()) {
    if (capacity < input->length) {
      TraceMessage("CardGemplus - Response buffer to small");
      return CKR_BUFFER_TOO_SMALL;
    }
    rv = PrepareKeyOperation(key, pin);
    if (rv != CKR_OK) return rv;
    WipedBytes data(input->length);
    std::memcpy(data.data(), input->value, input->length);
    Reverse(data.data(), input->length);
    rv = Command(0x80, 0xA6, kref, 0x77, nullptr, 0, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to select private key object");
      return rv;
    }
    u16 sw = 0;
    rv = Command(0x80, 0x1C, 0x00, 0x00, data.data(), input->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to compute RSA");
      return rv;
    }
    u32 got = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, capacity);
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, output->value, &got);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get computed data");
      return rv;
    }
    Reverse(output->value, got);
    output->length = got;
    return CKR_OK;
  }
  rv = PrepareKeyOperation(key, pin);
  if (rv != CKR_OK) return rv;
  u8 algorithm = 0x1A;
  if (mechanism == CKM_RSA_PKCS_OAEP && parameter) {
    switch (static_cast<const EnginePaddingParameters*>(parameter)->hashAlg) {
      case CKM_SHA_1:
        algorithm = 0x1D;
        break;
      case CKM_SHA224:
        algorithm = 0x3D;
        break;
      case CKM_SHA256:
        algorithm = 0x4D;
        break;
      case CKM_SHA384:
        algorithm = 0x5D;
        break;
      case CKM_SHA512:
        algorithm = 0x6D;
        break;
      default:
        break;
    }
  }
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, kref};
  rv = Command(0x00, kInsMse, 0x41, 0xB8, mse, sizeof mse, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select mse");
    return rv;
  }
  std::vector<u8> data = {0x81};
  data.insert(data.end(), input->value, input->value + input->length);
  WipedBytes answer(std::max<u32>(input->length, kShortAnswer) + 256);
  u32 got = FirstPart(sm_.on, input->length);
  u16 sw = 0;
  rv = SendCommand(0x00, kInsPso, 0x80, 0x86, data.data(), static_cast<u32>(data.size()), answer.data(), &got,
                   &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    // Older applets take the cryptogram without its padding indicator.
    const u8 fallback[] = {0x80, 0x01, 0x12, 0x84, 0x01, kref};
    rv = Command(0x00, kInsMse, 0x41, 0xB8, fallback, sizeof fallback, nullptr, nullptr);
    if (rv == CKR_OK) {
      got = FirstPart(sm_.on, input->length);
      rv = SendCommand(0x00, kInsPso, 0x80, 0x84, input->value, input->length, answer.data(), &got, &sw);
      if (rv == CKR_OK) rv = MapStatusWord(sw);
    }
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to decrypt data");
      return rv;
    }
  }
  if ((sw & 0xFF00) == 0x6100) {
    u32 more = sw & 0xFF ? sw & 0xFF : 256;
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer.data() + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get data");
      return rv;
    }
    got += more;
  }
  if (got > capacity) {
    TraceMessage("CardGemplus - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output->value, answer.data(), got);
  output->length = got;
  return CKR_OK;
}

CK_RV CCardGemplus::DeriveKey(u32, CardPath* key, PinRef* pin, const ByteString* peer, ByteString* output) {
  SecretScope secret(this);
  if (!peer || !output || !output->value || !peer->value || !peer->length || peer->length > 250)
    return CKR_FUNCTION_FAILED;
  const u32 capacity = output->length;
  if (capacity < peer->length) {
    TraceMessage("CardGemplus - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::vector<u8> data = {0x00, 0x04};
  data.insert(data.end(), peer->value, peer->value + peer->length);
  if (pin && pin->select && pin->path.length > 2 && SelectPath(&pin->path) != CKR_OK)
    TraceMessage("CardGemplus - Failed to select path");
  CK_RV rv = pin ? VerifyPinChecked(pin) : CKR_OK;
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to verify pin");
    return rv;
  }
  const u8 mse[] = {0x80, 0x01, 0x00, 0x84, 0x01, GetKeyReference(key)};
  rv = Command(0x00, kInsMse, 0x41, 0xB8, mse, sizeof mse, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to set security environment");
    return rv;
  }
  WipedBytes answer(512);
  u32 got = kShortAnswer;
  u16 sw = 0;
  rv = SendCommand(0x00, kInsPso, 0x80, 0x86, data.data(), static_cast<u32>(data.size()), answer.data(), &got,
                   &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to derive key");
    return rv;
  }
  if ((sw & 0xFF00) == 0x6100) {
    u32 more = sw & 0xFF ? sw & 0xFF : 256;
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer.data() + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to get derived key");
      return rv;
    }
    got += more;
  }
  if (got > capacity) {
    TraceMessage("CardGemplus - Bad derived key length");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(output->value, answer.data(), got);
  output->length = got;
  return CKR_OK;
}

// ---- generation and import ---------------------------------------------------------

CK_RV CCardGemplus::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (path->length) {
    rv = SelectPath(path);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to select current directory");
      return rv;
    }
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to verify pin");
      return rv;
    }
  }
  key->keyId = GetKeyReference(path);
  key->valid = 1;
  key->generatedPathLength = 0;
  std::memset(key->generatedPath, 0, sizeof key->generatedPath);
  key->generatedParentLength = 0;
  key->generatedPathSet = 0;
  path->length = 0;
  if (key->generate) {
    rv = GenerateKeyOnCard(key);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to generate key");
  } else {
    rv = WriteKey(key);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to write key");
  }
  if (rv == CKR_OK) RememberPublicKey(key);
  return rv;
}

CK_RV CCardGemplus::GenerateKeyOnCard(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == 1) return GenerateRsaKeyOnCard(key);
  if (key->keyType == 2) return GenerateEcKeyOnCard(key);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardGemplus::GenerateRsaKeyOnCard(CardKeyPair* key) {
  const u32 e = key->publicExponent.length;
  if (e < 1 || e > 8) return CKR_FUNCTION_FAILED;
  std::vector<u8> data = {0x7F, 0x49, static_cast<u8>(e + 2), 0x82, static_cast<u8>(e)};
  data.insert(data.end(), key->publicExponent.value, key->publicExponent.value + e);
  const u8 cla = sm_.on ? 0x0C : 0x00;
  std::vector<u8> answer(528);
  u32 got = FirstPart(sm_.on, static_cast<u32>(answer.size()));
  u16 sw = 0;
  CK_RV rv = SendCommand(cla, kInsGenerate, 0x02, key->keyId, data.data(), static_cast<u32>(data.size()),
                         answer.data(), &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  while (rv == CKR_OK && (sw & 0xFF00) == 0x6100 && got < answer.size()) {
    u32 more = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, static_cast<u32>(answer.size()) - got);
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer.data() + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv == CKR_OK && more == 0) rv = CKR_DEVICE_ERROR;
    got += more;
  }
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to generate public key pair");
    return rv;
  }
  if (got < 9 || answer[0] != 0x7F || answer[1] != 0x49 || answer[2] != 0x82 || answer[6] != 0x82) {
    TraceMessage("CardGemplus - Bad generate public key pair response");
    return CKR_FUNCTION_FAILED;
  }
  const u32 length = static_cast<u32>(answer[7] << 8 | answer[8]);
  if (length > got - 9 || length > sizeof key->modulus.value || length == 0) {
    TraceMessage("CardGemplus - Bad generate public key pair response");
    return CKR_FUNCTION_FAILED;
  }
  if (length * 8 > key->modulusBits) {
    TraceMessage("CardGemplus - Bad size of generated key pair: got %u bits, expected %u bits", length * 8,
                 key->modulusBits);
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(key->modulus.value, answer.data() + 9, length);
  key->modulus.length = length;
  key->modulusBits = length * 8;
  return CKR_OK;
}

CK_RV CCardGemplus::GenerateEcKeyOnCard(CardKeyPair* key) {
  EccCurveParams* curve = EccFindCurveByOid(key->curve, key->curveLength);
  if (!curve) return CKR_FUNCTION_FAILED;
  const char* name = curve->name;
  const u32 n = curve->bytes;
  EccFreeCurve(curve);
  if (!WriteEcKeyComponents(key->keyId, name, nullptr, nullptr, nullptr)) {
    TraceMessage("CardGemplus - Failed to write ecc curve parameters");
    return CKR_FUNCTION_FAILED;
  }
  const u8 cla = sm_.on ? 0x0C : 0x00;
  std::vector<u8> answer(258);
  u32 got = kShortAnswer;
  u16 sw = 0;
  CK_RV rv = SendCommand(cla, kInsGenerate, 0x02, key->keyId, nullptr, 0, answer.data(), &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && (sw & 0xFF00) == 0x6100) {
    u32 more = std::min<u32>(sw & 0xFF ? sw & 0xFF : 256, static_cast<u32>(answer.size()) - got);
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer.data() + got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    got += more;
  }
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to generate public key pair");
    return rv;
  }
  if (got < 2 || answer[0] != 0x7F || answer[1] != 0x49) {
    TraceMessage("CardGemplus - Bad generate key pair response");
    return CKR_FUNCTION_FAILED;
  }
  u32 tag = 0, value = 0, length = 0, inner = 0, innerLength = 0;
  if (!ReadElement(answer.data(), got, 0, &tag, &value, &length) ||
      !ReadElement(answer.data(), value + length, value, &tag, &inner, &innerLength) || tag != 0x86) {
    TraceMessage("CardGemplus - Bad der encoding");
    return CKR_FUNCTION_FAILED;
  }
  const u8* point = answer.data() + inner;
  if (innerLength < 3 || point[0] != 0x04 || (innerLength & 1) == 0 || (innerLength - 1) / 2 != n ||
      n > sizeof key->x) {
    TraceMessage("CardGemplus - Bad point encoding");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(key->x, point + 1, n);
  std::memcpy(key->y, point + 1 + n, n);
  key->coordinateLength = n;
  return CKR_OK;
}

CK_RV CCardGemplus::WriteKey(CardKeyPair* key) {
  SecretScope secret(this);
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == 1) return WriteRsaKey(key, false);
  if (key->keyType == 2) return WriteEcKey(key, false);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardGemplus::WriteRsaKey(CardKeyPair* key, bool publicOnly) {
  SecretScope secret(this);
  if (!key) return CKR_FUNCTION_FAILED;
  const u8 kref = key->keyId;
  const u32 modulusLength = key->modulus.length;
  CK_RV rv;
  if (!publicOnly) {
    const struct {
      u8 tag;
      CardKeyValue256* part;
    } parts[] = {{0x92, &key->prime1},
                 {0x93, &key->prime2},
                 {0x94, &key->coefficient},
                 {0x95, &key->exponent1},
                 {0x96, &key->exponent2}};
    for (const auto& part : parts) {
      const u32 n = std::min<u32>(part.part->length, sizeof part.part->value);
      WipedBytes inner(n + 4);
      u32 at = 0;
      inner.data()[at++] = part.tag;
      if (modulusLength >= 512) {
        inner.data()[at++] = 0x82;
        inner.data()[at++] = static_cast<u8>(n >> 8);
        inner.data()[at++] = static_cast<u8>(n);
      } else if (n >= 128) {
        inner.data()[at++] = 0x81;
        inner.data()[at++] = static_cast<u8>(n);
      } else {
        inner.data()[at++] = static_cast<u8>(n);
      }
      std::memcpy(inner.data() + at, part.part->value, n);
      at += n;
      std::vector<u8> head = {0xB6, 0x03, 0x84, 0x01, kref, 0x7F, 0x48};
      PutLength(&head, at);
      WipedBytes data(head.size() + at);
      std::memcpy(data.data(), head.data(), head.size());
      std::memcpy(data.data() + head.size(), inner.data(), at);
      rv = Command(0x00, kInsPutData, 0x00, 0xFF, data.data(), static_cast<u32>(data.size()), nullptr,
                   nullptr);
      if (rv != CKR_OK) {
        TraceMessage("CardGemplus - Failed to write key component");
        return rv;
      }
    }
  }
  const u32 e = std::min<u32>(key->publicExponent.length, 120);
  std::vector<u8> exponent = {
      0xB6, 0x03, 0x83, 0x01, kref, 0x7F, 0x49, static_cast<u8>(e + 2), 0x82, static_cast<u8>(e)};
  exponent.insert(exponent.end(), key->publicExponent.value, key->publicExponent.value + e);
  rv = Command(0x00, kInsPutData, 0x00, 0xFF, exponent.data(), static_cast<u32>(exponent.size()), nullptr,
               nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to write public key exponent");
    return rv;
  }
  const u32 m = std::min<u32>(modulusLength, sizeof key->modulus.value);
  const u32 outer = m + 4;
  std::vector<u8> modulus = {0xB6,
                             0x03,
                             0x83,
                             0x01,
                             kref,
                             0x7F,
                             0x49,
                             0x82,
                             static_cast<u8>(outer >> 8),
                             static_cast<u8>(outer),
                             0x81,
                             0x82,
                             static_cast<u8>(m >> 8),
                             static_cast<u8>(m)};
  modulus.insert(modulus.end(), key->modulus.value, key->modulus.value + m);
  rv = Command(0x00, kInsPutData, 0x00, 0xFF, modulus.data(), static_cast<u32>(modulus.size()), nullptr,
               nullptr);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to write public key modulus");
  return rv;
}

CK_RV CCardGemplus::WriteEcKey(CardKeyPair* key, bool publicOnly) {
  SecretScope secret(this);
  if (!key || key->keyType != 2) {
    TraceMessage("CardGemplus - Not ecc key");
    return CKR_FUNCTION_FAILED;
  }
  const char* name = nullptr;
  u32 bits = 0;
  if (key->curveLength && EccGetCurveBitsByOid(key->curve, key->curveLength, &bits)) name = CurveNameOf(key);
  if (!name) {
    TraceMessage("CardGemplus - Bad ecc curve");
    return CKR_FUNCTION_FAILED;
  }
  if (key->coordinateLength != (bits + 7) / 8) {
    TraceMessage("CardGemplus - Bad ecc key value");
    return CKR_FUNCTION_FAILED;
  }
  if (!WriteEcKeyComponents(key->keyId, name, key->x, key->y, publicOnly ? nullptr : key->privateValue)) {
    TraceMessage("CardGemplus - Failed to write ecc key value");
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

bool CCardGemplus::WriteEcKeyComponents(u8 reference, const char* curveName, const u8* x, const u8* y,
                                        const u8* privateValue) {
  SecretScope secret(this);
  EccCurveParams* curve = EccFindCurve(curveName);
  if (!curve) return false;
  // Their class asks for secure messaging: never sent in plain.
  if (!sm_.on) ForceSecureMessaging();
  if (!sm_.on) {
    TraceMessage("CardGemplus - Secure messaging required but not on");
    EccFreeCurve(curve);
    return false;
  }
  const u32 n = curve->bytes;
  bool ok = true;
  for (u8 tag = 0x80; ok && tag <= 0x90; ++tag) {
    WipedBytes value(2 * n + 1);
    u32 length = 0;
    switch (tag) {
      case 0x80: {
        u8* der = nullptr;
        if (!OidTextToDerAlloc(curve->oid, &der, &length) || length > value.size()) {
          TraceMessage("CardGemplus - Der encoding failed");
          std::free(der);
          ok = false;
          continue;
        }
        std::memcpy(value.data(), der, length);
        std::free(der);
        break;
      }
      case 0x81:
      case 0x82:
      case 0x83:
      case 0x85: {
        const BnWord* number = tag == 0x81   ? curve->p
                               : tag == 0x82 ? curve->a
                               : tag == 0x83 ? curve->b
                                             : curve->n;
        ok = EccStoreNumber(number, curve->words, value.data(), n);
        length = n;
        break;
      }
      case 0x84:
        value.data()[0] = 0x04;
        ok = EcPointToBytes(curve->g, n, value.data() + 1, value.data() + 1 + n);
        length = 2 * n + 1;
        break;
      case 0x86:
        if (!x || !y || AllZero(x, n) || AllZero(y, n)) continue;
        value.data()[0] = 0x04;
        std::memcpy(value.data() + 1, x, n);
        std::memcpy(value.data() + 1 + n, y, n);
        length = 2 * n + 1;
        break;
      case 0x87:
        value.data()[0] = 0x01;
        length = 1;
        break;
      case 0x90:
        if (!privateValue) continue;
        std::memcpy(value.data(), privateValue, n);
        length = n;
        break;
      default:
        continue;
    }
    if (!ok) break;
    std::vector<u8> component;
    if (tag == 0x80) {
      component.assign(value.data(), value.data() + length);
    } else {
      component.push_back(tag);
      PutLength(&component, length);
      component.insert(component.end(), value.data(), value.data() + length);
    }
    std::vector<u8> head = {0xB6, 0x03, 0x84, 0x01, reference, 0x7F, 0x48};
    PutLength(&head, static_cast<u32>(component.size()));
    WipedBytes data(head.size() + component.size());
    std::memcpy(data.data(), head.data(), head.size());
    std::memcpy(data.data() + head.size(), component.data(), component.size());
    SecureWipe(component.data(), static_cast<u32>(component.size()));
    u16 sw = 0;
    const CK_RV rv = SendCommand(0x0C, kInsPutData, 0x00, 0xFF, data.data(), static_cast<u32>(data.size()),
                                 nullptr, nullptr, &sw);
    if (rv != CKR_OK || sw != 0x9000) {
      TraceMessage("CardGemplus - Failed to write key component %.2Xh", tag);
      ok = false;
    }
  }
  EccFreeCurve(curve);
  return ok;
}

// ---- public keys ------------------------------------------------------------------------

CK_RV CCardGemplus::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  const u8 kref = GetKeyReference(path);
  if (GetRememberedPublicKey(kref, key)) return CKR_OK;
  const u8 type = key->keyType;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (type != 2) {
    rv = ReadRsaPublicKey(kref, key);
    if (rv == CKR_OK) return rv;
  }
  if (type != 1) rv = ReadEcPublicKey(kref, key);
  return rv;
}

CK_RV CCardGemplus::ReadRsaPublicKey(u8 reference, CardKeyPair* key) {
  std::memset(key, 0, sizeof *key);
  key->keyType = 1;
  key->keyId = reference;
  const u8 request[] = {0xB6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x80};
  std::vector<u8> answer(544);
  u32 got = static_cast<u32>(answer.size());
  CK_RV rv = GetKeyData(request, sizeof request, answer.data(), &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read public key data");
    return rv;
  }
  const u8* a = answer.data();
  bool haveModulus = false, haveExponent = false;
  u32 tag = 0, value = 0, length = 0;
  if (got >= 5 && std::memcmp(a, request, 5) == 0 && ReadElement(a, got, 5, &tag, &value, &length) &&
      tag == 0x7F49) {
    const u32 end = value + length;
    for (u32 at = value; at < end;) {
      u32 t = 0, v = 0, l = 0;
      if (!ReadElement(a, end, at, &t, &v, &l)) break;
      if (t == 0x81 && l) {
        StoreTrimmed(a + v, l, key->modulus.value, &key->modulus.length, sizeof key->modulus.value);
        haveModulus = key->modulus.length != 0;
      } else if (t == 0x82 && l) {
        StoreTrimmed(a + v, l, key->publicExponent.value, &key->publicExponent.length,
                     sizeof key->publicExponent.value);
        haveExponent = key->publicExponent.length != 0;
      }
      at = v + l;
    }
  }
  if (!haveModulus || !haveExponent || AllZero(key->modulus.value, key->modulus.length)) {
    TraceMessage("CardGemplus - Public key component missing");
    return CKR_FUNCTION_FAILED;
  }
  key->modulusBits = key->modulus.length * 8;
  key->valid = 1;
  return CKR_OK;
}

CK_RV CCardGemplus::ReadEcPublicKey(u8 reference, CardKeyPair* key) {
  std::memset(key, 0, sizeof *key);
  key->keyType = 2;
  key->keyId = reference;
  u8 request[] = {0xB6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x02, 0x06, 0x00};
  std::vector<u8> answer(256);
  u32 got = static_cast<u32>(answer.size());
  CK_RV rv = GetKeyData(request, sizeof request, answer.data(), &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read curve object identifier");
    return rv;
  }
  const u8* a = answer.data();
  if (got < 10 || std::memcmp(a, request, 6) != 0 || a[7] + 8u != got || a[8] != 0x06 || a[9] + 10u != got ||
      a[9] > 30 || a[9] + 2u > sizeof key->curve) {
    TraceMessage("CardGemplus - Bad curve object identifier");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memcpy(key->curve, a + 8, a[9] + 2u);
  key->curveLength = a[9] + 2u;
  request[8] = 0x86;
  got = static_cast<u32>(answer.size());
  rv = GetKeyData(request, sizeof request, answer.data(), &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read public key point");
    return rv;
  }
  u32 tag = 0, value = 0, length = 0, inner = 0, innerLength = 0;
  if (got < 10 || std::memcmp(a, request, 6) != 0 || !ReadElement(a, got, 5, &tag, &value, &length) ||
      tag != 0x7F49 || !ReadElement(a, value + length, value, &tag, &inner, &innerLength) || tag != 0x86 ||
      a[inner] != 0x04 || (innerLength & 1) == 0 || innerLength < 65 || innerLength > 133) {
    TraceMessage("CardGemplus - Bad public key point");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 n = (innerLength - 1) / 2;
  std::memcpy(key->x, a + inner + 1, n);
  std::memcpy(key->y, a + inner + 1 + n, n);
  key->coordinateLength = n;
  u32 bits = 0;
  if (!EccGetCurveBitsByOid(key->curve, key->curveLength, &bits)) bits = 0;
  key->modulusBits = bits;
  key->valid = 1;
  return CKR_OK;
}

namespace {

// A curve object of n-byte domain parameters, all zero until loaded.
EccCurveParams* NewExplicitCurve(u32 n) {
  auto* curve = static_cast<EccCurveParams*>(std::calloc(1, sizeof(EccCurveParams)));
  if (!curve) return nullptr;
  curve->bytes = n;
  curve->bits = 8 * n;
  curve->words = EccWordsForBytes(n);
  curve->p = EccNumberNewZero(n);
  curve->a = EccNumberNewZero(n);
  curve->b = EccNumberNewZero(n);
  curve->n = EccNumberNewZero(n);
  curve->g = EcPointNewEmpty(n);
  if (!curve->p || !curve->a || !curve->b || !curve->n || !curve->g) {
    EccFreeCurve(curve);
    return nullptr;
  }
  return curve;
}

}  // namespace

bool CCardGemplus::ReadKeyCurve(u8 reference, char* name, u32 capacity) {
  if (!name || !capacity) return false;
  EccCurveParams* curve = nullptr;
  bool complete = true;
  for (u8 tag = 0x81; tag <= 0x85; ++tag) {
    const u8 request[] = {0xA6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x02, tag, 0x00};
    u16 sw = 0;
    CK_RV rv =
        SendCommand(0x00, kInsGetDataObject, 0x00, 0xFF, request, sizeof request, nullptr, nullptr, &sw);
    if (rv != CKR_OK || (sw & 0xFF00) != 0x6100) {
      TraceMessage("CardGemplus - Failed to get key curve component");
      complete = false;
      break;
    }
    u8 answer[256];
    u32 got = sw & 0xFF ? sw & 0xFF : 256;
    sw = 0;
    rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK || sw != 0x9000) {
      TraceMessage("CardGemplus - Failed to read key curve component");
      complete = false;
      break;
    }
    // A6 03 83 01 kref 7F 49 L tag len value: the 7F 49 element ends the
    // answer.
    if (got < 10 || std::memcmp(answer, request, 7) != 0 || answer[7] + 8u != got ||
        answer[7] != answer[9] + 2u || answer[8] != tag)
      continue;
    const u8* value = answer + 10;
    const u32 length = answer[9];
    if (tag == 0x81) {
      if (!length || length > kEcCoordinateSize) continue;
      EccFreeCurve(curve);
      curve = NewExplicitCurve(length);
      if (!curve) break;
      EccLoadBytes(curve->p, value, length);
      continue;
    }
    if (!curve) continue;
    const u32 n = curve->bytes;
    if (tag == 0x84) {
      if (length == 2 * n + 1) EcPointSetBytes(curve->g, value + 1, value + 1 + n, n);
    } else if (length == n) {
      EccLoadBytes(tag == 0x82 ? curve->a : tag == 0x83 ? curve->b : curve->n, value, n);
    }
  }
  bool named =
      complete && curve && EccIdentifyCurve(curve) && curve->name && std::strlen(curve->name) < capacity;
  if (named) std::strcpy(name, curve->name);
  EccFreeCurve(curve);
  return named;
}

bool CCardGemplus::ReadRsaKeyData(u8 reference) {
  if (!IsVersionAtLeast(4, 0)) return true;
  const u8 request[] = {0xB6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x80};
  std::vector<u8> answer(512);
  u32 got = static_cast<u32>(answer.size());
  if (GetKeyData(request, sizeof request, answer.data(), &got) != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read public key data");
    return false;
  }
  return true;
}

bool CCardGemplus::ReadEcKeyData(u8 reference) {
  if (!IsVersionAtLeast(4, 0)) return true;
  const u8 request[] = {0xB6, 0x03, 0x83, 0x01, reference, 0x7F, 0x49, 0x02, 0x06, 0x00};
  std::vector<u8> answer(512);
  u32 got = static_cast<u32>(answer.size());
  if (GetKeyData(request, sizeof request, answer.data(), &got) != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read public key data");
    return false;
  }
  return true;
}

bool CCardGemplus::IsKeySizeSupported(u32 keyKind, u32 bits, u32, u32 keyReference) {
  const u8 kref = static_cast<u8>(keyReference);
  if (keyKind == 0 && (bits == 0 || (bits >= 1024 && bits <= 4096))) return ReadRsaKeyData(kref);
  if (keyKind == 3 && (bits == 0 || (bits >= 256 && bits <= 521))) return ReadEcKeyData(kref);
  return false;
}

// ---- deletion ----------------------------------------------------------------------------

CK_RV CCardGemplus::DeleteKey(u8 reference, u32 bits, PinRef* pin) {
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = reference;
  CardKeyPair* present = new (std::nothrow) CardKeyPair{};
  if (!present) return CKR_HOST_MEMORY;
  if (ReadPublicKey(&path, present) != CKR_OK) {
    TraceMessage("CardGemplus - No key available (0x%.2X)", reference);
    delete present;
    return CKR_OK;
  }
  CK_RV rv = pin ? VerifyPinChecked(pin) : CKR_OK;
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to verify pin");
    delete present;
    return rv;
  }
  const u8 type = present->keyType;
  u32 size = present->modulusBits ? present->modulusBits : bits;
  delete present;
  if (HasExtendedCommands()) {
    const u8 data[] = {0xB6, 0x03, 0x84, 0x01, reference};
    rv = Command(0x00, kInsEraseKey, 0x00, 0x00, data, sizeof data, nullptr, nullptr);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to erase assymetric key pair");
  } else if (size) {
    TraceMessage("CardGemplus - Write empty %u bits key (0x%.2X)", size, reference);
    CardKeyPair* empty = new (std::nothrow) CardKeyPair{};
    if (!empty) {
      RememberPublicKey(nullptr);
      return CKR_HOST_MEMORY;
    }
    empty->keyType = type;
    empty->keyId = reference;
    if (type == 1) {
      empty->modulusBits = size;
      empty->modulus.length = std::min<u32>(size / 8, sizeof empty->modulus.value);
      for (CardKeyValue256* part :
           {&empty->prime1, &empty->prime2, &empty->exponent1, &empty->exponent2, &empty->coefficient})
        part->length = std::min<u32>(size / 16, sizeof part->value);
      empty->publicExponent.length = 3;
      empty->publicExponent.value[0] = 0x01;
      empty->publicExponent.value[2] = 0x01;
    } else {
      u8 oid[kEcCurveSize];
      u32 oidLength = sizeof oid;
      if (EccEncodeCurveOid(size, oid, &oidLength)) {
        std::memcpy(empty->curve, oid, oidLength);
        empty->curveLength = oidLength;
      }
      empty->coordinateLength = (size + 7) / 8;
      empty->privateLength = empty->coordinateLength;
    }
    rv = WriteKey(empty);
    if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to write key");
    delete empty;
  }
  if (serialNumber_.GetLength()) {
    CardPath containers{};
    KeyContainerPath(&containers);
    if (SelectPath(&containers) != CKR_OK)
      TraceMessage("CardGemplus - EF(5034) missing, will use EF(UnusedSpace) instead");
  }
  RememberPublicKey(nullptr);
  return rv;
}

CK_RV CCardGemplus::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path || path->length) return CKR_FUNCTION_FAILED;
  const u8 reference = GetKeyReference(path);
  if (!reference) return CKR_FUNCTION_FAILED;
  return DeleteKey(reference, path->maxLength, pin);
}

CK_RV CCardGemplus::GetKeyObjectSize(u32 bits, u32* first, u32* second) {
  if (first) *first = bits;
  if (second) *second = bits;
  return CKR_OK;
}

CK_RV CCardGemplus::PutDataObject(u16 tag, const u8* value, u32 length) {
  if (length + 3 >= 127 || (length && !value)) return CKR_FUNCTION_FAILED;
  WipedBytes data(length + 5);
  data.data()[0] = 0xA5;
  data.data()[1] = static_cast<u8>(length + 3);
  data.data()[2] = static_cast<u8>(tag >> 8);
  data.data()[3] = static_cast<u8>(tag);
  data.data()[4] = static_cast<u8>(length);
  if (length) std::memcpy(data.data() + 5, value, length);
  const CK_RV rv = Command(0x00, kInsPutData, 0x00, 0xFF, data.data(), length + 5, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardGemplus - Failed to put data");
  return rv;
}

void CCardGemplus::KeyContainerPath(CardPath* path) {
  *path = CardPath{};
  path->value = path->inlineStorage;
  std::vector<u8> bytes(serialNumber_.GetData(), serialNumber_.GetData() + serialNumber_.GetLength());
  bytes.push_back(0x50);
  bytes.push_back(0x34);
  CardPathSet(path, bytes.data(), static_cast<u32>(bytes.size()));
}

bool CCardGemplus::CheckKeyUsage(const Pkcs15KeyEntry* entry, u32 requested) {
  if (!entry) return false;
  constexpr u32 kNeedsUsage = kPkcs15FlagEncrypt | kPkcs15FlagWrap | kPkcs15FlagDerive;
  if (!(requested & kNeedsUsage)) return true;
  u32 usage = 0;
  DerPkcs15GetKeyUsage(entry->key.usage, &usage);
  const struct {
    u32 flag;
    const char* refusal;
  } checks[] = {{kPkcs15FlagSign, "CardGemplus - Sign operation not allowed"},
                {kPkcs15FlagEncrypt, "CardGemplus - Decrypt operation not allowed"},
                {kPkcs15FlagWrap, "CardGemplus - Unwrap operation not allowed"},
                {kPkcs15FlagDerive, "CardGemplus - Derive operation not allowed"}};
  bool allowed = true;
  for (const auto& check : checks) {
    if ((requested & check.flag) && !(usage & check.flag)) {
      TraceMessage("%s", check.refusal);
      allowed = false;
    }
  }
  return allowed;
}

CK_RV CCardGemplus::FindFreeFileId(u32 kind, u32 objectFlags, u32 size, CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  if (!(objectFlags & kPkcs15FlagNotExtractable)) {
    TraceMessage("CardGemplus - Only ask for private key path is supported");
    return CKR_FUNCTION_FAILED;
  }
  const std::vector<u8> identifier(path->value, path->value ? path->value + path->length : path->value);
  const u32 bits = path->maxLength ? path->maxLength : size;
  CardPath containers{};
  KeyContainerPath(&containers);
  WipedBytes content(16384);
  ByteString out{static_cast<u32>(content.size()), content.data()};
  CK_RV rv = ReadFile(&containers, &out, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read EF(Key Containers Info)");
    return rv;
  }
  const u32 end = std::min<u32>(out.length, static_cast<u32>(content.size()));
  auto entry = std::make_unique<Pkcs15KeyEntry>();
  auto present = std::make_unique<CardKeyPair>();
  u32 reference = 0;
  for (u32 at = 0; at < end;) {
    u32 tag = 0, value = 0, length = 0;
    if (!ReadElement(content.data(), end, at, &tag, &value, &length)) break;
    *entry = Pkcs15KeyEntry{};
    if (DerPkcs15DecodePrivateKey(entry.get(), content.data() + at, value + length - at) != kDerOk) break;
    at = value + length;
    const bool rsa = entry->kind == kPkcs15KeyRsa;
    const u32 entryReference = entry->key.keyReference.present ? entry->key.keyReference.value : 0;
    const int labelLength = static_cast<int>(entry->common.label.length);
    const char* label = reinterpret_cast<const char*>(entry->common.label.data);
    if (rsa) {
      TraceMessage("CardGemplus - Found rsa 0x%.2X 0x%.4X '%.*s'", entryReference,
                   entry->modulusLength.present ? entry->modulusLength.value : 0, labelLength, label);
    } else if (entry->kind == kPkcs15KeyEc) {
      TraceMessage("CardGemplus - Found ecc 0x%.2X '%.*s'", entryReference, labelLength, label);
    }
    const bool wantedType = (kind == 0 && rsa) || (kind == 3 && entry->kind == kPkcs15KeyEc);
    const bool sameId =
        entry->key.iD.length == identifier.size() &&
        (identifier.empty() || std::memcmp(entry->key.iD.data, identifier.data(), identifier.size()) == 0);
    if (!wantedType || !sameId || !entry->key.keyReference.present || entryReference > 0xFF) continue;
    if (rsa && (!entry->modulusLength.present || entry->modulusLength.value != bits)) continue;
    reference = entryReference;
    if (!CheckKeyUsage(entry.get(), objectFlags)) continue;
    CardPath keyPath{};
    InitPathRecord(reference, &keyPath);
    *present = CardKeyPair{};
    if (ReadPublicKey(&keyPath, present.get()) != CKR_OK) {
      TraceMessage("CardGemplus - Key id %.2X available", reference);
      break;
    }
    TraceMessage("CardGemplus - Key id %.2X in use", reference);
    reference = 0;
  }
  if (!reference) return CKR_DEVICE_MEMORY_CARD;
  const u32 maxLength = path->maxLength;
  InitPathRecord(reference, path);
  path->maxLength = maxLength;
  return CKR_OK;
}

CK_RV CCardGemplus::DeleteAllKeys(PinRef* pin) {
  CardPath path{};
  KeyContainerPath(&path);
  std::vector<u8> content(1024);
  ByteString out{static_cast<u32>(content.size()), content.data()};
  CK_RV rv = ReadFile(&path, &out, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read EF(Rsa Key Containers Info)");
    return rv;
  }
  // The first failure is the answer; the other keys are still deleted.
  CK_RV first = CKR_OK;
  const u32 size = std::min<u32>(out.length, static_cast<u32>(content.size()));
  auto entry = std::make_unique<Pkcs15KeyEntry>();
  auto present = std::make_unique<CardKeyPair>();
  for (u32 at = 0; at < size;) {
    u32 tag = 0, value = 0, length = 0;
    if (!ReadElement(content.data(), size, at, &tag, &value, &length)) break;
    const u32 end = value + length;
    if (DerPkcs15DecodePrivateKey(entry.get(), content.data() + at, end - at) != kDerOk) break;
    at = end;
    const u32 reference = entry->key.keyReference.present ? entry->key.keyReference.value : 0;
    const u32 bits = entry->modulusLength.present ? entry->modulusLength.value : 0;
    TraceMessage("CardGemplus - Found 0x%.2X 0x%.4X '%.*s'", reference, bits,
                 static_cast<int>(entry->common.label.length),
                 reinterpret_cast<const char*>(entry->common.label.data));
    if (!reference || reference > 0xFF) continue;
    CardPath keyPath{};
    keyPath.value = keyPath.inlineStorage;
    keyPath.reference = reference;
    *present = CardKeyPair{};
    if (ReadPublicKey(&keyPath, present.get()) != CKR_OK) continue;
    rv = DeleteKey(static_cast<u8>(reference), bits, pin);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to delete key");
      if (first == CKR_OK) first = rv;
    }
  }
  SecureWipe(content.data(), static_cast<u32>(content.size()));
  return first;
}
