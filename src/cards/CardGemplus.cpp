#include "cards/CardGemplus.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardGemXpresso.h"
#include "cards/CardGemplusGpk.h"
#include "cards/CardIdPrime940P15.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardIdPrimeSis.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"

const AtrRecord GemplusAtrTable[kGemplusAtrRows + 1] = {
    {"3BA70040188065A209010352", "Gemalto", "GPK", 0, 0, 0},
    {"3B7D9-000080318065B08-------830-9000", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B6A00FF4A434F50343156323231", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B7A9600008065A20101013D72D643", "Gemalto", "GemXpresso", 0, 0, 0},
    {"3B7F96000080318065B08--3---F1202F0829000", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3B8F800180318065B0--------1202F0829000--", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3BFF--00008131--4380318065B0--------1202F0829000--", "Gemalto", "IDPrime SIS", 0, 0, 0},
    {"3B7F96000080318065B08503010F120FFE829000", "Gemalto", "IDPrime MD", 0, 0, 0},
    {"3BFF9600008131804380318065B08503010F120FFE829000", "Gemalto", "IDPrime MD", 0, 0, 0},
    {"3B7F96000080318065B0844347EF120FFE829000", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3BFF9600008131804380318065B0842327E5120FFE8290006B", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3BFF9600008031804380318065B0844347EF120FFE829000", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3B8F800180318065B0844347EF120FFE82900074", "Gemalto", "IDPrime MD 3810", 0, 0, 0},
    {"3B7F96000080318065B084534C0F120FFE829000", "Gemalto", "IDPrime MD 3811", 0, 0, 0},
    {"3BFF9600008131804380318065B084534C0F120FFE829000", "Gemalto", "IDPrime MD 3811", 0, 0, 0},
    {"3B7F96000080318065B084534E0F120FFE829000", "Gemalto", "IDPrime MD 3841", 0, 0, 0},
    {"3B8F800180318065B084534E0F120FFE8290008D", "Gemalto", "IDPrime MD 3841", 0, 0, 0},
    {"3BFF9600008131804380318065B084413DF6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3BFF9600008131804380318065B0844149F6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B084413DF6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B0844149F6120FFE829000", "Gemalto", "IDPrime MD 830", 0, 0, 0},
    {"3B7F96000080318065B084565110120FFE829000", "Gemalto", "IDPrime MD 830B", 0, 0, 0},
    {"3BFF9600008131804380318065B084565110120FFE8290009C", "Gemalto", "IDPrime MD 830B", 0, 0, 0},
    {"3B7F96000080318065B0850300EF120FFE829000", "Gemalto", "IDPrime MD 840", 0, 0, 0},
    {"3BFF9600008131804380318065B0850300EF120FFE829000", "Gemalto", "IDPrime MD 840", 0, 0, 0},
    {"3B7F96000080318065B0842327E5120FFE829000", "Gemalto", "IDPrime MD 8840", 0, 0, 0},
    {"3B7F96000080318065B0846160FB120FFD829000", "Thales", "IDPrime 930", 0, 0, 0},
    {"3B8F800180318065B0846-6-FB120FF-8290006-", "Thales", "IDPrime 3930", 0, 0, 0},
    {"3B8F8001804F0CA0000003060300020000000069", "Thales", "IDPrime 3930", 0, 0, 0},
    {"3B7F--000080318065B0855956FB120FFE829000", "Thales", "IDPrime 940", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0855956FB120FFE829000", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B7F96000080318065B085050039120FFE829000", "Thales", "IDPrime 940", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0855956FB120FFC829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB1202F0829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB120FFE829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B8F--0180318065B0855956FB120FFC829000--", "Thales", "IDPrime 940", 0, 0, 0},
    {"3B7F--000080318065B0850400111202F0829000", "Thales", "IDPrime 940 SIS", 0, 0, 0},
    {"3BFF--00008131FE4380318065B0850400111202F0829000--", "Thales", "IDPrime 940 SIS", 0, 0, 0},
    {"3B7F96000080318065B08504----------829000", "Thales", "IDPrime 940 P15", 0, 0, 0},
    {"3B7F96000080318065B085051024120FFF829000", "Thales", "IDPrime 940 P15", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0855956FB120FFE82900000", "Thales", "eToken 5110", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0845651101201788290006A", "Thales", "eToken 5300", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0846160FB120FFD8290000C", "Thales", "eToken 5300", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0855956FB12017882900088", "Thales", "eToken Fusion", 0, 0, 0},
    {"3BFF9600008131FE4380318065B0846566FB120FFC8290000F", "Thales", "IDPrime 930", 0, 0, 0},
    {"3B88800132F35E1177879500E2", "Thales", "IDPrime 3930", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

namespace {

constexpr u8 kInsSelectFile = 0xA4;
constexpr u8 kInsGetResponseCmd = 0xC0;
constexpr u32 kSelectAnswer = 256;

const u8 kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};
const u8 kXpressoAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0C, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
const u8 kMdAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x41, 0x51};
const u8 kMdAidAlternative[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x80, 0x00, 0x00, 0x00, 0x06, 0x62, 0x40, 0x51};
const u8 kP15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x40, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};

struct MechanismRow {
  u32 mechanism;
  bool needsV4;
  bool ec;
  u32 flags;
};
const MechanismRow kMechanisms[] = {
    {0x0000, false, false, 0x10001}, {0x0001, false, false, 0x67B01}, {0x0009, true, false, 0x67B01},
    {0x000D, true, false, 0x7801},   {0x1040, true, true, 0x10001},   {0x1041, true, true, 0x2801},
    {0x1050, true, true, 0x80001},
};
constexpr u32 kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }

// Stand-in wipe of a small buffer on every return path.
struct Wiped {
  u8* bytes;
  u32 length;
  ~Wiped() { SecureWipe(bytes, length); }
};

}  // namespace

