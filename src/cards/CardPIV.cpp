/*
 * Talks to a PIV application by APDU: selects it, reads and writes its data objects, checks and
 * changes the PIN and PUK, and proves the management key by challenge and response. Commands
 * travel through Exchange, which reports only whether the transport worked; callers then pass the
 * status word to MapStatusWord and, where no more data may follow, also insist on 9000. Long
 * answers are collected by FetchRemaining and long input is split by SendChained. State links some
 * calls: SelectApplication skips a SELECT that still holds, and ExternalAuthenticateRecord answers
 * the witness GetChallenge left.
 */
#include "cards/CardPIV.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/Random.h"

namespace {

constexpr const char* kPivSection = "SmartCard PIV";
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCB;
constexpr u8 kInsPutData = 0xDB;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsGeneralAuthenticate = 0x87;
constexpr u8 kClaChain = 0x10;
// The largest data field of a short APDU, whose length is a single byte.
constexpr u32 kPart = 255;
// The largest answer to one short APDU; in 61xx and 6Cxx a low byte of 00 stands for it.
constexpr u32 kAnswer = 256;
// GetSerialNumber picks bytes up to index 20, so this minimum also keeps its indexing inside what
// the card sent.
constexpr u32 kCplcMinimum = 29;
constexpr u32 kSerialTextLength = 20;

const AtrRecord kPivAtrTable[] = {
    {"3B7A180000736674652-63643-----", "ActivIdentity", "SP 800-73 [PIV]", 0, 0, 0},
    {"3BDF96FF8131FE455A018048494443313158587300011B09", "ActivID", "SP 800-73 [PIV]", 0, 0, 0},
    {"3B8880017661756C746974325C", "NIST", "SP 800-73 [PIV]", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};

struct MechanismRow {
  u32 mechanism;
  u32 flags;
  u32 minimum;
  u32 maximum;  // 0: the card's largest RSA size
};
// The numbers follow PKCS #11: the first two rows are RSA, those from 0x1040 up are elliptic
// curve. GetMechanismInfo uses that boundary to hide the curve rows, so the split has to survive
// any new row.
const MechanismRow kMechanisms[] = {
    {0x0000, 0x10001, 1024, 0}, {0x0003, 0x67B01, 1024, 0},  {0x1040, 0x10001, 256, 384},
    {0x1041, 0x2801, 256, 384}, {0x1050, 0x80001, 256, 384},
};
constexpr u32 kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

struct StatusRow {
  u16 sw;
  CK_RV rv;
};
// Exact matches, tried before the high byte alone is looked at. 63C0 needs its own row: it means
// no tries are left, while other 63xx values mean a wrong PIN.
const StatusRow kStatusWords[] = {
    {0x9000, CKR_OK},
    {0x63C0, CKR_PIN_LOCKED_CARD},
    {0x6983, CKR_PIN_LOCKED_CARD},
    {0x9840, CKR_PIN_LOCKED_CARD},
    {0x9880, CKR_PIN_LOCKED_CARD},
    {0x6A82, CKR_DEVICE_ERROR},
    {0x9400, CKR_DEVICE_ERROR},
    {0x9402, CKR_DEVICE_ERROR},
    {0x9404, CKR_DEVICE_ERROR},
    {0x9408, CKR_DEVICE_ERROR},
    {0x9802, CKR_DEVICE_ERROR},
    {0x9804, CKR_DEVICE_ERROR},
    {0x9808, CKR_DEVICE_ERROR},
    {0x9810, CKR_DEVICE_ERROR},
    {0x6A84, CKR_DEVICE_MEMORY_CARD},
    {0x9210, CKR_DEVICE_MEMORY_CARD},
    {0x9240, CKR_DEVICE_MEMORY_CARD},
    {0x9850, CKR_DEVICE_MEMORY_CARD},
    {0x6A89, CKR_OBJECT_EXISTS_CARD},
};

// The result when the card answers 6A80 to a PIN change or unblock, kept apart from a wrong PIN so
// that the caller can tell the two.
constexpr CK_RV kPinInvalid = 0xA1;

// The tag of a data object in the one or three bytes that GET DATA and
// PUT DATA name it by.
u32 TagBytes(u32 tag, u8* out) {
  // A tag up to FF takes one byte, so 7E stays 7E; a larger one takes three, high byte first, so
  // 5FC102 becomes 5F C1 02. The return value is the number of bytes written.
  if (tag <= 0xFF) {
    out[0] = static_cast<u8>(tag);
    return 1;
  }
  out[0] = static_cast<u8>(tag >> 16);
  out[1] = static_cast<u8>(tag >> 8);
  out[2] = static_cast<u8>(tag);
  return 3;
}

// An exact comparison, not a bit test: a kind that carries the unblock bit as well is not taken
// for the management key.
bool IsManagementKeyKind(const PinRef* pin) { return pin && pin->kind == kPinKindOfficer; }

}  // namespace

CCardPIV::CCardPIV(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypePiv;
  vendor_ = "NIST";
  model_ = "SP 800-73 [PIV]";
}

CCardPIV::~CCardPIV() { ownIdentity_.Erase(); }

CK_RV CCardPIV::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kPivAtrTable, text, length, withNames);
}

