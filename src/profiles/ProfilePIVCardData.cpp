// CProfilePIV: what the profile reads from the card at start (application
// property template, CCC, CHUID), the identity and serial number, the
// update counter and token initialisation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/CardPIV.h"
#include "cards/CardServices.h"
#include "cards/CardTlv.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfilePIV.h"
#include "system/OsTime.h"

namespace {

constexpr const char* kPivSection = "SmartCard PIV";
constexpr const char* kTempSection = "Temp";
constexpr const char* kCountKey = "UpdateCount";
constexpr u32 kWorkBuffer = 0x4000;
constexpr u32 kSmallObject = 256;
constexpr u32 kAnswerRoom = 256;
// Sixteen card-number bytes come to 32 hexadecimal characters, the longest text FormatSerialText
// writes. Buffers of this size add at least one byte, so the text stays zero-terminated.
constexpr u32 kSerialRoom = 32;
constexpr u32 kLabelMax = 32;
constexpr u32 kSecurityCounterMax = 900;
constexpr u32 kDefaultBlobSize = 1024;
constexpr u32 kPinBytes = 8;
constexpr u32 kPukMax = 64;

const u8 kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00};

constexpr u8 kTagWrapper = 0x53;
constexpr u8 kTagCardIdentifier = 0xF0;
constexpr u8 kTagDataModel = 0xF5;
constexpr u8 kTagGuid = 0x34;
constexpr u8 kTagExpiry = 0x35;
constexpr u8 kTagSecurityCounter = 0xBB;
// The 21-byte card identifier ends with the 16 card-number bytes, so they start at 21 - 16 = 5.
constexpr u32 kCardNumberOffset = 5;
constexpr u32 kCardIdentifierLength = 21;

// Used when the card has no usable CCC. It is kept without the 53 wrapper, the form in which
// Unwrap leaves an object that was read, so both go through the same patching.
const u8 kDefaultCcc[] = {0xF0, 0x15, 0xA0, 0x00, 0x00, 0x01, 0x16, 0x16, 0x12, 0x34, 0x56, 0x78, 0x90,
                          0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF1, 0x01, 0x21,
                          0xF2, 0x01, 0x21, 0xF3, 0x00, 0xF4, 0x01, 0x00, 0xF5, 0x01, 0x10, 0xF6, 0x00,
                          0xF7, 0x00, 0xFA, 0x00, 0xFB, 0x00, 0xFC, 0x00, 0xFD, 0x00, 0xFE, 0x00};
const u8 kDefaultChuid[] = {0x34, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The published defaults of the YubiKey (card type 7).
const char kYubiKeyPuk[] = "12345678";
const char kYubiKeyUserPin[] = "123456";
const char kDefaultPuk[] = "80617295";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Calls fn(tag, value, length) for each one-byte-tag element; stops at the
// first that does not fit.
template <typename Fn>
void WalkElements(u8* value, u32 length, Fn fn) {
  // The header length covers the tag byte as well as the length bytes. An element with a two-byte
  // header and 21 value bytes moves the position from 0 to 23. The callback gets a pointer into
  // the buffer itself, so it may change a value in place but not its length; returning false ends
  // the walk.
  u32 at = 0;
  while (at < length) {
    u32 header = 0;
    u32 n = 0;
    if (!CardParseTlvLength(value + at, length - at, &header, &n)) return;
    if (!fn(value[at], value + at + header, n)) return;
    at += header + n;
  }
}

// The value inside the 53 wrapper, moved to the front of the buffer.
bool Unwrap(CBuffer* buffer) {
  // An empty buffer or one without the wrapper gives false, and the callers then treat the object
  // as having no contents.
  u32 length = buffer->GetLength();
  if (!length || CardStripTlvHeader(kTagWrapper, buffer->GetData(), &length) != CKR_OK) return false;
  buffer->SetLength(length);
  return true;
}

bool AllZero(const u8* bytes, u32 n) {
  return std::all_of(bytes, bytes + n, [](u8 b) { return b == 0; });
}

// A PIN value as the card takes it: padded with FF to eight bytes.
void PaddedPin(PinRef* pin, u8 kind, u8 reference, const char* text) {
  // A six-character text gets two FF bytes. A text longer than eight bytes gets no padding and is
  // cut at kPinValueSize. The structure holds the plain PIN afterwards, so the caller has to wipe
  // it.
  std::memset(pin, 0, sizeof *pin);
  pin->kind = kind;
  pin->reference = reference;
  const u32 n = std::min<u32>(static_cast<u32>(std::strlen(text)), kPinValueSize);
  std::memcpy(pin->value, text, n);
  pin->length = n;
  while (pin->length < kPinBytes) pin->value[pin->length++] = 0xFF;
}

// Zero stands for "not an item number": no text, trailing characters or a value beyond 32 bits.
// "0x5FC107" is read as hexadecimal, while "5FC107" stops at the F and gives 0.
u32 ParseItemNumber(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long value = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (!end || *end || value > 0xFFFFFFFFull) return 0;
  return static_cast<u32>(value);
}

}  // namespace

// ---- settings ----

