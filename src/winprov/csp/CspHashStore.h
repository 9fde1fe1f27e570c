// The CryptoAPI provider's hash handles (HCRYPTHASH, 0x81000001 upwards)
// and their records.
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"
#include "crypto/SoftDigest.h"
#include "winprov/csp/CspHandleStore.h"

struct CspHash {
  u64 context = 0;          // the context handle it was created under
  u32 handle = 0;           // its own handle
  u32 algorithm = 0;        // ALG_ID given to CPCreateHash
  u32 digest = 0;           // PKCS#11 digest mechanism computed here, 0 for none
  u32 size = 0;             // length of the hash value
  bool valueFixed = false;  // the value was set (HP_HASHVAL) or the data digested
  bool valueSet = false;    // the value came with HP_HASHVAL
  CBuffer data;             // buffered data, or the value set with HP_HASHVAL
  CSoftDigest state{};      // the running software digest
};

class CCspHashStore : public CCspHandleStore {
 public:
  CCspHashStore() : CCspHandleStore(kCspFirstHashHandle) {}
  ~CCspHashStore() override;

 protected:
  void DestroyObject(void* object) override;
};

// A new zeroed record under the context and its handle; null (handle 0)
// when the table is full or memory is short.
CspHash* CspNewHash(u64 context, u32* handle);
// The record of the handle, or null.
CspHash* CspGetHash(u32 handle);
// Removes the hash's handle; the record goes once no access is pending.
void CspDeleteHash(CspHash* hash);
