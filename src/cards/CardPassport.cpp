#include "cards/CardPassport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u32 kChunk = 0xDF;
// Tag, up to three length bytes: enough to know a file's size.
constexpr u32 kHeaderRead = 6;
constexpr u16 kSwOk = 0x9000;
constexpr u16 kSwEndOfFile = 0x6282;

const char kVendor[] = "ICAO";

// Header and value length of the BER element at the start, from its first
// bytes only; false for a form a travel document does not use.
bool ParseHeader(const u8* bytes, u32 length, u32* header, u32* value) {
  u32 at = 1;
  if (length < 2) return false;
  if ((bytes[0] & 0x1F) == 0x1F) {
    while (at < length && (bytes[at] & 0x80)) ++at;
    if (++at >= length || at > 3) return false;
  }
  const u8 first = bytes[at++];
  if (first < 0x80) {
    *value = first;
  } else {
    const u32 count = first & 0x7F;
    if (count == 0 || count > 3 || at + count > length) return false;
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) n = n << 8 | bytes[at++];
    *value = n;
  }
  *header = at;
  return true;
}
const char kModel[] = "ePassport";

}  // namespace

CCardPassport::CCardPassport(CReader* reader, const u8* atr, u32 length) : CCard(reader) {
  cardType_ = kCardTypePassport;
  SetVendorModel(kVendor, kModel);
  if (atr && length) SetAtr(atr, length);
}

CCard* CCardPassport::CreateByName(const char* name, CReader* reader, const u8* atr, u32 length) {
  if (!CardMatchName(name, "ePassport", nullptr)) return nullptr;
  return new (std::nothrow) CCardPassport(reader, atr, length);
}

CK_RV CCardPassport::MapStatusWord(u16 sw) {
  switch (sw) {
    case kSwOk:
      return CKR_OK;
    case 0x6982:
    case 0x6985:
      return CKR_USER_NOT_LOGGED_IN;
    case 0x6A82:
    case 0x6A83:
      return CKR_DEVICE_ERROR;
    default:
      return CKR_FUNCTION_FAILED;
  }
}

CK_RV CCardPassport::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  const CK_RV rv = SendCommand(0x00, kInsSelect, 0x04, 0x0C, applicationId_.GetData(), applicationId_.GetLength(),
                               nullptr, nullptr, &sw);
  return rv != CKR_OK ? rv : MapStatusWord(sw);
}

CK_RV CCardPassport::SelectPath(CardPath* path) {
  if (!path || !path->value || path->length < 2 || path->length % 2) return CKR_ARGUMENTS_BAD;
  const u8* bytes = path->value;
  u32 length = path->length;
  u16 sw = 0;
  if (bytes[0] == 0x3F && bytes[1] == 0x00) {
    CK_RV rv = SendCommand(0x00, kInsSelect, 0x00, 0x0C, bytes, 2, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) return rv;
    bytes += 2;
    length -= 2;
  }
  for (u32 at = 0; at < length; at += 2) {
    CK_RV rv = SendCommand(0x00, kInsSelect, 0x02, 0x0C, bytes + at, 2, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CCardPassport::ReadChunk(u32 offset, u8* buffer, u32* length, u16* sw) {
  const u8 command[] = {0x00, kInsReadBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset),
                        static_cast<u8>(*length)};
  u8 answer[kChunk + 2];
  ByteString in{sizeof command, const_cast<u8*>(command)};
  ByteString out{sizeof answer, answer};
  const CK_RV rv = TransmitSecret(&in, &out);
  if (rv != CKR_OK || out.length < 2 || out.length - 2 > *length) {
    SecureWipe(answer, sizeof answer);
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  *sw = static_cast<u16>(answer[out.length - 2] << 8 | answer[out.length - 1]);
  *length = out.length - 2;
  std::memcpy(buffer, answer, *length);
  SecureWipe(answer, sizeof answer);
  return CKR_OK;
}

CK_RV CCardPassport::ReadFile(CardPath* path, ByteString* out, PinRef*, u32) {
  if (!path || !out || (out->length && !out->value)) return CKR_ARGUMENTS_BAD;
  const u32 capacity = out->length;
  out->length = 0;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) return rv;
  u8 header[kHeaderRead];
  u32 got = sizeof header;
  u16 sw = 0;
  rv = ReadChunk(0, header, &got, &sw);
  if (rv != CKR_OK) return rv;
  if (sw != kSwOk && sw != kSwEndOfFile) return MapStatusWord(sw);
  u32 headerLength = 0;
  u32 valueLength = 0;
  if (!ParseHeader(header, got, &headerLength, &valueLength)) {
    TraceMessage("CardPassport - File does not begin with a TLV");
    return CKR_DEVICE_ERROR;
  }
  const u32 total = headerLength + valueLength;
  if (total > kMaxOffset + 1) {
    TraceMessage("CardPassport - File of %u bytes is beyond READ BINARY offsets", total);
    return CKR_DEVICE_ERROR;
  }
  if (total > capacity) {
    out->length = total;
    return CKR_BUFFER_TOO_SMALL;
  }
  const u32 first = std::min(got, total);
  std::memcpy(out->value, header, first);
  u32 read = first;
  while (read < total) {
    u32 chunk = std::min(kChunk, total - read);
    rv = ReadChunk(read, out->value + read, &chunk, &sw);
    // A file that ends before its TLV does, or a card that answers without
    // data, would never finish the file.
    if (rv == CKR_OK && chunk == 0) {
      TraceMessage("CardPassport - File ends at %u of %u bytes", read, total);
      rv = CKR_DEVICE_ERROR;
    } else if (rv == CKR_OK && sw != kSwOk && sw != kSwEndOfFile) {
      rv = MapStatusWord(sw);
    }
    if (rv != CKR_OK) {
      SecureWipe(out->value, read);
      return rv;
    }
    read += chunk;
  }
  out->length = total;
  return CKR_OK;
}
