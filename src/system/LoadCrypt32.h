// The crypt32 loader: certificate stores, certificate contexts and their
// properties, the message and signature-check functions and data
// protection. On Linux the library is the built-in stand-in of
// platform/CertStore.h.
//
// The fourth field of the library's entry in section "Load" holds two bits:
// 1 serialises every call under the loader's own lock, 2 writes a call-trace
// line ("CRYPT32 - <name> ... begin" / "... end") around every call.
#pragma once

#include <chrono>
#include <mutex>

#include "core/Types.h"
#include "platform/CertStore.h"
#include "system/Load.h"

constexpr i32 kCrypt32OptionSerialise = 0x1;
constexpr i32 kCrypt32OptionTrace = 0x2;

class CLoadCrypt32 : public CLoad {
 public:
  CLoadCrypt32();
  ~CLoadCrypt32() override;

  // No function is mandatory: a missing one fails alone.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0 (FALSE or a null handle).
  const WinCertContext* CertCreateCertificateContext(u32 encoding, const u8* der, u32 length);
  i32 CertFreeCertificateContext(const WinCertContext* context);
  void* CertOpenStore(const char* provider, u32 encoding, uintptr_t prov, u32 flags, const void* para);
  // The store name is a UTF-8 text.
  void* CertOpenSystemStoreW(uintptr_t prov, const char* name);
  i32 CertCloseStore(void* store, u32 flags);
  i32 CertAddEncodedCertificateToStore(void* store, u32 encoding, const u8* der, u32 length, u32 disposition,
                                       const WinCertContext** context);
  // The certificate's properties are added with it.
  i32 CertAddCertificateContextToStore(void* store, const WinCertContext* certificate, u32 disposition,
                                       const WinCertContext** context);
  const WinCertContext* CertEnumCertificatesInStore(void* store, const WinCertContext* previous);
  const WinCertContext* CertFindCertificateInStore(void* store, u32 encoding, u32 findFlags, u32 findType,
                                                   const void* para, const WinCertContext* previous);
  i32 CertDeleteCertificateFromStore(const WinCertContext* context);
  i32 CertSetCertificateContextProperty(const WinCertContext* context, u32 id, u32 flags, const void* data);
  i32 CertGetCertificateContextProperty(const WinCertContext* context, u32 id, void* data, u32* size);
  i32 CertSetEnhancedKeyUsage(const WinCertContext* context, const WinCertEnhKeyUsage* usage);
  i32 CryptEncryptMessage(const void* para, u32 recipientCount, const WinCertContext** recipients,
                          const u8* data, u32 length, u8* out, u32* outLength);
  i32 CryptDecryptMessage(const void* para, const u8* data, u32 length, u8* out, u32* outLength,
                          const WinCertContext** exchangeCertificate);
  i32 CryptSignMessage(const void* para, i32 detached, u32 count, const u8** data, u32* lengths, u8* out,
                       u32* outLength);
  i32 CryptVerifyMessageSignature(const void* para, u32 signerIndex, const u8* data, u32 length, u8* out,
                                  u32* outLength, const WinCertContext** signer);
  i32 CryptVerifyDetachedMessageSignature(const void* para, u32 signerIndex, const u8* signature, u32 length,
                                          u32 count, const u8** data, u32* lengths,
                                          const WinCertContext** signer);
  i32 CryptVerifyCertificateSignatureEx(uintptr_t prov, u32 encoding, u32 subjectType, void* subject,
                                        u32 issuerType, void* issuer, u32 flags, void* extra);
  // The output blob is freed with CLoadKernel32::LocalFree.
  i32 CryptProtectData(const WinCryptBlob* in, const char16_t* description, const WinCryptBlob* entropy,
                       void* reserved, void* prompt, u32 flags, WinCryptBlob* out);
  i32 CryptUnprotectData(const WinCryptBlob* in, char16_t** description, const WinCryptBlob* entropy,
                         void* reserved, void* prompt, u32 flags, WinCryptBlob* out);

 private:
  struct Table {
    const WinCertContext* (*CertCreateCertificateContext)(u32, const u8*, u32);
    i32 (*CertFreeCertificateContext)(const WinCertContext*);
    void* (*CertOpenStore)(const char*, u32, uintptr_t, u32, const void*);
    void* (*CertOpenSystemStoreW)(uintptr_t, const char16_t*);
    i32 (*CertCloseStore)(void*, u32);
    i32 (*CertAddEncodedCertificateToStore)(void*, u32, const u8*, u32, u32, const WinCertContext**);
    i32 (*CertAddCertificateContextToStore)(void*, const WinCertContext*, u32, const WinCertContext**);
    const WinCertContext* (*CertEnumCertificatesInStore)(void*, const WinCertContext*);
    const WinCertContext* (*CertFindCertificateInStore)(void*, u32, u32, u32, const void*,
                                                        const WinCertContext*);
    i32 (*CertDeleteCertificateFromStore)(const WinCertContext*);
    i32 (*CertSetCertificateContextProperty)(const WinCertContext*, u32, u32, const void*);
    i32 (*CertGetCertificateContextProperty)(const WinCertContext*, u32, void*, u32*);
    i32 (*CertSetEnhancedKeyUsage)(const WinCertContext*, const WinCertEnhKeyUsage*);
    i32 (*CryptEncryptMessage)(const void*, u32, const WinCertContext**, const u8*, u32, u8*, u32*);
    i32 (*CryptDecryptMessage)(const void*, const u8*, u32, u8*, u32*, const WinCertContext**);
    i32 (*CryptSignMessage)(const void*, i32, u32, const u8**, u32*, u8*, u32*);
    i32 (*CryptVerifyMessageSignature)(const void*, u32, const u8*, u32, u8*, u32*, const WinCertContext**);
    i32 (*CryptVerifyDetachedMessageSignature)(const void*, u32, const u8*, u32, u32, const u8**, u32*,
                                               const WinCertContext**);
    i32 (*CryptVerifyCertificateSignatureEx)(uintptr_t, u32, u32, void*, u32, void*, u32, void*);
    void* CryptQueryObject;  // bound, not offered
    void* CryptMsgGetParam;  // bound, not offered
    void* CryptMsgClose;     // bound, not offered
    i32 (*CryptProtectData)(const WinCryptBlob*, const char16_t*, const WinCryptBlob*, void*, void*, u32,
                            WinCryptBlob*);
    i32 (*CryptUnprotectData)(const WinCryptBlob*, char16_t**, const WinCryptBlob*, void*, void*, u32,
                              WinCryptBlob*);
  };

  // The option bits around one call: the lock and the call-trace lines.
  class CallFrame;
  template <typename R, typename Fn, typename... Args>
  R Run(const char* name, Fn* const& entry, R failure, Args... args);

  Table table_{};
  // Works without a process context, so it serialises from the first call.
  std::recursive_timed_mutex lock_;
};

// The process-wide crypt32 loader (built on first use); in the lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadCrypt32& LoadCrypt32();
