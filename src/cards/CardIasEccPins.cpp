// The PINs, key-based authentication and private-key operations of
// CCardIasEcc.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cards/CardIasEcc.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "system/Protect.h"

namespace {

constexpr const char* kIasEccSection = "SmartCard IAS ECC";
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsInternalAuthenticate = 0x88;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsPutData = 0xDB;
constexpr u8 kClaChain = 0x10;
constexpr u32 kAnswer = 256;
constexpr u32 kDecipherPart = 255;
constexpr CK_RV kPinLengthRange = 0xA1;
constexpr CK_RV kKeySizeRange = 0x13;

constexpr u32 kMechanismRsaPkcs = 0x0001;
constexpr u32 kMechanismRsaX509 = 0x0003;
constexpr u32 kMechanismRsaOaep = 0x0009;
constexpr u32 kMechanismRsaPss = 0x000D;
constexpr u32 kMechanismEcdsa = 0x1041;

struct HashRow {
  u32 plain;
  u32 digestInfo;
  u8 dst;
  u8 ht;
};
const HashRow kHashes[] = {
    {20, 35, 0x12, 0x10}, {28, 47, 0x32, 0x30}, {32, 51, 0x42, 0x40}, {48, 67, 0x52, 0x50}, {64, 83, 0x62, 0x60},
};

bool IsKeyBased(const PinRef* pin) {
  if (pin->kind != kPinKindOfficer && !(pin->kind & kPinKindUnblock)) return false;
  if (pin->length == 16 || pin->length == 24) return true;
  if (pin->length != 8) return false;
  for (u32 i = 0; i < 8; ++i) {
    if (pin->value[i] < '0' || pin->value[i] > '9') return true;
  }
  return false;
}

bool AllZero(const u8* bytes, u32 length) {
  u8 any = 0;
  for (u32 i = 0; i < length; ++i) any |= bytes[i];
  return any == 0;
}

}  // namespace

bool CCardIasEcc::GetAdministrationKey(u8 key[24]) {
  char text[2 * 24 + 3] = {};
  if (!GetSettingText(kIasEccSection, "AdministrationKey", 0, text, sizeof text)) return false;
  const int got = HexDecode(text, static_cast<u32>(std::strlen(text)), key, 24);
  SecureWipe(text, sizeof text);
  if (got == 24) return true;
  if (got == 16) {
    std::memcpy(key + 16, key, 8);
    return true;
  }
  SecureWipe(key, 24);
  TraceMessage("CardIASECC - Bad administration key setting");
  return false;
}

// Commands that carry PINs or keys go out through the secret transport and
// their buffer is wiped.
CK_RV CCardIasEcc::SendPinCommand(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u16* sw) {
  if (length > 255) return CKR_FUNCTION_FAILED;
  // Inside a session the value travels enciphered.
  if (sm_.active && length) {
    SecretScope secret(this);
    return SendCommand(classByte_, ins, p1, p2, data, length, nullptr, nullptr, sw);
  }
  u8 command[5 + 255];
  u32 n = 0;
  command[n++] = classByte_;
  command[n++] = ins;
  command[n++] = p1;
  command[n++] = p2;
  if (length) {
    command[n++] = static_cast<u8>(length);
    std::memcpy(command + n, data, length);
    n += length;
  }
  u8 answer[kAnswer + 2];
  ByteString sent{n, command};
  ByteString received{sizeof answer, answer};
  CK_RV rv = TransmitSecret(&sent, &received);
  SecureWipe(command, sizeof command);
  lastSw_ = 0;
  if (rv != CKR_OK) return rv;
  if (received.length < 2) return CKR_DEVICE_ERROR;
  *sw = static_cast<u16>((answer[received.length - 2] << 8) | answer[received.length - 1]);
  lastSw_ = *sw;
  SecureWipe(answer, sizeof answer);
  return CKR_OK;
}

