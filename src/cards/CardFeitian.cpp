#include "cards/CardFeitian.h"

#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Encoding.h"
#include "core/Trace.h"

namespace {

const AtrRecord kFeitianAtrTable[] = {
    {"3BF91300008131FE454A434F503234325233A2", "Feitian", "ePass FIDO", 0, 0, 0},
    {"3BFD1300008131FE4541373030354347203234325231D5", "Feitian", "ePass FIDO", 0, 0, 0},
    {"3B9C958131FE9F9067464A010371050172FE00D8", "Feitian", "iePass FIDO", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

constexpr u8 kVersionCommand[] = {0xDF, 0xFF, 0x02, 0x80, 0x01};
constexpr u8 kMajorWithSerial = 112;
constexpr u32 kIdentifierMinimum = 4;
constexpr u32 kIdentifierMaximum = 16;
constexpr u32 kCplcTail = 12;
constexpr u32 kSerialMinimum = 3;

bool IsPrintable(u8 c) { return c >= 0x21 && c <= 0x7F; }

// The identifier as text: as it stands when printable, else in hex.
CK_RV IdentifierText(const CBuffer& id, char* text, u32* length) {
  const u32 n = id.GetLength();
  bool printable = true;
  for (u32 i = 0; i < n; ++i) printable = printable && IsPrintable(id.GetData()[i]);
  const u32 needed = printable ? n : 2 * n;
  if (!text || *length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (printable) {
    std::memcpy(text, id.GetData(), n);
    if (*length > n) text[n] = 0;
  } else {
    char hex[2 * kIdentifierMaximum + 1];
    HexEncode(id.GetData(), n, hex, sizeof hex);
    std::memcpy(text, hex, needed);
    if (*length > needed) text[needed] = 0;
  }
  *length = needed;
  return CKR_OK;
}

}  // namespace

CCardFeitian::CCardFeitian(CReader* reader) : CCardPIV(reader) {
  cardType_ = kCardTypeFeitian;
  vendor_ = kFeitianAtrTable[0].vendor;
  model_ = kFeitianAtrTable[0].model;
}

CK_RV CCardFeitian::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kFeitianAtrTable, text, length, withNames);
}

CCard* CCardFeitian::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardFeitian(reader);
}

CCard* CCardFeitian::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "ePass FIDO", nullptr)) return nullptr;
  return new (std::nothrow) CCardFeitian(reader);
}

CK_RV CCardFeitian::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kFeitianAtrTable, atr, length, 0);
  return rv;
}

void CCardFeitian::FirstUse() {
  u8 answer[256] = {};
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = Exchange(0x80, 0xE2, 0x80, 0x00, kVersionCommand, sizeof kVersionCommand, answer, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardFeitian - Failed to get version");
    return;
  }
  if (got >= 10) {
    // Bytes past the answer are the buffer's zeros.
    TraceMessage("CardFeitian - Version %u.%u (%.2X-%.2X-%.2X)", answer[8], answer[9], answer[10], answer[11],
                 answer[12]);
    SetVersion(answer[8], answer[9]);
  }
  if (versionMajor_ <= kMajorWithSerial) return;
  u8 id[256];
  u32 idLength = sizeof id;
  rv = SelectAid(nullptr, 0, nullptr, nullptr);
  if (rv == CKR_OK) rv = Exchange(0x80, 0xE3, 0x03, 0x00, nullptr, 0, id, &idLength, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && idLength >= kIdentifierMinimum && idLength <= kIdentifierMaximum) {
    SetSerialNumber(id, idLength);
  } else {
    TraceMessage("CardFeitian - Failed to get serial number");
  }
  ReselectApplication();
}

CK_RV CCardFeitian::GetData(u32 tag, ByteString* out) {
  EnsureFirstUse();
  return CCardPIV::GetData(tag, out);
}

CK_RV CCardFeitian::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  if (serialNumber_.GetLength()) return IdentifierText(serialNumber_, text, length);
  CK_RV rv = SelectAid(nullptr, 0, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFeitian - Failed to select card manager");
    return rv;
  }
  u8 cplc[256];
  u32 got = sizeof cplc;
  u16 sw = 0;
  rv = Exchange(0x00, 0xCA, 0x9F, 0x7F, nullptr, 0, cplc, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && (sw >> 8) == 0x61) rv = FetchRemaining(sw, cplc, &got, sizeof cplc);
  ReselectApplication();
  if (rv != CKR_OK) {
    TraceMessage("CardFeitian - Failed to read CPLC");
    return rv;
  }
  const u32 offset = got >= kCplcTail ? got - kCplcTail : 0;
  u32 run = 0;
  while (got >= kCplcTail && offset + run < got && IsPrintable(cplc[offset + run])) ++run;
  if (run < kSerialMinimum) {
    TraceMessage("CardFeitian - Bad CPLC data (%u bytes, offset %u)", got, offset);
    return CKR_FUNCTION_FAILED;
  }
  SetSerialNumber(cplc + offset, run);
  return IdentifierText(serialNumber_, text, length);
}

CK_RV CCardFeitian::ResetCard(PinRef* pin) { return ResetToFactory(pin, 0xFC, true, "CardFeitian"); }

CK_RV CCardFeitian::SetManagementKey(PinRef* oldKey, PinRef* newKey) {
  SecretScope secret(this);
  return SetManagementKeyCf(oldKey, newKey, "CardFeitian");
}
