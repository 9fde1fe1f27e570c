// The crypt32 loader.
#include "system/LoadCrypt32.h"

#include <cstdlib>

#include "core/CallTrace.h"
#include "core/Context.h"

namespace {

constexpr const char* kLibrary = "crypt32";

// In table order.
constexpr const char* kNames[] = {
    "CertCreateCertificateContext",
    "CertFreeCertificateContext",
    "CertOpenStore",
    "CertOpenSystemStoreW",
    "CertCloseStore",
    "CertAddEncodedCertificateToStore",
    "CertAddCertificateContextToStore",
    "CertEnumCertificatesInStore",
    "CertFindCertificateInStore",
    "CertDeleteCertificateFromStore",
    "CertSetCertificateContextProperty",
    "CertGetCertificateContextProperty",
    "CertSetEnhancedKeyUsage",
    "CryptEncryptMessage",
    "CryptDecryptMessage",
    "CryptSignMessage",
    "CryptVerifyMessageSignature",
    "CryptVerifyDetachedMessageSignature",
    "CryptVerifyCertificateSignatureEx",
    "CryptQueryObject",
    "CryptMsgGetParam",
    "CryptMsgClose",
    "CryptProtectData",
    "CryptUnprotectData",
};

// The static is built once, on the first call, and the pointer stays valid until the process ends,
// so the register can keep it.
const LoadBuiltinLibrary* Crypt32Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformCrypt32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

// Takes the lock (option bit 0) and writes the begin line (bit 1); undoes
// exactly that on every path out, also when the call throws.
class CLoadCrypt32::CallFrame {
 public:
  // The option is read once. What was done is kept in locked_ and traced_, so a change of the
  // option during the call cannot unbalance the destructor.
  CallFrame(CLoadCrypt32* loader, const char* name) : loader_(loader), name_(name) {
    i32 option = loader_->GetOption();
    if (option & kCrypt32OptionSerialise) {
      ProcessContext* ctx = ContextGet();
      // Without a context the timeout is 0, which means waiting without limit.
      u32 seconds = ctx ? ctx->settings.mutexTimeout : 0;
      // The call runs even when the lock cannot be had in time.
      if (seconds == 0) {
        loader_->lock_.lock();
        locked_ = true;
      } else {
        // With a timeout of 30, waits up to 30 seconds; after that locked_ stays false and the
        // destructor leaves the lock alone.
        locked_ = loader_->lock_.try_lock_for(std::chrono::seconds(seconds));
      }
    }
    traced_ = (option & kCrypt32OptionTrace) != 0;
    // Written after the lock is taken, and "end" before it is released, so the line pairs of calls
    // that hold the lock do not interleave.
    if (traced_) TraceCall(kCallGroupAlways, "CRYPT32", name_, "begin");
  }
  ~CallFrame() {
    if (traced_) TraceCall(kCallGroupAlways, "CRYPT32", name_, "end");
    if (locked_) loader_->lock_.unlock();
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

 private:
  CLoadCrypt32* loader_;
  // Not copied: the text must outlive the frame, which the string literals passed to Run do.
  const char* name_;
  bool locked_ = false;
  bool traced_ = false;
};

// The common path of the wrappers. Resolve comes first, so an unavailable library gives the
// failure value without lock or trace line. The entry is a reference to the table's pointer
// because the argument is formed before Resolve fills the table; a copy would still be null on the
// first call. The lock covers one call only, so a size query and the call that follows it are not
// one unit.
template <typename R, typename Fn, typename... Args>
R CLoadCrypt32::Run(const char* name, Fn* const& entry, R failure, Args... args) {
  if (!Resolve()) return failure;
  CallFrame frame(this, name);
  return Call(entry, failure, args...);
}

CLoadCrypt32::CLoadCrypt32() {
  LoadRegisterBuiltin(Crypt32Builtin());
  LoadRegister(this, kLibrary, true);
}

// Takes the loader off the register before its table is cleared. The qualified call states which
// Unload runs, as a destructor does not dispatch to a derived class.
CLoadCrypt32::~CLoadCrypt32() {
  LoadUnregister(this);
  CLoadCrypt32::Unload();
}

// Names and pointers are matched by position, so a function added to or moved in kNames needs the
// same change in the table. Otherwise a wrapper would call another function with the wrong
// arguments.
bool CLoadCrypt32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, nullptr); }

void CLoadCrypt32::Unload() { UnloadTable(&table_); }