// The ATR is ignored here, so matching it is up to the caller. The result is null when memory runs
// out.
CCard* CCardPIV::CreateForAtr(CReader* reader, const u8*, u32) { return new (std::nothrow) CCardPIV(reader); }

CCard* CCardPIV::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "SP 800-73 [PIV]", nullptr)) return nullptr;
  return new (std::nothrow) CCardPIV(reader);
}

// The table's record is applied only after the base class has accepted the ATR, and applying it
// does not change the result.
CK_RV CCardPIV::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kPivAtrTable, atr, length, 0);
  return rv;
}

// Asks GetMechanismInfo about each row, so the list and the single query cannot disagree. With
// ecSupported_ false the three curve rows drop out and two remain. A null list asks for the count
// alone.
CK_RV CCardPIV::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  u32 accepted[kMechanismCount];
  u32 n = 0;
  MechanismInfo info{};
  for (const MechanismRow& row : kMechanisms) {
    if (GetMechanismInfo(row.mechanism, &info) == CKR_OK) accepted[n++] = row.mechanism;
  }
  // The capacity must be saved before the count replaces it. A caller whose list is too short
  // still learns the size it needs.
  const u32 given = *count;
  *count = n;
  if (!mechanisms) return CKR_OK;
  if (given < n) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(mechanisms, accepted, n * sizeof(u32));
  return CKR_OK;
}

