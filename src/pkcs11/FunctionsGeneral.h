// Bodies of the internal function list that start and end CryptoKi and
// answer about the library, its slots, their tokens and mechanisms. Callers
// reach them only through the function list.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

CK_RV Pkcs11Initialize(void* initArgs);
CK_RV Pkcs11Finalize(void* reserved);
CK_RV Pkcs11GetInfo(CK_INFO* info);
CK_RV Pkcs11GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count);
CK_RV Pkcs11GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
CK_RV Pkcs11GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info);
CK_RV Pkcs11GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count);
CK_RV Pkcs11GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
CK_RV Pkcs11InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label);
CK_RV Pkcs11GetFunctionStatus(CK_SESSION_HANDLE session);
CK_RV Pkcs11CancelFunction(CK_SESSION_HANDLE session);
CK_RV Pkcs11WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
