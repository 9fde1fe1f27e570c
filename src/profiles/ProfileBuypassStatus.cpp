// What newer Buypass cards add to CProfileBuypass: the card status with its
// update counter, per-pocket request information, the dates of the last PIN
// changes in the public data file (for PIN expiry), and the data objects
// that show them.
#include <algorithm>
#include <cstring>

#include "cards/CardBuypass.h"
#include "cards/CardTlv.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileBuypass.h"
#include "system/OsTime.h"

namespace {

// Bounds the whole encoding, outer header included. The text takes 2 + 5 bytes and three times 3 *
// (2 + 15), so 58 of the 78 content bytes are used and at most 18 octets still fit behind them.
constexpr u32 kEncodedMax = 80;
// Four entries of this size make up the kBuypassRequestSize of 36 bytes.
constexpr u32 kRequestEntry = 9;
constexpr u32 kCertificateCopy = 16384;
constexpr u32 kTailBytes = 4;
constexpr u32 kCounterFlags = 0x1200FF;
constexpr u32 kStatusObjectFlags = 0x100001;
constexpr u8 kTagPrintable = 0x13;
constexpr u8 kTagOctets = 0x04;
constexpr u8 kTagSequence = 0x30;
const char kFormat[] = "Vemox";
const char kNoTime[] = "00000000000000Z";
const u8 kPublicDataFile[] = {0x30, 0x10};

// The ByteString only points at the text, so the text must outlive every entry it is put into;
// literals and labelText_ do.
ByteString TextString(const char* text) {
  return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
}

// Slots 0 to 2 also give the DER tags 0x80 to 0x82 of the times in the public data. Other kinds
// give -1, which has to be ruled out before times_ is indexed.
int TimeIndex(u8 kind) { return kind == 1 ? 0 : kind == 2 ? 1 : kind == 4 ? 2 : -1; }

// One DER element at `at`: tag, content and the end; short and one- or
// two-byte long lengths.
bool Element(const u8* bytes, u32 length, u32 at, u8* tag, u32* contentAt, u32* contentLength) {
  if (at + 2 > length) return false;
  *tag = bytes[at];
  u32 n = bytes[at + 1];
  u32 head = 2;
  if (n == 0x81 || n == 0x82) {
    const u32 extra = n - 0x80;
    if (at + 2 + extra > length) return false;
    // For example, 82 01 00 after the tag gives 256 bytes of content starting at at + 4.
    n = extra == 1 ? bytes[at + 2] : (u32{bytes[at + 2]} << 8 | bytes[at + 3]);
    head += extra;
  } else if (n > 0x80 || n == 0x80) {
    // The indefinite form (0x80) and lengths of three or more bytes are refused.
    return false;
  }
  // The checks above guarantee at + head <= length, so the subtraction cannot wrap, whereas adding
  // n to the offset first could.
  if (n > length - at - head) return false;
  *contentAt = at + head;
  *contentLength = n;
  return true;
}

// Appends one element at *used. Everything is checked before the first byte is written, so a
// refusal leaves both out and *used as they were. Lengths from 0x80 to 0xFF take the 0x81 form
// with a three-byte header; longer values are refused.
bool PutElement(u8* out, u32 capacity, u32* used, u8 tag, const u8* value, u32 length) {
  const u32 head = length < 0x80 ? 2 : 3;
  if (length > 0xFF || *used + head + length > capacity) return false;
  out[(*used)++] = tag;
  if (head == 3) out[(*used)++] = 0x81;
  out[(*used)++] = static_cast<u8>(length);
  if (length) std::memcpy(out + *used, value, length);
  *used += length;
  return true;
}

// The offset is in seconds from now, negative for the past. The text is cut to 15 characters and
// terminated, the form that the length checks on times_ expect.
void NowText(i64 offset, char text[kBuypassTimeLength + 1]) {
  char buffer[32] = {};
  OsFormatGeneralizedTime(0, offset, buffer, sizeof buffer);
  std::memcpy(text, buffer, kBuypassTimeLength);
  text[kBuypassTimeLength] = 0;
}

}  // namespace