// ---- construction and the card-type row ----------------------------------------

CCardGemplus::CCardGemplus(CReader* reader, const u8* atr, u32 atrLength) : CCard(reader) {
  cardType_ = kCardTypeGemplusGpk;
  versionMajor_ = 0;
  versionMinor_ = 0;
  const u32 transfer = reader_ ? reader_->GetMaxTransfer() : 255;
  readChunk_ = (std::min<u32>(transfer, 252) + 3) / 4 * 4;
  writeChunk_ = std::min<u32>(transfer, 192);
  familyWord_ = 0;
  std::memset(&sm_, 0, sizeof sm_);
  if (atr && atrLength) {
    atr_.SetData(atr, atrLength);
    ApplyAtrRecord(GemplusAtrTable, atr, atrLength, kGemplusAtrRows);
  }
}

CCardGemplus::~CCardGemplus() { CloseSecureMessaging(true); }

CK_RV CCardGemplus::GetGemplusAtrList(char* text, u32* length, bool withNames) {
  return AtrRecordListText(GemplusAtrTable, text, length, withNames);
}

CCard* CCardGemplus::CreateGemplusCardForAtr(CReader* reader, const u8* atr, u32 atrLength) {
  u32 row = 0;
  if (!FindAtrRecord(GemplusAtrTable, atr, atrLength, &row, kGemplusAtrRows)) return nullptr;
  const AtrRecord* record = &GemplusAtrTable[row];
  const char* model = record->model;
  if (CardMatchName(model, "GPK", nullptr)) return new (std::nothrow) CCardGemplusGpk(reader, atr, atrLength);
  if (CardMatchName(model, "GemXpresso", nullptr))
    return new (std::nothrow) CCardGemXpresso(reader, atr, atrLength);
  if (CardMatchName(model, "IDPrime SIS", nullptr))
    return new (std::nothrow) CCardIdPrimeSis(reader, atr, atrLength);
  if (CardMatchName(model, "IDPrime 940 P15", nullptr)) {
    return new (std::nothrow) CCardIdPrime940P15(reader, atr, atrLength, record);
  }
  return new (std::nothrow) CCardIdPrimeMd(reader, atr, atrLength, record);
}