bool CProfilePIV::GetPivSettingBool(const char* key, bool fallback) {
  bool value = fallback;
  return GetSettingBool(kPivSection, key, 0, &value) ? value : fallback;
}

i32 CProfilePIV::GetPivSettingInt(const char* key, i32 fallback) {
  i32 value = fallback;
  return GetSettingInt(kPivSection, key, 0, &value) ? value : fallback;
}

u64 CProfilePIV::GetPivSettingU64(const char* key, u64 fallback) {
  // Room for the 20 decimal digits of the largest 64-bit value, or for 0x and 16 hexadecimal
  // digits. A text with trailing characters counts as not set and yields the fallback.
  char text[24] = {};
  if (!GetSettingText(kPivSection, key, 0, text, sizeof text) || !text[0]) return fallback;
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  const unsigned long long value = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  if (!end || *end) return fallback;
  return value;
}

void CProfilePIV::ReadSettings() {
  // Some defaults depend on the card type, so the card must be known by now. LoadInformation uses
  // checkFips_ and useCardNumber_, which is why the settings are read first. Reload does not come
  // through here, so a flag that was switched off at run time stays off.
  checkFips_ = GetPivSettingInt("CheckFIPS", 0);
  compressCertificate_ = GetPivSettingBool("CompressCertificate", true);
  requireDigits_ = GetPivSettingBool("RequireDigits", false);
  showObjects_ = GetPivSettingU64("ShowObjects", 0);
  keepCardNumber_ = GetPivSettingBool("KeepCardNumber", false);
  useCardNumber_ = GetPivSettingBool("UseCardNumber", card_->IsType(7) || card_->IsType(14));
  updateByUser_ = GetPivSettingBool("UpdateByUser", card_->IsType(15));
  updateCardHolderGuid_ = GetPivSettingBool("UpdateCardHolderGUID", false);
  certificateIsPrivate_ = GetPivSettingBool("CertificateIsPrivate", false);
}

// ---- start ----

CK_RV CProfilePIV::Initialize() {
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Generic initialize failed");
    return rv;
  }
  ReadSettings();
  // The identity has to be settled before the counter is looked up, because both the configuration
  // counter and the cache are keyed by it. Missing card data is traced and does not make the start
  // fail.
  LoadInformation(static_cast<u32>(checkFips_));
  IsUpdateCounterChanged(false);
  return CKR_OK;
}

void CProfilePIV::Reload() { LoadInformation(static_cast<u32>(checkFips_)); }

CK_RV CProfilePIV::LoadInformation(u32 checkFips) {
  // The identity is taken from the first source that has one: the CCC, the card's own serial
  // number, the CHUID GUID, then an identity the card object supplies. With useCardNumber_ the
  // serial number replaces the one from the CCC, provided the card answers.
  BuildTables();
  char model[kPivApplicationText] = {};
  card_->GetVendorModel(model, kLabelMax);
  u32 n = static_cast<u32>(strnlen(model, kLabelMax));
  while (n && model[n - 1] == ' ') --n;
  // The vendor model, without its trailing spaces, is the application text until
  // ReadApplicationProperties finds a label in the card's answer.
  std::memset(applicationText_, 0, sizeof applicationText_);
  std::memcpy(applicationText_, model, n);
  pinMinLength_ = 4;
  pinMaxLength_ = 8;
  pinStoredLength_ = 8;
  // Zero means "not read yet": ReadSecurityObjectCounter returns at once for any other value, so
  // without this a reload would keep the old counter.
  updateCounter_ = 0;
  configCounterInUse_ = false;
  guidRead_ = false;
  std::memset(guid_, 0, sizeof guid_);

  if (ReadApplicationProperties() != CKR_OK) TraceMessage("ProfilePIV - Information from AID missing");
  if (ReadCapabilityContainer() != CKR_OK) TraceMessage("ProfilePIV - Capability container missing");
  if (!identity_.GetLength() || useCardNumber_) {
    char serial[kSerialRoom + 1] = {};
    u32 length = kSerialRoom;
    const CK_RV rv = piv_->GetSerialNumber(serial, &length);
    // Reading the production data may leave another application selected.
    piv_->SelectApplication(kPivAid, sizeof kPivAid, nullptr);
    if (rv == CKR_OK && length) identity_.SetData(serial, std::min(length, kSerialRoom));
  }
  if (!identity_.GetLength()) ReadChuid();
  if (!identity_.GetLength()) {
    // A card that names itself nowhere still gets an identity of its own:
    // cache and PIN state are kept per identity.
    char own[64] = {};
    u32 length = sizeof own - 1;
    if (piv_->GetOwnIdentity(own, &length) == CKR_OK && length) {
      identity_.SetData(own, length);
    } else {
      // One character is below the six UpdateCountFromConfig asks for, so a card with this
      // identity gets no counter in the configuration.
      identity_.SetText("0");
    }
  }
  // Bit 0 asks for the check and bit 1 is handed on as its argument: 1 checks with false, 3 with
  // true, and 2 alone does nothing. The PIV application is selected again afterwards for the
  // commands that follow.
  if (checkFips & 1) {
    piv_->IsFips((checkFips & 2) != 0);
    piv_->SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  }
  if (piv_->IsBio()) TraceMessage("ProfilePIV - Yubikey Bio Multi-Protocol detected");
  return CKR_OK;
}

