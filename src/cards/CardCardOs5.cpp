/*
 * Runs private-key operations on a CardOS 5 card and refuses file and PIN object creation. Sign
 * and Decrypt select the key path, verify the PIN if one is given, name the key in a MANAGE
 * SECURITY ENVIRONMENT command and then send PERFORM SECURITY OPERATION; DeriveKey does the same
 * without selecting the path. The environment must be set first, because the operation command
 * carries only data and no key reference. Output buffers carry their room in the length field on
 * entry and the result size on success.
 */
#include "cards/CardCardOs5.h"

#include <algorithm>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsManageEnvironment = 0x22;
constexpr u8 kInsPerformOperation = 0x2A;
constexpr u8 kInsGetResponse = 0xC0;
// Mechanism numbers as PKCS #11 defines them, so callers' values are compared without translation.
constexpr u32 kRsaPkcs = 1;
constexpr u32 kRsaX509 = 3;
constexpr u32 kRsaOaep = 9;
constexpr u32 kEcdsa = 0x1041;
// The most data a short response APDU can return; longer results have to be fetched in further
// pieces.
constexpr u32 kAnswer = 256;
constexpr u32 kMaxInput = 512;

}  // namespace

CCardCardOs5::CCardCardOs5(CReader* reader) : CCardSiemens(reader) {
  vendor_ = "Atos";
  SetVersion(5, 0);
  blockSize_ = 16;
}

CCardCardOs5::~CCardCardOs5() = default;

// The mechanism is examined only after selection and PIN verification, so an unsupported one still
// costs a PIN check before CKR_MECHANISM_INVALID comes back.
CK_RV CCardCardOs5::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!key || !input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(key);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select key path");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  switch (mechanism) {
    case kRsaPkcs:
    case kRsaX509:
    case kRsaOaep:
      return SignRsa(key, input, output);
    case kEcdsa:
      return SignEcdsa(key, input, output);
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// The three RSA mechanisms share this path and the input goes to the card unchanged, so any
// formatting a mechanism needs has to be in the input already.
CK_RV CCardCardOs5::SignRsa(const CardPath* key, const ByteString* input, ByteString* output) {
  if (input->length > kMaxInput) return CKR_FUNCTION_FAILED;
  // The room must be saved before the length is cleared; from here on a failure leaves the caller
  // with length 0.
  const u32 capacity = output->length;
  output->length = 0;
  const u8 environment[] = {0x84, 0x01, GetKeyReference(key), 0x80, 0x01, 0x10};
  // P1 41 with P2 B6 sets the digital signature template: tag 84 holds the key reference, tag 80
  // the algorithm reference.
  CK_RV rv = Command(0x00, kInsManageEnvironment, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr,
                     nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  u32 got = std::min<u32>(capacity, kAnswer);
  u16 sw = 0;
  SetNoChaining(true);
  rv = Command(0x00, kInsPerformOperation, 0x9E, 0x9A, input->value, input->length, output->value, &got, &sw,
               kCardTimeoutKeyOperation);
  // Reset before the result is checked, so a failed command does not leave the setting on for
  // later commands.
  SetNoChaining(false);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to perform security operation");
    return rv;
  }
  rv = CollectRest(sw, output->value, &got, capacity, "CardSiemens - Signature buffer too small",
                   "CardSiemens - Failed to get signature");
  if (rv != CKR_OK) return rv;
  output->length = got;
  return CKR_OK;
}

// The algorithm reference follows from the input length alone, so the input must be the bare
// digest: 32 bytes select 0x44, while a digest with a DigestInfo prefix matches no case and is
// refused before anything is sent.
CK_RV CCardCardOs5::SignEcdsa(const CardPath* key, const ByteString* input, ByteString* output) {
  u8 algorithm = 0;
  switch (input->length) {
    case 20:
      algorithm = 0x14;
      break;
    case 28:
      algorithm = 0x34;
      break;
    case 32:
      algorithm = 0x44;
      break;
    case 48:
      algorithm = 0x54;
      break;
    case 64:
      algorithm = 0x64;
      break;
    default:
      TraceMessage("CardSiemens - Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512 digest algorithms supported");
      return CKR_DEVICE_ERROR;
  }
  const u32 capacity = output->length;
  output->length = 0;
  const u8 environment[] = {0x84, 0x01, GetKeyReference(key), 0x80, 0x01, algorithm};
  CK_RV rv = Command(0x00, kInsManageEnvironment, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr,
                     nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  u32 got = std::min<u32>(capacity, kAnswer);
  u16 sw = 0;
  rv = Command(0x00, kInsPerformOperation, 0x9E, 0x9A, input->value, input->length, output->value, &got, &sw);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to perform security operation");
    return rv;
  }
  rv = CollectRest(sw, output->value, &got, capacity, "CardSiemens - Signature buffer too small",
                   "CardSiemens - Failed to get signature");
  if (rv != CKR_OK) return rv;
  output->length = got;
  return CKR_OK;
}