CCard* CCardGemplus::CreateGemplusCardByName(const char* name, CReader* reader, const u8* atr,
                                             u32 atrLength) {
  if (!name) return nullptr;
  CCardGemplus* card = nullptr;
  if (CardMatchName(name, "GPK", nullptr)) {
    card = new (std::nothrow) CCardGemplusGpk(reader, atr, atrLength);
    if (card) card->SetVendorModel("Gemalto", "GPK");
  } else if (CardMatchName(name, "GemXpresso", nullptr)) {
    card = new (std::nothrow) CCardGemXpresso(reader, atr, atrLength);
  } else if (CardMatchName(name, "IDPrime SIS", nullptr)) {
    card = new (std::nothrow) CCardIdPrimeSis(reader, atr, atrLength);
  } else if (CardMatchName(name, "IDPrime 940 P15", nullptr)) {
    card = new (std::nothrow) CCardIdPrime940P15(reader, atr, atrLength, nullptr);
    if (card) card->SetVendorModel("Thales", "IDPrime 940 P15");
  } else {
    for (u32 i = 0; i < kGemplusAtrRows; ++i) {
      const char* model = GemplusAtrTable[i].model;
      static const char* const kExcluded[] = {"GPK", "GemXpresso", "IDPrime SIS", "IDPrime 940 P15",
                                              "IDPrime MD"};
      bool excluded = false;
      for (const char* text : kExcluded) excluded = excluded || std::strcmp(model, text) == 0;
      if (excluded || !CardMatchName(name, model, nullptr)) continue;
      card = new (std::nothrow) CCardIdPrimeMd(reader, atr, atrLength, &GemplusAtrTable[i]);
      if (card) card->SetVendorModel(GemplusAtrTable[i].vendor, model);
      return card;
    }
    if (CardMatchName(name, "IDPrime MD", nullptr)) {
      card = new (std::nothrow) CCardIdPrimeMd(reader, atr, atrLength, nullptr);
      if (card) card->SetVendorModel("Gemalto", "IDPrime MD");
    }
  }
  return card;
}

// ---- versions and mechanisms ----------------------------------------------------

bool CCardGemplus::IsVersionAtLeast(u8 major, u8 minor) {
  return versionMajor_ > major || (versionMajor_ == major && versionMinor_ >= minor);
}

bool CCardGemplus::HasExtendedCommands() { return IsVersionAtLeast(4, 0) && ((versionMinor_ / 10) & 1) != 0; }

CK_RV CCardGemplus::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (!info) return CKR_FUNCTION_FAILED;
  for (const MechanismRow& row : kMechanisms) {
    if (row.mechanism != mechanism) continue;
    if (row.needsV4 && !IsVersionAtLeast(4, 0)) return CKR_MECHANISM_INVALID;
    if (row.ec) {
      info->minKeySize = 256;
      info->maxKeySize = 521;
    } else {
      info->maxKeySize = IsVersionAtLeast(4, 40) ? 4096 : 2048;
    }
    info->flags = row.flags;
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV CCardGemplus::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  if (!mechanisms) {
    *count = kMechanismCount;
    return CKR_OK;
  }
  if (*count < kMechanismCount) {
    *count = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  u32 n = 0;
  for (const MechanismRow& row : kMechanisms) {
    MechanismInfo info{};
    if (GetMechanismInfo(row.mechanism, &info) == CKR_OK) mechanisms[n++] = row.mechanism;
  }
  *count = n;
  return CKR_OK;
}

// ---- commands ---------------------------------------------------------------------

CK_RV CCardGemplus::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                            u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  const u32 capacity = response && responseLength ? *responseLength : 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (rv != CKR_OK) return rv;
  if ((status & 0xFF00) == 0x6100 && response && responseLength) {
    u32 have = *responseLength;
    while ((status & 0xFF00) == 0x6100 && have < capacity) {
      u32 more = std::min<u32>(status & 0xFF ? status & 0xFF : 256, capacity - have);
      status = 0;
      rv =
          SendCommand(0x00, kInsGetResponseCmd, 0, 0, nullptr, 0, response + have, &more, &status, timeoutMs);
      if (rv != CKR_OK) return rv;
      // A card that keeps promising data and gives none is not followed.
      if (more == 0) return CKR_DEVICE_ERROR;
      have += more;
    }
    *responseLength = have;
  }
  if (sw) *sw = status;
  return MapStatusWord(status);
}