CK_RV CCardPIV::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  for (const MechanismRow& row : kMechanisms) {
    if (row.mechanism != mechanism) continue;
    // Leaving the loop gives the same answer as an unknown mechanism.
    if (mechanism >= 0x1040 && !ecSupported_) break;
    if (info) {
      info->flags = row.flags;
      info->minKeySize = row.minimum;
      info->maxKeySize = row.maximum ? row.maximum : maxRsaBits_;
    }
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// 61xx and 9Fxx count as success because they announce waiting data. CKR_OK from here therefore
// does not mean that the command is finished: a caller that expects nothing more has to compare
// with 9000 itself. For example, 63C2 gives a wrong PIN, 63C0 a locked one and 6100 gives CKR_OK.
CK_RV CCardPIV::MapStatusWord(u16 sw) {
  for (const StatusRow& row : kStatusWords) {
    if (row.sw == sw) return row.rv;
  }
  switch (sw >> 8) {
    // 6Cxx is resent by Exchange; one that comes this far is a card that
    // keeps changing its mind, not data.
    case 0x61:
    case 0x9F:
      return CKR_OK;
    case 0x63:
      return CKR_PIN_INCORRECT_CARD;
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CCardPIV::Exchange(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                         u32* responseLength, u16* sw, u32 timeoutMs) {
  // *responseLength is both capacity and result, so the room is noted before the first
  // transmission can change it.
  const u32 capacity = response && responseLength ? *responseLength : 0;
  u16 status = 0;
  CK_RV rv = BuildAndTransmit(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (rv == CKR_OK && (status >> 8) == 0x6C && response && responseLength) {
    // 6C14 asks for 20 bytes and 6C00 for 256. If that exceeds the caller's room, nothing is
    // resent and the 6Cxx status goes back, which MapStatusWord turns into a device error.
    const u32 exact = (status & 0xFF) ? (status & 0xFF) : 256;
    if (exact <= capacity) {
      *responseLength = exact;
      rv = BuildAndTransmit(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
    }
  }
  if (sw) *sw = status;
  // Without this a caller could take its own capacity for a received length after a transport
  // failure.
  if (rv != CKR_OK && responseLength) *responseLength = 0;
  return rv;
}

CK_RV CCardPIV::FetchRemaining(u16 sw, u8* response, u32* used, u32 capacity) {
  while ((sw >> 8) == 0x61) {
    const u32 expected = (sw & 0xFF) ? (sw & 0xFF) : 256;
    // Checked before GET RESPONSE goes out, so the card is not asked for more than fits. An object
    // of 1000 bytes may arrive as 256, 256, 256 and, after 61E8, the last 232; a capacity of 999
    // fails at that last step.
    if (*used + expected > capacity) return CKR_BUFFER_TOO_SMALL;
    u32 got = expected;
    CK_RV rv = Exchange(0x00, kInsGetResponse, 0, 0, nullptr, 0, response + *used, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) return rv;
    // The capacity check counted only the expected bytes, so a longer answer must not be added to
    // *used.
    if (got > expected) return CKR_DEVICE_ERROR;
    *used += got;
  }
  return CKR_OK;
}

CK_RV CCardPIV::SendChained(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                            u32* responseLength, u16* sw, u32 timeoutMs) {
  u32 offset = 0;
  // Strictly greater, so exactly 255 bytes, or none, go out as one unchained command. 600 bytes go
  // as two chained parts of 255 and a last one of 90 with class 00.
  while (length - offset > kPart) {
    u16 status = 0;
    CK_RV rv =
        BuildAndTransmit(kClaChain, ins, p1, p2, data + offset, kPart, nullptr, nullptr, &status, timeoutMs);
    if (rv == CKR_OK) rv = MapStatusWord(status);
    // Nothing can be fetched in the middle of a chain, so 61xx, which maps to CKR_OK, is an error
    // here.
    if (rv == CKR_OK && status != 0x9000) rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK) {
      if (sw) *sw = status;
      return rv;
    }
    offset += kPart;
  }
  // Only this last command can return data. A final 61xx passes as CKR_OK, so the caller has to
  // look at *sw to fetch the rest or refuse it.
  CK_RV rv =
      Exchange(0x00, ins, p1, p2, data + offset, length - offset, response, responseLength, sw, timeoutMs);
  if (rv == CKR_OK && sw) rv = MapStatusWord(*sw);
  return rv;
}

// ---- selection and identity ----

CK_RV CCardPIV::SelectAid(const u8* aid, u32 length, u8* out, u32* outLength) {
  // Room for two parts of 256 bytes: the answer to SELECT and one GET RESPONSE. If the card
  // announces still more after that, the selection fails.
  u8 answer[2 * kAnswer];
  u32 used = kAnswer;
  u16 sw = 0;
  // Forgotten before the command is sent, so a SELECT that fails cannot leave an old record for
  // SelectApplication to rely on.
  selectedAid_.Erase();
  CK_RV rv = Exchange(0x00, kInsSelect, 0x04, 0x00, aid, aid ? length : 0, answer, &used, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to select aid");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    const u32 before = used;
    u32 got = (sw & 0xFF) ? (sw & 0xFF) : 256;
    rv = Exchange(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer + before, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK || (sw >> 8) == 0x61) {
      TraceMessage("CardPIV - Failed to get select aid response");
      SecureWipe(answer, sizeof answer);
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    used = before + got;
  }
  RecordSelected(aid, aid ? length : 0);
  if (out && outLength) {
    // A caller with less room gets the beginning of the answer and no error.
    const u32 n = used < *outLength ? used : *outLength;
    std::memcpy(out, answer, n);
    *outLength = n;
  }
  return CKR_OK;
}

CK_RV CCardPIV::SelectApplication(const u8* aid, u32 length, PinRef*) {
  // Without an AID the card object's own application identifier is used, and the call fails if
  // that is empty too. The PIN argument plays no part.
  if (!aid) {
    aid = GetApplicationId().GetData();
    length = GetApplicationId().GetLength();
    if (!aid || !length) return CKR_FUNCTION_FAILED;
  }
  // The application stays selected while the card is held; a SELECT
  // before every data object only doubles the commands.
  if (IsSelectedHeld(aid, length)) return CKR_OK;
  return SelectAid(aid, length, nullptr, nullptr);
}

void CCardPIV::RecordSelected(const u8* aid, u32 length) {
  // A reader that let the card go after the command keeps nothing.
  if (!aid || !length || !reader_ || !reader_->IsConnected() || selectedAid_.SetData(aid, length) != CKR_OK) {
    selectedAid_.Erase();
    return;
  }
  // IsSelectedHeld compares this count later; once the reader's count has moved on, the record no
  // longer holds and SELECT is sent again.
  selectedHold_ = reader_->HoldCount();
}

bool CCardPIV::IsSelectedHeld(const u8* aid, u32 length) const {
  // The length is tested before memcmp, so an empty record matches nothing and no bytes are read
  // for it.
  return reader_ && reader_->IsConnected() && reader_->HoldCount() == selectedHold_ &&
         selectedAid_.GetLength() == length && length && std::memcmp(selectedAid_.GetData(), aid, length) == 0;
}

CK_RV CCardPIV::SendApduText(const char* text) {
  // The text may select another application, so the record is dropped first, whether or not the
  // sending succeeds.
  selectedAid_.Erase();
  return CCard::SendApduText(text);
}

// Selects the card manager to read the CPLC data, so the PIV application is no longer the selected
// one afterwards. SelectAid records the card manager's AID, which makes the next SelectApplication
// for PIV see a mismatch and send SELECT again.
CK_RV CCardPIV::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectAid(kCardManagerAid, sizeof kCardManagerAid, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to select card manager");
    return rv;
  }
  u8 cplc[kAnswer];
  u32 got = sizeof cplc;
  u16 sw = 0;
  rv = Exchange(0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && (sw >> 8) == 0x61) rv = FetchRemaining(sw, cplc, &got, sizeof cplc);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to read CPLC");
    return rv;
  }
  if (got < kCplcMinimum) {
    TraceMessage("CardPIV - Bad CPLC data");
    return CKR_FUNCTION_FAILED;
  }
  // The size is checked only after the card was read, so even a mere length query sends commands
  // and can end in a card error.
  if (!text || *length < kSerialTextLength) {
    TraceMessage("CardPIV - Buffer too small, need %u bytes", kSerialTextLength);
    *length = kSerialTextLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  // IC fabricator and type, batch identifier, then the IC serial number.
  const u8 picked[10] = {cplc[3],  cplc[4],  cplc[5],  cplc[6],  cplc[19],
                         cplc[20], cplc[15], cplc[16], cplc[17], cplc[18]};
  char digits[kSerialTextLength + 1];
  HexEncode(picked, sizeof picked, digits, sizeof digits);
  std::memcpy(text, digits, kSerialTextLength);
  // The terminator is written only where there is room; *length counts the 20 digits without it.
  if (*length > kSerialTextLength) text[kSerialTextLength] = 0;
  *length = kSerialTextLength;
  return CKR_OK;
}

CK_RV CCardPIV::GetOwnIdentity(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  constexpr u32 kBytes = 16;
  // 36 characters: the four of the prefix and two hexadecimal digits for each of the 16 bytes. No
  // terminator is counted.
  constexpr u32 kText = 4 + 2 * kBytes;
  if (!text || *length < kText) {
    *length = kText;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The stored length doubles as the sign that the value was drawn. It stays the same for the life
  // of this object but is not written to the card, so another object for the same card draws its
  // own.
  if (ownIdentity_.GetLength() != kBytes) {
    u8 random[kBytes];
    RandomBytes(random, kBytes);
    ownIdentity_.SetData(random, kBytes);
    SecureWipe(random, kBytes);
  }
  std::memcpy(text, "PIV-", 4);
  HexEncode(ownIdentity_.GetData(), kBytes, text + 4, *length - 4);
  *length = kText;
  return CKR_OK;
}

// ---- data objects ----

CK_RV CCardPIV::GetData(u32 tag, ByteString* out) {
  if (!out || !out->value) return CKR_FUNCTION_FAILED;
  // A tag list: 5C, the length of the tag, the tag. For 5FC102 this becomes 5C 03 5F C1 02, five
  // bytes in all, which is the most the array has to hold.
  u8 command[5] = {0x5C};
  const u32 n = TagBytes(tag, command + 2);
  command[1] = static_cast<u8>(n);
  // The first part lands in a local buffer of full size, because the caller's may be smaller than
  // what the card sends at once. It is copied over only once it is known to fit.
  u8 part[kAnswer];
  u32 got = sizeof part;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsGetData, 0x3F, 0xFF, command, n + 2, part, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to get data block");
    out->length = 0;
    return rv;
  }
  // out->length is the capacity on entry and the received length on return. A failed read sets it
  // to 0, so a partly filled buffer is not taken for an object.
  const u32 capacity = out->length;
  if (got > capacity) {
    SecureWipe(part, sizeof part);
    out->length = 0;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out->value, part, got);
  SecureWipe(part, sizeof part);
  u32 used = got;
  rv = FetchRemaining(sw, out->value, &used, capacity);
  out->length = rv == CKR_OK ? used : 0;
  return rv;
}

CK_RV CCardPIV::PutData(u32 tag, const ByteString* data) {
  if (!data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  // The longest prefix is 5C 03, three tag bytes and 53, six bytes in all, which leaves four for
  // the length field.
  const u32 total = data->length + 10;
  u8* command = new (std::nothrow) u8[total];
  if (!command) return CKR_HOST_MEMORY;
  u32 n = 0;
  // A tag above FF goes out as a tag list with the content wrapped in 53. A one-byte tag is itself
  // the outer tag, followed directly by length and content.
  if (tag > 0xFF) {
    command[n++] = 0x5C;
    command[n++] = 3;
    n += TagBytes(tag, command + n);
    command[n++] = 0x53;
    n += CardPutTlvLength(data->length, command + n);
  } else {
    command[n++] = static_cast<u8>(tag);
    command[n++] = static_cast<u8>(data->length);
  }
  if (data->length) std::memcpy(command + n, data->value, data->length);
  n += data->length;
  u16 sw = 0;
  CK_RV rv = SendChained(kInsPutData, 0x3F, 0xFF, command, n, nullptr, nullptr, &sw, kCardTimeoutCreate);
  // SendChained lets a final 61xx or 9Fxx pass, but a write has no answer to wait for.
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  SecureWipe(command, total);
  delete[] command;
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to put data");
  return rv;
}

bool CCardPIV::IsDataObjectSupported(u32) { return true; }

CK_RV CCardPIV::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32) {
  if (!path || !out) return CKR_FUNCTION_FAILED;
  // A kind of 0 means that no PIN is needed, and the object is read straight away. WriteFile
  // follows the same rule.
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardPIV - Failed to verify pin for get data");
      return rv;
    }
  }
  CK_RV rv = GetData(path->reference, out);
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to get data");
  return rv;
}

CK_RV CCardPIV::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data) return CKR_FUNCTION_FAILED;
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardPIV - Failed to verify pin for put data");
      return rv;
    }
  }
  return PutData(path->reference, data);
}

