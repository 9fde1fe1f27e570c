// Secure messaging of CCardIasEcc: device authentication with symmetric
// keys and key agreement, session keys by digest, and the command wrapper
// (two-key 3DES, retail MAC and send sequence counter).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cards/CardIasEcc.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/RandomText.h"
#include "system/Protect.h"

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsMutualAuthenticate = 0x82;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsGetDataOdd = 0xCB;
constexpr u8 kClaSecure = 0x0C;
constexpr u8 kClaChain = 0x10;
constexpr u32 kAnswer = 256;
constexpr u32 kChunkMax = 231;
constexpr u32 kMechanismSha1 = 0x220;
constexpr u32 kMechanismSha256 = 0x250;
constexpr u32 kBlock = 8;
constexpr u32 kAuthenticationPlain = 64;
// Bytes a protected answer adds around its data: the cryptogram object's
// header and padding, 99 and 8E.
constexpr u32 kAnswerOverhead = 64;

// Wiped and freed at the end of the scope.
struct Scratch {
  explicit Scratch(u32 n) : bytes(new (std::nothrow) u8[n ? n : 1]), size(n) {}
  ~Scratch() {
    if (bytes) {
      SecureWipe(bytes, size);
      delete[] bytes;
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  u8* bytes;
  u32 size;
};

u32 PutBerLength(u8* out, u32 n) {
  if (n < 0x80) {
    out[0] = static_cast<u8>(n);
    return 1;
  }
  if (n < 0x100) {
    out[0] = 0x81;
    out[1] = static_cast<u8>(n);
    return 2;
  }
  out[0] = 0x82;
  out[1] = static_cast<u8>(n >> 8);
  out[2] = static_cast<u8>(n);
  return 3;
}

// One data object of a protected answer: tag, value offset and length;
// false when the length form is unknown or runs past the end.
bool NextObject(const u8* data, u32 length, u32 at, u8* tag, u32* value, u32* valueLength) {
  if (at + 2 > length) return false;
  *tag = data[at];
  u32 n = data[at + 1];
  u32 h = 2;
  if (n == 0x81 || n == 0x82) {
    const u32 bytes = n & 0x7F;
    if (at + 2 + bytes > length) return false;
    n = 0;
    for (u32 i = 0; i < bytes; ++i) n = (n << 8) | data[at + 2 + i];
    h += bytes;
  } else if (n > 0x80) {
    return false;
  }
  if (n > length - at - h) return false;
  *value = at + h;
  *valueLength = n;
  return true;
}

void TraceHex(const char* format, const u8* data, u32 length) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[2 * size_t{length} + 1]);
  if (!text) return;
  if (HexEncode(data, length, text.get(), 2 * length + 1) >= 0) TraceMessage(format, text.get());
  SecureWipe(text.get(), 2 * length + 1);
}

}  // namespace

// ---- building blocks ----

void CCardIasEcc::IncrementCounter(u8* counter) {
  if (!counter) return;
  for (u32 i = kBlock; i-- > 0;) {
    if (++counter[i] != 0) break;
  }
}

bool CCardIasEcc::ComputeMac(const u8* key, u8* counter, const u8* data, u32 length, u8* out) {
  if (!key || !out || (length && !data)) return false;
  const u32 prefix = counter ? kBlock : 0;
  const u32 padded = (prefix + length) / kBlock * kBlock + kBlock;
  Scratch input(padded);
  if (!input.bytes) return false;
  if (counter) {
    IncrementCounter(counter);
    std::memcpy(input.bytes, counter, kBlock);
  }
  if (length) std::memcpy(input.bytes + prefix, data, length);
  std::memset(input.bytes + prefix + length, 0, padded - prefix - length);
  input.bytes[prefix + length] = 0x80;
  u8 iv[kBlock] = {};
  if (DesCrypt(input.bytes, padded, key, 8, true, true, iv) != 0) return false;
  u8 last[kBlock];
  std::memcpy(last, input.bytes + padded - kBlock, kBlock);
  const bool ok = DesCrypt(last, kBlock, key + 8, 8, false, false, nullptr) == 0 &&
                  DesCrypt(last, kBlock, key, 8, true, false, nullptr) == 0;
  if (ok) std::memcpy(out, last, kBlock);
  SecureWipe(last, sizeof last);
  SecureWipe(iv, sizeof iv);
  return ok;
}

