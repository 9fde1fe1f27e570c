// CRemoteTokenOperations: the ten operations of a remote token as the
// serving side of the remote-token serializer runs them on a local object
// (the process's remote-token wrapper). They take the arguments of the
// remote-token function table; texts handed out are std::malloc'd and freed
// by the receiver.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

class CRemoteTokenOperations {
 public:
  virtual ~CRemoteTokenOperations() = default;
  virtual CK_RV Connect() = 0;
  virtual CK_RV Disconnect() = 0;
  virtual CK_RV Update(u32* value, char** text) = 0;
  virtual CK_RV Read(const char* name, char** text) = 0;
  virtual CK_RV Open(u32 value, const char* name, u32* handle) = 0;
  virtual CK_RV Close(u32 handle, u32* value) = 0;
  virtual CK_RV Status(u32 handle, u32* value, CK_BBOOL* flag) = 0;
  virtual CK_RV Sign(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                     u32* outputLength) = 0;
  virtual CK_RV Decrypt(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                        u32* outputLength) = 0;
  virtual CK_RV DeriveKey(const char* keyName, CK_MECHANISM* mechanism, u8* output, u32* outputLength) = 0;
};
