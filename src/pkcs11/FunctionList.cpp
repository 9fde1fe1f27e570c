#include "pkcs11/FunctionList.h"

#include "core/ContextLifetime.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/FunctionsCrypto.h"
#include "pkcs11/FunctionsGeneral.h"
#include "pkcs11/FunctionsSession.h"
#include "pkcs11/FunctionsVendor.h"

namespace {

// The list lives as long as the library; every fill writes the same values.
CK_FUNCTION_LIST g_functionList;

void FillList(CK_FUNCTION_LIST& list) {
  list.version = {2, 11};
  list.C_Initialize = Pkcs11Initialize;
  list.C_Finalize = Pkcs11Finalize;
  list.C_GetInfo = Pkcs11GetInfo;
  list.C_GetFunctionList = Pkcs11GetFunctionList;
  list.C_GetSlotList = Pkcs11GetSlotList;
  list.C_GetSlotInfo = Pkcs11GetSlotInfo;
  list.C_GetTokenInfo = Pkcs11GetTokenInfo;
  list.C_GetMechanismList = Pkcs11GetMechanismList;
  list.C_GetMechanismInfo = Pkcs11GetMechanismInfo;
  list.C_InitToken = Pkcs11InitToken;
  list.C_InitPIN = Pkcs11InitPIN;
  list.C_SetPIN = Pkcs11SetPIN;
  list.C_OpenSession = Pkcs11OpenSession;
  list.C_CloseSession = Pkcs11CloseSession;
  list.C_CloseAllSessions = Pkcs11CloseAllSessions;
  list.C_GetSessionInfo = Pkcs11GetSessionInfo;
  list.C_GetOperationState = Pkcs11GetOperationState;
  list.C_SetOperationState = Pkcs11SetOperationState;
  list.C_Login = Pkcs11Login;
  list.C_Logout = Pkcs11Logout;
  list.C_CreateObject = Pkcs11CreateObject;
  list.C_CopyObject = Pkcs11CopyObject;
  list.C_DestroyObject = Pkcs11DestroyObject;
  list.C_GetObjectSize = Pkcs11GetObjectSize;
  list.C_GetAttributeValue = Pkcs11GetAttributeValue;
  list.C_SetAttributeValue = Pkcs11SetAttributeValue;
  list.C_FindObjectsInit = Pkcs11FindObjectsInit;
  list.C_FindObjects = Pkcs11FindObjects;
  list.C_FindObjectsFinal = Pkcs11FindObjectsFinal;
  list.C_EncryptInit = Pkcs11EncryptInit;
  list.C_Encrypt = Pkcs11Encrypt;
  list.C_EncryptUpdate = Pkcs11EncryptUpdate;
  list.C_EncryptFinal = Pkcs11EncryptFinal;
  list.C_DecryptInit = Pkcs11DecryptInit;
  list.C_Decrypt = Pkcs11Decrypt;
  list.C_DecryptUpdate = Pkcs11DecryptUpdate;
  list.C_DecryptFinal = Pkcs11DecryptFinal;
  list.C_DigestInit = Pkcs11DigestInit;
  list.C_Digest = Pkcs11Digest;
  list.C_DigestUpdate = Pkcs11DigestUpdate;
  list.C_DigestKey = Pkcs11DigestKey;
  list.C_DigestFinal = Pkcs11DigestFinal;
  list.C_SignInit = Pkcs11SignInit;
  list.C_Sign = Pkcs11Sign;
  list.C_SignUpdate = Pkcs11SignUpdate;
  list.C_SignFinal = Pkcs11SignFinal;
  list.C_SignRecoverInit = Pkcs11SignRecoverInit;
  list.C_SignRecover = Pkcs11SignRecover;
  list.C_VerifyInit = Pkcs11VerifyInit;
  list.C_Verify = Pkcs11Verify;
  list.C_VerifyUpdate = Pkcs11VerifyUpdate;
  list.C_VerifyFinal = Pkcs11VerifyFinal;
  list.C_VerifyRecoverInit = Pkcs11VerifyRecoverInit;
  list.C_VerifyRecover = Pkcs11VerifyRecover;
  list.C_DigestEncryptUpdate = Pkcs11DigestEncryptUpdate;
  list.C_DecryptDigestUpdate = Pkcs11DecryptDigestUpdate;
  list.C_SignEncryptUpdate = Pkcs11SignEncryptUpdate;
  list.C_DecryptVerifyUpdate = Pkcs11DecryptVerifyUpdate;
  list.C_GenerateKey = Pkcs11GenerateKey;
  list.C_GenerateKeyPair = Pkcs11GenerateKeyPair;
  list.C_WrapKey = Pkcs11WrapKey;
  list.C_UnwrapKey = Pkcs11UnwrapKey;
  list.C_DeriveKey = Pkcs11DeriveKey;
  list.C_SeedRandom = Pkcs11SeedRandom;
  list.C_GenerateRandom = Pkcs11GenerateRandom;
  list.C_GetFunctionStatus = Pkcs11GetFunctionStatus;
  list.C_CancelFunction = Pkcs11CancelFunction;
  list.C_WaitForSlotEvent = Pkcs11WaitForSlotEvent;
  list.C_SetTraceCallback = Pkcs11SetTraceCallback;
  list.C_ApplicationTrace = Pkcs11ApplicationTrace;
  list.C_Reinitialize = Pkcs11Reinitialize;
  list.C_HasNewEvent = Pkcs11HasNewEvent;
  list.C_ResetToken = Pkcs11ResetToken;
  list.C_UnlockPIN = Pkcs11UnlockPIN;
  list.C_UnblockPIN = Pkcs11UnblockPIN;
  list.C_GenerateChallenge = Pkcs11GenerateChallenge;
  list.C_SetTokenTimeout = Pkcs11SetTokenTimeout;
  list.C_SetVariable = Pkcs11SetVariable;
  list.C_GetVariable = Pkcs11GetVariable;
  list.C_AddExternalSlot = Pkcs11AddExternalSlot;
  list.C_RemoveExternalSlot = Pkcs11RemoveExternalSlot;
  list.C_AddExternalGenerator = Pkcs11AddExternalGenerator;
  list.C_AddExternalProtector = Pkcs11AddExternalProtector;
  list.C_AddExternalStorage = Pkcs11AddExternalStorage;
  list.PingPong = Pkcs11PingPong;
}

}  // namespace

CK_RV Pkcs11GetFunctionList(CK_FUNCTION_LIST** list) {
  if (ContextGet() == nullptr) return CKR_FUNCTION_FAILED;
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  ContextEnsure(false);
  FillList(g_functionList);
  *list = &g_functionList;
  return CKR_OK;
}