bool CCardIasEcc::VerifyMac(const u8* key, u8* counter, const u8* data, u32* length) {
  if (!data || !length || *length <= kBlock) return false;
  *length -= kBlock;
  u8 mac[kBlock];
  if (!ComputeMac(key, counter, data, *length, mac)) return false;
  return MemEqualConstantTime(mac, data + *length, kBlock);
}

bool CCardIasEcc::DeriveSessionKeys(const u8* kIfd, const u8* kIcc, u8* ksMac, u8* ksEnc, u32 length) {
  if (!kIfd || !kIcc || !ksMac || !ksEnc) return false;
  u8 seed[32];
  for (u32 i = 0; i < sizeof seed; ++i) seed[i] = static_cast<u8>(kIfd[i] ^ kIcc[i]);
  const bool ok = CCard::DeriveSessionKeys(sm_.digest, seed, sizeof seed, ksMac, ksEnc, length);
  SecureWipe(seed, sizeof seed);
  return ok;
}

// ---- opening and closing ----

CK_RV CCardIasEcc::StopSecureMessaging() {
  SecureWipe(&sm_, sizeof sm_);
  return CKR_OK;
}

CK_RV CCardIasEcc::ReadIccSerialNumber(u8* out, u32 length) {
  if (!out || length != 8) return CKR_FUNCTION_FAILED;
  u8 file[12] = {};
  ByteString read{sizeof file, file};
  CardPath path{};
  const u8 id[] = {0x3F, 0x00, 0xD0, 0x03};
  CardPathSet(&path, id, sizeof id);
  // A card without the file authenticates with a zero serial number.
  if (ReadFile(&path, &read, nullptr, 0) != CKR_OK) return CKR_OK;
  if (read.length < 10 || file[0] != 0x5A || u32{file[1]} + 2 != read.length) {
    TraceMessage("CardIASECC - Invalid EF(SN.ICC) data");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(out, file + read.length - 8, 8);
  return CKR_OK;
}

CK_RV CCardIasEcc::StartSecureMessaging() {
  StopSecureMessaging();
  sm_.digest = kMechanismSha1;
  const char* name = ContextText(&ProcessContext::libraryFileName);
  const size_t nameLength = std::min<size_t>(std::strlen(name), 6);
  std::memcpy(sm_.snIfd, name, nameLength);
  sm_.snIfd[6] = 0x31;
  sm_.snIfd[7] = 0x34;
  if (GenerateRandomText(kRandomNonZeroBytes, sm_.rndIfd, sizeof sm_.rndIfd) != CKR_OK ||
      GenerateRandomText(kRandomNonZeroBytes, sm_.kIfd, sizeof sm_.kIfd) != CKR_OK) {
    TraceMessage("CardIASECC - Failed to generate random data");
    StopSecureMessaging();
    return CKR_FUNCTION_FAILED;
  }
  if (!GetSecureMessagingKey(sm_.kEnc, sm_.kMac, 16)) {
    TraceMessage("CardIASECC - No secure messaging key for this card");
    StopSecureMessaging();
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = ReadIccSerialNumber(sm_.snIcc, sizeof sm_.snIcc);
  if (rv != CKR_OK) {
    StopSecureMessaging();
    return rv;
  }
  rv = Command(0x00, kInsSelect, 0x04, 0x00, secureAid_, secureAidLength_, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to select application");
    StopSecureMessaging();
    return rv;
  }
  if (!MutualAuthenticate(sm_.kEnc, sm_.kMac, sm_.rndIfd, sm_.snIfd, sm_.kIfd, sm_.rndIcc, sm_.snIcc, sm_.kIcc)) {
    StopSecureMessaging();
    return CKR_DEVICE_ERROR;
  }
  sm_.active = 1;
  TraceMessage("CardIASECC - Secure messaging started (%s)", sm_.digest == kMechanismSha256 ? "SHA-256" : "SHA-1");
  return CKR_OK;
}

bool CCardIasEcc::MutualAuthenticate(const u8* kEnc, const u8* kMac, const u8* rndIfd, const u8* snIfd,
                                     const u8* kIfd, u8* rndIcc, const u8* snIcc, u8* kIcc) {
  static const u8 kKeyInfo[] = {0x4D, 0x08, 0x70, 0x06, 0xBF, 0x8A, 0x03, 0x02, 0xA2, 0x80};
  u16 sw = 0;
  if (Command(0x00, kInsGetDataOdd, 0x3F, 0xFF, kKeyInfo, sizeof kKeyInfo, nullptr, nullptr, &sw) != CKR_OK) {
    TraceMessage("CardIASECC - Failed to read key info");
    return false;
  }
  if ((sw >> 8) == 0x61) {
    u8 info[kAnswer];
    u32 got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    if (Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, info, &got, &sw) != CKR_OK) {
      TraceMessage("CardIASECC - Failed to read key info response");
      return false;
    }
    if (got == 11 && info[8] == 0x80 && info[9] == 0x01 && info[10] == 0x8C) sm_.digest = kMechanismSha256;
  }
  static const u8 kEnvironment[] = {0x80, 0x01, 0x8C, 0x83, 0x01, 0x83};
  if (Command(0x00, kInsMse, 0xC1, 0xA4, kEnvironment, sizeof kEnvironment, nullptr, nullptr, nullptr) != CKR_OK) {
    TraceMessage("CardIASECC - Failed to set security environment");
    return false;
  }
  u32 got = 8;
  if (Command(0x00, kInsGetChallenge, 0, 0, nullptr, 0, rndIcc, &got, &sw) != CKR_OK || got != 8) {
    TraceMessage("CardIASECC - Failed to generate challenge");
    return false;
  }
  u8 block[kAuthenticationPlain + kBlock];
  std::memcpy(block, rndIfd, 8);
  std::memcpy(block + 8, snIfd, 8);
  std::memcpy(block + 16, rndIcc, 8);
  std::memcpy(block + 24, snIcc, 8);
  std::memcpy(block + 32, kIfd, 32);
  bool ok = DesEncryptCbc(block, kAuthenticationPlain, kEnc, 16) == 0;
  if (!ok) TraceMessage("CardIASECC - Failed to encrypt");
  if (ok && !(ok = ComputeMac(kMac, nullptr, block, kAuthenticationPlain, block + kAuthenticationPlain))) {
    TraceMessage("CardIASECC - Failed to generate mac");
  }
  if (ok && Command(0x00, kInsMutualAuthenticate, 0, 0, block, sizeof block, nullptr, nullptr, &sw) != CKR_OK) {
    TraceMessage("CardIASECC - Failed to external authenticate");
    ok = false;
  }
  SecureWipe(block, sizeof block);
  if (!ok) return false;
  u8 answer[kAnswer];
  got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
  if ((sw >> 8) != 0x61 || Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer, &got, &sw) != CKR_OK) {
    TraceMessage("CardIASECC - Failed to get external authenticate response");
    return false;
  }
  if (!VerifyMac(kMac, nullptr, answer, &got)) {
    TraceMessage("CardIASECC - Bad mac for response");
    SecureWipe(answer, sizeof answer);
    return false;
  }
  if (got % kBlock || DesDecryptCbc(answer, got, kEnc, 16) != 0) {
    TraceMessage("CardIASECC - Failed to decrypt");
    SecureWipe(answer, sizeof answer);
    return false;
  }
  u8 expected[32];
  std::memcpy(expected, rndIcc, 8);
  std::memcpy(expected + 8, snIcc, 8);
  std::memcpy(expected + 16, rndIfd, 8);
  std::memcpy(expected + 24, snIfd, 8);
  ok = got >= kAuthenticationPlain && std::memcmp(answer, expected, sizeof expected) == 0;
  if (ok) {
    std::memcpy(kIcc, answer + 32, 32);
  } else {
    TraceMessage("CardIASECC - Bad response");
  }
  SecureWipe(answer, sizeof answer);
  SecureWipe(expected, sizeof expected);
  if (!ok) return false;
  if (!DeriveSessionKeys(kIfd, kIcc, sm_.ksMac, sm_.ksEnc, 16)) {
    TraceMessage("CardIASECC - Derive session keys failed");
    return false;
  }
  std::memcpy(sm_.ssc, rndIcc + 4, 4);
  std::memcpy(sm_.ssc + 4, rndIfd + 4, 4);
  return true;
}

