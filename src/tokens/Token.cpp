#include "tokens/Token.h"

#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/NameTables.h"

// Object storage and the private-key paths belong to the token kinds; the
// base holds no objects.

CToken::~CToken() = default;

CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) {
  CEngine* engine = EngineCreateSoftware(mechanism, session);
  if (engine == nullptr) TraceMessage("Token - Mechanism %s not supported", Pkcs11MechanismName(mechanism));
  return engine;
}

CK_RV CToken::GetAttributes(CK_OBJECT_HANDLE, CAttributes&) { return CKR_OBJECT_HANDLE_INVALID; }

CK_RV CToken::FindObjects(const CAttributes&, CK_OBJECT_HANDLE*, u32* count) {
  if (count != nullptr) *count = 0;
  return CKR_OK;
}

u32 CToken::GetNumber() const { return 0; }

bool CToken::SetMechanismParameters(const CK_MECHANISM*) { return false; }

void CToken::SetPaddingParameters(const void* parameters) { paddingParameters_ = parameters; }

bool CToken::HasCapability(u32) { return false; }

CK_RV CToken::Sign(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::Decrypt(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::DeriveKey(CK_OBJECT_HANDLE, const CK_MECHANISM*, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::DeriveKeyOnCard(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::GenerateKeyPair(const CK_MECHANISM*, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*,
                              CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