CK_RV CCardGemplus::MapStatusWord(u16 sw) {
  const u8 sw1 = static_cast<u8>(sw >> 8);
  const u8 sw2 = static_cast<u8>(sw);
  if (sw == 0x9000 || sw1 == 0x61 || sw1 == 0x6C) return CKR_OK;
  if (sw1 == 0x63) return CKR_PIN_INCORRECT_CARD;
  if (sw == 0x6981) return CKR_OBJECT_EXISTS_CARD;
  switch (sw) {
    case 0x6983:
    case 0x6984:
    case 0x9840:
    case 0x9880:
      return CKR_PIN_LOCKED_CARD;
    case 0x6A84:
    case 0x9210:
    case 0x9240:
    case 0x9850:
      return CKR_DEVICE_MEMORY_CARD;
    default:
      break;
  }
  // Any other 9x00 is an answer we cannot read as success.
  if (sw1 >= 0x90 && sw1 <= 0x9F && sw2 == 0x04 && sw1 != 0x94 && sw1 != 0x98) return CKR_PIN_INCORRECT_CARD;
  return CKR_DEVICE_ERROR;
}

// ---- applications and versions ---------------------------------------------------

CK_RV CCardGemplus::SelectAid(const u8* aid, u32 length) {
  u8 answer[kSelectAnswer];
  u32 got = sizeof answer;
  return Command(0x00, kInsSelectFile, 0x04, 0x00, aid, length, answer, &got);
}

CK_RV CCardGemplus::SelectDefaultApplication(CBuffer* out) {
  CK_RV rv;
  if (cardType_ == kCardTypeIdPrimeMd) {
    if (homeApplication_.GetLength()) {
      rv = SelectAid(homeApplication_.GetData(), homeApplication_.GetLength());
    } else {
      rv = SelectAid(kMdAid, sizeof kMdAid);
      if (rv == CKR_OK) {
        homeApplication_.SetData(kMdAid, sizeof kMdAid);
      } else {
        rv = SelectAid(kMdAidAlternative, sizeof kMdAidAlternative);
        if (rv == CKR_OK) homeApplication_.SetData(kMdAidAlternative, sizeof kMdAidAlternative);
      }
    }
    if (rv == CKR_OK && out) out->SetData(homeApplication_.GetData(), homeApplication_.GetLength());
    return rv;
  }
  if (cardType_ == kCardTypeIdPrime940P15) return SelectAid(kP15Aid, sizeof kP15Aid);
  if (applicationId_.GetLength())
    return SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  if (cardType_ == kCardTypeGemXpresso) return SelectApplication(kXpressoAid, sizeof kXpressoAid, nullptr);
  return SelectApplication(kCardManagerAid, sizeof kCardManagerAid, nullptr);
}

CK_RV CCardGemplus::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (sm_.on) return CKR_OK;
  if (aid && length) {
    CK_RV rv = SelectAid(aid, length);
    if (rv != CKR_OK) return rv;
    if (!homeApplication_.GetLength()) homeApplication_.SetData(aid, length);
    if (applicationId_.GetData() != aid) SetApplicationId(aid, length);
  }
  if (!sm_.on) ReadCardVersion();
  return CKR_OK;
}