bool CCardPIV::IsFips(bool) { return false; }
bool CCardPIV::IsBio() { return false; }

// ---- PIN, PUK and management key ----

CK_RV CCardPIV::RecordTries(PinRef* pin, CK_RV rv, u16 sw) {
  // Success is recorded as 3 tries; that number is fixed here, not read from the card. Otherwise
  // the status tells: 6983 gives 0 and 63C2 gives 2. Other statuses say nothing about tries and
  // leave the stored count alone. rv passes through unchanged so that callers can return the call
  // directly.
  if (rv == CKR_OK) {
    SetPinTries(pin, 3);
  } else if (sw == 0x6983) {
    SetPinTries(pin, 0);
  } else if ((sw & 0xFFF0) == 0x63C0) {
    SetPinTries(pin, sw & 0x0F);
  }
  return rv;
}

// One entry for three secrets, told apart by kind. A PUK is checked by changing it to itself
// through ChangePin, the management key by challenge and response, and the rest by VERIFY with the
// value in the command.
CK_RV CCardPIV::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind & kPinKindUnblock) return ChangePin(pin, pin);
  if (IsManagementKeyKind(pin)) return AuthenticateManagementKey(pin);
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
  // A transport failure brought no status word to judge, so the stored tries stay as they were.
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to verify pin");
  return RecordTries(pin, rv, sw);
}