// ---- the wrapper ----

CK_RV CCardIasEcc::SendParts(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                             u32* responseLength, u16* sw, u32 timeoutMs) {
  if (!data || length < 256) return BuildAndTransmit(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
  const u32 part = writeChunk_ ? writeChunk_ : kChunkMax;
  u32 done = 0;
  for (;;) {
    const u32 n = std::min(part, length - done);
    const bool last = done + n >= length;
    if (last) return BuildAndTransmit(cla, ins, p1, p2, data + done, n, response, responseLength, sw, timeoutMs);
    u16 status = 0;
    CK_RV rv = BuildAndTransmit(static_cast<u8>(cla | kClaChain), ins, p1, p2, data + done, n, nullptr, nullptr,
                                &status, timeoutMs);
    if (rv != CKR_OK) return rv;
    if (status != 0x9000) {
      if (sw) *sw = status;
      if (responseLength) *responseLength = 0;
      return CKR_OK;
    }
    done += n;
  }
}

CK_RV CCardIasEcc::SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                               u32* responseLength, u16* sw, u32 timeoutMs) {
  if (!sm_.active || !data || length == 0) {
    return SendParts(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
  }
  return SendWrapped(cla, ins, p1, p2, data, length, response, responseLength, sw, timeoutMs);
}

CK_RV CCardIasEcc::SendWrapped(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                               u32* responseLength, u16* sw, u32 timeoutMs) {
  const u8 header[4] = {static_cast<u8>(cla | kClaSecure), ins, p1, p2};
  if (MayLogCommandData(header, sizeof header)) {
    TraceHex("              *** %s", data, length);
  }
  if (length > 0xFFFF - 64) return CKR_DEVICE_ERROR;
  const u32 padded = length / kBlock * kBlock + kBlock;
  // Header block, the cryptogram object (tag, up to three length bytes and
  // the indicator), 97 and 8E.
  Scratch command(kBlock + 5 + padded + 3 + 2 + kBlock);
  const u32 capacity = response && responseLength ? *responseLength : 0;
  // Nothing counts as received until the answer checks out.
  if (responseLength) *responseLength = 0;
  // Whole answers of 256 bytes: the Le of the protected command is 00.
  Scratch answer((capacity + kAnswerOverhead + 2 * kAnswer - 1) / kAnswer * kAnswer);
  if (!command.bytes || !answer.bytes) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  u8* objects = command.bytes + kBlock;
  const bool odd = ins & 0x01;
  u32 n = 0;
  objects[n++] = odd ? 0x85 : 0x87;
  n += PutBerLength(objects + n, padded + (odd ? 0 : 1));
  if (!odd) objects[n++] = 0x01;
  u8* cryptogram = objects + n;
  std::memcpy(cryptogram, data, length);
  std::memset(cryptogram + length, 0, padded - length);
  cryptogram[length] = 0x80;
  if (DesEncryptCbc(cryptogram, padded, sm_.ksEnc, 16) != 0) {
    TraceMessage("CardIASECC - Failed to encrypt command");
    return CKR_FUNCTION_FAILED;
  }
  n += padded;
  if (capacity) {
    objects[n++] = 0x97;
    objects[n++] = 0x01;
    objects[n++] = static_cast<u8>(capacity);
  }
  // The MAC covers the padded header block and the objects.
  std::memcpy(command.bytes, header, sizeof header);
  static const u8 kHeaderPad[4] = {0x80, 0x00, 0x00, 0x00};
  std::memcpy(command.bytes + 4, kHeaderPad, sizeof kHeaderPad);
  u8 mac[kBlock];
  if (!ComputeMac(sm_.ksMac, sm_.ssc, command.bytes, kBlock + n, mac)) {
    TraceMessage("CardIASECC - Failed to generate mac");
    return CKR_FUNCTION_FAILED;
  }
  objects[n++] = 0x8E;
  objects[n++] = 0x08;
  std::memcpy(objects + n, mac, kBlock);
  n += kBlock;

  u32 used = answer.size;
  u16 status = 0;
  CK_RV rv = SendParts(header[0], ins, p1, p2, objects, n, answer.bytes, &used, &status, timeoutMs);
  if (rv != CKR_OK) return rv;
  while ((status >> 8) == 0x61) {
    const u32 room = answer.size - used;
    if (room == 0) {
      TraceMessage("CardIASECC - Protected answer too long");
      return CKR_DEVICE_ERROR;
    }
    u32 got = std::min((status & 0xFF) ? u32{status & 0xFFu} : kAnswer, room);
    rv = BuildAndTransmit(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer.bytes + used, &got, &status, timeoutMs);
    if (rv != CKR_OK) return rv;
    used += got;
  }
  u32 received = capacity;
  rv = UnwrapAnswer(header, answer.bytes, used, capacity ? response : nullptr, capacity ? &received : nullptr,
                    &status);
  if (rv == CKR_OK && capacity) *responseLength = received;
  if (sw) *sw = status;
  // The protected status word is the command's.
  if (rv == CKR_OK) lastSw_ = status;
  return rv;
}

CK_RV CCardIasEcc::UnwrapAnswer(const u8* header, u8* answer, u32 length, u8* response, u32* responseLength,
                                u16* sw) {
  const u32 capacity = response && responseLength ? *responseLength : 0;
  if (responseLength) *responseLength = 0;
  u32 cryptogramAt = 0;
  u32 cryptogramLength = 0;
  bool haveCryptogram = false;
  u16 status = *sw;
  u32 macAt = 0;
  bool haveMac = false;
  for (u32 at = 0; at < length;) {
    u8 tag = 0;
    u32 value = 0;
    u32 n = 0;
    if (!NextObject(answer, length, at, &tag, &value, &n)) {
      TraceMessage("CardIASECC - Bad secure messaging answer");
      return CKR_DEVICE_ERROR;
    }
    if (tag == 0x8E) {
      // The checksum closes the answer.
      if (n != kBlock || value + n != length) break;
      macAt = at;
      haveMac = true;
      break;
    }
    if ((tag == 0x87 || tag == 0x85) && !haveCryptogram) {
      const u32 skip = tag == 0x87 ? 1 : 0;
      if (n < skip || (skip && answer[value] != 0x01)) {
        TraceMessage("CardIASECC - Bad secure messaging answer");
        return CKR_DEVICE_ERROR;
      }
      cryptogramAt = value + skip;
      cryptogramLength = n - skip;
      haveCryptogram = true;
    } else if (tag == 0x99 && n == 2) {
      status = static_cast<u16>((answer[value] << 8) | answer[value + 1]);
    } else {
      TraceMessage("CardIASECC - Bad secure messaging answer");
      return CKR_DEVICE_ERROR;
    }
    at = value + n;
  }
  u8 mac[kBlock];
  if (!haveMac || !ComputeMac(sm_.ksMac, sm_.ssc, answer, macAt, mac) ||
      !MemEqualConstantTime(mac, answer + macAt + 2, kBlock)) {
    TraceMessage("CardIASECC - Bad mac for response");
    return CKR_DEVICE_ERROR;
  }
  *sw = status;
  if (!haveCryptogram || !capacity) return CKR_OK;
  u8* plain = answer + cryptogramAt;
  if (cryptogramLength == 0 || cryptogramLength % kBlock || DesDecryptCbc(plain, cryptogramLength, sm_.ksEnc, 16) != 0) {
    TraceMessage("CardIASECC - Failed to decrypt response");
    return CKR_DEVICE_ERROR;
  }
  u32 plainLength = cryptogramLength;
  while (plainLength && plain[plainLength - 1] == 0x00) --plainLength;
  if (plainLength == 0 || plain[plainLength - 1] != 0x80 || cryptogramLength - plainLength >= kBlock) {
    TraceMessage("CardIASECC - Failed to decrypt response");
    return CKR_DEVICE_ERROR;
  }
  --plainLength;
  if (plainLength > capacity) {
    TraceMessage("CardIASECC - Response buffer too small (%u bytes needed)", plainLength);
    return CKR_DEVICE_ERROR;
  }
  if (MayLogApduData() && MayLogAnswerData(header, 4)) TraceHex("              --- %s", plain, plainLength);
  std::memcpy(response, plain, plainLength);
  *responseLength = plainLength;
  return CKR_OK;
}