// R is deduced from the failure value alone, so the null is cast to the exact return type; a bare
// nullptr would not compile. The caller frees the result with CertFreeCertificateContext.
const WinCertContext* CLoadCrypt32::CertCreateCertificateContext(u32 encoding, const u8* der, u32 length) {
  return Run("CreateCertificateContext", table_.CertCreateCertificateContext,
             static_cast<const WinCertContext*>(nullptr), encoding, der, length);
}

i32 CLoadCrypt32::CertFreeCertificateContext(const WinCertContext* context) {
  // A null context returns before Run, so it does not load the library, wait for the lock or leave
  // a trace line. The 0 is the same value as a failure.
  if (!context) return 0;
  return Run("FreeCertificateContext", table_.CertFreeCertificateContext, i32{0}, context);
}

// The provider may be a small integer identifier cast to a pointer, as with the CERT_STORE_PROV
// constants, so it must not be read as a string here.
void* CLoadCrypt32::CertOpenStore(const char* provider, u32 encoding, uintptr_t prov, u32 flags,
                                  const void* para) {
  return Run("OpenStore", table_.CertOpenStore, static_cast<void*>(nullptr), provider, encoding, prov, flags,
             para);
}

void* CLoadCrypt32::CertOpenSystemStoreW(uintptr_t prov, const char* name) {
  // Run resolves again, but checking here first saves the conversion when there is no library.
  if (!Resolve()) return nullptr;
  char16_t* wide = nullptr;
  if (!ToWide(name, &wide)) return nullptr;
  void* store = Run("OpenSystemStore", table_.CertOpenSystemStoreW, static_cast<void*>(nullptr), prov,
                    static_cast<const char16_t*>(wide));
  // The wide copy is needed only during the call, so it is released whether or not a store was
  // opened.
  std::free(wide);
  return store;
}

i32 CLoadCrypt32::CertCloseStore(void* store, u32 flags) {
  if (!store) return 0;
  return Run("CloseStore", table_.CertCloseStore, i32{0}, store, flags);
}

// The disposition decides what happens when the store already holds the certificate. The context
// output may be null; if it is given, the caller has to free the context it receives.
i32 CLoadCrypt32::CertAddEncodedCertificateToStore(void* store, u32 encoding, const u8* der, u32 length,
                                                   u32 disposition, const WinCertContext** context) {
  return Run("AddEncodedCertificateToStore", table_.CertAddEncodedCertificateToStore, i32{0}, store, encoding,
             der, length, disposition, context);
}

i32 CLoadCrypt32::CertAddCertificateContextToStore(void* store, const WinCertContext* certificate,
                                                   u32 disposition, const WinCertContext** context) {
  return Run("AddCertificateContextToStore", table_.CertAddCertificateContextToStore, i32{0}, store,
             certificate, disposition, context);
}

// Start with a null previous and pass each result back in. The library frees previous on each
// call, so a caller frees a context itself only when leaving the loop early. On a null store the
// library is not reached and previous stays with the caller.
const WinCertContext* CLoadCrypt32::CertEnumCertificatesInStore(void* store, const WinCertContext* previous) {
  if (!store) return nullptr;
  return Run("EnumCertificatesInStore", table_.CertEnumCertificatesInStore,
             static_cast<const WinCertContext*>(nullptr), store, previous);
}

// Passing the last match as previous continues the search after it and frees it, as in the
// enumeration. The type of para depends on findType.
const WinCertContext* CLoadCrypt32::CertFindCertificateInStore(void* store, u32 encoding, u32 findFlags,
                                                               u32 findType, const void* para,
                                                               const WinCertContext* previous) {
  if (!store) return nullptr;
  return Run("FindCertificateInStore", table_.CertFindCertificateInStore,
             static_cast<const WinCertContext*>(nullptr), store, encoding, findFlags, findType, para,
             previous);
}

// The library frees the context even when the deletion fails, so a caller who still needs it must
// hold a duplicate.
i32 CLoadCrypt32::CertDeleteCertificateFromStore(const WinCertContext* context) {
  if (!context) return 0;
  return Run("DeleteCertificateFromStore", table_.CertDeleteCertificateFromStore, i32{0}, context);
}

// Null data removes the property. For other values the type behind data depends on id.
i32 CLoadCrypt32::CertSetCertificateContextProperty(const WinCertContext* context, u32 id, u32 flags,
                                                    const void* data) {
  if (!context) return 0;
  return Run("SetCertificateContextProperty", table_.CertSetCertificateContextProperty, i32{0}, context, id,
             flags, data);
}