CK_RV CProfilePIV::ReadApplicationProperties() {
  // Set before the SELECT, so that LoadInformation has an identifier to select again even when
  // this command fails.
  applicationId_.SetData(kPivAid, sizeof kPivAid);
  u8 answer[kAnswerRoom];
  u32 length = sizeof answer;
  const CK_RV rv = piv_->SelectAid(kPivAid, sizeof kPivAid, answer, &length);
  if (rv != CKR_OK) return rv;
  // The answer must be one template with a one-byte length that covers the rest: 27 bytes in all
  // need a length byte of 25. Any other answer is ignored without an error and the vendor model
  // stays as the text.
  if (length <= 2 || length != u32{answer[1]} + 2) return CKR_OK;
  u32 at = 2;
  // At least a tag, a length and one more byte must be left. Each length is checked against the
  // remainder before the position moves, so the unsigned subtraction cannot wrap.
  while (length - at > 2) {
    const u8 tag = answer[at];
    if (tag == 0x5F) {
      // Of the two-byte tags that start with 5F, 5F50 is stepped over; another one ends the walk,
      // and what was found up to then is kept.
      if (answer[at + 1] != 0x50 || at + 3 > length) break;
      const u32 n = answer[at + 2];
      if (n > length - at - 3) break;
      at += 3 + n;
      continue;
    }
    const u32 n = answer[at + 1];
    if (n > length - at - 2) break;
    const u8* value = answer + at + 2;
    if (tag == 0x4F) {
      // The last two bytes of the application identifier are taken as major and minor version. A
      // version found in a label later in the answer replaces them.
      if (n >= 6) card_->SetVersion(value[n - 2], value[n - 1]);
    } else if (tag == 0x50) {
      if (n >= 1 && n <= kLabelMax) {
        u32 keep = n;
        // A label that ends in a space and d.d.d is split into text and version. "PIV 1.2.3" has n
        // = 9 with the space at index 3, so the version becomes 1 and 2 * 10 + 3 = 23, and the
        // first three characters remain as the text.
        if (n > 7 && value[n - 6] == ' ' && IsDigit(static_cast<char>(value[n - 5])) && value[n - 4] == '.' &&
            IsDigit(static_cast<char>(value[n - 3])) && value[n - 2] == '.' &&
            IsDigit(static_cast<char>(value[n - 1]))) {
          card_->SetVersion(static_cast<u8>(value[n - 5] - '0'),
                            static_cast<u8>((value[n - 3] - '0') * 10 + (value[n - 1] - '0')));
          keep = n - 6;
        }
        // Cleared first, so a shorter label leaves no rest of the vendor model behind. At most 32
        // characters go into 33 bytes, which keeps the closing zero.
        std::memset(applicationText_, 0, sizeof applicationText_);
        std::memcpy(applicationText_, value, keep);
      }
    } else if (tag != 0x79) {
      break;
    }
    at += 2 + n;
  }
  return CKR_OK;
}

CK_RV CProfilePIV::ReadCapabilityContainer() {
  CBuffer value;
  // Read past the card-data cache, as this runs while the identity that the cache is keyed by is
  // still being worked out.
  const CK_RV rv = ReadObjectValue(kPivTagCcc, &value, kSmallObject, false);
  if (rv != CKR_OK) return rv;
  if (!Unwrap(&value)) return CKR_OK;
  WalkElements(value.GetData(), value.GetLength(), [&](u8 tag, u8* element, u32 n) {
    // An identifier of another length is passed over, since the card number could not be found at
    // its fixed offset. The identity then comes from one of the later sources.
    if (tag == kTagCardIdentifier && n == kCardIdentifierLength) {
      char text[kSerialRoom + 1] = {};
      u32 length = kSerialRoom;
      if (FormatSerialText(element + kCardNumberOffset, 16, text, &length)) {
        identity_.SetData(text, length);
        TraceMessage("ProfilePIV - Serial number %.*s", static_cast<int>(length), text);
      }
    } else if (tag == kTagDataModel && n == 1) {
      if (element[0] == 0x10) {
        TraceMessage("ProfilePIV - Registered data model: 'PIV End-Point'");
      } else if (element[0] == 0x02) {
        TraceMessage("ProfilePIV - Registered data model: 'CAC v2'");
      } else {
        TraceMessage("ProfilePIV - Unknown data model (0x%.2X)", element[0]);
      }
    }
    return true;
  });
  return CKR_OK;
}

