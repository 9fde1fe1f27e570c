// The OpenSSL loader: RSA key generation and random bytes handed to an
// installed OpenSSL crypto library, bound at run time under the name
// "OpenSSL" (on Linux the system's libcrypto.so.3). No OpenSSL header is
// used; the few prototypes are declared here with opaque types.
//
// Callers ask for the version text first: when there is one, the library is
// usable. The text says "FIPS" when the library was switched into FIPS mode.
#pragma once

#include <atomic>
#include <mutex>

#include "core/Types.h"
#include "system/Load.h"

// OpenSSL's own objects, never looked into.
struct OpenSslBigNum;
struct OpenSslRsa;
struct OpenSslLibraryContext;
// Key-generation progress: stage, count, the (never given) argument.
using OpenSslProgress = void (*)(int, int, void*);

class CLoadOpenSSL : public CLoad {
 public:
  CLoadOpenSSL();
  ~CLoadOpenSSL() override;

  // The seven mandatory functions (the version function under either name)
  // or the library is released and stays unavailable until ResetFailed.
  bool Resolve() override;
  // Clears the table and the cached version text, then the base.
  void Unload() override;
  void ResetFailed() override;

  // The version text of a type (0: the version line); null on failure.
  const char* GetVersion(int type);
  int BN_bn2bin(const OpenSslBigNum* number, u8* out);
  int BN_num_bits(const OpenSslBigNum* number);
  void RAND_seed(const void* bytes, int length);
  int RAND_bytes(u8* buffer, int length);
  // The progress callback gets no argument of its own.
  OpenSslRsa* RSA_generate_key(int bits, unsigned long exponent, OpenSslProgress progress);
  void RSA_free(OpenSslRsa* key);
  // The FIPS switch: FIPS_mode_set where the library has it; an OpenSSL 3
  // library without it is switched through its default properties, and
  // only when its FIPS provider is available (switching without one would
  // leave every later algorithm fetch failing). 0 when refused or missing.
  int FIPS_mode_set(int on);

  // Reading a generated key back: the key record is opaque since OpenSSL
  // 1.1. Each answers false (and leaves the outputs null) when the library
  // lacks the function.
  bool RSA_get0_key(const OpenSslRsa* key, const OpenSslBigNum** n, const OpenSslBigNum** e,
                    const OpenSslBigNum** d);
  bool RSA_get0_factors(const OpenSslRsa* key, const OpenSslBigNum** p, const OpenSslBigNum** q);
  bool RSA_get0_crt_params(const OpenSslRsa* key, const OpenSslBigNum** dp, const OpenSslBigNum** dq,
                           const OpenSslBigNum** qinv);

  // True when the library is usable; with a buffer, the version text was
  // copied (it must be shorter than the capacity).
  bool GetVersionText(char* buffer, u32 capacity);

 private:
  struct Table {
    const char* (*SSLeay_version)(int);
    const char* (*OpenSSL_version)(int);
    int (*BN_bn2bin)(const OpenSslBigNum*, u8*);
    int (*BN_num_bits)(const OpenSslBigNum*);
    void (*RAND_seed)(const void*, int);
    int (*RAND_bytes)(u8*, int);
    OpenSslRsa* (*RSA_generate_key)(int, unsigned long, OpenSslProgress, void*);
    void (*RSA_free)(OpenSslRsa*);
    int (*FIPS_mode_set)(int);
    void (*RSA_get0_key)(const OpenSslRsa*, const OpenSslBigNum**, const OpenSslBigNum**,
                         const OpenSslBigNum**);
    void (*RSA_get0_factors)(const OpenSslRsa*, const OpenSslBigNum**, const OpenSslBigNum**);
    void (*RSA_get0_crt_params)(const OpenSslRsa*, const OpenSslBigNum**, const OpenSslBigNum**,
                                const OpenSslBigNum**);
    int (*OSSL_PROVIDER_available)(OpenSslLibraryContext*, const char*);
    int (*EVP_default_properties_enable_fips)(OpenSslLibraryContext*, int);
  };
  template <typename Fn, typename... Args>
  void CallVoid(Fn* const& entry, Args... args);
  bool Complete() const;
  bool BuildVersionText();

  Table table_{};
  char* version_ = nullptr;  // owned; guarded by versionLock_
  std::atomic<bool> refused_{false};
  std::recursive_mutex versionLock_;
};

// The process-wide OpenSSL loader (built on first use); in the lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadOpenSSL& LoadOpenSSL();
