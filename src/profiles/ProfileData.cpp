#include "profiles/Profile.h"

#include "pkcs11/Pkcs11Definitions.h"

// Not built yet: every operation answers as unsupported.

bool CProfile::CheckCardUpdated(bool) { return false; }
bool CProfile::IsUpdateCounterChanged(bool) { return false; }
u32 CProfile::UpdateCounter(PinRef*, bool) { return 0; }
void CProfile::FormatPinRecord(PinRef*, bool) {  }
CK_RV CProfile::ReadData(CardPath*, ByteString*, PinRef*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::ReadKey(CardPath*, CardKeyRecord*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::WriteData(CardPath*, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::NextPrivateKey(u32*, ProfileObjectEntry*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::NextPublicKey(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::NextSecretKey(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::NextCertificate(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::NextDataObject(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::CreatePrivateKey(CardKeyRecord*, const ByteString*, const ByteString*, u32, PinRef*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::CreatePublicKey(CardKeyRecord*, const ByteString*, const ByteString*, u32, PinRef*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::WriteCertificate(u32, const ByteString*, const ByteString*, const ByteString*, u32, PinRef*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::CreateDataObject(u32, const ByteString*, const ByteString*, const ByteString*, const ByteString*, u32, PinRef*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeletePrivateKey(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeletePublicKey(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeleteCertificate(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::DeleteDataObject(CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::UpdateValue(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::UpdateLabel(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::UpdateId(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::Encrypt(u32, CardPath*, PinRef*, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::Decrypt(u32, const void*, CardPath*, PinRef*, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::Sign(u32, CardPath*, PinRef*, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::Derive(u32, CardPath*, PinRef*, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GenerateKeyPair(CardKeyRecord*, const ByteString*, const ByteString*, const ByteString*, u32, u32, PinRef*, CardPath*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::ResetToken(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetNewObjectPath(u32, u32, u32, const CardKeyRecord*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CProfile::ReadObjectByPath(CardPath*, ByteString*, u32) { return false; }
CK_RV CProfile::WriteObjectByPath(CardPath*, const ByteString*, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
char* CProfile::FindCachedApplication() { return nullptr; }
void CProfile::MakeTag3(CardPath*, u32) {  }
bool CProfile::IsTag3(const CardPath*, u32) { return false; }