CK_RV CProfilePIV::ReadChuid() {
  CBuffer value;
  // Called for two purposes: LoadInformation needs an identity when nothing else gave one, and
  // IsUpdateCounterChanged needs the current GUID. An identity that is already set is therefore
  // left alone.
  const CK_RV rv = ReadObjectValue(kPivTagChuid, &value, kWorkBuffer, false);
  if (rv != CKR_OK) return rv;
  if (!Unwrap(&value)) return CKR_OK;
  WalkElements(value.GetData(), value.GetLength(), [&](u8 tag, u8* element, u32 n) {
    if (tag == kTagGuid && n == kPivGuidLength) {
      std::memcpy(guid_, element, kPivGuidLength);
      guidRead_ = true;
      TraceHex("ProfilePIV - GUID", guid_, kPivGuidLength);
      // An all-zero GUID (a blank card's) names no card.
      if (!identity_.GetLength() && !AllZero(guid_, kPivGuidLength)) {
        char text[kSerialRoom + 1] = {};
        u32 length = kSerialRoom;
        if (FormatSerialText(guid_, kPivGuidLength, text, &length)) identity_.SetData(text, length);
      }
    } else if (tag == kTagExpiry && n == 8) {
      // Eight characters without a closing zero, hence the explicit lengths: 20301231 is traced as
      // 2030-12-31.
      const char* date = reinterpret_cast<const char*>(element);
      TraceMessage("ProfilePIV - Expire date: %.*s-%.*s-%.*s", 4, date, 2, date + 4, 2, date + 6);
    }
    return true;
  });
  return CKR_OK;
}

// ---- serial texts ----

bool CProfilePIV::FormatSerialText(const u8* bytes, u32 length, char* out, u32* capacity) {
  // The capacity is the room on entry and the number of characters written on return. Room for 32
  // is required even if fewer digits come out, because the form is known only after decoding.
  if (!bytes || !out || !capacity || length != 16 || *capacity < 32) return false;
  char digits[40] = {};
  const int n = BcdDecodeDigits(bytes, length, digits, sizeof digits);
  u32 written;
  // Bytes that are no BCD digit string give no digits and are written in hexadecimal instead, so
  // any 16 bytes have a text.
  if (n > 0) {
    written = static_cast<u32>(n);
    std::memcpy(out, digits, written);
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    for (u32 i = 0; i < 16; ++i) {
      out[2 * i] = kHex[bytes[i] >> 4];
      out[2 * i + 1] = kHex[bytes[i] & 0xF];
    }
    written = 32;
  }
  // With exactly 32 characters of room no zero is added. The callers here pass 32 for a larger,
  // zero-filled buffer.
  if (*capacity > written) out[written] = 0;
  *capacity = written;
  return true;
}

bool CProfilePIV::ParseSerialText(const char* text, u32 length, u8 out[16]) {
  // The reverse of FormatSerialText, with the length choosing the form: 32 characters must be
  // hexadecimal, 1 to 29 must be digits, and 30, 31 or more than 32 are refused.
  if (!text || !out || !length) return false;
  if (length == 32) return HexDecode(text, length, out, 16) == 16;
  if (length > 29) return false;
  return BcdEncodeDigits(text, length, out, 16) == 0;
}

CK_RV CProfilePIV::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_ARGUMENTS_BAD;
  const u32 have = identity_.GetLength();
  // When the caller's room is short, the end of the identity is returned: 20 characters into 16
  // give the last 16. No zero is added; the length tells how much was written.
  const u32 n = std::min(*length, have);
  if (n) std::memcpy(text, identity_.GetData() + (have - n), n);
  *length = n;
  return CKR_OK;
}

bool CProfilePIV::PatchSerialInObject(u32 tag, const u8* serial, u8* value, u32 length, bool wrapped) {
  // Overwrites the 16 bytes in place, so the object keeps its length and its other elements.
  // Without the wanted element, or with one of the wrong size, nothing is changed and the result
  // is false.
  if (!value || !serial) return false;
  if (wrapped) {
    u32 header = 0;
    u32 n = 0;
    if (!CardParseTlvLength(value, length, &header, &n)) return false;
    // Skips the wrapper header for this search only; the caller's buffer still starts with it.
    value += header;
    length = n;
  }
  const u8 wanted = tag == kPivTagCcc ? kTagCardIdentifier : kTagGuid;
  const u32 size = tag == kPivTagCcc ? kCardIdentifierLength : kPivGuidLength;
  bool patched = false;
  bool seen = false;
  WalkElements(value, length, [&](u8 elementTag, u8* element, u32 n) {
    if (elementTag != wanted) return true;
    seen = true;
    if (n != size) return false;
    std::memcpy(tag == kPivTagCcc ? element + kCardNumberOffset : element, serial, 16);
    patched = true;
    return false;
  });
  if (!seen || !patched) return false;
  // The GUID now carries the card number. Renewing it at random, as UpdateChuidGuid does, would
  // change the number, so GUID-based counting is switched off.
  if (tag != kPivTagCcc && updateCardHolderGuid_) {
    updateCardHolderGuid_ = false;
    TraceMessage("ProfilePIV - Update card holder guid blocked since used for card number");
  }
  return true;
}

