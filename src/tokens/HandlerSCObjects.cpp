#include "tokens/HandlerSC.h"

#include "pkcs11/Pkcs11Definitions.h"

// Not built yet: every operation answers as unsupported.

CK_RV CHandlerSC::FindObjects(u32, const CAttributes&, CK_OBJECT_HANDLE*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetAttributes(u32, CK_OBJECT_HANDLE, CAttributes&, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetAttributes(u32, CK_OBJECT_HANDLE, CAttributes&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::CreateObject(u32, CAttributes&, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::DestroyObject(u32, CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GenerateKeyPair(u32, CK_MECHANISM_TYPE, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::Sign(u32, CK_MECHANISM_TYPE, CK_OBJECT_HANDLE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::Decrypt(u32, CK_MECHANISM_TYPE, const void*, CK_OBJECT_HANDLE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::DeriveKey(u32, CK_MECHANISM_TYPE, CK_OBJECT_HANDLE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::Encrypt(u32, CK_MECHANISM_TYPE, CK_OBJECT_HANDLE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetTokenInfo(u32, bool, CK_TOKEN_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::LoadObjects(u32, CProfile*, PinRef*, u32) {  }
void CHandlerSC::UpdateUpdateCounter(u32, PinRef*, bool) {  }
void CHandlerSC::LoadUpdateCountObject(u32, CProfile*) {  }
CK_RV CHandlerSC::LoadDataObject(u32, CProfile*, CStoreObject*, const ProfileObjectEntry&, PinRef*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoadCertificate(u32, CProfile*, CStoreObject*, const ProfileObjectEntry&, PinRef*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoadPublicKey(u32, CProfile*, CStoreObject*, const ProfileObjectEntry&, PinRef*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoadPrivateKey(u32, CProfile*, CStoreObject*, const ProfileObjectEntry&, PinRef*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoadSecretKey(u32, CProfile*, CStoreObject*, const ProfileObjectEntry&, PinRef*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CHandlerSC::HasMatchingObject(CProfile*, CStoreObject*, u32, const ByteString&, const CardPath&, u32) { return false; }
void CHandlerSC::UpdateKeyIdLinks(CProfile*, CStoreObject*, PinRef*, CK_OBJECT_HANDLE, const CBuffer&) {  }
