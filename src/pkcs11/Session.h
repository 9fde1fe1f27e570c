// CSession: one PKCS#11 session of a slot's token. The engines reach their
// keys and create their result objects through it.
#pragma once

#include "pkcs11/Attributes.h"
#include "pkcs11/Cryptoki.h"

class CToken;

class CSession {
 public:
  explicit CSession(CToken* token = nullptr);
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  virtual CToken* GetToken();
  // Fills the template as C_GetAttributeValue does; with internal set every
  // value is returned, sensitive or not (the engines read key values so).
  virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count, bool internal);
  // Copies the object's attributes into the set.
  virtual CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags);
  // 0 when exactly one object matches, else CKR_FUNCTION_FAILED.
  virtual CK_RV FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle);
  virtual CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  virtual CK_RV DestroyObject(CK_OBJECT_HANDLE handle);

 protected:
  CToken* token_;
};