CK_RV CProfilePIV::SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) {
  u8 serial[16];
  if (!bytes || !ParseSerialText(reinterpret_cast<const char*>(bytes), length, serial)) {
    TraceMessage("ProfilePIV - Bad serial number");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The CCC comes first because LoadInformation also reads it before the CHUID; a number written
  // there is the one found at the next start.
  u32 target;
  if (IsDataObjectEnabled(kPivTagCcc)) {
    target = kPivTagCcc;
  } else if (IsDataObjectEnabled(kPivTagChuid)) {
    target = kPivTagChuid;
  } else {
    return CKR_FUNCTION_FAILED;
  }
  CBuffer value;
  // A card whose object is absent or has no wrapper gets the built-in one as the base for the new
  // number.
  if (ReadObjectValue(target, &value, kSmallObject, false) != CKR_OK || !Unwrap(&value)) {
    if (target == kPivTagCcc) {
      value.SetData(kDefaultCcc, sizeof kDefaultCcc);
    } else {
      value.SetData(kDefaultChuid, sizeof kDefaultChuid);
    }
  }
  if (!PatchSerialInObject(target, serial, value.GetData(), value.GetLength(), false)) {
    TraceMessage("ProfilePIV - Bad data object");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Verification comes only after the text and the object have proved usable, so bad input costs
  // no PIN check.
  CK_RV rv = CProfile::VerifyPin(pin, false);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to verify management key");
    return rv;
  }
  const ByteString data{value.GetLength(), value.GetData()};
  rv = piv_->PutData(target, &data);
  // The path names the object by its tag, and its value pointer has to refer to its own storage.
  // The call comes before the result is tested, so a failed write passes through it too.
  CardPath cached{};
  cached.value = cached.inlineStorage;
  cached.reference = target;
  WriteObjectByPath(&cached, nullptr, false);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to update serial number");
    return rv;
  }
  // Changed only once the card has accepted the write. It takes the text as given, not the 16
  // packed bytes.
  identity_.SetData(bytes, length);
  return CKR_OK;
}

// ---- update counter ----

u32 CProfilePIV::DateCounter() {
  OsTimeRecord now{};
  if (!OsBreakDownTime(0, 0, false, &now)) return 0;
  // Writes a two-digit number as one BCD byte, so the date can be read in the hexadecimal value: 9
  // March 2025 gives 0x25030900. The low byte stays zero as the place where UpdateCountFromConfig
  // counts changes.
  auto bcd = [](u32 v) { return ((v / 10) << 4) | (v % 10); };
  const u32 year = static_cast<u32>(now.year + 1900) % 100;
  return bcd(year) << 24 | bcd(now.month + 1) << 16 | bcd(now.day) << 8;
}

void CProfilePIV::UpdateCountFromConfig(bool count, bool fresh) {
  // A shorter identity is too weak a key for the shared configuration, so nothing is counted and
  // configCounterInUse_ stays as it was.
  if (identity_.GetLength() < 6) return;
  configCounterInUse_ = true;
  const u32 old = updateCounter_;
  const std::string identity(reinterpret_cast<const char*>(identity_.GetData()), identity_.GetLength());
  CConfig* config = GetWritableConfig(true);
  bool found = false;
  if (!fresh && config) {
    char text[16] = {};
    if (config->GetMappedString(kTempSection, kCountKey, identity.c_str(), text, sizeof text, nullptr)) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(text, &end, 16);
      // The upper bound matters where unsigned long has 64 bits. A stored text that is out of
      // range or not hexadecimal counts as not found, and the counter starts again from the date.
      if (end && !*end && value <= 0xFFFFFFFFul) {
        updateCounter_ = static_cast<u32>(value);
        found = true;
      }
    }
  }
  if (fresh || !found) updateCounter_ = DateCounter();
  // Only the low byte counts and it wraps without a carry into the date: 0x250309FF becomes
  // 0x25030900.
  if (count) updateCounter_ = (updateCounter_ & 0xFFFFFF00) | ((updateCounter_ + 1) & 0xFF);
  if (config) {
    char hex[9];
    // Eight hexadecimal digits and the closing zero fill the nine bytes exactly.
    std::snprintf(hex, sizeof hex, "%.8X", updateCounter_);
    config->UpdatePairList(kTempSection, kCountKey, identity.c_str(), hex, 0);
    // Remembers the value written here, so that RefreshCountFromConfig does not take it for a
    // change by another process.
    configCounterSeen_ = updateCounter_;
    ReleaseConfig(config);
  }
  if (updateCounter_ != old) TraceMessage("ProfilePIV - Update count %.8X", updateCounter_);
}

void CProfilePIV::RefreshCountFromConfig() {
  // Does nothing when the counter comes from the security object or the GUID, which other
  // processes do not keep in the configuration.
  if (!configCounterInUse_ || identity_.GetLength() < 6) return;
  const std::string identity(reinterpret_cast<const char*>(identity_.GetData()), identity_.GetLength());
  CConfig* config = GetWritableConfig(false);
  if (!config) return;
  char text[16] = {};
  if (config->GetMappedString(kTempSection, kCountKey, identity.c_str(), text, sizeof text, nullptr)) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    // Only a value another process wrote since is news.
    if (end && !*end && value <= 0xFFFFFFFFul && value != configCounterSeen_) {
      configCounterSeen_ = static_cast<u32>(value);
      updateCounter_ = configCounterSeen_;
      TraceMessage("ProfilePIV - Update count %.8X", updateCounter_);
      // What the card-data cache holds is from before that change.
      if (cache_) cache_->SetUpdateCounter(identity_, updateCounter_);
    }
  }
  ReleaseConfig(config);
}

