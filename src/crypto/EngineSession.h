// CEngineSession: the session of an engine as the engine reaches it, through
// the calls that the session module registers. Without a registration, or
// for a null session, every call fails with CKR_FUNCTION_FAILED and there is
// no token.
#pragma once

#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

class CSession;
class CEngineToken;

struct EngineSessionCalls {
  CK_RV (*getAttributeValue)(CSession* session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                             bool internal);
  CK_RV (*getObjectAttributes)(CSession* session, CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags);
  CK_RV (*findObject)(CSession* session, const CAttributes& search, CK_OBJECT_HANDLE* handle);
  CK_RV (*createObject)(CSession* session, CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  CK_RV (*destroyObject)(CSession* session, CK_OBJECT_HANDLE handle);
  CEngineToken* (*getToken)(CSession* session);
};

// Registers (or with null withdraws) the calls; the table must outlive its
// registration.
void EngineRegisterSessionCalls(const EngineSessionCalls* calls);

class CEngineSession {
 public:
  explicit CEngineSession(CSession* session) : session_(session) {}

  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count, bool internal);
  CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags);
  CK_RV FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle);
  CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
  CEngineToken* GetToken();

 private:
  CSession* session_;  // not owned
};