// Mechanism and parameter are ignored, and the card's answer is returned as it comes, with no
// padding removed here.
CK_RV CCardCardOs5::Decrypt(u32, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                            ByteString* output) {
  if (!key || !input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  if (input->length > kMaxInput) return CKR_FUNCTION_FAILED;
  const u32 capacity = output->length;
  output->length = 0;
  CK_RV rv = SelectPath(key);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select key file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  // One byte more than the largest input, for the padding indicator 00 that precedes the
  // cryptogram: 256 bytes of input are sent as 257.
  u8 data[kMaxInput + 1];
  data[0] = 0x00;
  std::memcpy(data + 1, input->value, input->length);
  SetNoChaining(true);
  const u8 environment[] = {0x84, 0x01, GetKeyReference(key)};
  rv = Command(0x00, kInsManageEnvironment, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    // The setting was switched on before this command, so this early exit has to undo it too.
    SetNoChaining(false);
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  // Stays in scope to the end of the function, so it also covers fetching the rest of the
  // plaintext.
  SecretScope secret(this);
  u32 got = std::min<u32>(capacity, kAnswer);
  u16 sw = 0;
  rv = Command(0x00, kInsPerformOperation, 0x80, 0x86, data, input->length + 1, output->value, &got, &sw,
               kCardTimeoutKeyOperation);
  SetNoChaining(false);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to perform security operation");
    return rv;
  }
  rv = CollectRest(sw, output->value, &got, capacity, "CardSiemens - Data buffer too small",
                   "CardSiemens - Failed to get data");
  if (rv != CKR_OK) {
    // Part of the plaintext may already be in the caller's buffer, so its whole room is wiped, not
    // just the bytes counted so far.
    SecureWipe(output->value, capacity);
    return rv;
  }
  output->length = got;
  return CKR_OK;
}

// The output needs at least as much room as the peer point, even if the secret is shorter. Its
// length changes only on success.
CK_RV CCardCardOs5::DeriveKey(u32, CardPath* key, PinRef* pin, const ByteString* peer, ByteString* output) {
  if (!key || !peer || !output || !peer->value || !output->value) return CKR_FUNCTION_FAILED;
  if (output->length < peer->length) {
    TraceMessage("CardSiemens - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (peer->length > 2 * kEcCoordinateSize) return CKR_FUNCTION_FAILED;
  u8 data[2 + 2 * kEcCoordinateSize];
  data[0] = 0x00;
  // 04 marks an uncompressed EC point, so the peer value must hold just the two coordinates,
  // without that byte.
  data[1] = 0x04;
  std::memcpy(data + 2, peer->value, peer->length);
  CK_RV rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  const u8 environment[] = {0x80, 0x01, 0x0B, 0x84, 0x01, GetKeyReference(key)};
  rv = Command(0x00, kInsManageEnvironment, 0x41, 0xB8, environment, sizeof environment, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  SecretScope secret(this);
  u8 result[kAnswer];
  u32 got = sizeof result;
  u16 sw = 0;
  rv = Command(0x00, kInsPerformOperation, 0x80, 0x86, data, peer->length + 2, result, &got, &sw);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to derive key");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    // The low byte of 61xx is the number of bytes waiting: 6120 asks for 32, and 6100 stands for
    // 256. The answer is written from the start of the buffer, replacing what the first command
    // returned.
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, result, &got, nullptr);
    if (rv != CKR_OK) {
      SecureWipe(result, sizeof result);
      TraceMessage("CardSiemens - Failed to get derived key");
      return rv;
    }
  }
  // The local buffer can hold more than the caller's, so the size is checked before copying.
  if (got > output->length) {
    SecureWipe(result, sizeof result);
    TraceMessage("CardSiemens - Bad derived key length");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(output->value, result, got);
  output->length = got;
  SecureWipe(result, sizeof result);
  return CKR_OK;
}

CK_RV CCardCardOs5::FormatFileHeader(u32, u16, u32, const u8*, u8*, u32* length, const ByteString*) {
  // A caller that ignores the error sees an empty header rather than a stale length.
  if (length) *length = 0;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// This and the creation methods below send nothing to the card and leave their arguments
// untouched.
CK_RV CCardCardOs5::CreateMasterFile(u32, const u8*, PinRef*) {
  TraceMessage("CardSiemens - Master file creation not supported on CardOS 5");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardCardOs5::CreateDirectory(u32, const ByteString*, const u8*, PinRef*, CardPath*) {
  TraceMessage("CardSiemens - Directory creation not supported on CardOS 5");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardCardOs5::CreateFile(u32, const ByteString*, const u8*, PinRef*, CardPath*) {
  TraceMessage("CardSiemens - File creation not supported on CardOS 5");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardCardOs5::CreatePinObject(u32, const ByteString*, const u8*, PinRef*, CardPath*, const char*) {
  TraceMessage("CardSiemens - PIN object creation not supported on CardOS 5");
  return CKR_FUNCTION_NOT_SUPPORTED;
}