// size is both input and output: the room in data going in, the bytes used coming out. Null data
// asks for the size only.
i32 CLoadCrypt32::CertGetCertificateContextProperty(const WinCertContext* context, u32 id, void* data,
                                                    u32* size) {
  if (!context) return 0;
  return Run("GetCertificateContextProperty", table_.CertGetCertificateContextProperty, i32{0}, context, id,
             data, size);
}

// A null usage is passed on, not refused, as it removes the property from the certificate.
i32 CLoadCrypt32::CertSetEnhancedKeyUsage(const WinCertContext* context, const WinCertEnhKeyUsage* usage) {
  if (!context) return 0;
  return Run("SetEnhancedKeyUsage", table_.CertSetEnhancedKeyUsage, i32{0}, context, usage);
}

// A null out puts the needed size in outLength; the real call then takes that as the room and
// updates it to the bytes written.
i32 CLoadCrypt32::CryptEncryptMessage(const void* para, u32 recipientCount, const WinCertContext** recipients,
                                      const u8* data, u32 length, u8* out, u32* outLength) {
  return Run("EncryptMessage", table_.CryptEncryptMessage, i32{0}, para, recipientCount, recipients, data,
             length, out, outLength);
}

i32 CLoadCrypt32::CryptDecryptMessage(const void* para, const u8* data, u32 length, u8* out, u32* outLength,
                                      const WinCertContext** exchangeCertificate) {
  return Run("DecryptMessage", table_.CryptDecryptMessage, i32{0}, para, data, length, out, outLength,
             exchangeCertificate);
}

// data and lengths are parallel arrays of count pieces. Several pieces are possible only for a
// detached signature; otherwise count must be 1.
i32 CLoadCrypt32::CryptSignMessage(const void* para, i32 detached, u32 count, const u8** data, u32* lengths,
                                   u8* out, u32* outLength) {
  return Run("SignMessage", table_.CryptSignMessage, i32{0}, para, detached, count, data, lengths, out,
             outLength);
}

// Signers count from 0, and one call checks one signer, so a message signed by two needs calls
// with 0 and 1. The caller frees a returned signer context.
i32 CLoadCrypt32::CryptVerifyMessageSignature(const void* para, u32 signerIndex, const u8* data, u32 length,
                                              u8* out, u32* outLength, const WinCertContext** signer) {
  return Run("VerifyMessageSignature", table_.CryptVerifyMessageSignature, i32{0}, para, signerIndex, data,
             length, out, outLength, signer);
}

// The signed content is not in the signature, so the caller supplies it, in pieces if need be:
// their order must give the same byte sequence that was signed.
i32 CLoadCrypt32::CryptVerifyDetachedMessageSignature(const void* para, u32 signerIndex, const u8* signature,
                                                      u32 length, u32 count, const u8** data, u32* lengths,
                                                      const WinCertContext** signer) {
  return Run("VerifyDetachedMessageSignature", table_.CryptVerifyDetachedMessageSignature, i32{0}, para,
             signerIndex, signature, length, count, data, lengths, signer);
}

// subject and issuer are untyped: subjectType and issuerType tell the library what they point to,
// so each pair must agree.
i32 CLoadCrypt32::CryptVerifyCertificateSignatureEx(uintptr_t prov, u32 encoding, u32 subjectType,
                                                    void* subject, u32 issuerType, void* issuer, u32 flags,
                                                    void* extra) {
  return Run("VerifyCertificateSignatureEx", table_.CryptVerifyCertificateSignatureEx, i32{0}, prov, encoding,
             subjectType, subject, issuerType, issuer, flags, extra);
}

// The entropy is not stored in the result; the same bytes must be given to CryptUnprotectData or
// it fails.
i32 CLoadCrypt32::CryptProtectData(const WinCryptBlob* in, const char16_t* description,
                                   const WinCryptBlob* entropy, void* reserved, void* prompt, u32 flags,
                                   WinCryptBlob* out) {
  return Run("ProtectData", table_.CryptProtectData, i32{0}, in, description, entropy, reserved, prompt,
             flags, out);
}

i32 CLoadCrypt32::CryptUnprotectData(const WinCryptBlob* in, char16_t** description,
                                     const WinCryptBlob* entropy, void* reserved, void* prompt, u32 flags,
                                     WinCryptBlob* out) {
  return Run("UnprotectData", table_.CryptUnprotectData, i32{0}, in, description, entropy, reserved, prompt,
             flags, out);
}

CLoadCrypt32& LoadCrypt32() {
  static CLoadCrypt32 loader;
  return loader;
}
