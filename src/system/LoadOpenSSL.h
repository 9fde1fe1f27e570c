// The OpenSSL loader: RSA key generation and random bytes handed to an
// installed OpenSSL crypto library, and the few primitives that check our
// own cryptography independently (digests, RSA and ECDSA verification, EC
// key generation and ECDH), bound at run time under the name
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
struct OpenSslEcKey;
struct OpenSslEcGroup;
struct OpenSslEcPoint;
struct OpenSslEcdsaSig;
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

  // The independent checks. Optional: each answers its failure value (0 or
  // null) when the library lacks the function.
  OpenSslBigNum* BN_bin2bn(const u8* bytes, int length);
  void BN_free(OpenSslBigNum* number);
  OpenSslBigNum* BN_new();
  // Big-endian, left-padded to length; -1 when it does not fit.
  int BN_bn2binpad(const OpenSslBigNum* number, u8* out, int length);
  // The digest of the length (20, 32, 48 or 64 bytes) into out; false for
  // another length.
  bool Digest(u32 digestLength, const u8* data, size_t length, u8* out);
  OpenSslRsa* RSA_new();
  // Takes the numbers on success.
  int RSA_set0_key(OpenSslRsa* key, OpenSslBigNum* n, OpenSslBigNum* e, OpenSslBigNum* d);
  // PKCS#1 v1.5 with the digest's NID.
  int RSA_verify(int nid, const u8* digest, u32 digestLength, const u8* signature, u32 signatureLength,
                 OpenSslRsa* key);
  OpenSslEcKey* EC_KEY_new_by_curve_name(int nid);
  void EC_KEY_free(OpenSslEcKey* key);
  int EC_KEY_generate_key(OpenSslEcKey* key);
  const OpenSslBigNum* EC_KEY_get0_private_key(const OpenSslEcKey* key);
  const OpenSslEcPoint* EC_KEY_get0_public_key(const OpenSslEcKey* key);
  const OpenSslEcGroup* EC_KEY_get0_group(const OpenSslEcKey* key);
  int EC_KEY_set_private_key(OpenSslEcKey* key, const OpenSslBigNum* value);
  int EC_KEY_set_public_key_affine_coordinates(OpenSslEcKey* key, OpenSslBigNum* x, OpenSslBigNum* y);
  int EC_POINT_get_affine_coordinates(const OpenSslEcGroup* group, const OpenSslEcPoint* point, OpenSslBigNum* x,
                                      OpenSslBigNum* y);
  OpenSslEcdsaSig* ECDSA_SIG_new();
  void ECDSA_SIG_free(OpenSslEcdsaSig* signature);
  // Takes the numbers on success.
  int ECDSA_SIG_set0(OpenSslEcdsaSig* signature, OpenSslBigNum* r, OpenSslBigNum* s);
  int ECDSA_do_verify(const u8* digest, int digestLength, const OpenSslEcdsaSig* signature, OpenSslEcKey* key);
  // The shared X coordinate, no KDF; its length or -1.
  int ECDH_compute_key(u8* out, size_t outLength, const OpenSslEcPoint* peer, const OpenSslEcKey* key);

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
    OpenSslBigNum* (*BN_bin2bn)(const u8*, int, OpenSslBigNum*);
    void (*BN_free)(OpenSslBigNum*);
    OpenSslBigNum* (*BN_new)();
    int (*BN_bn2binpad)(const OpenSslBigNum*, u8*, int);
    u8* (*SHA1)(const u8*, size_t, u8*);
    u8* (*SHA256)(const u8*, size_t, u8*);
    u8* (*SHA384)(const u8*, size_t, u8*);
    u8* (*SHA512)(const u8*, size_t, u8*);
    OpenSslRsa* (*RSA_new)();
    int (*RSA_set0_key)(OpenSslRsa*, OpenSslBigNum*, OpenSslBigNum*, OpenSslBigNum*);
    int (*RSA_verify)(int, const u8*, unsigned, const u8*, unsigned, OpenSslRsa*);
    OpenSslEcKey* (*EC_KEY_new_by_curve_name)(int);
    void (*EC_KEY_free)(OpenSslEcKey*);
    int (*EC_KEY_generate_key)(OpenSslEcKey*);
    const OpenSslBigNum* (*EC_KEY_get0_private_key)(const OpenSslEcKey*);
    const OpenSslEcPoint* (*EC_KEY_get0_public_key)(const OpenSslEcKey*);
    const OpenSslEcGroup* (*EC_KEY_get0_group)(const OpenSslEcKey*);
    int (*EC_KEY_set_private_key)(OpenSslEcKey*, const OpenSslBigNum*);
    int (*EC_KEY_set_public_key_affine_coordinates)(OpenSslEcKey*, OpenSslBigNum*, OpenSslBigNum*);
    int (*EC_POINT_get_affine_coordinates)(const OpenSslEcGroup*, const OpenSslEcPoint*, OpenSslBigNum*,
                                           OpenSslBigNum*, void*);
    OpenSslEcdsaSig* (*ECDSA_SIG_new)();
    void (*ECDSA_SIG_free)(OpenSslEcdsaSig*);
    int (*ECDSA_SIG_set0)(OpenSslEcdsaSig*, OpenSslBigNum*, OpenSslBigNum*);
    int (*ECDSA_do_verify)(const u8*, int, const OpenSslEcdsaSig*, OpenSslEcKey*);
    int (*ECDH_compute_key)(void*, size_t, const OpenSslEcPoint*, const OpenSslEcKey*, void*);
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
