// The APDU transport of CCard: chaining, the ISO 7816-4 encoding with short
// and extended lengths, the traced exchange, the few commands the base
// sends itself, and transparent files read and written in parts.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cards/Card.h"
#include "cards/CardSettings.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetChallenge = 0x84;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kClaChaining = 0x10;
constexpr u8 kClaProprietary = 0x80;
constexpr u32 kMaxCommandData = 65535;
constexpr u32 kTraceCommandBytes = 272;
constexpr u32 kTraceResponseBytes = 258;
constexpr u32 kChallengeRound = 8;
// A card that answers GET CHALLENGE with 9000 and no bytes gains nothing
// per round; this many empty rounds end the operation.
constexpr u32 kChallengeEmptyRounds = 4;

// Commands whose data are PINs, keys or authentication values: never more
// than the header reaches the trace.
bool IsSecretCommand(u8 ins) {
  switch (ins) {
    case 0x20:  // VERIFY
    case 0x21:
    case 0x24:  // CHANGE REFERENCE DATA
    case 0x2C:  // RESET RETRY COUNTER
    case 0x82:  // EXTERNAL (MUTUAL) AUTHENTICATE
    case 0x86:  // GENERAL AUTHENTICATE
    case 0x87:
    case 0x88:  // INTERNAL AUTHENTICATE
    case 0xFE:  // key import
      return true;
    default:
      return false;
  }
}

// Commands whose answers are decrypted data or agreed secrets.
bool IsSecretAnswer(const u8* command, u32 length) {
  if (length < 4) return false;
  const u8 ins = command[1];
  if (ins == 0x87) return true;  // GENERAL AUTHENTICATE: decryption and key agreement
  // PERFORM SECURITY OPERATION: DECIPHER (plain value out).
  return ins == 0x2A && command[2] == 0x80;
}

struct WipedBytes {
  explicit WipedBytes(size_t n) : bytes(new (std::nothrow) u8[n]), size(n) {}
  ~WipedBytes() {
    if (bytes) {
      SecureWipe(bytes, static_cast<u32>(size));
      delete[] bytes;
    }
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  u8* bytes;
  size_t size;
};

}  // namespace

bool CardCommandDataIsSecret(const u8* command, u32 length) {
  if (!command || length < 2) return false;
  return IsSecretCommand(command[1]) || (command[0] & kClaProprietary);
}

bool CardAnswerDataIsSecret(const u8* command, u32 length) { return command && IsSecretAnswer(command, length); }

bool CCard::MayLogApduData() { return secretDepth_ == 0 && DiagnosticMode() && TraceIsMessageOn(); }

bool CCard::MayLogCommandData(const u8* command, u32 length) {
  if (!command || length < 4 || !MayLogApduData()) return false;
  const bool proprietary = command[0] & kClaProprietary;
  return !IsSecretCommand(command[1]) && (!proprietary || IsHarmlessProprietary(command, length));
}

bool CCard::MayLogAnswerData(const u8* command, u32 length) const {
  return secretDepth_ == 0 && !IsSecretAnswer(command, length);
}

CK_RV CCard::SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                         u32* responseLength, u16* sw, u32 timeoutMs) {
  const u32 part = CardGetSettings().commandChaining;
  u32 offset = 0;
  CK_RV rv;
  bool chained;
  do {
    const u32 left = length - offset;
    chained = !noChaining_ && part != 0 && data && left > part;
    if (chained) {
      u16 ignored = 0;
      rv = BuildAndTransmit(static_cast<u8>(cla | kClaChaining), ins, p1, p2, data + offset, part, nullptr,
                            nullptr, &ignored, timeoutMs);
      offset += part;
    } else {
      rv = BuildAndTransmit(cla, ins, p1, p2, data ? data + offset : nullptr, data ? left : 0, response,
                            responseLength, sw, timeoutMs);
    }
  } while (chained && offset < length && rv == CKR_OK);
  return rv;
}