bool CCardGemplus::GetDataExact(u8 p1, u8 p2, u8* buffer, u32* length, u32 le, u32 bufferSize) {
  if (!buffer || !length) return false;
  *length = le;
  if (le > bufferSize) return false;
  u16 sw = 0;
  u32 got = le;
  if (SendCommand(0x00, 0xCA, p1, p2, nullptr, 0, buffer, &got, &sw) != CKR_OK) return false;
  if ((sw & 0xFF00) == 0x6100 || (sw & 0xFF00) == 0x6C00) {
    const u32 exact = sw & 0xFF;
    *length = exact;
    if (exact > bufferSize) return false;
    got = exact;
    sw = 0;
    if (SendCommand(0x00, 0xCA, p1, p2, nullptr, 0, buffer, &got, &sw) != CKR_OK) return false;
  }
  *length = got;
  return sw == 0x9000;
}

void CCardGemplus::ReadCardVersion() {
  if (versionMajor_) return;
  u8 answer[0x0A];
  u32 length = 0;
  if (GetDataExact(0xDF, 0x30, answer, &length, 0x0A, sizeof answer)) {
    if (length == 8 && answer[3] == 'v' && IsDigit(answer[4]) && answer[5] == '.' && IsDigit(answer[6]) &&
        IsDigit(answer[7])) {
      versionMajor_ = static_cast<u8>(answer[4] - '0');
      versionMinor_ = static_cast<u8>(10 * (answer[6] - '0') + (answer[7] - '0'));
    } else if (length >= 10 && IsDigit(answer[3]) && answer[4] == '.' && IsDigit(answer[5]) &&
               answer[6] == '.' && IsDigit(answer[7]) && answer[8] == '.') {
      versionMajor_ = static_cast<u8>(answer[3] - '0');
      versionMinor_ = static_cast<u8>(10 * (answer[5] - '0') + (answer[7] - '0'));
    }
  }
  if (!versionMajor_) versionMajor_ = 1;
  TraceMessage("CardGemplus - Version v%u.%.2u", versionMajor_, versionMinor_);
}

// ---- files ---------------------------------------------------------------------------

void CCardGemplus::ScanFcp(const u8* answer, u32 length) {
  if (IsGpkOldClass()) {
    familyWord_ = 4096;
    return;
  }
  familyWord_ = 0;
  for (u32 i = 0; i + 3 < length; ++i) {
    if (answer[i] == 0x81 && answer[i + 1] == 0x02) {
      familyWord_ = static_cast<u32>(answer[i + 2] << 8 | answer[i + 3]);
      break;
    }
  }
  readCondition_ = 0;
  updateCondition_ = 0;
  for (u32 i = 0; i + 3 <= length; ++i) {
    if (answer[i] != 0x8C) continue;
    const u32 valueLength = answer[i + 1];
    // A value that runs past the answer names no conditions.
    if (valueLength == 0 || i + 2 + valueLength > length) break;
    const u8* value = answer + i + 2;
    const u8 mode = value[0];
    if (mode & 0x01) readCondition_ = value[valueLength - 1];
    if ((mode & 0x03) == 0x03 && valueLength >= 2) updateCondition_ = value[valueLength - 2];
    break;
  }
}

