#include "winprov/csp/CspFunctionTable.h"

#include <cstring>

#include "rpc/SerializeCSP.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspEncryption.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspProvParams.h"
#include "winprov/csp/CspSign.h"

namespace {

// A handle beyond 32 bits is none of this provider's.
u32 Handle(CspHandle handle) { return handle > 0xFFFFFFFFu ? 0 : static_cast<u32>(handle); }

// A handle that may be one that does not fit: still a handle, refused
// like one.
u32 AnyHandle(CspHandle handle) { return handle > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(handle); }

// Writes a 32-bit handle made here into the caller's handle.
class COutHandle {
 public:
  explicit COutHandle(CspHandle* out) : out_(out) {}
  ~COutHandle() {
    if (out_) *out_ = value_;
  }
  COutHandle(const COutHandle&) = delete;
  COutHandle& operator=(const COutHandle&) = delete;
  u32* get() { return out_ ? &value_ : nullptr; }

 private:
  CspHandle* out_;
  u32 value_ = 0;
};

CspBool CPAcquireContext(CspHandle* prov, const char* container, u32 flags, void* /*vtable*/) {
  COutHandle out(prov);
  return AcquireContext(out.get(), container, flags);
}

CspBool CPReleaseContext(CspHandle prov, u32 flags) { return ReleaseContext(Handle(prov), flags); }

CspBool CPCreateHash(CspHandle prov, u32 algId, CspHandle key, u32 flags, CspHandle* hash) {
  COutHandle out(hash);
  // A key handle that does not fit is still a key: refused like one.
  const u32 keyHandle = key > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(key);
  return CreateHash(Handle(prov), algId, keyHandle, flags, out.get());
}

CspBool CPHashData(CspHandle prov, CspHandle hash, const u8* data, u32 length, u32 flags) {
  return HashData(Handle(prov), Handle(hash), data, length, flags);
}

CspBool CPHashSessionKey(CspHandle prov, CspHandle hash, CspHandle key, u32 flags) {
  return HashSessionKey(Handle(prov), Handle(hash), Handle(key), flags);
}

CspBool CPGetHashParam(CspHandle prov, CspHandle hash, u32 param, u8* data, u32* length, u32 flags) {
  return GetHashParam(Handle(prov), Handle(hash), param, data, length, flags);
}

CspBool CPSetHashParam(CspHandle prov, CspHandle hash, u32 param, const u8* data, u32 flags) {
  return SetHashParam(Handle(prov), Handle(hash), param, data, flags);
}

CspBool CPDuplicateHash(CspHandle prov, CspHandle hash, u32* reserved, u32 flags, CspHandle* newHash) {
  COutHandle out(newHash);
  return DuplicateHash(Handle(prov), Handle(hash), reserved, flags, out.get());
}

CspBool CPDestroyHash(CspHandle prov, CspHandle hash) { return DestroyHash(Handle(prov), Handle(hash)); }

CspBool CPSignHash(CspHandle prov, CspHandle hash, u32 keySpec, const char16_t* description, u32 flags,
                   u8* signature, u32* length) {
  return SignHash(Handle(prov), Handle(hash), keySpec, description, flags, signature, length);
}

CspBool CPVerifySignature(CspHandle prov, CspHandle hash, const u8* signature, u32 length, CspHandle key,
                          const char16_t* description, u32 flags) {
  return VerifySignature(Handle(prov), Handle(hash), signature, length, Handle(key), description, flags);
}

CspBool CPGenKey(CspHandle prov, u32 algId, u32 flags, CspHandle* key) {
  COutHandle out(key);
  return GenKey(Handle(prov), algId, flags, out.get());
}

CspBool CPGetUserKey(CspHandle prov, u32 keySpec, CspHandle* key) {
  COutHandle out(key);
  return GetUserKey(Handle(prov), keySpec, out.get());
}

CspBool CPGetKeyParam(CspHandle prov, CspHandle key, u32 param, u8* data, u32* length, u32 flags) {
  return GetKeyParam(Handle(prov), Handle(key), param, data, length, flags);
}

CspBool CPSetKeyParam(CspHandle prov, CspHandle key, u32 param, const u8* data, u32 flags) {
  return SetKeyParam(Handle(prov), Handle(key), param, data, flags);
}

CspBool CPExportKey(CspHandle prov, CspHandle key, CspHandle exportKey, u32 blobType, u32 flags, u8* data,
                    u32* length) {
  return ExportKey(Handle(prov), Handle(key), Handle(exportKey), blobType, flags, data, length);
}

CspBool CPImportKey(CspHandle prov, const u8* data, u32 length, CspHandle importKey, u32 flags, CspHandle* key) {
  COutHandle out(key);
  return ImportKey(Handle(prov), data, length, Handle(importKey), flags, out.get());
}

CspBool CPDuplicateKey(CspHandle prov, CspHandle key, u32* reserved, u32 flags, CspHandle* newKey) {
  COutHandle out(newKey);
  return DuplicateKey(Handle(prov), Handle(key), reserved, flags, out.get());
}

CspBool CPDestroyKey(CspHandle prov, CspHandle key) { return DestroyKey(Handle(prov), Handle(key)); }

CspBool CPDeriveKey(CspHandle prov, u32 algId, CspHandle baseHash, u32 flags, CspHandle* key) {
  COutHandle out(key);
  return DeriveKey(Handle(prov), algId, Handle(baseHash), flags, out.get());
}

CspBool CPSetProvParam(CspHandle prov, u32 param, const u8* data, u32 flags) {
  return SetProvParam(Handle(prov), param, data, flags);
}

CspBool CPGetProvParam(CspHandle prov, u32 param, u8* data, u32* length, u32 flags) {
  return GetProvParam(Handle(prov), param, data, length, flags);
}

CspBool CPGenRandom(CspHandle prov, u32 length, u8* buffer) { return GenRandom(Handle(prov), length, buffer); }

CspBool CPEncrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data, u32* length,
                  u32 bufferLength) {
  return Encrypt(Handle(prov), Handle(key), AnyHandle(hash), final != 0, flags, data, length, bufferLength);
}

