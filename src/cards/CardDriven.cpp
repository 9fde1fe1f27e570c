#include "cards/CardDriven.h"

#include "pkcs11/Pkcs11Definitions.h"

CCardDriven::CCardDriven(CReader* reader) : CCard(reader) { cardType_ = kCardTypeDriven; }

u32 CCardDriven::GetInformationSize() { return 0; }

CK_RV CCardDriven::LoadInformation(u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardDriven::BeginPinOperation(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardDriven::EndPinOperation(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardDriven::CreateKey(u32, u32, u32, CardKeyRecord*) { return CKR_FUNCTION_NOT_SUPPORTED; }