// Sends the old and the new value back to back with no padding or separator added here, so both
// must come in the length the card expects. VerifyPin passes the same PinRef twice, so the code
// must not assume two distinct objects.
CK_RV CCardPIV::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin) return CKR_FUNCTION_FAILED;
  if (IsManagementKeyKind(oldPin)) return SetManagementKey(oldPin, newPin);
  u8 data[2 * kPinValueSize];
  const u32 n = oldPin->length + newPin->length;
  if (oldPin->length > kPinValueSize || newPin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  std::memcpy(data, oldPin->value, oldPin->length);
  std::memcpy(data + oldPin->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsChangeReference, 0x00, oldPin->reference, data, n, nullptr, nullptr, &sw);
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) return RecordTries(oldPin, rv, sw);
  TraceMessage("CardPIV - Failed to change pin");
  // The card refused the data and not the old PIN, so no tries are recorded.
  if (sw == 0x6A80) return kPinInvalid;
  return RecordTries(oldPin, rv, sw);
}

// The command names the PIN to be reset, so the reference comes from newPin and the PUK's own is
// not used. Tries are recorded for newPin on success only; a wrong PUK leaves its count unchanged.
// The management key has no such reset and is turned away first.
CK_RV CCardPIV::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin) return CKR_FUNCTION_FAILED;
  if (IsManagementKeyKind(newPin)) return CKR_FUNCTION_FAILED;
  u8 data[2 * kPinValueSize];
  if (unblock->length > kPinValueSize || newPin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  const u32 n = unblock->length + newPin->length;
  std::memcpy(data, unblock->value, unblock->length);
  std::memcpy(data + unblock->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsResetRetryCounter, 0x00, newPin->reference, data, n, nullptr, nullptr, &sw);
  SecureWipe(data, sizeof data);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    SetPinTries(newPin, 3);
    return CKR_OK;
  }
  TraceMessage("CardPIV - Failed to unlock pin");
  return sw == 0x6A80 ? kPinInvalid : rv;
}

// Uses up the tries by sending a wrong value until the card stops answering that it is wrong.
// Success therefore shows as CKR_PIN_LOCKED_CARD, not CKR_OK. With the unblock bit in kind,
// VerifyPin makes each attempt a PUK change instead.
CK_RV CCardPIV::BlockPin(u8 kind, u8 reference) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = 8;
  std::memset(pin.value, '9', 8);
  CK_RV rv = VerifyPin(&pin);
  if (rv == CKR_OK) {
    // 99999999 happened to be the right value, so 89999999 is certain to be a wrong one.
    pin.value[0] = '8';
    rv = VerifyPin(&pin);
  }
  // The bound ends the loop on a card that keeps reporting a wrong PIN and does not lock.
  for (u32 i = 0; i < 32 && rv == CKR_PIN_INCORRECT_CARD; ++i) rv = VerifyPin(&pin);
  PinRefWipe(&pin);
  return rv;
}

// Decides once and keeps the answer until ResetToFactory or SetManagementKeyCf changes it. 16 and
// 32 bytes name AES-128 and AES-256, but 24 bytes fit both 3DES and AES-192, so there the setting
// decides. Without a setting the result is 0, which the callers treat like 3DES when they size the
// challenge.
u8 CCardPIV::ManagementKeyAlgorithm(u32 keyLength) {
  if (managementKeyAlgorithm_ != kPivAlgorithmUndecided) return managementKeyAlgorithm_;
  if (keyLength == 16) {
    managementKeyAlgorithm_ = kPivAlgorithmAes128;
  } else if (keyLength == 32) {
    managementKeyAlgorithm_ = kPivAlgorithmAes256;
  } else {
    bool aes = false;
    if (GetSettingBool(kPivSection, "ManagementKeyAES", 0, &aes)) {
      managementKeyAlgorithm_ = aes ? kPivAlgorithmAes192 : kPivAlgorithm3Des;
    } else {
      managementKeyAlgorithm_ = 0;
    }
  }
  return managementKeyAlgorithm_;
}