CK_RV CCardGemplus::SelectPath(CardPath* path) {
  if (!path || (path->length && !path->value)) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x08;
  if (length == 2) {
    if (!(bytes[0] == 0x3F && bytes[1] == 0x00)) SelectApplication(nullptr, 0, nullptr);
    p1 = 0x00;
  } else if (length >= 3 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    length -= 2;
  }
  u8 answer[kSelectAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(0x00, kInsSelectFile, p1, 0x00, bytes, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A86 || sw == 0x6B00) {
    SelectDefaultApplication(nullptr);
    got = sizeof answer;
    rv = SendCommand(0x00, kInsSelectFile, p1, 0x00, bytes, length, answer, &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) return rv;
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F) {
    got = sw & 0xFF ? sw & 0xFF : 256;
    rv = Command(0x00, kInsGetResponseCmd, 0, 0, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  if (got > 4) ScanFcp(answer, got);
  if ((readCondition_ & 0x40) && !sm_.on && !establishing_ && ForceSecureMessaging()) {
    openedForFile_ = 1;
    return SelectPath(path);
  }
  return CKR_OK;
}

CK_RV CCardGemplus::CheckKeyAccess(const CardPath* path, u32 keyReference, u32 objectFlags, bool* allowed) {
  if (!path || !allowed) return CKR_FUNCTION_FAILED;
  CardPath copy = *path;
  if (path->value == path->inlineStorage) copy.value = copy.inlineStorage;
  CK_RV rv = SelectPath(&copy);
  if (rv != CKR_OK) return rv;
  if (objectFlags & kObjectCardKey) {
    *allowed = readCondition_ == 0xFF;
  } else if (objectFlags & kObjectPrivate) {
    *allowed = (readCondition_ & 0x0F) == (keyReference & 0x0F) && (readCondition_ & 0x10);
  } else {
    *allowed = readCondition_ == 0;
  }
  return CKR_OK;
}

CK_RV CCardGemplus::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) {
  if (!path || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 requested = out->length;
  out->length = 0;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) return rv;
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  const u32 fileSize = familyWord_;
  u32 offset = path->reference & 0xFFFF;
  u32 remaining = offset < fileSize ? std::min(fileSize - offset, requested) : 0;
  const bool gpk = !IsIdPrimeClass();
  u32 read = 0;
  while (remaining > 0) {
    u32 part = std::min(remaining, readChunk_);
    const u32 word = gpk ? offset / 4 : offset;
    u32 got = part;
    rv = Command(0x00, 0xB0, static_cast<u8>(word >> 8), static_cast<u8>(word), nullptr, 0, out->value + read,
                 &got);
    if (rv != CKR_OK) {
      out->length = read;
      return rv;
    }
    got = std::min(got, part);
    if (got == 0) break;
    const bool allZero = std::all_of(out->value + read, out->value + read + got, [](u8 b) { return b == 0; });
    read += got;
    offset += got;
    remaining -= got;
    if (tlvCount) {
      remaining = std::min(fileSize > offset ? fileSize - offset : 0, requested - read);
      const u32 total = CardTlvTotalLength(out->value, read, tlvCount);
      if (total == 0) {
        out->length = 0;
        return CKR_OK;
      }
      if (total < read) {
        out->length = total;
        return CKR_OK;
      }
    } else if (cardType_ == kCardTypeGemXpresso && allZero) {
      break;
    }
  }
  out->length = read;
  return CKR_OK;
}

CK_RV CCardGemplus::UpdateBinary(u32 offset, const u8* data, u32 length) {
  if (length && !data) return CKR_FUNCTION_FAILED;
  if (u64{offset} + length > familyWord_) return CKR_DEVICE_MEMORY_CARD;
  u32 done = 0;
  while (done < length) {
    const u32 part = std::min(length - done, writeChunk_ ? writeChunk_ : 1u);
    const u32 at = offset + done;
    CK_RV rv = Command(0x00, 0xD6, static_cast<u8>(at >> 8), static_cast<u8>(at), data + done, part, nullptr,
                       nullptr);
    if (rv != CKR_OK) return rv;
    done += part;
  }
  return CKR_OK;
}

void CCardGemplus::NoteAccessFailure(const char*, u8) {}

CK_RV CCardGemplus::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select file");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to verify pin");
      return rv;
    }
  }
  rv = UpdateBinary(path->reference & 0xFFFF, data->value, data->length);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to write");
    NoteAccessFailure("write", updateCondition_);
  }
  return rv;
}

// ---- serial numbers -----------------------------------------------------------------

