#include "cards/CardIdentiv.h"

#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"

namespace {

const AtrRecord kIdentivAtrTable[] = {
    {"3B961181217575547275737473", "Identiv", "uTrust", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

}  // namespace

CCardIdentiv::CCardIdentiv(CReader* reader) : CCardPIV(reader) {
  cardType_ = kCardTypeIdentiv;
  vendor_ = "Identiv";
  model_ = "uTrust";
}

CK_RV CCardIdentiv::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kIdentivAtrTable, text, length, withNames);
}

CCard* CCardIdentiv::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardIdentiv(reader);
}

CCard* CCardIdentiv::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "uTrust", nullptr)) return nullptr;
  return new (std::nothrow) CCardIdentiv(reader);
}

CK_RV CCardIdentiv::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kIdentivAtrTable, atr, length, 0);
  return rv;
}

// The token names no serial number of its own.
CK_RV CCardIdentiv::GetSerialNumber(char*, u32*) { return CKR_FUNCTION_FAILED; }

CK_RV CCardIdentiv::ResetCard(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardIdentiv::SetManagementKey(PinRef* oldKey, PinRef* newKey) {
  SecretScope secret(this);
  return SetManagementKeyCf(oldKey, newKey, "CardIdentiv");
}