CspBool CPDecrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data, u32* length) {
  return Decrypt(Handle(prov), Handle(key), AnyHandle(hash), final != 0, flags, data, length);
}

}  // namespace

bool CspFillFunctionTable(CspFunctionTable* table) {
  if (!table) return false;
  std::memset(table, 0, sizeof *table);
  table->CPAcquireContext = CPAcquireContext;
  table->CPCreateHash = CPCreateHash;
  table->CPDestroyHash = CPDestroyHash;
  table->CPDuplicateHash = CPDuplicateHash;
  table->CPGetHashParam = CPGetHashParam;
  table->CPHashData = CPHashData;
  table->CPHashSessionKey = CPHashSessionKey;
  table->CPReleaseContext = CPReleaseContext;
  table->CPSetHashParam = CPSetHashParam;
  table->CPSignHash = CPSignHash;
  table->CPVerifySignature = CPVerifySignature;
  table->CPGenKey = CPGenKey;
  table->CPGetUserKey = CPGetUserKey;
  table->CPGetKeyParam = CPGetKeyParam;
  table->CPSetKeyParam = CPSetKeyParam;
  table->CPExportKey = CPExportKey;
  table->CPImportKey = CPImportKey;
  table->CPDuplicateKey = CPDuplicateKey;
  table->CPDestroyKey = CPDestroyKey;
  table->CPDeriveKey = CPDeriveKey;
  table->CPSetProvParam = CPSetProvParam;
  table->CPGetProvParam = CPGetProvParam;
  table->CPGenRandom = CPGenRandom;
  table->CPEncrypt = CPEncrypt;
  table->CPDecrypt = CPDecrypt;
  return true;
}