CK_RV CCardIasEcc::ExternalAuthenticateRecord(const ByteString* cryptogram) {
  SecretScope secret(this);
  if (!cryptogram || (cryptogram->length && !cryptogram->value)) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv = SendPinCommand(kInsExternalAuthenticate, 0, 0, cryptogram->value, cryptogram->length, &sw);
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCardIasEcc::GetChallenge(u32 kind, ByteString* out) {
  if (!out) return CKR_FUNCTION_FAILED;
  const bool eight = out->length == 8;
  if (eight) {
    static const u8 kMse[] = {0x80, 0x01, 0x9C, 0x83, 0x01, 0x01};
    if (Command(classByte_, kInsMse, 0x81, 0xA4, kMse, sizeof kMse, nullptr, nullptr, nullptr) != CKR_OK) {
      TraceMessage("CardIASECC - Failed to set security environment");
    }
  }
  CK_RV rv = CCard::GetChallenge(kind, out);
  if (rv != CKR_OK || !eight || out->length != 8) return rv;
  challengeResponseValid_ = false;
  u8 key[24];
  if (GetAdministrationKey(key)) {
    std::memcpy(challengeResponse_, out->value, 8);
    challengeResponseValid_ = DesEncryptCbc(challengeResponse_, 8, key, sizeof key) == 0;
    SecureWipe(key, sizeof key);
  }
  SetChallengeMode(true);
  return CKR_OK;
}

CK_RV CCardIasEcc::AuthenticateKey(PinRef* pin) {
  u8 response[8];
  if (pin->length == 8 && IsChallengeMode()) {
    if (AllZero(pin->value, 8)) {
      // Without a configured administration key there is no precomputed
      // response to stand in for an all-zero value.
      if (!challengeResponseValid_) {
        TraceMessage("CardIASECC - Failed to verify challenge");
        return CKR_PIN_INCORRECT_CARD;
      }
      std::memcpy(response, challengeResponse_, 8);
    } else {
      std::memcpy(response, pin->value, 8);
    }
  } else {
    u8 key[16];
    std::memcpy(key, pin->value, 8);
    std::memcpy(key + 8, pin->length == 8 ? pin->value : pin->value + 8, 8);
    ByteString challenge{8, response};
    CK_RV rv = GetChallenge(0, &challenge);
    if (rv != CKR_OK || challenge.length != 8) {
      SecureWipe(key, sizeof key);
      TraceMessage("CardIASECC - Failed to get random data");
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    const u32 failed = DesEncryptCbc(response, 8, key, sizeof key);
    SecureWipe(key, sizeof key);
    if (failed) {
      TraceMessage("CardIASECC - Failed to encrypt random data");
      return CKR_FUNCTION_FAILED;
    }
  }
  ByteString cryptogram{8, response};
  CK_RV rv = ExternalAuthenticateRecord(&cryptogram);
  SecureWipe(response, sizeof response);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to verify challenge");
  return rv;
}

CK_RV CCardIasEcc::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin || pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  if (IsKeyBased(pin)) return AuthenticateKey(pin);
  if (pin->kind == kPinKindNone) return CKR_OK;
  u16 sw = 0;
  CK_RV rv = SendPinCommand(kInsVerify, 0x00, pin->reference, pin->value, pin->length, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6700) return kPinLengthRange;
  return MapStatusWord(sw);
}

CK_RV CCardIasEcc::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  if (oldPin->length + newPin->length + 12 > 256) {
    TraceMessage("CardIASECC - Bad pin data");
    return kPinLengthRange;
  }
  u8 buffer[256];
  CK_RV rv;
  if (oldPin->kind == kPinKindOfficer) {
    const u32 n = newPin->length;
    if (n != 8 && n != 16 && n != 24) {
      TraceMessage("CardIASECC - Bad SO key size");
      return kKeySizeRange;
    }
    static const u8 kMf[] = {0x3F, 0x00};
    rv = Command(classByte_, kInsSelect, 0x00, 0x04, kMf, sizeof kMf, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select MF");
      return rv;
    }
    rv = VerifyPinChecked(oldPin);
    if (rv != CKR_OK) return rv;
    u8 key[24];
    if (n == 8) {
      for (u32 i = 0; i < 3; ++i) std::memcpy(key + 8 * i, newPin->value, 8);
    } else if (n == 16) {
      std::memcpy(key, newPin->value, 16);
      std::memcpy(key + 16, newPin->value, 8);
    } else {
      std::memcpy(key, newPin->value, 24);
    }
    static const u8 kHead[] = {0x70, 0x2A, 0xBF, 0x8A, 0x01, 0x26, 0xA2, 0x24, 0x91, 0x10};
    u32 at = 0;
    std::memcpy(buffer, kHead, sizeof kHead);
    at += sizeof kHead;
    std::memcpy(buffer + at, key, 16);
    at += 16;
    buffer[at++] = 0x90;
    buffer[at++] = 0x10;
    if (n == 24) {
      std::memcpy(buffer + at, key + 16, 8);
      std::memcpy(buffer + at + 8, key, 8);
    } else {
      std::memcpy(buffer + at, key, 16);
    }
    at += 16;
    SecureWipe(key, sizeof key);
    u16 sw = 0;
    rv = SendPinCommand(kInsPutData, 0x3F, 0xFF, buffer, at, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to update key data");
  } else {
    std::memcpy(buffer, oldPin->value, oldPin->length);
    std::memcpy(buffer + oldPin->length, newPin->value, newPin->length);
    u16 sw = 0;
    rv = SendPinCommand(kInsChangeReference, 0x00, oldPin->reference, buffer, oldPin->length + newPin->length, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to update pin data");
  }
  SecureWipe(buffer, sizeof buffer);
  return rv;
}

CK_RV CCardIasEcc::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || newPin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  CK_RV rv = VerifyPin(unblock);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to verify puk");
    return rv;
  }
  u16 sw = 0;
  rv = SendPinCommand(kInsResetRetryCounter, 0x02, newPin->reference, newPin->value, newPin->length, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to set new pin");
  SetPinTries(newPin, kPinTriesUnknown);
  return rv;
}

u32 CCardIasEcc::GetPinTries(const PinRef* pin, bool queryCard) {
  if (pin && queryCard && (pin->kind == kPinKindUser || pin->kind == kPinKindSecond)) {
    u16 sw = 0;
    if (SendPinCommand(kInsVerify, 0x00, pin->reference, nullptr, 0, &sw) == CKR_OK) {
      if ((sw & 0xFFF0) == 0x63C0) {
        SetPinTries(pin, sw & 0x0F);
      } else if (sw == 0x6983 || sw == 0x6984) {
        SetPinTries(pin, 0);
      }
    }
  }
  return CCard::GetPinTries(pin, queryCard);
}

// ---- private-key operations ----

CK_RV CCardIasEcc::SetEnvironment(u8 p1, u8 p2, const u8* data, u32 length) {
  CK_RV rv = Command(classByte_, kInsMse, p1, p2, data, length, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to set security environment");
  return rv;
}

CK_RV CCardIasEcc::ComputeSignature(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, ByteString* output,
                                    u16* sw) {
  const u32 capacity = output->length;
  u32 got = std::min(capacity, kAnswer);
  u16 status = 0;
  CK_RV rv = Command(classByte_, ins, p1, p2, data, length, output->value, &got, &status);
  if (sw) *sw = status;
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("CardIASECC - Failed to perform security operation");
    return rv;
  }
  rv = FetchRemaining(&status, output->value, &got, capacity);
  if (rv == CKR_OK) rv = MapStatusWord(status);
  // More waits behind 61xx than the buffer takes: a cut signature is no
  // signature.
  if (rv == CKR_OK && (status >> 8) == 0x61) rv = CKR_BUFFER_TOO_SMALL;
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("CardIASECC - Failed to get computed data");
    return rv;
  }
  output->length = got;
  return CKR_OK;
}

