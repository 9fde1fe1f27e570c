#include "tokens/Token.h"

#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/NameTables.h"

// Placeholder bodies until the token base is built.

CToken::CToken() = default;
CToken::~CToken() = default;

CK_RV CToken::Initialize(CConfig*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Finalize() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Reinitialize(CConfig*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CToken::HasCapability(u32) { return false; }
bool CToken::GetSetting(const char*, const char*, u32*) { return false; }
u32 CToken::GetNumber() const { return number_; }
CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_STATE CToken::GetSessionState(bool) { return 0; }
u32 CToken::GetDeviceError() { return 0; }
CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = EngineCreateSoftware(mechanism, session);
  if (engine == nullptr) TraceMessage("Token - Mechanism %s not supported", Pkcs11MechanismName(mechanism));
  return engine;
}
bool CToken::TakeMechanismParameters(const CK_MECHANISM*) { return false; }
void CToken::SetMechanismParameters(const void* parameters) { mechanismParameters_ = parameters; }
CK_RV CToken::InitToken(const CBuffer&, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::ResetToken(const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CToken::PollChange() { return false; }
bool CToken::MatchSerialNumber(const char*) { return false; }
bool CToken::IsWriteProtected() { return false; }
bool CToken::IsLoginRequired() { return false; }
bool CToken::IsPresent(bool) { return false; }
bool CToken::IsLoggedIn(u32, const CBuffer*) { return false; }
void CToken::CheckAutomaticLogout(bool) {}
void CToken::LoadLoginTimeout() {}
bool CToken::IsLogoutAfterSign() { return false; }
CK_RV CToken::SetTokenTimeout(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CToken::NotifyReader() {}
bool CToken::IsStaticKeyIdModel() { return false; }
bool CToken::GetChallengeInfo(u32*, u32*) { return false; }
bool CToken::GetProtectedPukInfo(u32*, u32*, CK_MECHANISM_TYPE*) { return false; }
CK_RV CToken::OpenSession(CK_FLAGS) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::CloseSession(CK_FLAGS) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::CloseAllSessions() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Login(CK_USER_TYPE, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::LoginWithResponse(CK_USER_TYPE, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Logout() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::SetAutomaticLogout(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GetCachedPin(CK_USER_TYPE, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::InitPin(const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::SetPin(CK_USER_TYPE, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::UnlockPin(const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::CreateObject(CAttributes&, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::DestroyObject(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GetAttributes(CK_OBJECT_HANDLE, CAttributes&, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::SetAttributes(CK_OBJECT_HANDLE, CAttributes&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::FindObjects(const CAttributes&, CK_OBJECT_HANDLE*, u32* count) {
  if (count != nullptr) *count = 0;
  return CKR_OK;
}
CK_RV CToken::SeedRandom(const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GenerateRandomBytes(u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GenerateRandom(CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Decrypt(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::Sign(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::DeriveKey(CK_OBJECT_HANDLE, const CK_MECHANISM*, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::DeriveKeyOnCard(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GenerateKeyPair(const CK_MECHANISM*, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CToken::KeyPairToAttributes(const CDerKeyPair&, bool, CAttributes&) { return false; }
bool CToken::MatchLabel(const char*) { return false; }
CK_RV CToken::SetVariable(const char*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::GetVariable(const char*, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::LoadObjects() { return CKR_FUNCTION_NOT_SUPPORTED; }
char* CToken::DigestText(const char*) { return nullptr; }
bool CToken::IsMechanismAllowed(CK_MECHANISM_TYPE) { return false; }
bool CToken::AddToMechanismArray(CK_MECHANISM_TYPE, CK_MECHANISM_TYPE*, u32*, u32) { return false; }
bool CToken::AddMechanism(CK_MECHANISM_TYPE, const CK_MECHANISM_INFO&) { return false; }
bool CToken::ArrayContains(CK_MECHANISM_TYPE, const CK_MECHANISM_TYPE*, u32) { return false; }
void CToken::RemoveMechanisms(const char*) {}
void CToken::FilterMechanismArray(CK_MECHANISM_TYPE*, u32*) {}

bool CreateTokenFromVariable() { return false; }
bool DeleteTokenFromVariable() { return false; }
bool ParseCreateTokenText(const char*, SoftTokenRequest*) { return false; }
void SoftTokenRequestFree(SoftTokenRequest*) {}
bool CreateSoftToken(const char*) { return false; }
bool DeleteSoftToken(const char*) { return false; }