CK_RV CCardGemplus::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (*length < 16) {
    TraceMessage("CardGemplus - Buffer too small");
    return CKR_DEVICE_ERROR;
  }
  u8 answer[0x2D];
  u32 got = 0;
  CK_RV rv;
  if (IsGpkOldClass()) {
    got = 8;
    rv = Command(0x80, 0xC0, 0x02, 0xA0, nullptr, 0, answer, &got);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to read card serial number");
      return rv;
    }
  } else {
    if (cardType_ != kCardTypeGemXpresso) SelectApplication(kCardManagerAid, sizeof kCardManagerAid, nullptr);
    got = 0x2D;
    rv = Command(0x80, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got);
    if (rv != CKR_OK) {
      TraceMessage("CardGemplus - Failed to read CPLC data");
      return rv;
    }
    got = std::min<u32>(got, 8);
  }
  if (got == 0) return CKR_FUNCTION_FAILED;
  got = std::min<u32>(got, (*length - 1) / 2);
  HexEncode(answer, got, text, *length);
  *length = 2 * got;
  return CKR_OK;
}

CK_RV CCardGemplus::ReadCardSerial(u8* out, u32 length) {
  if (!out || length == 0 || length > 256) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectDefaultApplication(nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select application");
    return rv;
  }
  static const u8 kSerialFile[] = {0x00, 0x01};
  u8 answer[kSelectAnswer];
  u32 got = sizeof answer;
  rv = Command(0x00, kInsSelectFile, 0x00, 0x00, kSerialFile, sizeof kSerialFile, answer, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select card serial number");
    return rv;
  }
  got = length;
  std::memset(out, 0, length);
  rv = Command(0x00, 0xB0, 0x00, 0x00, nullptr, 0, out, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to read card serial number");
    return rv;
  }
  if (got != length) {
    TraceMessage("CardGemplus - Failed to read card serial number");
    return CKR_DEVICE_ERROR;
  }
  TraceHex("CardGemplus - Card serial number", out, length);
  return CKR_OK;
}