u8 CCardIasEcc::OperationKeyReference(const CardPath* key) {
  u8 ref = GetKeyReference(key);
  if (cardType_ == kCardTypeIasEcc && key && key->length > 3) ref |= 0x80;
  return ref;
}

CK_RV CCardIasEcc::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!key || !input || !output || (input->length && !input->value) || !output->value) return CKR_FUNCTION_FAILED;
  if (key->length) {
    CK_RV rv = SelectPath(key);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select key path");
      return rv;
    }
  }
  switch (mechanism) {
    case kMechanismRsaPkcs:
    case kMechanismRsaX509:
    case kMechanismRsaOaep:
    case kMechanismRsaPss:
      return SignRsa(mechanism, key, pin, input, output);
    case kMechanismEcdsa:
      return SignEcdsa(mechanism, key, pin, input, output);
    default:
      return CKR_FUNCTION_FAILED;
  }
}

CK_RV CCardIasEcc::SignRsa(u32, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  const u8 ref = OperationKeyReference(key);
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  u8 usage = 0;
  if (GetKeyInfo(ref, nullptr, nullptr, &usage) != CKR_OK || (usage & 0x20)) {
    const u8 mse[] = {0x84, 0x01, ref, 0x80, 0x01, 0x02};
    CK_RV rv = SetEnvironment(0x41, 0xA4, mse, sizeof mse);
    if (rv != CKR_OK) return rv;
    return ComputeSignature(kInsInternalAuthenticate, 0, 0, input->value, input->length, output, nullptr);
  }
  const HashRow* hash = nullptr;
  for (const HashRow& row : kHashes) {
    if (input->length == row.plain || input->length == row.digestInfo) hash = &row;
  }
  if (!hash) {
    TraceMessage("CardIASECC - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithm supported");
    return CKR_DEVICE_ERROR;
  }
  const u8* digest = input->value + input->length - hash->plain;
  const u8 dst[] = {0x84, 0x01, ref, 0x80, 0x01, hash->dst};
  if (IsGemalto()) {
    const u8 ht[] = {0x80, 0x01, hash->ht};
    CK_RV rv = SetEnvironment(0x41, 0xAA, ht, sizeof ht);
    if (rv == CKR_OK) rv = SetEnvironment(0x41, 0xB6, dst, sizeof dst);
    if (rv == CKR_OK) {
      u8 data[2 + 64 + 8 + 2] = {};
      u32 n = 0;
      data[n++] = 0x90;
      data[n++] = static_cast<u8>(hash->plain + 8);
      std::memcpy(data + n, digest, hash->plain);
      n += hash->plain + 8;
      data[n++] = 0x80;
      data[n++] = 0x00;
      rv = Command(classByte_, kInsPso, 0x90, 0xA0, data, n, nullptr, nullptr, nullptr);
      if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to send digest to card");
    }
    if (rv == CKR_OK) {
      const u32 capacity = output->length;
      rv = ComputeSignature(kInsPso, 0x9E, 0x9A, nullptr, 0, output, nullptr);
      if (rv == CKR_OK) return CKR_OK;
      output->length = capacity;
    }
    TraceMessage("CardIASECC - Card-side hash completion failed, signing the hash");
  }
  CK_RV rv = SetEnvironment(0x41, 0xB6, dst, sizeof dst);
  if (rv != CKR_OK) return rv;
  return ComputeSignature(kInsPso, 0x9E, 0x9A, digest, hash->plain, output, nullptr);
}