// Bytes 2-3 and 4-5 of the record are swapped and record[0] is not kept. A record of xx 05 01 02
// 03 04 becomes 00 05 02 01 04 03, from which IsUpdateCounterChanged later rebuilds 0x0304.
void CProfileBuypass::SetStatus(u8 type, u8 unlock, u8 requestMask, const u8 record[6]) {
  cardType_ = type;
  unlockStatus_ = unlock;
  requestMask_ = requestMask;
  // The card family gives the two values high byte first; kept low first.
  freshness_[0] = 0x00;
  freshness_[1] = record[1];
  freshness_[2] = record[3];
  freshness_[3] = record[2];
  freshness_[4] = record[5];
  freshness_[5] = record[4];
  statusRead_ = true;
}

// Returns CKR_OK even when there is no status. Everything is cleared first, so statusRead_ alone
// tells whether the other status fields mean anything, and a failed reread cannot leave old values
// behind.
CK_RV CProfileBuypass::ReadStatusInfo() {
  statusRead_ = false;
  cardType_ = 0;
  unlockStatus_ = 0;
  requestMask_ = 0;
  std::memset(requestData_, 0, sizeof requestData_);
  std::memset(freshness_, 0, sizeof freshness_);
  // Only versions above 4 with a role for PIN kind 1 are asked for their status; other cards keep
  // the cleared fields.
  if (versionMajor_ <= 4 || !buypass_ || !RoleOfKind(1) || !card_->IsType(kCardTypeBuypass)) return CKR_OK;
  u8 type = 0;
  u8 second = 0;
  u8 mask = 0;
  u8 record[CCardBuypass::kStatusRecordSize] = {};
  if (!buypass_->ReadCardStatus(&type, &second, &mask, record)) return CKR_OK;
  // The shift is cut back to a byte, so the upper two bits of the second value are dropped: 0x03
  // is stored as 0x0C.
  SetStatus(type, static_cast<u8>(second << 2), mask, record);
  TraceMessage("ProfileBuypass - Type 0x%.2X, unlock 0x%.2X, request 0x%.2X", cardType_, unlockStatus_,
               requestMask_);
  TraceMessage("ProfileBuypass - Cache freshness %u:%u:%u", u32{record[2]} << 8 | record[3],
               u32{record[4]} << 8 | record[5], record[1]);
  return CKR_OK;
}

