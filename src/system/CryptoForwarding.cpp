/*
 * Exports CryptoAPI, certificate store and message functions that pass their arguments to the
 * wrappers behind LoadAdvapi32 and LoadCrypt32. Most calls go through untouched. The four that
 * take UTF-16 text first build a TextArg, because the wrappers take UTF-8, and give up through
 * BadText when the conversion fails, before the loader is reached. The only state touched directly
 * here is the last error, which BadText sets and GetLastError reads.
 */
#include "system/CryptoForwarding.h"

#include <cstdlib>

#include "system/Load.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"

namespace {

constexpr u32 kErrorInvalidParameter = 87;

// A UTF-8 copy of a system text for the loaders; a null text stays null.
class TextArg {
 public:
  // A null text short-circuits to success with text_ still null, so Ok tells a failed conversion
  // apart from an argument the caller left out. The member initializers run first, so ToText
  // writes into a pointer that is already null.
  explicit TextArg(const char16_t* text) { ok_ = !text || CLoad::ToText(text, &text_); }
  // Releases the converted copy; for a null text this is free(nullptr), which does nothing.
  ~TextArg() { std::free(text_); }
  // Two objects holding the same text_ would free it twice, so copying is ruled out.
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  bool Ok() const { return ok_; }
  // The pointer is owned by this object and must not be kept beyond its scope.
  const char* Get() const { return text_; }

 private:
  char* text_ = nullptr;
  bool ok_ = false;
};

// The common failure exit for text arguments: sets the last error and yields 0, the FALSE of these
// functions, so a caller can return its result directly.
i32 BadText() {
  OsSetLastError(kErrorInvalidParameter);
  return 0;
}

}  // namespace

i32 CryptAcquireContextW(WinCryptProv* prov, const char16_t* container, const char16_t* provider, u32 type,
                         u32 flags) {
  TextArg name(container);
  TextArg providerName(provider);
  // Both conversions are checked before the provider is touched, so a bad text cannot leave a
  // context half acquired. The two copies live until the function returns, which covers the whole
  // wrapper call.
  if (!name.Ok() || !providerName.Ok()) return BadText();
  return LoadAdvapi32().CryptAcquireContextW(prov, name.Get(), providerName.Get(), type, flags);
}
i32 CryptReleaseContext(WinCryptProv prov, u32 flags) { return LoadAdvapi32().CryptReleaseContext(prov, flags); }
i32 CryptSetProvParam(WinCryptProv prov, u32 param, const u8* data, u32 flags) {
  return LoadAdvapi32().CryptSetProvParam(prov, param, data, flags);
}
i32 CryptGetProvParam(WinCryptProv prov, u32 param, u8* data, u32* length, u32 flags) {
  return LoadAdvapi32().CryptGetProvParam(prov, param, data, length, flags);
}
i32 CryptGetUserKey(WinCryptProv prov, u32 keySpec, WinCryptKey* key) {
  return LoadAdvapi32().CryptGetUserKey(prov, keySpec, key);
}
i32 CryptGenKey(WinCryptProv prov, u32 algid, u32 flags, WinCryptKey* key) {
  return LoadAdvapi32().CryptGenKey(prov, algid, flags, key);
}
i32 CryptDestroyKey(WinCryptKey key) { return LoadAdvapi32().CryptDestroyKey(key); }
i32 CryptSetKeyParam(WinCryptKey key, u32 param, const u8* data, u32 flags) {
  return LoadAdvapi32().CryptSetKeyParam(key, param, data, flags);
}
i32 CryptGetKeyParam(WinCryptKey key, u32 param, u8* data, u32* length, u32 flags) {
  return LoadAdvapi32().CryptGetKeyParam(key, param, data, length, flags);
}
i32 CryptExportKey(WinCryptKey key, WinCryptKey exchangeKey, u32 blobType, u32 flags, u8* data, u32* length) {
  return LoadAdvapi32().CryptExportKey(key, exchangeKey, blobType, flags, data, length);
}
i32 CryptImportKey(WinCryptProv prov, const u8* data, u32 length, WinCryptKey publicKey, u32 flags,
                   WinCryptKey* key) {
  return LoadAdvapi32().CryptImportKey(prov, data, length, publicKey, flags, key);
}
i32 CryptDeriveKey(WinCryptProv prov, u32 algid, WinCryptHash baseHash, u32 flags, WinCryptKey* key) {
  return LoadAdvapi32().CryptDeriveKey(prov, algid, baseHash, flags, key);
}
i32 CryptDuplicateKey(WinCryptKey key, u32* reserved, u32 flags, WinCryptKey* copy) {
  return LoadAdvapi32().CryptDuplicateKey(key, reserved, flags, copy);
}
// Reads the same last error that BadText writes through OsSetLastError, so a caller sees 87 after
// a text that could not be converted.
u32 GetLastError() { return OsGetLastError(); }