bool CCardPIV::GetPublishedManagementKey(u8*, u32*) { return false; }

// A setting that is present but does not decode to 8, 16, 24 or 32 bytes is a failure; the
// published key is tried only when there is no setting at all.
bool CCardPIV::GetFactoryManagementKey(u8* key, u32* length) {
  if (!key || !length) return false;
  char text[2 * 32 + 3];
  if (GetSettingText(kPivSection, "FactoryManagementKey", 0, text, sizeof text)) {
    const u32 n = static_cast<u32>(std::strlen(text));
    const int got = HexDecode(text, n, key, *length);
    SecureWipe(text, sizeof text);
    if (got == 8 || got == 16 || got == 24 || got == 32) {
      *length = static_cast<u32>(got);
      return true;
    }
    TraceMessage("CardPIV - Bad factory management key setting");
    return false;
  }
  return GetPublishedManagementKey(key, length);
}

bool CCardPIV::ManagementKeyValue(const PinRef* pin, u8* key, u32* keyLength) {
  // No key given: the token's factory key, when it is known.
  if (pin && pin->length) {
    if (pin->length > *keyLength) return false;
    std::memcpy(key, pin->value, pin->length);
    *keyLength = pin->length;
    return true;
  }
  return GetFactoryManagementKey(key, keyLength);
}

CK_RV CCardPIV::AuthenticateManagementKey(PinRef* pin) {
  SecretScope secret(this);
  u8 key[32];
  u32 keyLength = sizeof key;
  if (pin->length > sizeof key) return CKR_FUNCTION_FAILED;
  // With neither a given nor a factory key nothing is sent, so the card sees no failed attempt.
  if (!ManagementKeyValue(pin, key, &keyLength)) return CKR_PIN_INCORRECT_CARD;
  const u8 algorithm = ManagementKeyAlgorithm(keyLength);
  const bool des = algorithm == 0 || algorithm == kPivAlgorithm3Des;
  bool challengeFailed = false;
  // The answer is four header bytes and one cipher block: 4 + 8 = 12 for DES, 4 + 16 = 20 for AES.
  CK_RV rv = AuthenticateManagementKeyWith(key, keyLength, algorithm, des ? 12 : 20, &challengeFailed);
  SecureWipe(key, sizeof key);
  return rv;
}

CK_RV CCardPIV::FetchWitness(u8 algorithm, u32 expected, u8 (&answer)[64], u32* got, u32* block) {
  // An empty 81 inside the 7C template asks the card for a challenge.
  const u8 request[] = {0x7C, 0x02, 0x81, 0x00};
  *got = expected < sizeof answer ? expected : sizeof answer;
  *block = 0;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsGeneralAuthenticate, algorithm, kPivManagementKeyReference, request,
                      sizeof request, answer, got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardPIV - Failed to get challenge");
    *got = 0;
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    u32 more = (sw & 0xFF) ? (sw & 0xFF) : 256;
    // Cut down to the room left in the buffer; an answer that fills it fails the size test below
    // in any case.
    if (*got + more > sizeof answer) more = sizeof answer - *got;
    rv = Exchange(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer + *got, &more, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardPIV - Failed to get challenge response");
      return rv;
    }
    *got += more;
  }
  // Two shapes pass: 7C 0A 81 08 with 8 bytes, 12 in all, and 7C 12 81 10 with 16 bytes, 20 in
  // all. The total picks the block size and both inner lengths must agree with it, so callers can
  // take *block bytes from answer + 4.
  const u32 size = *got == 12 ? 8 : *got == 20 ? 16 : 0;
  if (!size || answer[0] != 0x7C || answer[1] != *got - 2 || answer[2] != 0x81 || answer[3] != size) {
    TraceMessage("CardPIV - Bad challenge response");
    return CKR_DEVICE_ERROR;
  }
  *block = size;
  return CKR_OK;
}

