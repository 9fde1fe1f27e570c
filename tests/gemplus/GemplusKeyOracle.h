// OpenSSL as the oracle of the Gemplus key tests: keys, records for
// import, signatures verified, cryptograms made and secrets agreed.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardRecords.h"

namespace gemplustest {

using Bytes = std::vector<u8>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline Bytes Bn(EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, name, &n);
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_clear_free(n);
  return out;
}

template <class V>
void Put(V* value, const Bytes& bytes) {
  value->length = static_cast<u32>(bytes.size());
  std::memcpy(value->value, bytes.data(), bytes.size());
}

// The record of an OpenSSL RSA key for import.
inline void RsaRecord(EVP_PKEY* key, CardKeyPair* record) {
  record->keyType = 1;
  record->form = 2;
  Put(&record->modulus, Bn(key, OSSL_PKEY_PARAM_RSA_N));
  record->modulusBits = record->modulus.length * 8;
  Put(&record->publicExponent, Bn(key, OSSL_PKEY_PARAM_RSA_E));
  Put(&record->prime1, Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  Put(&record->prime2, Bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  Put(&record->exponent1, Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  Put(&record->exponent2, Bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  Put(&record->coefficient, Bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
}

struct Curve {
  const char* group;
  Bytes oid;
  u32 width;
};
inline const Curve kP256{"P-256", {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 32};
inline const Curve kP384{"P-384", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 48};

inline Bytes Digest(const EVP_MD* md, const std::string& text) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
  return out;
}

// DigestInfo prefixes of SHA-1 and SHA-256.
inline Bytes DigestInfo(const EVP_MD* md, const Bytes& digest) {
  Bytes out = md == EVP_sha1() ? Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}
                               : Bytes{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

inline bool VerifyRsa(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& digest,
                      const Bytes& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
            EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

inline bool VerifyEcdsa(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  const size_t n = signature.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(n), nullptr),
                 BN_bin2bn(signature.data() + n, static_cast<int>(n), nullptr));
  u8* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, static_cast<size_t>(length), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

inline Bytes EcPoint(EVP_PKEY* key) {
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  Bytes out(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), n, &n);
  return out;
}

inline Bytes Encrypt(EVP_PKEY* key, const EVP_MD* oaep, const Bytes& message) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  if (oaep) {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaep);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaep);
  } else {
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  }
  size_t n = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &n, message.data(), message.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx, out.data(), &n, message.data(), message.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

inline Bytes Derive(EVP_PKEY* mine, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  size_t n = 0;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  EVP_PKEY_derive(ctx, nullptr, &n);
  Bytes out(n);
  EVP_PKEY_derive(ctx, out.data(), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace gemplustest