i32 CryptGenRandom(WinCryptProv prov, u32 length, u8* buffer) {
  return LoadAdvapi32().CryptGenRandom(prov, length, buffer);
}
i32 CryptCreateHash(WinCryptProv prov, u32 algid, WinCryptKey key, u32 flags, WinCryptHash* hash) {
  return LoadAdvapi32().CryptCreateHash(prov, algid, key, flags, hash);
}
i32 CryptSetHashParam(WinCryptHash hash, u32 param, const u8* data, u32 flags) {
  return LoadAdvapi32().CryptSetHashParam(hash, param, data, flags);
}
i32 CryptGetHashParam(WinCryptHash hash, u32 param, u8* data, u32* length, u32 flags) {
  return LoadAdvapi32().CryptGetHashParam(hash, param, data, length, flags);
}
i32 CryptHashData(WinCryptHash hash, const u8* data, u32 length, u32 flags) {
  return LoadAdvapi32().CryptHashData(hash, data, length, flags);
}
i32 CryptDestroyHash(WinCryptHash hash) { return LoadAdvapi32().CryptDestroyHash(hash); }
i32 CryptSignHashW(WinCryptHash hash, u32 keySpec, const char16_t* description, u32 flags, u8* signature,
                   u32* length) {
  TextArg text(description);
  // A null description passes this test and reaches the wrapper as null; only a text that fails to
  // convert is refused.
  if (!text.Ok()) return BadText();
  return LoadAdvapi32().CryptSignHashW(hash, keySpec, text.Get(), flags, signature, length);
}
i32 CryptVerifySignatureW(WinCryptHash hash, const u8* signature, u32 length, WinCryptKey publicKey,
                          const char16_t* description, u32 flags) {
  TextArg text(description);
  // Refused before the hash is looked at, so a 0 from here means a bad description and not a
  // signature mismatch; the last error tells them apart.
  if (!text.Ok()) return BadText();
  return LoadAdvapi32().CryptVerifySignatureW(hash, signature, length, publicKey, text.Get(), flags);
}
// Unlike CryptDecrypt, this takes the buffer's full size besides the data length, since padding
// can make the ciphertext longer than the plaintext it replaces in data.
i32 CryptEncrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length, u32 size) {
  return LoadAdvapi32().CryptEncrypt(key, hash, final, flags, data, length, size);
}
i32 CryptDecrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length) {
  return LoadAdvapi32().CryptDecrypt(key, hash, final, flags, data, length);
}

void* CertOpenStore(const char* provider, u32 encoding, uintptr_t prov, u32 flags, const void* para) {
  // On Windows the provider may be a small integer cast to a pointer instead of a text, so it is
  // passed on without being read or converted.
  return LoadCrypt32().CertOpenStore(provider, encoding, prov, flags, para);
}
void* CertOpenSystemStoreW(uintptr_t prov, const char16_t* name) {
  TextArg text(name);
  if (!text.Ok()) {
    // Called only to set the last error; its integer result does not fit this function, which
    // reports failure as a null store.
    BadText();
    return nullptr;
  }
  return LoadCrypt32().CertOpenSystemStoreW(prov, text.Get());
}
i32 CertCloseStore(void* store, u32 flags) { return LoadCrypt32().CertCloseStore(store, flags); }
const WinCertContext* CertEnumCertificatesInStore(void* store, const WinCertContext* previous) {
  return LoadCrypt32().CertEnumCertificatesInStore(store, previous);
}
const WinCertContext* CertFindCertificateInStore(void* store, u32 encoding, u32 findFlags, u32 findType,
                                                  const void* para, const WinCertContext* previous) {
  return LoadCrypt32().CertFindCertificateInStore(store, encoding, findFlags, findType, para, previous);
}
i32 CertGetCertificateContextProperty(const WinCertContext* context, u32 id, void* data, u32* size) {
  return LoadCrypt32().CertGetCertificateContextProperty(context, id, data, size);
}
i32 CertSetCertificateContextProperty(const WinCertContext* context, u32 id, u32 flags, const void* data) {
  return LoadCrypt32().CertSetCertificateContextProperty(context, id, flags, data);
}
i32 CertFreeCertificateContext(const WinCertContext* context) {
  return LoadCrypt32().CertFreeCertificateContext(context);
}
i32 CryptSignMessage(const void* para, i32 detached, u32 count, const u8** data, u32* lengths, u8* out,
                     u32* outLength) {
  return LoadCrypt32().CryptSignMessage(para, detached, count, data, lengths, out, outLength);
}
i32 CryptEncryptMessage(const void* para, u32 recipientCount, const WinCertContext** recipients, const u8* data,
                        u32 length, u8* out, u32* outLength) {
  return LoadCrypt32().CryptEncryptMessage(para, recipientCount, recipients, data, length, out, outLength);
}
i32 CryptDecryptMessage(const void* para, const u8* data, u32 length, u8* out, u32* outLength,
                        const WinCertContext** exchangeCertificate) {
  return LoadCrypt32().CryptDecryptMessage(para, data, length, out, outLength, exchangeCertificate);
}