CK_RV CCardPIV::AuthenticateManagementKeyWith(const u8* key, u32 keyLength, u8 algorithm, u32 expected,
                                              bool* challengeFailed) {
  *challengeFailed = false;
  u8 answer[64];
  u32 got = 0;
  u32 block = 0;
  CK_RV rv = FetchWitness(algorithm, expected, answer, &got, &block);
  if (rv != CKR_OK) {
    *challengeFailed = got == 0;
    return rv;
  }
  // The answer's size names the cipher; it must agree with the key.
  const bool fits = block == 8 ? (keyLength == 8 || keyLength == 16 || keyLength == 24)
                               : (keyLength == 16 || keyLength == 24 || keyLength == 32);
  if (!fits) {
    TraceMessage("CardPIV - Bad challenge response");
    return CKR_DEVICE_ERROR;
  }
  // The reply is built in place. It has the shape and length of the challenge, so only the block
  // is replaced and its tag changed from 81 to 82, while both length bytes and got stay valid.
  u8* challenge = answer + 4;
  u8 encrypted[16];
  if (block == 8) {
    // Eight bytes are a single DES key; 16 and 24 bytes go to the triple DES code.
    if (keyLength == 8) {
      DesSchedule schedule;
      DesKeySchedule(&schedule, key);
      DesBlock(&schedule, kCipherEncrypt, encrypted, challenge);
      SecureWipe(&schedule, sizeof schedule);
    } else {
      Des3Key des3;
      Des3SetKey(&des3, key, keyLength);
      Des3Block(&des3, kCipherEncrypt, encrypted, challenge);
      SecureWipe(&des3, sizeof des3);
    }
  } else {
    AesKey aes;
    AesSetKey(&aes, key, keyLength);
    AesBlock(&aes, kCipherEncrypt, encrypted, challenge);
    SecureWipe(&aes, sizeof aes);
  }
  std::memcpy(challenge, encrypted, block);
  answer[2] = 0x82;
  u16 sw = 0;
  rv = Exchange(0x00, kInsGeneralAuthenticate, algorithm, kPivManagementKeyReference, answer, got, nullptr,
                nullptr, &sw);
  SecureWipe(answer, sizeof answer);
  SecureWipe(encrypted, sizeof encrypted);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) TraceMessage("CardPIV - Failed to verify challenge");
  return rv;
}

CK_RV CCardPIV::GetChallenge(u32 kind, ByteString* out) {
  if (!out || !out->value) return CKR_FUNCTION_FAILED;
  // A caller that proves the management key itself asks for a block of the
  // key's cipher: it gets the key's witness, which its response answers.
  const u8 algorithm = ManagementKeyAlgorithm(kPivWitnessKeyLength);
  const bool des = algorithm == 0 || algorithm == kPivAlgorithm3Des;
  // Only a request of exactly one cipher block gets the witness; other lengths go to the base
  // class.
  if (out->length != (des ? 8u : 16u)) return CCard::GetChallenge(kind, out);
  witnessLength_ = 0;
  u8 answer[64];
  u32 got = 0;
  u32 block = 0;
  const CK_RV rv = FetchWitness(algorithm, des ? 12 : 20, answer, &got, &block);
  // The card may answer with the block size of another cipher than the one assumed, and the
  // caller's buffer is sized for the assumed one.
  if (rv != CKR_OK || block != out->length) {
    out->length = 0;
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  std::memcpy(out->value, answer + 4, block);
  // ExternalAuthenticateRecord must send the same algorithm and a block of the same length, so
  // both are kept until the response comes.
  witnessAlgorithm_ = algorithm;
  witnessLength_ = block;
  SetChallengeMode(true);
  return CKR_OK;
}

CK_RV CCardPIV::ExternalAuthenticateRecord(const ByteString* response) {
  if (!response || (response->length && !response->value)) return CKR_FUNCTION_FAILED;
  // A witness serves one response. It is cleared before the length is checked, so a second
  // response, or one after a wrong length, is refused without a command until GetChallenge is
  // called again.
  const u32 block = witnessLength_;
  witnessLength_ = 0;
  if (block == 0 || response->length != block) {
    TraceMessage("CardPIV - No challenge for the response");
    return CKR_PIN_INCORRECT_CARD;
  }
  // For an 8-byte block the header is 7C 0A 82 08, for a 16-byte block 7C 12 82 10.
  u8 data[4 + 16] = {0x7C, static_cast<u8>(block + 2), 0x82, static_cast<u8>(block)};
  std::memcpy(data + 4, response->value, block);
  u16 sw = 0;
  CK_RV rv;
  {
    SecretScope secret(this);
    rv = Exchange(0x00, kInsGeneralAuthenticate, witnessAlgorithm_, kPivManagementKeyReference, data, 4 + block,
                  nullptr, nullptr, &sw);
  }
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK || sw != 0x9000) {
    TraceMessage("CardPIV - Failed to verify challenge");
    return CKR_PIN_INCORRECT_CARD;
  }
  return CKR_OK;
}

void CCardPIV::EnsureFirstUse() {
  if (firstUseDone_) return;
  // Set before the call, so commands inside FirstUse that come back here return at once instead of
  // recursing. A failure in FirstUse is not tried again either.
  firstUseDone_ = true;
  FirstUse();
}

void CCardPIV::FirstUse() {}

// Digits 5, 2, 7 give major 5 and minor 27, so VersionValue returns 051B.
void CCardPIV::SetVersionFromDigits(const u8* digits) {
  SetVersion(digits[0], static_cast<u8>(10 * digits[1] + digits[2]));
}

