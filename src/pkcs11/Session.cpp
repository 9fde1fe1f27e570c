#include "pkcs11/Session.h"

// The object store and the token paths come with the session layer; until
// then a bare session owns no objects.

CSession::CSession(CToken* token) : token_(token) {}

CSession::~CSession() = default;

CToken* CSession::GetToken() { return token_; }

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE, CK_ATTRIBUTE*, u32, bool) { return CKR_OBJECT_HANDLE_INVALID; }

CK_RV CSession::GetObjectAttributes(CK_OBJECT_HANDLE, CAttributes&, u32) { return CKR_OBJECT_HANDLE_INVALID; }

CK_RV CSession::FindObject(const CAttributes&, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_FAILED; }

CK_RV CSession::CreateObject(CAttributes&, CK_OBJECT_HANDLE*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSession::DestroyObject(CK_OBJECT_HANDLE) { return CKR_OBJECT_HANDLE_INVALID; }