void CProfilePIV::ResetConfigUpdateCounter() {
  if (configCounterInUse_) UpdateCountFromConfig(false, true);
}

CK_RV CProfilePIV::ReadSecurityObjectCounter() {
  // A counter already known is kept; LoadInformation sets it back to zero to have it read again.
  if (updateCounter_) return CKR_OK;
  CBuffer value;
  const CK_RV rv = ReadObjectValue(kPivTagSecurityObject, &value, kWorkBuffer, false);
  if (rv == CKR_OK && Unwrap(&value)) {
    WalkElements(value.GetData(), value.GetLength(), [&](u8 tag, u8* element, u32 n) {
      if (tag != kTagSecurityCounter) return true;
      // The last four bytes of the element serve as the counter, high byte first: an ending of 01
      // 02 03 04 gives 0x01020304. More than four bytes are required so that the leading 30 is not
      // among them.
      if (n > 4 && n <= kSecurityCounterMax && element[0] == 0x30) {
        updateCounter_ = u32{element[n - 4]} << 24 | u32{element[n - 3]} << 16 | u32{element[n - 2]} << 8 |
                         element[n - 1];
      }
      return false;
    });
  }
  // No usable security object, or a counter of zero in it, leads to the counter in the
  // configuration.
  if (!updateCounter_) UpdateCountFromConfig(false, false);
  return rv;
}

bool CProfilePIV::IsUpdateCounterChanged(bool) {
  // With this flag a hash of the GUID serves as the counter, so a new GUID marks the cached data
  // as outdated. If the CHUID cannot be read, the flag is cleared and the security object is used
  // instead.
  if (updateCardHolderGuid_) {
    if (ReadChuid() == CKR_OK) {
      u64 counter = 0;
      if (!AllZero(guid_, kPivGuidLength)) {
        u8 digest[kSha1Length];
        Sha1State state;
        Sha1Init(&state);
        Sha1Update(&state, guid_, kPivGuidLength);
        Sha1Final(&state, digest);
        // The digest is taken low byte first and the cache receives the lower 32 bits: a digest
        // starting 01 02 03 04 gives 0x04030201. An all-zero GUID is not hashed and gives 0.
        for (u32 i = 0; i < 8; ++i) counter |= u64{digest[i]} << (8 * i);
      }
      return cache_ && cache_->SetUpdateCounter(identity_, static_cast<u32>(counter));
    }
    updateCardHolderGuid_ = false;
    TraceMessage("ProfilePIV - Unable to use CHUID as update counter");
  }
  ReadSecurityObjectCounter();
  return cache_ && cache_->SetUpdateCounter(identity_, updateCounter_);
}

u32 CProfilePIV::UpdateCounter(PinRef*, bool changed) {
  if (!changed) return 0;
  // In this mode the cache is brought up to date through IsUpdateCounterChanged and there is no
  // number to hand back, hence 0.
  if (updateCardHolderGuid_) {
    IsUpdateCounterChanged(false);
    return 0;
  }
  if (configCounterInUse_) {
    UpdateCountFromConfig(true, false);
    return updateCounter_;
  }
  ReadSecurityObjectCounter();
  return updateCounter_;
}

CK_RV CProfilePIV::ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) {
  // The counter is a pseudo object, answered from memory without a read of that tag from the card.
  // On entry out->length is the room, on return the size: 16 bytes for a GUID, else six.
  if (path && out && IsTag3(path, kTagUpdateCount)) {
    if (updateCardHolderGuid_) {
      if (out->length < kPivGuidLength || !out->value) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(out->value, guid_, kPivGuidLength);
      out->length = kPivGuidLength;
      return CKR_OK;
    }
    if (out->length < 6 || !out->value) return CKR_BUFFER_TOO_SMALL;
    // Other processes count their changes in the shared configuration.
    RefreshCountFromConfig();
    // Two zero bytes and then the counter, high byte first: 0x25030901 becomes 00 00 25 03 09 01.
    const u8 bytes[6] = {0, 0, static_cast<u8>(updateCounter_ >> 24), static_cast<u8>(updateCounter_ >> 16),
                         static_cast<u8>(updateCounter_ >> 8), static_cast<u8>(updateCounter_)};
    std::memcpy(out->value, bytes, sizeof bytes);
    out->length = sizeof bytes;
    return CKR_OK;
  }
  return CProfile::ReadData(path, out, pin, flag);
}

// ---- initialisation ----