// Fills four 9-byte entries, one for each pocket. A pocket without information, or whose read
// fails, gets 0xFF followed by eight zeros, and the call still succeeds. It relies on
// requestMask_, so the status has to be read first.
CK_RV CProfileBuypass::ReadRequestInfo(u8* buffer, u32 length) {
  if (!buypass_ || !card_->IsType(kCardTypeBuypass)) {
    TraceMessage("ProfileBuypass - Bad card");
    return CKR_FUNCTION_FAILED;
  }
  if (!buffer || length < kBuypassRequestSize) {
    TraceMessage("ProfileBuypass - Buffer too small");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memset(buffer, 0, kBuypassRequestSize);
  for (u32 p = 0; p < kBuypassPockets; ++p) {
    u8* entry = buffer + p * kRequestEntry;
    entry[0] = 0xFF;
    // A mask of 0x05, for example, asks the card about pockets 0 and 2 only.
    if (!(requestMask_ & (1u << p))) continue;
    // The answer goes straight into the caller's buffer, which is why a failed read has to wipe
    // the entry again.
    ByteString out{kRequestEntry, entry};
    if (buypass_->GetRequestInfo(static_cast<u8>(p), &out) != CKR_OK) {
      std::memset(entry, 0, kRequestEntry);
      entry[0] = 0xFF;
    }
  }
  return CKR_OK;
}

// Takes a full 36-byte block but sends only the entries of pockets that belong to the role of the
// given PIN; entries of other pockets are passed over without an error.
CK_RV CProfileBuypass::UpdateRequestInfo(PinRef* pin, const ByteString* value) {
  if (!value || !value->value || value->length != kBuypassRequestSize) {
    TraceMessage("ProfileBuypass - Bad request info data");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Every entry is checked before anything goes to the card.
  const u8 role = pin ? RoleOfKind(pin->kind) : 0;
  for (u32 p = 0; p < kBuypassPockets; ++p) {
    const u8 first = value->value[p * kRequestEntry];
    // In a pocket of this role the first byte must be 0 to 3 or 240 to 255; one value in between
    // rejects the whole block.
    if (p < pocketCount_ && role && pockets_[p].role == role && first >= 4 && first < 240) {
      TraceMessage("ProfileBuypass - Bad request info pocket");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  CK_RV rv = VerifyPin(pin, true);
  if (rv != CKR_OK) {
    TraceMessage("ProfileBuypass - Failed to verify pin");
    return rv;
  }
  // The order matters: ReadStatusInfo renews requestMask_ and clears requestData_, and
  // ReadRequestInfo then uses the mask to load what the entries are compared with.
  ReadStatusInfo();
  rv = ReadRequestInfo(requestData_, sizeof requestData_);
  if (rv != CKR_OK) {
    TraceMessage("ProfileBuypass - Failed to reload request data");
    return rv;
  }
  for (u32 p = 0; p < kBuypassPockets && p < pocketCount_; ++p) {
    if (!role || pockets_[p].role != role) continue;
    const u8* entry = value->value + p * kRequestEntry;
    // Only the eight bytes after the first are compared, so an entry that matches the card there
    // is not sent again.
    if (std::memcmp(entry + 1, requestData_ + p * kRequestEntry + 1, kRequestEntry - 1) == 0) continue;
    const ByteString one{kRequestEntry, const_cast<u8*>(entry)};
    rv = buypass_->SetRequestInfo(static_cast<u8>(p), &one);
    // Pockets written earlier in the loop stay written when a later one fails.
    if (rv != CKR_OK) {
      TraceMessage("ProfileBuypass - Failed to set request info");
      return rv;
    }
    // Keeps the mask in step with the card without another status read: 0xFF marks a pocket as
    // having no request information.
    if (entry[0] == 0xFF) {
      requestMask_ = static_cast<u8>(requestMask_ & ~(1u << p));
    } else {
      requestMask_ = static_cast<u8>(requestMask_ | (1u << p));
    }
  }
  TraceMessage("ProfileBuypass - Request info updated");
  std::memcpy(requestData_, value->value, kBuypassRequestSize);
  return CKR_OK;
}

// ---- PIN-change dates ----

bool CProfileBuypass::DecodePublicData(const u8* bytes, u32 length) {
  // Old times go first, so a failed decode cannot leave them in place. The zeroed 16-byte slots
  // also terminate the copied times, which are at most 15 characters.
  for (auto& time : times_) std::memset(time, 0, sizeof time);
  octetsLength_ = 0;
  hasOctets_ = false;
  if (!bytes) return false;
  u8 tag = 0;
  u32 at = 0;
  u32 n = 0;
  if (!Element(bytes, length, 0, &tag, &at, &n) || tag != kTagSequence) return false;
  // Elements are read only up to the end of the sequence, so the zero padding of the 100-byte file
  // is never parsed.
  const u32 end = at + n;
  u32 next = 0;  // 0 the text, 1-3 the times, 4 the octets
  // Times and octets are optional but must come in order: with 0x81 read first, next is 3 and a
  // following 0x80 is skipped. Elements with other tags are stepped over too, though they count
  // towards the five.
  for (u32 count = 0; count < 5 && at < end; ++count) {
    u32 contentAt = 0;
    u32 contentLength = 0;
    if (!Element(bytes, end, at, &tag, &contentAt, &contentLength)) return false;
    if (count == 0) {
      if (tag != kTagPrintable) return false;
      next = 1;
    } else if (tag >= 0x80 && tag <= 0x82 && next <= static_cast<u32>(tag - 0x80 + 1)) {
      const u32 i = tag - 0x80;
      // A time that is too long leaves its slot empty, which counts as unknown later on.
      if (contentLength <= kBuypassTimeLength) std::memcpy(times_[i], bytes + contentAt, contentLength);
      next = i + 2;
    } else if (tag == kTagOctets && next <= 4) {
      std::memcpy(octets_, bytes + contentAt, std::min<u32>(contentLength, sizeof octets_));
      octetsLength_ = std::min<u32>(contentLength, sizeof octets_);
      hasOctets_ = true;
      next = 5;
    }
    at = contentAt + contentLength;
  }
  return true;
}

// On entry *length is the room in out, on success the bytes written; on failure it is unchanged.
// Unknown times are left out rather than written empty, and the octets are carried along so that a
// date change does not lose them.
bool CProfileBuypass::EncodePublicData(u8* out, u32* length) {
  if (!out || !length) return false;
  u8 content[kEncodedMax];
  u32 used = 0;
  if (!PutElement(content, sizeof content, &used, kTagPrintable, reinterpret_cast<const u8*>(kFormat),
                  sizeof kFormat - 1)) {
    return false;
  }
  for (u32 i = 0; i < 3; ++i) {
    const u32 n = static_cast<u32>(std::strlen(times_[i]));
    if (n && !PutElement(content, sizeof content, &used, static_cast<u8>(0x80 + i),
                         reinterpret_cast<const u8*>(times_[i]), n)) {
      return false;
    }
  }
  if (hasOctets_ && !PutElement(content, sizeof content, &used, kTagOctets, octets_, octetsLength_))
    return false;
  u32 total = 0;
  // Three times without octets give 58 content bytes, so the result starts 30 3A and is 60 bytes
  // long.
  if (!PutElement(out, std::min(*length, kEncodedMax), &total, kTagSequence, content, used)) return false;
  *length = total;
  return true;
}

// Sends the full 100 bytes, zero-padded, so that a shorter encoding leaves no remains of a longer
// one on the card. The encoding is decoded again before it is sent, and one that does not parse
// never reaches the card.
CK_RV CProfileBuypass::WritePublicData() {
  u8 encoded[kEncodedMax];
  u32 length = sizeof encoded;
  if (!EncodePublicData(encoded, &length)) return CKR_FUNCTION_FAILED;
  std::memset(publicData_, 0, sizeof publicData_);
  std::memcpy(publicData_, encoded, length);
  publicDataLength_ = sizeof publicData_;
  if (!DecodePublicData(publicData_, length)) return CKR_FUNCTION_FAILED;
  CardPath path{};
  CardPathSet(&path, kPublicDataFile, sizeof kPublicDataFile);
  const ByteString data{sizeof publicData_, publicData_};
  return WriteData(&path, &data, nullptr);
}

// Does nothing unless PIN expiry is configured. The dates are optional, so each failure ends in
// CKR_OK and does not stop the caller.
CK_RV CProfileBuypass::ReadPublicData() {
  if (GetPinExpire() == 0) return CKR_OK;
  CardPath path{};
  CardPathSet(&path, kPublicDataFile, sizeof kPublicDataFile);
  if (card_->SelectPath(&path) != CKR_OK) return CKR_OK;
  u8 answer[256] = {};
  u32 got = sizeof answer;
  u16 sw = 0;
  if (card_->SendCommand(0xA0, 0xB0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK) return CKR_OK;
  // Status 61xx means the answer is waiting and must be fetched with GET RESPONSE. The low byte is
  // its length, 0 standing for 256: 0x6164 fetches 100 bytes.
  if ((sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : sizeof answer;
    if (card_->SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, answer, &got, &sw) != CKR_OK) return CKR_OK;
  }
  // The size check protects the copy below, as answer holds 256 bytes and publicData_ only 100.
  if (sw != 0x9000 || got > kBuypassPublicDataSize) return CKR_OK;
  std::memset(publicData_, 0, sizeof publicData_);
  std::memcpy(publicData_, answer, got);
  publicDataLength_ = got;
  if (DecodePublicData(publicData_, publicDataLength_)) {
    for (u8 kind : {u8{1}, u8{2}, u8{4}}) LogLastUpdate(kind);
  } else {
    std::memset(publicData_, 0, sizeof publicData_);
    publicDataLength_ = 0;
  }
  return CKR_OK;
}

// A failed write is only traced, so the PIN change itself is not reported as failed. The new time
// stays in times_ either way.
void CProfileBuypass::RecordPinChange(u8 kind) {
  const int i = TimeIndex(kind);
  if (i < 0 || GetPinExpire() == 0) return;
  NowText(0, times_[i]);
  if (WritePublicData() != CKR_OK) TraceMessage("ProfileBuypass - Failed to write public data");
}

bool CProfileBuypass::IsPinExpired(u8 kind) {
  const u32 days = GetPinExpire();
  if (days == 0) return false;
  const int i = TimeIndex(kind);
  if (i < 0) return false;
  // A missing date counts as expired, so a PIN whose change was never recorded is reported as
  // expired once expiry is configured.
  if (std::strlen(times_[i]) != kBuypassTimeLength) return true;
  char limit[kBuypassTimeLength + 1];
  // The cast comes before the minus because days is unsigned and would wrap. 90 days give an
  // offset of -7776000 seconds.
  NowText(-static_cast<i64>(days) * 86400, limit);
  // Both texts have the same fixed width with the year first, so string order is time order. A
  // change exactly at the limit has not expired yet.
  return std::strcmp(times_[i], limit) < 0;
}

// Copies 16 bytes, terminator included, from either source; a time of the wrong length is treated
// as unknown.
void CProfileBuypass::GetLastUpdate(u8 kind, char text[kBuypassTimeLength + 1]) {
  const int i = TimeIndex(kind);
  const char* value = i >= 0 && std::strlen(times_[i]) == kBuypassTimeLength ? times_[i] : kNoTime;
  std::memcpy(text, value, kBuypassTimeLength + 1);
}

void CProfileBuypass::LogLastUpdate(u8 kind) {
  const u8 role = RoleOfKind(kind);
  if (!role) return;
  char text[kBuypassTimeLength + 1];
  GetLastUpdate(kind, text);
  TraceMessage("ProfileBuypass - Last update %s %.*s", PinRoleName(role),
               static_cast<int>(kBuypassTimeLength), text);
}

// ---- the card changed ----

bool CProfileBuypass::IsUpdateCounterChanged(bool) {
  // With a status, the card's counter is handed to the cache to tell a change. Without one, the
  // ends of the cached certificates are compared with the card.
  bool changed = false;
  if (statusRead_) {
    changed = cache_ && cache_->SetUpdateCounter(identity_, u32{freshness_[5]} << 8 | freshness_[4]);
  } else {
    i32 validity = 0;
    GetSettingInt("SmartCardReader", "CacheValidity", 0, &validity);
    // Without a status the card is probed only when CacheValidity is at least 1441; below that no
    // change is reported.
    if (validity < 1441 || !cache_) return false;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    CBuffer copy;
    if (copy.Reset(kCertificateCopy) != CKR_OK || copy.SetLength(kCertificateCopy) != CKR_OK) return false;
    while (!changed && NextCertificate(&cursor, &entry) == CKR_OK) {
      // Set up anew on each turn, because the cache read replaces the length with that of the
      // object found.
      ByteString cached{kCertificateCopy, copy.GetData()};
      if (!ReadObjectByPath(&entry.path, &cached, 0) || cached.length <= kTailBytes) continue;
      u8 tail[kTailBytes] = {};
      ByteString out{kTailBytes, tail};
      CardPath path;
      CardPathCopy(&path, entry.path);
      // The reference serves as the read offset: for a cached value of 1000 bytes, the four bytes
      // from 996 are read.
      path.reference = cached.length - kTailBytes;
      PinRef none{};
      // A failed or short read counts as a change, just like different bytes.
      if (card_->ReadFile(&path, &out, &none, 0) != CKR_OK || out.length != kTailBytes ||
          std::memcmp(tail, cached.value + cached.length - kTailBytes, kTailBytes) != 0) {
        cache_->Invalidate(identity_, false);
        changed = true;
      }
    }
  }
  // Goes straight to the card, since the cached pocket data may belong to the state before the
  // change.
  if (changed) ReadPocketInfo(false);
  return changed;
}

// ---- data objects ----

CK_RV CProfileBuypass::ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) {
  // Freshness and last-update paths are answered from members without card access. A missing or
  // short buffer gives CKR_BUFFER_TOO_SMALL and leaves the length untouched.
  if (path && out && IsTag3(path, kBuypassTagFreshness)) {
    if (!out->value || out->length < sizeof freshness_) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(out->value, freshness_, sizeof freshness_);
    out->length = sizeof freshness_;
    return CKR_OK;
  }
  if (path && out && IsTag3(path, kBuypassTagLastUpdate)) {
    if (!out->value || out->length < kBuypassTimeLength) return CKR_BUFFER_TOO_SMALL;
    char text[kBuypassTimeLength + 1];
    // NextDataObject put the PIN kind into the reference; an unknown kind yields the all-zero
    // time.
    GetLastUpdate(static_cast<u8>(path->reference), text);
    std::memcpy(out->value, text, kBuypassTimeLength);
    out->length = kBuypassTimeLength;
    return CKR_OK;
  }
  const CK_RV rv = CProfile::ReadData(path, out, pin, flag);
  // Certificate files are longer than what is written into them: the
  // value is the certificate's own element, not the padding behind it.
  u32 header = 0;
  u32 length = 0;
  // Only files with a two-byte path starting 0x13 and content starting with a SEQUENCE are
  // shortened. A value beginning 30 82 03 00 is cut to 4 + 768 = 772 bytes.
  if (rv == CKR_OK && path && path->length == 2 && path->value && path->value[0] == 0x13 && out &&
      out->value && out->length > 0 && out->value[0] == 0x30 &&
      CardParseTlvLength(out->value, out->length, &header, &length)) {
    out->length = header + length;
  }
  return rv;
}

CK_RV CProfileBuypass::UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) {
  if (objectClass != CKO_DATA || !path) return CKR_ATTRIBUTE_READ_ONLY;
  if (IsTag3(path, kBuypassTagRequestInfo)) return UpdateRequestInfo(pin, value);
  // The value is not looked at: writing this object clears all three dates and stores that on the
  // card, after which IsPinExpired reports kinds 1, 2 and 4 as expired if expiry is configured.
  if (IsTag3(path, kBuypassTagFreshness)) {
    for (auto& time : times_) std::memset(time, 0, sizeof time);
    return WritePublicData();
  }
  return CKR_ATTRIBUTE_READ_ONLY;
}

CK_RV CProfileBuypass::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  const u32 n = *cursor;
  const bool withStatus = statusRead_;
  const bool withDates = withStatus && GetPinExpire() != 0;
  // Positions 0 and 1 exist on every card, 2 to 5 need the status and 6 to 8 also need PIN expiry.
  // CKR_DEVICE_ERROR marks the end of the list, and the cursor then stays where it is.
  if (n >= 9 || (n >= 2 && !withStatus) || (n >= 6 && !withDates)) return CKR_DEVICE_ERROR;
  std::memset(entry, 0, sizeof *entry);
  entry->type = kDataTypePlain;
  entry->application = TextString(labelText_ ? labelText_ : "BeID");
  // Hands over a pointer, not a copy: the bytes belong to the profile and must stay in place while
  // the entry is in use.
  auto handOver = [entry](u8* bytes, u32 length) {
    entry->path.hasInlineValue = 1;
    entry->path.inlineValue = bytes;
    entry->path.inlineLength = length;
  };
  switch (n) {
    case 0:
      entry->label = TextString("TokenSerialNumber");
      MakeTag3(&entry->path, kTagSerialNumber);
      entry->path.maxLength = 16;
      entry->flags = kObjectSlotMask;
      break;
    case 1:
      entry->label = TextString("ATR");
      entry->application = TextString("BeID");
      MakeTag3(&entry->path, kTagAtr);
      entry->path.maxLength = 64;
      entry->flags = kObjectSlotMask;
      break;
    case 2:
      entry->label = TextString("UpdateCount");
      MakeTag3(&entry->path, kBuypassTagFreshness);
      entry->flags = kCounterFlags;
      break;
    case 3:
      entry->label = TextString("Card Status File");
      SetFilePath(&entry->path, 0x3020);
      entry->path.maxLength = 2;
      std::memset(handover_, 0, 7);
      handOver(handover_, 7);
      entry->flags = kStatusObjectFlags;
      break;
    case 4:
      entry->label = TextString("Request Info");
      MakeTag3(&entry->path, kBuypassTagRequestInfo);
      // Read afresh on each listing; if that fails, the object is still listed with 36 zero bytes.
      if (ReadRequestInfo(requestData_, sizeof requestData_) != CKR_OK)
        std::memset(requestData_, 0, sizeof requestData_);
      handOver(requestData_, sizeof requestData_);
      entry->flags = kObjectModifiable | 0x01;
      break;
    case 5:
      entry->label = TextString("Card User File");
      SetFilePath(&entry->path, 0x3013);
      // Starts at offset 8, clear of the seven bytes of the Card Status File, so both entries can
      // be held at once.
      std::memset(handover_ + 8, 0, 30);
      handOver(handover_ + 8, 30);
      entry->flags = kStatusObjectFlags;
      break;
    default: {
      static const u8 kKinds[] = {1, 2, 4};
      // Positions 6, 7 and 8 stand for kinds 1, 2 and 4. The kind goes into the reference, which
      // keeps the three objects apart although they share one tag.
      const u8 kind = kKinds[n - 6];
      entry->label = TextString("Last Update PIN");
      MakeTag3(&entry->path, kBuypassTagLastUpdate);
      entry->path.reference = kind;
      entry->flags = 0x100000 | kind;
      break;
    }
  }
  ++*cursor;
  return CKR_OK;
}
