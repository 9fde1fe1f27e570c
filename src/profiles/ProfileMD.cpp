#include "profiles/ProfileMD.h"

#include <new>
#include <vector>

#include "cards/CardDriven.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u8 kPinLength = 8;
constexpr u8 kMinimumLength = 4;
constexpr u32 kKeySpecExchange = 1;
constexpr u32 kKeySpecSignature = 2;
// The scratch record of a family that tells no size of its own.
constexpr u32 kInformationLimit = 0x10000;

}  // namespace

CProfileMD::CProfileMD(CCard* card, CCardCache* cache) : CProfile(card, cache) {
  profileId_ = kProfileId;
  if (card && card->GetVersion(&versionMajor_, &versionMinor_) != CKR_OK) {
    versionMajor_ = 0;
    versionMinor_ = 0;
  }
}

CProfile* CProfileMD::Create(CCard* card, CCardCache* cache) {
  if (!card || !card->IsType(kCardTypeDriven)) return nullptr;
  return new (std::nothrow) CProfileMD(card, cache);
}

CCardDriven* CProfileMD::Driven() const { return dynamic_cast<CCardDriven*>(card_); }

CK_RV CProfileMD::Initialize() {
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileMD - Generic initialize failed");
    return rv;
  }
  if (CCardDriven* card = Driven()) {
    const u32 size = card->GetInformationSize();
    if (size <= kInformationLimit) {
      std::vector<u8> record(size, 0);
      card->LoadInformation(record.data(), size);
    }
  }
  return CKR_OK;
}

CK_RV CProfileMD::GetPinLabel(u8, char*, u32, bool) { return CKR_FUNCTION_FAILED; }

CK_RV CProfileMD::GetSerialNumberText(char* field, u32 length) {
  if (!card_) return CKR_FUNCTION_FAILED;
  return card_->GetSerialNumberText(field, length);
}

CK_RV CProfileMD::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!(kind & kPinKindUser)) return CKR_FUNCTION_FAILED;
  *info = PinInfo{};
  info->minLength = (kind & kPinKindUnblock) ? kPinLength : kMinimumLength;
  info->maxLength = kPinLength;
  info->storedLength = kPinLength;
  info->flags = kPinFlagInitialized;
  if (!card_) return CKR_OK;
  PinRef pin{};
  pin.kind = kind;
  GetPinReference(&pin);
  switch (card_->GetPinTries(&pin, false)) {
    case 0:
      info->flags |= kPinFlagNoTryLeft;
      break;
    case 1:
      info->flags |= kPinFlagOneTryLeft;
      break;
    case 2:
      info->flags |= kPinFlagTwoTriesLeft;
      break;
    default:
      break;
  }
  return CKR_OK;
}

CK_RV CProfileMD::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  pin->reference = pin->kind;
  return CKR_OK;
}

CK_RV CProfileMD::VerifyPin(PinRef* pin, bool select) {
  CCardDriven* card = Driven();
  if (card) card->BeginPinOperation(pin);
  const CK_RV rv = CProfile::VerifyPin(pin, select);
  if (card) card->EndPinOperation(pin);
  return rv;
}

CK_RV CProfileMD::ChangePin(PinRef* oldPin, PinRef* newPin) {
  CCardDriven* card = Driven();
  if (card) card->BeginPinOperation(oldPin);
  const CK_RV rv = CProfile::ChangePin(oldPin, newPin);
  if (card) card->EndPinOperation(oldPin);
  return rv;
}

CK_RV CProfileMD::ReadData(CardPath*, ByteString*, PinRef*, u32) { return CKR_FUNCTION_FAILED; }

CK_RV CProfileMD::NextPrivateKey(u32*, ProfileObjectEntry*, PinRef*) { return CKR_FUNCTION_FAILED; }

CK_RV CProfileMD::NextCertificate(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }

CK_RV CProfileMD::NextDataObject(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }

CK_RV CProfileMD::CreatePrivateKey(CardKeyRecord* key, const ByteString*, const ByteString*, u32 flags, PinRef*,
                                   CardPath*) {
  if (!key) return CKR_ARGUMENTS_BAD;
  if (key->keyType != kCardKeyRsa) return CKR_MECHANISM_INVALID;
  CCardDriven* card = Driven();
  if (!card) return CKR_FUNCTION_NOT_SUPPORTED;
  const u32 keySpec = (flags & (kObjectEncrypt | kObjectWrap)) ? kKeySpecExchange : kKeySpecSignature;
  return card->CreateKey(CKK_RSA, keySpec, key->modulusBits, key);
}

CK_RV CProfileMD::WriteCertificate(u32, const ByteString*, const ByteString*, const ByteString*, u32, PinRef*,
                                   CardPath*) {
  return CKR_FUNCTION_FAILED;
}