CK_RV CCardGemplus::ReadChipSerial(u8* out, u32 length) {
  if (!out || length == 0 || length + 14 > 0x2D) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectDefaultApplication(nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to select application");
    return rv;
  }
  u8 answer[0x2D];
  u32 got = sizeof answer;
  rv = Command(0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, answer, &got);
  if (rv != CKR_OK) {
    TraceMessage("CardGemplus - Failed to get chip serial number");
    return rv;
  }
  if (got < length + 14) {
    TraceMessage("CardGemplus - Bad chip serial number length");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(out, answer + 13, length);
  TraceHex("CardGemplus - Chip serial number", out, length);
  return CKR_OK;
}

// ---- PINs ------------------------------------------------------------------------------

u8 CCardGemplus::GetPinReference(u8 number) {
  const u8 request[] = {0x7B, 0x03, 0x80, 0x01, static_cast<u8>(number & 0x0F)};
  u8 answer[256];
  u32 got = sizeof answer;
  u16 sw = 0;
  if (Command(0x00, 0xCB, 0x00, 0xFF, request, sizeof request, answer, &got, &sw) != CKR_OK || sw != 0x9000) {
    return 0;
  }
  if (got < 2 || answer[0] != 0x7B || u32{answer[1]} + 2 != got) return 0;
  for (u32 i = 2; i + 2 <= got;) {
    const u8 tag = answer[i];
    const u32 len = answer[i + 1];
    if (i + 2 + len > got) break;
    if (tag == 0xA4 && len == 0x06) {
      const u8* value = answer + i + 2;
      return value[0] == 0x83 && value[1] == 0x01 ? value[2] : 0;
    }
    i += 2 + len;
  }
  return 0;
}

u32 CCardGemplus::GetPinTries(const PinRef* pin, bool force) {
  if (!pin) return 3;
  if (UsePinPad()) return 3;
  u32 known = kPinTriesUnknown;
  for (const PinTries& entry : pinTries_) {
    if (entry.kind == pin->kind && entry.reference == pin->reference && entry.kind) known = entry.tries;
  }
  if (known != kPinTriesUnknown && !force) return known;
  if (known == kPinTriesUnknown && challengeMode_ && !force) return 3;
  u32 tries = kPinTriesUnknown;
  if (IsIdPrimeClass()) {
    SelectDefaultApplication(nullptr);
    if (applicationPath_.GetLength()) {
      CardPath path{};
      path.value = path.inlineStorage;
      CardPathSet(&path, applicationPath_.GetData(), applicationPath_.GetLength());
      SelectPath(&path);
    } else if (applicationId_.GetLength()) {
      SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
    }
    const u8 request[] = {0xA0, 0x0E, 0x83, 0x01, pin->reference, 0x8C, 0x80, 0xDF,
                          0x21, 0x80, 0xDF, 0x27, 0x80,           0xDF, 0x28, 0x80};
    u8 answer[256];
    u32 got = sizeof answer;
    if (Command(0x00, 0xCB, 0x00, 0xFF, request, sizeof request, answer, &got) == CKR_OK && got > 14 &&
        answer[11] == 0xDF && answer[12] == 0x21 && answer[13] == 0x04) {
      tries = answer[14];
    }
  }
  if (tries == kPinTriesUnknown) tries = 3;
  SetPinTries(pin, tries);
  return tries;
}

CK_RV CCardGemplus::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (!pin->kind) return CKR_OK;
  if (pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv = SendCommand(0x00, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if (cardType_ == kCardTypeGemXpresso && sw == 0x6D00 && applicationId_.GetLength()) {
    CBuffer aid;
    aid.SetData(applicationId_.GetData(), applicationId_.GetLength());
    SelectApplication(aid.GetData(), aid.GetLength(), nullptr);
    rv = SendCommand(0x00, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
    if (rv != CKR_OK) return rv;
  }
  lastSw_ = sw;
  return MapStatusWord(sw);
}

namespace {

// Old (or PUK) value and new value in the plain or the extended layout.
u32 BuildPinPair(const PinRef* first, const PinRef* second, bool extended, u8* out) {
  u32 n = 0;
  if (extended) out[n++] = static_cast<u8>(first->length);
  std::memcpy(out + n, first->value, first->length);
  n += first->length;
  std::memcpy(out + n, second->value, second->length);
  return n + second->length;
}

}  // namespace

CK_RV CCardGemplus::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  const bool extended = IsIdPrimeClass() && HasExtendedCommands();
  u8 data[2 * kPinValueSize + 1];
  Wiped wipe{data, sizeof data};
  const u32 n = BuildPinPair(oldPin, newPin, extended, data);
  u16 sw = 0;
  CK_RV rv =
      SendCommand(extended ? 0x80 : 0x00, 0x24, 0x00, newPin->reference, data, n, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  lastSw_ = sw;
  return MapStatusWord(sw);
}

CK_RV CCardGemplus::UnblockPin(PinRef* puk, PinRef* newPin) {
  SecretScope secret(this);
  if (!puk || !newPin || puk->length > kPinValueSize || newPin->length > kPinValueSize)
    return CKR_FUNCTION_FAILED;
  bool extended = false;
  if (cardType_ == kCardTypeGemXpresso) {
    if (applicationId_.GetLength()) {
      CBuffer aid;
      aid.SetData(applicationId_.GetData(), applicationId_.GetLength());
      SelectApplication(aid.GetData(), aid.GetLength(), nullptr);
    }
    extended = HasExtendedCommands();
  }
  u8 data[2 * kPinValueSize + 1];
  Wiped wipe{data, sizeof data};
  const u32 n = BuildPinPair(puk, newPin, extended, data);
  u16 sw = 0;
  CK_RV rv =
      SendCommand(extended ? 0x80 : 0x00, 0x2C, 0x00, newPin->reference, data, n, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  lastSw_ = sw;
  return MapStatusWord(sw);
}