CK_RV CCardPIV::ReselectApplication() {
  static const u8 kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  const CBuffer& aid = GetApplicationId();
  // Goes to SelectAid and not SelectApplication, so SELECT is sent even if the record says the
  // application is still chosen. The fixed AID serves when no application identifier is set.
  if (aid.GetLength()) return SelectAid(aid.GetData(), aid.GetLength(), nullptr, nullptr);
  return SelectAid(kPivAid, sizeof kPivAid, nullptr, nullptr);
}

// The plain card cannot change this key; a family that calls ResetToFactory has to replace this,
// or the last step fails.
CK_RV CCardPIV::SetManagementKey(PinRef*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---- the token families' shared steps ----

void CCardPIV::MakeManagementPin(PinRef* pin, const u8* key, u32 length) {
  std::memset(pin, 0, sizeof *pin);
  pin->kind = kPinKindOfficer;
  pin->reference = kPivManagementKeyReference;
  // Length 0 is what makes ManagementKeyValue turn to the factory key.
  pin->length = key && length <= kPinValueSize ? length : 0;
  if (pin->length) std::memcpy(pin->value, key, pin->length);
}

CK_RV CCardPIV::PlainCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u32 timeoutMs) {
  u16 sw = 0;
  CK_RV rv = Exchange(cla, ins, p1, p2, data, length, nullptr, nullptr, &sw, timeoutMs);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  return rv;
}

CK_RV CCardPIV::ResetToFactory(PinRef* newKey, u8 ins, bool blockPins, const char* family) {
  constexpr u32 kKeyLength = 24;
  if (!newKey || newKey->length != kKeyLength) {
    TraceMessage("%s - Bad key size (must be 24 bytes)", family);
    return CKR_PIN_LEN_RANGE_CARD;
  }
  // The key the token has after the reset is needed to set the new one.
  u8 factory[32];
  u32 factoryLength = sizeof factory;
  // Looked up before anything is blocked or erased: without this key the new one could not be set
  // after the reset.
  if (!GetFactoryManagementKey(factory, &factoryLength)) {
    TraceMessage("%s - Factory management key unknown, setting FactoryManagementKey needed", family);
    return CKR_FUNCTION_FAILED;
  }
  EnsureFirstUse();
  if (blockPins) {
    // Blocking normally ends in an error, the locked status, so the results are not looked at.
    BlockPin(kPinKindUser, 0x80);
    BlockPin(kPinKindUser | kPinKindUnblock, 0x81);
  }
  // Dropped before the reset and whatever its result, so the next SelectApplication sends SELECT
  // again.
  selectedAid_.Erase();
  CK_RV rv = PlainCommand(0x00, ins, 0x00, 0x00, nullptr, 0, kCardTimeoutCreate);
  if (rv != CKR_OK) {
    TraceMessage("%s - Failed to reset card", family);
    SecureWipe(factory, sizeof factory);
    return rv;
  }
  // The factory key has the firmware's default algorithm.
  managementKeyAlgorithm_ = kPivAlgorithmUndecided;
  RememberPublicKey(nullptr);
  // When the factory key already is the wanted one, nothing has to be set. The lengths are
  // compared first so that memcmp stays within both values.
  if (factoryLength != newKey->length || std::memcmp(factory, newKey->value, factoryLength) != 0) {
    PinRef old;
    MakeManagementPin(&old, factory, factoryLength);
    rv = SetManagementKey(&old, newKey);
    PinRefWipe(&old);
  }
  SecureWipe(factory, sizeof factory);
  return rv;
}

CK_RV CCardPIV::SetManagementKeyCf(PinRef* oldKey, PinRef* newKey, const char* family) {
  constexpr u32 kKeyLength = 24;
  if (!newKey || newKey->length != kKeyLength) {
    TraceMessage("%s - Bad key size (must be 24 bytes)", family);
    return CKR_PIN_LEN_RANGE_CARD;
  }
  PinRef old;
  // Without an old key the length becomes 0, and VerifyPin then proves the factory key instead.
  MakeManagementPin(&old, oldKey ? oldKey->value : nullptr, oldKey ? oldKey->length : 0);
  CK_RV rv = VerifyPin(&old);
  PinRefWipe(&old);
  if (rv != CKR_OK) {
    TraceMessage("%s - Unable to verify old management key", family);
    return rv;
  }
  // Algorithm, key reference and length come before the key: 03 9B 18 and 24 bytes, 27 in all.
  u8 data[3 + kKeyLength] = {kPivAlgorithm3Des, kPivManagementKeyReference, kKeyLength};
  std::memcpy(data + 3, newKey->value, kKeyLength);
  {
    SecretScope secret(this);
    rv = PlainCommand(0x00, 0xCF, 0xFF, 0xFF, data, sizeof data);
  }
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK) {
    TraceMessage("%s - Failed to set new management key", family);
    return rv;
  }
  // The new key is 3DES whatever the setting says; otherwise a cached AES choice would be used for
  // the next authentication.
  managementKeyAlgorithm_ = kPivAlgorithm3Des;
  return CKR_OK;
}