bool CProfilePIV::UpdateChuidGuid(PinRef* pin, bool readSetting) {
  // IsUpdateCounterChanged clears the flag when the card has no readable CHUID. An init script may
  // have written one since, so InitToken has the setting looked up again.
  if (!updateCardHolderGuid_ && readSetting) updateCardHolderGuid_ = GetPivSettingBool("UpdateCardHolderGUID", false);
  if (!updateCardHolderGuid_) return false;
  CBuffer value;
  if (ReadObjectValue(kPivTagChuid, &value, kWorkBuffer, false) != CKR_OK || !Unwrap(&value)) return false;
  bool renewed = false;
  WalkElements(value.GetData(), value.GetLength(), [&](u8 tag, u8* element, u32 n) {
    if (tag != kTagGuid || n != kPivGuidLength) return true;
    // Written over the old GUID inside the buffer, which leaves the rest of the CHUID as it was
    // read.
    RandomBytes(element, kPivGuidLength);
    TraceHex("ProfilePIV - New GUID", element, kPivGuidLength);
    renewed = true;
    return false;
  });
  (void)renewed;
  // Without a PIN, or with one of kind 0, the check is skipped and the write is tried as things
  // stand.
  CK_RV rv = pin && pin->kind ? piv_->VerifyPinChecked(pin) : CKR_OK;
  if (rv == CKR_OK) {
    const ByteString data{value.GetLength(), value.GetData()};
    rv = piv_->PutData(kPivTagChuid, &data);
  }
  CardPath cached{};
  cached.value = cached.inlineStorage;
  cached.reference = kPivTagChuid;
  WriteObjectByPath(&cached, nullptr, false);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to update card holder unique id");
    return false;
  }
  return true;
}

bool CProfilePIV::PrepareCccForInit(u32 tag, CBuffer* value) {
  // Objects other than the CCC pass unchanged. For the CCC a number is sought in turn from the
  // "number" variable, the present identity if it is to be kept, the card itself and a generator.
  // False makes InitToken skip the object.
  if (tag != kPivTagCcc) return true;
  char number[kSerialRoom + 2] = {};
  u32 length = 0;
  if (CardServiceGetPrefixedVariable("number", number, sizeof number) && number[0]) {
    // The buffer holds two characters more than the limit, so a text that is too long shows as 33
    // or more and is dropped instead of being cut to a wrong number.
    length = static_cast<u32>(strnlen(number, sizeof number));
    if (length > kSerialRoom) length = 0;
  }
  // The identity is still the one from before the reset, since LoadInformation runs only at the
  // end of InitToken.
  if (!length && keepCardNumber_ && identity_.GetLength() >= 4 && identity_.GetLength() <= kSerialRoom) {
    length = identity_.GetLength();
    std::memcpy(number, identity_.GetData(), length);
  }
  if (!length) {
    u32 n = kSerialRoom;
    const CK_RV rv = piv_->GetSerialNumber(number, &n);
    // As in LoadInformation, asking for the serial number may leave another application selected,
    // and the object writes that follow need the PIV one.
    piv_->SelectApplication(kPivAid, sizeof kPivAid, nullptr);
    length = rv == CKR_OK ? std::min(n, kSerialRoom) : 0;
  }
  if (length < 3) {
    u32 n = sizeof number;
    length = GenerateCardNumber(number, &n) ? n : 0;
  }
  u8 serial[16];
  if (length <= 3 || !ParseSerialText(number, length, serial) ||
      !PatchSerialInObject(tag, serial, value->GetData(), value->GetLength(), false)) {
    return false;
  }
  // If the configuration counter is in use, ResetConfigUpdateCounter stores it under this new
  // identity.
  identity_.SetData(number, length);
  return true;
}

