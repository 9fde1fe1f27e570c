// The library's CryptoAPI provider exports: the 25 CP entry points, each
// handing its call to the process-wide wrapper. No exception leaves an
// export; one that would answers FALSE with NTE_FAIL.
#include "faces/WrapperCSP.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CWrapperCSP& W() { return WrapperCspGet(); }

template <typename F>
CspBool Guard(F body) noexcept {
  try {
    return body();
  } catch (...) {
    OsSetLastError(kNteFail);
    return 0;
  }
}

}  // namespace

VEMOX_EXPORT CspBool CPAcquireContext(CspHandle* prov, const char* container, u32 flags, void* vtable) {
  return Guard([&] { return W().CPAcquireContext(prov, container, flags, vtable); });
}
VEMOX_EXPORT CspBool CPCreateHash(CspHandle prov, u32 algId, CspHandle key, u32 flags, CspHandle* hash) {
  return Guard([&] { return W().CPCreateHash(prov, algId, key, flags, hash); });
}
VEMOX_EXPORT CspBool CPDecrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                               u32* dataLength) {
  return Guard([&] { return W().CPDecrypt(prov, key, hash, final, flags, data, dataLength); });
}
VEMOX_EXPORT CspBool CPDeriveKey(CspHandle prov, u32 algId, CspHandle baseHash, u32 flags, CspHandle* key) {
  return Guard([&] { return W().CPDeriveKey(prov, algId, baseHash, flags, key); });
}
VEMOX_EXPORT CspBool CPDestroyHash(CspHandle prov, CspHandle hash) {
  return Guard([&] { return W().CPDestroyHash(prov, hash); });
}
VEMOX_EXPORT CspBool CPDestroyKey(CspHandle prov, CspHandle key) {
  return Guard([&] { return W().CPDestroyKey(prov, key); });
}
VEMOX_EXPORT CspBool CPDuplicateHash(CspHandle prov, CspHandle hash, u32* reserved, u32 flags,
                                     CspHandle* newHash) {
  return Guard([&] { return W().CPDuplicateHash(prov, hash, reserved, flags, newHash); });
}
VEMOX_EXPORT CspBool CPDuplicateKey(CspHandle prov, CspHandle key, u32* reserved, u32 flags, CspHandle* newKey) {
  return Guard([&] { return W().CPDuplicateKey(prov, key, reserved, flags, newKey); });
}
VEMOX_EXPORT CspBool CPEncrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                               u32* dataLength, u32 bufferLength) {
  return Guard([&] { return W().CPEncrypt(prov, key, hash, final, flags, data, dataLength, bufferLength); });
}
VEMOX_EXPORT CspBool CPExportKey(CspHandle prov, CspHandle key, CspHandle exportKey, u32 blobType, u32 flags,
                                 u8* data, u32* dataLength) {
  return Guard([&] { return W().CPExportKey(prov, key, exportKey, blobType, flags, data, dataLength); });
}
VEMOX_EXPORT CspBool CPGenKey(CspHandle prov, u32 algId, u32 flags, CspHandle* key) {
  return Guard([&] { return W().CPGenKey(prov, algId, flags, key); });
}
VEMOX_EXPORT CspBool CPGenRandom(CspHandle prov, u32 length, u8* buffer) {
  return Guard([&] { return W().CPGenRandom(prov, length, buffer); });
}
VEMOX_EXPORT CspBool CPGetHashParam(CspHandle prov, CspHandle hash, u32 param, u8* data, u32* dataLength,
                                    u32 flags) {
  return Guard([&] { return W().CPGetHashParam(prov, hash, param, data, dataLength, flags); });
}
VEMOX_EXPORT CspBool CPGetKeyParam(CspHandle prov, CspHandle key, u32 param, u8* data, u32* dataLength,
                                   u32 flags) {
  return Guard([&] { return W().CPGetKeyParam(prov, key, param, data, dataLength, flags); });
}
VEMOX_EXPORT CspBool CPGetProvParam(CspHandle prov, u32 param, u8* data, u32* dataLength, u32 flags) {
  return Guard([&] { return W().CPGetProvParam(prov, param, data, dataLength, flags); });
}
VEMOX_EXPORT CspBool CPGetUserKey(CspHandle prov, u32 keySpec, CspHandle* key) {
  return Guard([&] { return W().CPGetUserKey(prov, keySpec, key); });
}
VEMOX_EXPORT CspBool CPHashData(CspHandle prov, CspHandle hash, const u8* data, u32 length, u32 flags) {
  return Guard([&] { return W().CPHashData(prov, hash, data, length, flags); });
}
VEMOX_EXPORT CspBool CPHashSessionKey(CspHandle prov, CspHandle hash, CspHandle key, u32 flags) {
  return Guard([&] { return W().CPHashSessionKey(prov, hash, key, flags); });
}
VEMOX_EXPORT CspBool CPImportKey(CspHandle prov, const u8* data, u32 length, CspHandle importKey, u32 flags,
                                 CspHandle* key) {
  return Guard([&] { return W().CPImportKey(prov, data, length, importKey, flags, key); });
}
VEMOX_EXPORT CspBool CPReleaseContext(CspHandle prov, u32 flags) {
  return Guard([&] { return W().CPReleaseContext(prov, flags); });
}
VEMOX_EXPORT CspBool CPSetHashParam(CspHandle prov, CspHandle hash, u32 param, const u8* data, u32 flags) {
  return Guard([&] { return W().CPSetHashParam(prov, hash, param, data, flags); });
}
VEMOX_EXPORT CspBool CPSetKeyParam(CspHandle prov, CspHandle key, u32 param, const u8* data, u32 flags) {
  return Guard([&] { return W().CPSetKeyParam(prov, key, param, data, flags); });
}
VEMOX_EXPORT CspBool CPSetProvParam(CspHandle prov, u32 param, const u8* data, u32 flags) {
  return Guard([&] { return W().CPSetProvParam(prov, param, data, flags); });
}
VEMOX_EXPORT CspBool CPSignHash(CspHandle prov, CspHandle hash, u32 keySpec, const char16_t* description,
                                u32 flags, u8* signature, u32* signatureLength) {
  return Guard([&] { return W().CPSignHash(prov, hash, keySpec, description, flags, signature, signatureLength); });
}
VEMOX_EXPORT CspBool CPVerifySignature(CspHandle prov, CspHandle hash, const u8* signature, u32 signatureLength,
                                       CspHandle publicKey, const char16_t* description, u32 flags) {
  return Guard(
      [&] { return W().CPVerifySignature(prov, hash, signature, signatureLength, publicKey, description, flags); });
}
