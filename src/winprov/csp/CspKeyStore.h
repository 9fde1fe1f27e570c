// The CryptoAPI provider's key handles (HCRYPTKEY, 0x82000001 upwards) and
// their records.
#pragma once

#include "core/Types.h"
#include "winprov/csp/CspHandleStore.h"

constexpr u32 kCspModeCbc = 1;
constexpr u32 kCspModeEcb = 2;

struct CspKey {
  u64 context = 0;  // the context handle
  u32 handle = 0;   // its own handle
  u32 object = 0;   // the key's PKCS#11 object on the token
  // The session that made the object when it is not the context's: a
  // session object goes only through the session that owns it.
  u32 session = 0;
  u32 keySpec = 0;  // AT_ value or ALG_ID it was created for
  u8 iv[16] = {};   // the block length of it is used
  u32 mode = kCspModeCbc;
  u32 effectiveKeyLength = 0;  // KP_EFFECTIVE_KEYLEN (RC2)
  u32 keyLength = 0;           // bytes
  u32 blockLength = 0;         // bytes, 0 for stream ciphers
};

class CCspKeyStore : public CCspHandleStore {
 public:
  CCspKeyStore() : CCspHandleStore(kCspFirstKeyHandle) {}
  ~CCspKeyStore() override;

 protected:
  void DestroyObject(void* object) override;
};

// A new record (CBC mode) under the context for the key spec or algorithm
// and its handle; null (handle 0) when the table is full or memory is short.
CspKey* CspNewKey(u64 context, u32 keySpec, u32* handle);
CspKey* CspGetKey(u32 handle);
void CspDeleteKey(CspKey* key);
// A live key of the context keeps its object in the session.
bool CspKeyUsesSession(u64 context, u32 session);