CK_RV CProfilePIV::InitToken(PinRef* soPin, const ByteString* label) {
  if (!soPin || !label) return CKR_ARGUMENTS_BAD;
  ProcessContext* ctx = ContextGet();
  const u32 blobSize = ctx && ctx->settings.maxBlobSize ? ctx->settings.maxBlobSize : kDefaultBlobSize;
  CBuffer valueBuffer;
  std::string section(label->length + 32, '\0');
  // Allocated before the reset, so that running out of memory here leaves the card as it was.
  if (valueBuffer.Reset(blobSize) != CKR_OK) {
    TraceMessage("ProfilePIV - Out of memory");
    return CKR_HOST_MEMORY;
  }
  CK_RV rv = PreparePin(kPinModeVerify, soPin);
  if (rv == CKR_OK) rv = piv_->ResetCard(soPin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed reset token");
    return rv;
  }
  CConfig* config = OpenConfigMemory("", 0);
  if (!config) {
    TraceMessage("ProfilePIV - Out of memory");
    return CKR_HOST_MEMORY;
  }
  rv = piv_->VerifyPinChecked(soPin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to verify management key");
    ReleaseConfig(config);
    return rv;
  }
  // Without an "init" script there is nothing to write; the reset stands.
  std::string probe(kWorkBuffer, '\0');
  // The variable is only tested for being there and the copy is wiped at once; RunInitScript is
  // what fills the configuration.
  const bool hasScript = CardServiceGetPrefixedVariable("init", probe.data(), kWorkBuffer) && probe[0];
  SecureWipe(probe.data(), kWorkBuffer);
  CK_RV result = CKR_OK;
  bool scriptRead = false;
  if (hasScript) {
    rv = RunInitScript(label, section.data(), static_cast<u32>(section.size()), config);
    if (rv != CKR_OK) {
      TraceMessage("ProfilePIV - Failed open profile configuration");
      // The first failure is kept in result while the later steps still run, so the wiping and
      // releasing below take place on this path too.
      result = rv;
    } else {
      scriptRead = true;
    }
  } else {
    TraceMessage("ProfilePIV - No init script, nothing written after the reset");
  }

  // For these cards the user PIN is presented before the objects are written. The outcome of the
  // verification is not kept; a refusal shows in the writes that follow.
  if (updateByUser_) {
    const CK_RV selected = SelectApplication(nullptr);
    if (selected != CKR_OK) {
      if (result == CKR_OK) result = selected;
    } else {
      char text[kPinValueSize + 1] = {};
      bool known = GetSettingText(kPivSection, "FactoryUserPIN", 0, text, sizeof text) && text[0];
      if (!known && card_->IsType(7)) {
        std::memcpy(text, kYubiKeyUserPin, sizeof kYubiKeyUserPin);
        known = true;
      }
      if (known) {
        PinRef pin;
        PaddedPin(&pin, kPinKindUser, 0x00, text);
        card_->VerifyPin(&pin);
        PinRefWipe(&pin);
      } else {
        TraceMessage("ProfilePIV - No default user PIN known for this token (setting FactoryUserPIN), "
                     "its verification is skipped");
      }
      SecureWipe(text, sizeof text);
    }
  }

  if (scriptRead) {
    u32 cursor = 0;
    const char* value = nullptr;
    while (const char* key = config->EnumValues(section.c_str(), &value, &cursor)) {
      if (!value) continue;
      // Only the first four letters are compared, in either case, so keys such as APDU1 and APDU2
      // both send a command. One that fails is traced and the script goes on.
      if (StrCompareNoCaseN(key, "APDU", 4) == 0) {
        if (card_->SendApduText(value) == CKR_OK) {
          TraceMessage("ProfilePIV - Custom APDU command '%s' OK", value);
        } else {
          TraceMessage("ProfilePIV - Custom APDU command '%s' FAILED", value);
        }
        continue;
      }
      const u32 tag = ParseItemNumber(key);
      PivObjectRow* object = tag ? FindObject(tag) : nullptr;
      if (!object) continue;
      const u32 textLength = static_cast<u32>(std::strlen(value));
      // The limit is applied to the hexadecimal text, which has two characters for each byte: at
      // the default of 1024, that is 512 bytes of data.
      if (textLength > blobSize) {
        TraceMessage("ProfilePIV - Data too big (%u bytes)", textLength);
        continue;
      }
      const int n = HexDecode(value, textLength, valueBuffer.GetData(), blobSize);
      // The length must be set for each entry, since the buffer is reused and would otherwise keep
      // the size of the one before. PrepareCccForInit then patches the decoded bytes in place.
      valueBuffer.SetLength(n > 0 ? static_cast<u32>(n) : 0);
      if (!PrepareCccForInit(tag, &valueBuffer)) {
        TraceMessage("ProfilePIV - Put data '%s' SKIPPED", object->label);
        continue;
      }
      const ByteString data{valueBuffer.GetLength(), valueBuffer.GetData()};
      if (piv_->PutData(tag, &data) == CKR_OK) {
        TraceMessage("ProfilePIV - Put data '%s' OK", object->label);
      } else {
        TraceMessage("ProfilePIV - Put data '%s' FAILED", object->label);
      }
    }
  }
  valueBuffer.Erase();
  ReleaseConfig(config);
  // Comes after the script, so that a CHUID it has just written receives the new GUID.
  UpdateChuidGuid(soPin, true);

  char puk[kPukMax + 2] = {};
  if (CardServiceGetPrefixedVariable("puk", puk, sizeof puk)) {
    const u32 length = static_cast<u32>(strnlen(puk, sizeof puk));
    char factory[kPukMax + 1] = {};
    if (!GetSettingText(kPivSection, "FactoryPUK", 0, factory, sizeof factory) || !factory[0]) {
      const char* fallback = card_->IsType(7) ? kYubiKeyPuk : kDefaultPuk;
      std::memcpy(factory, fallback, std::strlen(fallback) + 1);
    }
    // A PUK equal to the factory value needs no change, so no command is sent for it.
    if (length >= 1 && length <= kPukMax && std::strcmp(puk, factory) != 0) {
      PinRef oldPuk;
      PinRef newPuk;
      // Both values carry reference 0x81 and the same padding; the old one authorises the change
      // to the new one.
      PaddedPin(&oldPuk, kPinKindUser | kPinKindUnblock, 0x81, factory);
      PaddedPin(&newPuk, kPinKindUser | kPinKindUnblock, 0x81, puk);
      const CK_RV changed = card_->ChangePin(&oldPuk, &newPuk);
      if (result == CKR_OK) result = changed;
      PinRefWipe(&oldPuk);
      PinRefWipe(&newPuk);
    }
    SecureWipe(factory, sizeof factory);
  }
  SecureWipe(puk, sizeof puk);
  if (result != CKR_OK) return result;
  // Must come before LoadInformation, which clears configCounterInUse_; the other way round the
  // counter would not be restarted.
  ResetConfigUpdateCounter();
  return LoadInformation(0);
}