CK_RV CCard::BuildAndTransmit(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                              u32* responseLength, u16* sw, u32 timeoutMs) {
  lastSw_ = 0;
  if (!data) length = 0;
  if (length > kMaxCommandData) {
    TraceMessage("Card - Too much data (%d bytes)", static_cast<int>(length));
    return CKR_DEVICE_ERROR;
  }
  const u32 capacity = response && responseLength ? *responseLength : 0;
  WipedBytes command(std::max<size_t>(size_t{length} + 15, 258));
  WipedBytes answer(size_t{capacity} + 2);
  if (!command.bytes || !answer.bytes) return CKR_HOST_MEMORY;

  u8* out = command.bytes;
  u32 n = 0;
  out[n++] = cla;
  out[n++] = ins;
  out[n++] = p1;
  out[n++] = p2;
  const bool extended = length > 255;
  if (length) {
    if (extended) {
      out[n++] = 0;
      out[n++] = static_cast<u8>(length >> 8);
    }
    out[n++] = static_cast<u8>(length);
    std::memcpy(out + n, data, length);
    n += length;
  }
  const bool t1 = reader_ && reader_->GetProtocol() == kProtocolT1;
  if (response && responseLength && (!data || t1)) {
    if (length && extended) {
      out[n++] = static_cast<u8>(capacity >> 8);
      out[n++] = static_cast<u8>(capacity);
    } else {
      out[n++] = static_cast<u8>(capacity);
    }
  }

  ByteString sent{n, out};
  ByteString received{capacity + 2, answer.bytes};
  CK_RV rv = TransmitTraced(&sent, &received, timeoutMs);
  if (rv != CKR_OK) return rv;
  if (received.length < 2 || received.length > capacity + 2) return CKR_DEVICE_ERROR;
  const u16 status = static_cast<u16>((answer.bytes[received.length - 2] << 8) | answer.bytes[received.length - 1]);
  if (sw) *sw = status;
  lastSw_ = status;
  const u32 got = std::min(received.length - 2, capacity);
  if (response && responseLength) {
    std::memcpy(response, answer.bytes, got);
    *responseLength = got;
  }
  return CKR_OK;
}

void CCard::TraceCommand(const ByteString* command, char* line, u32 size) {
  const u8* bytes = command->value;
  const u32 length = command->length;
  const bool full = (length > 1 && bytes[1] == kInsSelect) || MayLogCommandData(bytes, length);
  const u32 shown = std::min(full ? length : std::min<u32>(length, 5), kTraceCommandBytes);
  u32 at = 0;
  for (u32 i = 0; i < shown && at + 4 < size; ++i) {
    HexEncode(bytes + i, 1, line + at, size - at);
    at += 2;
    if (i < 5) line[at++] = ' ';
  }
  line[at] = 0;
  TraceMessage("   %s", line);
}

void CCard::TraceResponse(const ByteString* command, CK_RV result, const ByteString* response, u32 elapsed,
                          char* line, u32 size) {
  if (result != CKR_OK) {
    TraceMessage("     -> %s (%u ms)", "reader error", elapsed);
    return;
  }
  const u8 ins = command->length > 1 ? command->value[1] : 0;
  bool secret = !MayLogAnswerData(command->value, command->length) ||
                (ins == kInsGetResponse && secretAnswerPending_);
  if (response->length >= 2) {
    const u8 sw1 = response->value[response->length - 2];
    // The data of a secret answer may follow through GET RESPONSE.
    secretAnswerPending_ = secret && sw1 == 0x61;
  }
  if (secret && response->length > 2) {
    const u32 dataLength = response->length - 2;
    char sw[8];
    HexEncode(response->value + dataLength, 2, sw, sizeof sw);
    TraceMessage("     -> [%u bytes] %s (%u ms)", dataLength, sw, elapsed);
    return;
  }
  const u32 shown = std::min(response->length, kTraceResponseBytes);
  if (HexEncode(response->value, shown, line, size) < 0) line[0] = 0;
  TraceMessage("     -> %s (%u ms)", line, elapsed);
}