CK_RV CCardIasEcc::SignEcdsa(u32, CardPath* key, PinRef* pin, const ByteString* hash, ByteString* output) {
  const u8 ref = GetKeyReference(key);
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  u8 alg = 0;
  switch (hash->length) {
    case 20: alg = 0x14; break;
    case 28: alg = 0x34; break;
    case 32: alg = 0x44; break;
    case 48: alg = 0x54; break;
    case 64: alg = 0x64; break;
    default:
      TraceMessage("CardIASECC - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithm supported");
      return CKR_DEVICE_ERROR;
  }
  const u8 mse[] = {0x84, 0x01, ref, 0x80, 0x01, alg};
  CK_RV rv = SetEnvironment(0x41, 0xB6, mse, sizeof mse);
  if (rv != CKR_OK) return rv;
  return ComputeSignature(kInsPso, 0x9E, 0x9A, hash->value, hash->length, output, nullptr);
}

CK_RV CCardIasEcc::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                           ByteString* output) {
  SecretScope secret(this);
  if (!key || !input || !output || !input->value || !output->value) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  const u8 mse[] = {0x84, 0x01, OperationKeyReference(key), 0x80, 0x01,
                    static_cast<u8>(mechanism == kMechanismRsaOaep ? 0x2A : 0x1A)};
  rv = SetEnvironment(0x41, 0xB8, mse, sizeof mse);
  if (rv != CKR_OK) return rv;
  const u32 total = input->length + 1;
  std::unique_ptr<u8[]> data(new (std::nothrow) u8[total]);
  if (!data) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  data[0] = 0x81;
  std::memcpy(data.get() + 1, input->value, input->length);
  const u32 capacity = output->length;
  u32 done = 0;
  u32 got = 0;
  u16 sw = 0;
  while (done < total) {
    const u32 n = std::min(kDecipherPart, total - done);
    const bool last = done + n >= total;
    got = last ? std::min(capacity, kAnswer) : 0;
    rv = Command(last ? 0x00 : kClaChain, kInsPso, 0x80, 0x86, data.get() + done, n, last ? output->value : nullptr,
                 last ? &got : nullptr, &sw);
    if (rv != CKR_OK) break;
    done += n;
  }
  SecureWipe(data.get(), total);
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("CardIASECC - Failed to perform security operation");
    return rv;
  }
  rv = FetchRemaining(&sw, output->value, &got, capacity);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && (sw >> 8) == 0x61) rv = CKR_BUFFER_TOO_SMALL;
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("CardIASECC - Failed to get computed data");
    return rv;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardIasEcc::DeriveKey(u32, CardPath* key, PinRef* pin, const ByteString* peer, ByteString* output) {
  SecretScope secret(this);
  if (!key || !peer || !output || !peer->value || !output->value) return CKR_FUNCTION_FAILED;
  if (output->length < peer->length) {
    TraceMessage("CardIASECC - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (peer->length > 2 * kEcCoordinateSize) return CKR_FUNCTION_FAILED;
  CK_RV rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  const u8 mse[] = {0x80, 0x01, 0x0B, 0x84, 0x01, GetKeyReference(key)};
  rv = SetEnvironment(0x41, 0xB8, mse, sizeof mse);
  if (rv != CKR_OK) return rv;
  u8 data[2 + 2 * kEcCoordinateSize];
  data[0] = 0x00;
  data[1] = 0x04;
  std::memcpy(data + 2, peer->value, peer->length);
  return AgreeKey(data, peer->length + 2, output);
}

CK_RV CCardIasEcc::AgreeKey(const u8* data, u32 length, ByteString* output) {
  SecretScope agreed(this);
  u8 secret[kAnswer];
  u32 got = sizeof secret;
  u16 sw = 0;
  CK_RV rv = Command(classByte_, kInsPso, 0x80, 0x86, data, length, secret, &got, &sw);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to derive key");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Command(classByte_, 0xC0, 0, 0, nullptr, 0, secret, &got, &sw);
    if (rv != CKR_OK) {
      SecureWipe(secret, sizeof secret);
      TraceMessage("CardIASECC - Failed to get derived key");
      return rv;
    }
  }
  if (got > output->length) {
    SecureWipe(secret, sizeof secret);
    TraceMessage("CardIASECC - Bad derived key length");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(output->value, secret, got);
  output->length = got;
  SecureWipe(secret, sizeof secret);
  return CKR_OK;
}