CK_RV CCard::TransmitTraced(const ByteString* command, ByteString* response, u32 timeoutMs) {
  if (!command || !response) return CKR_FUNCTION_FAILED;
  // A selection carries nothing secret and keeps the trace readable.
  const bool select = command->length > 1 && command->value[1] == kInsSelect;
  if (secretDepth_ && !select) return TransmitSecret(command, response, timeoutMs);
  std::vector<char> line;
  if (TraceIsMessageOn()) {
    line.resize(std::max<size_t>(1024, 3 * size_t{command->length} + 64));
    TraceCommand(command, line.data(), static_cast<u32>(line.size()));
  }
  const bool timed = CardGetSettings().calculateUsedTime;
  const u32 stamp = timed ? MillisecondsSince(0) : 0;
  CK_RV rv;
  if (reader_) {
    u32 length = response->length;
    rv = reader_->Transmit(command->value, command->length, response->value, &length, timeoutMs);
    response->length = rv == CKR_OK ? length : 0;
  } else {
    rv = CKR_DEVICE_ERROR;
    response->length = 0;
  }
  const u32 elapsed = timed ? MillisecondsSince(stamp) : 0;
  if (!line.empty()) TraceResponse(command, rv, response, elapsed, line.data(), static_cast<u32>(line.size()));
  if (!line.empty()) SecureWipe(line.data(), static_cast<u32>(line.size()));
  SetChallengeMode(false);
  return rv;
}

CK_RV CCard::SendApduText(const char* text) {
  if (!text || !text[0]) return CKR_FUNCTION_FAILED;
  std::string compact;
  for (const char* c = text; *c; ++c) {
    if (*c != ' ') compact += *c;
  }
  std::vector<u8> bytes(compact.size() / 2 + 1);
  const int n = HexDecode(compact.c_str(), static_cast<u32>(compact.size()), bytes.data(),
                          static_cast<u32>(bytes.size()));
  if (n < 4) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv = SendCommand(bytes[0], bytes[1], bytes[2], bytes[3], n > 4 ? bytes.data() + 4 : nullptr,
                         static_cast<u32>(n - 4), nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCard::GetChallenge(u32, ByteString* out) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 wanted = out->length;
  u32 have = 0;
  u32 emptyRounds = 0;
  while (have < wanted) {
    u8 round[kChallengeRound + 2];
    u32 roundLength = kChallengeRound;
    u16 sw = 0;
    CK_RV rv = SendCommand(classByte_, kInsGetChallenge, 0, 0, nullptr, 0, round, &roundLength, &sw);
    if (rv != CKR_OK) {
      out->length = have;
      return rv;
    }
    if (sw != 0x9000) {
      out->length = have;
      return CKR_DEVICE_ERROR;
    }
    if (roundLength == 0 && ++emptyRounds >= kChallengeEmptyRounds) {
      out->length = have;
      return CKR_DEVICE_ERROR;
    }
    const u32 take = std::min(roundLength, wanted - have);
    std::memcpy(out->value + have, round, take);
    have += take;
  }
  out->length = have;
  return CKR_OK;
}

CK_RV CCard::ExternalAuthenticateRecord(const ByteString* cryptogram) {
  if (!cryptogram) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsExternalAuthenticate, 0, 0, cryptogram->value, cryptogram->length,
                         nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  return sw == 0x9000 ? CKR_OK : CKR_PIN_INCORRECT_CARD;
}

CK_RV CCard::TransmitSecret(const ByteString* command, ByteString* response, u32 timeoutMs) {
  if (!command || !response) return CKR_FUNCTION_FAILED;
  const bool traced = TraceIsMessageOn() && command->length >= 4;
  if (traced) {
    TraceMessage("   %02X %02X %02X %02X [%u bytes]", command->value[0], command->value[1], command->value[2],
                 command->value[3], command->length);
  }
  CK_RV rv = CKR_DEVICE_ERROR;
  u32 length = 0;
  if (reader_) {
    length = response->length;
    reader_->SetSecretExchange(true);
    rv = reader_->Transmit(command->value, command->length, response->value, &length, timeoutMs);
    reader_->SetSecretExchange(false);
  }
  response->length = rv == CKR_OK ? length : 0;
  if (traced && rv == CKR_OK && length >= 2) {
    TraceMessage("     -> [%u bytes] %02X%02X", length - 2, response->value[length - 2],
                 response->value[length - 1]);
  }
  SetChallengeMode(false);
  return rv;
}

CK_RV CCard::ReadTransparentFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount, const BinaryParts& parts,
                                 const u32& selectedSize) {
  if (!path || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  out->length = 0;
  const bool withPin = pin && pin->kind != kPinKindNone;
  u32 offset = path->reference & 0xFFFF;
  // The same file read again with nothing sent in between (a check of a
  // file and the load of the object it is): the bytes just read.
  const bool samePath = path->value && path->length && lastReadPath_.GetLength() == path->length &&
                        std::memcmp(lastReadPath_.GetData(), path->value, path->length) == 0;
  if (!withPin && !tlvCount && lastReadValid_ && samePath && lastReadOffset_ == offset && reader_ &&
      reader_->IsConnected() && lastReadAt_ == reader_->ExchangeCount()) {
    const u32 n = std::min(lastReadContent_.GetLength(), capacity);
    if (n) std::memcpy(out->value, lastReadContent_.GetData(), n);
    out->length = n;
    return CKR_OK;
  }
  lastReadValid_ = false;
  lastReadContent_.Erase();
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) return rv;
  if (withPin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  const u32 amount = std::min(selectedSize, capacity);
  u32 read = 0;
  u32 empty = 0;
  while (read < amount) {
    u32 got = std::min(parts.chunk, amount - read);
    u16 sw = 0;
    rv = SendCommand(parts.cla, kInsReadBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset), nullptr, 0,
                     out->value + read, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      out->length = read;
      return rv;
    }
    if (got == 0) {
      if (parts.emptyAnswers == 0) break;
      // A card that keeps answering without data would never finish.
      if (++empty >= parts.emptyAnswers) {
        out->length = read;
        return CKR_DEVICE_ERROR;
      }
      continue;
    }
    empty = 0;
    read += got;
    offset += got;
    if (tlvCount && CardTlvReadComplete(out->value, &read, tlvCount)) break;
  }
  out->length = read;
  // Kept only when it holds the file to its end.
  const u32 start = path->reference & 0xFFFF;
  if (!tlvCount && reader_ && reader_->IsConnected() && path->value && path->length &&
      u64{start} + read == selectedSize && lastReadPath_.SetData(path->value, path->length) == CKR_OK &&
      lastReadContent_.SetData(out->value, read) == CKR_OK) {
    lastReadOffset_ = start;
    lastReadAt_ = reader_->ExchangeCount();
    lastReadValid_ = true;
  }
  return CKR_OK;
}

CK_RV CCard::UpdateBinaryParts(const BinaryParts& parts, u32 offset, const u8* data, u32 length) {
  if (length && !data) return CKR_FUNCTION_FAILED;
  const u32 chunk = parts.chunk ? parts.chunk : 255;
  for (u32 done = 0; done < length;) {
    const u32 part = std::min(chunk, length - done);
    const u32 at = offset + done;
    u16 sw = 0;
    CK_RV rv = SendCommand(parts.cla, kInsUpdateBinary, static_cast<u8>(at >> 8), static_cast<u8>(at), data + done,
                           part, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) return rv;
    done += part;
  }
  return CKR_OK;
}
