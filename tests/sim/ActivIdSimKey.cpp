/*
 * Wraps one RSA key held by OpenSSL, either generated or rebuilt from its CRT parts; both
 * factories end in the private constructor, which takes ownership of the key handle. Numbers cross
 * the boundary as big-endian byte vectors, with Bn converting inwards and Param and FromBn
 * outwards. The raw operations run without padding, so callers build and strip their own. Failures
 * come back as null, false or an empty vector.
 */
#include "sim/ActivIdSimKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

using Bytes = ActivIdSimKey::Bytes;

EVP_PKEY* Pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

BIGNUM* Bn(const Bytes& value) { return BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr); }

// Width 0 means the shortest form; otherwise leading zeros fill the width, and a number too large
// for it gives an empty result.
Bytes FromBn(const BIGNUM* bn, size_t width) {
  Bytes out(width ? width : static_cast<size_t>(BN_num_bytes(bn)));
  if (BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) < 0) return {};
  return out;
}

Bytes Param(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* bn = nullptr;
  // With bn null OpenSSL allocates the number, so it must be freed here, and wiped because it can
  // be a private part.
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  Bytes out = FromBn(bn, width);
  BN_clear_free(bn);
  return out;
}

}  // namespace

ActivIdSimKey::ActivIdSimKey(void* pkey) : pkey_(pkey) { bits_ = static_cast<u32>(EVP_PKEY_get_bits(Pkey(pkey))); }

ActivIdSimKey::~ActivIdSimKey() { EVP_PKEY_free(Pkey(pkey_)); }

std::unique_ptr<ActivIdSimKey> ActivIdSimKey::Generate(u32 bits, const Bytes& exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = Bn(exponent);
  EVP_PKEY* key = nullptr;
  // The chain stops at the first step that fails. The context keeps its own copy of the exponent,
  // so e is freed on both paths.
  const bool ok = ctx && e && EVP_PKEY_keygen_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
                  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_generate(ctx, &key) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return std::unique_ptr<ActivIdSimKey>(new ActivIdSimKey(key));
}

// Only the CRT parts arrive, so n is p times q and d the inverse of e modulo (p-1)(q-1): p = 11, q
// = 3 and e = 3 give n = 33 and d = 7. A zero prime, or an e that shares a factor with (p-1)(q-1),
// gives null.
std::unique_ptr<ActivIdSimKey> ActivIdSimKey::FromCrt(const Bytes parts[5], const Bytes& exponent) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = Bn(parts[0]);
  BIGNUM* q = Bn(parts[1]);
  BIGNUM* dp = Bn(parts[2]);
  BIGNUM* dq = Bn(parts[3]);
  BIGNUM* qinv = Bn(parts[4]);
  BIGNUM* e = Bn(exponent);
  BIGNUM* n = BN_new();
  BIGNUM* d = BN_new();
  BIGNUM* phi = BN_new();
  BIGNUM* p1 = BN_dup(p);
  BIGNUM* q1 = BN_dup(q);
  bool ok = ctx && !BN_is_zero(p) && !BN_is_zero(q) && BN_mul(n, p, q, ctx) == 1 && BN_sub_word(p1, 1) == 1 &&
            BN_sub_word(q1, 1) == 1 && BN_mul(phi, p1, q1, ctx) == 1 && BN_mod_inverse(d, e, phi, ctx) != nullptr;
  EVP_PKEY* key = nullptr;
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    // The builder only refers to the pushed numbers until this call copies them, so they must stay
    // alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (EVP_PKEY_fromdata_init(pctx) != 1 || EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
      key = nullptr;
    }
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
  }
  for (BIGNUM* bn : {p, q, dp, dq, qinv, e, n, d, phi, p1, q1}) BN_clear_free(bn);
  BN_CTX_free(ctx);
  if (!key) return nullptr;
  return std::unique_ptr<ActivIdSimKey>(new ActivIdSimKey(key));
}

Bytes ActivIdSimKey::Modulus() const { return Param(Pkey(pkey_), OSSL_PKEY_PARAM_RSA_N, (bits_ + 7) / 8); }

// Width 0 drops leading zeros, so 65537 comes out as 01 00 01.
Bytes ActivIdSimKey::Exponent() const { return Param(Pkey(pkey_), OSSL_PKEY_PARAM_RSA_E, 0); }

bool ActivIdSimKey::Crt(Bytes parts[5]) const {
  // Rounded up: 2048 bits give 128 bytes, 1808 give 113. Shorter values are zero-filled to this
  // length.
  const size_t half = (bits_ + 15) / 16;
  const char* names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (int i = 0; i < 5; ++i) {
    parts[i] = Param(Pkey(pkey_), names[i], half);
    // A part that is unreadable or too long for the width comes back empty and fails here; the
    // earlier parts stay filled in.
    if (parts[i].size() != half) return false;
  }
  return true;
}

bool ActivIdSimKey::PrivateRaw(const Bytes& block, Bytes* out) const {
  if (block.size() != (bits_ + 7) / 8) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Pkey(pkey_), nullptr);
  out->assign(block.size(), 0);
  size_t n = out->size();
  // Decryption without padding is the bare private exponentiation, so it serves signing too.
  // OpenSSL refuses a block whose value is not below the modulus, and out is then emptied.
  const bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, out->data(), &n, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out->clear();
  return ok;
}

Bytes ActivIdSimKey::PublicRaw(const Bytes& block) const {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Pkey(pkey_), nullptr);
  Bytes out(block.size());
  size_t n = out.size();
  // Without padding OpenSSL takes only a block as long as the modulus; another length ends in an
  // empty result.
  const bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(n);
  return out;
}

// The key length chooses between two-key and three-key 3DES. A wrong key or data length returns
// before out is touched; a later failure empties it.
bool ActivIdSimKey::Des3Cbc(const Bytes& key, const Bytes& data, bool encrypt, Bytes* out) {
  if ((key.size() != 16 && key.size() != 24) || data.size() % 8) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const u8 iv[8] = {};
  out->assign(data.size() + 8, 0);
  int n = 0;
  int last = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx, key.size() == 16 ? EVP_des_ede_cbc() : EVP_des_ede3_cbc(), nullptr, key.data(),
                                    iv, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out->data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out->data() + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(n + last));
  return true;
}

Bytes ActivIdSimKey::PublicKeyInfo() const {
  // The first call only measures; the second writes and moves its pointer to the end, hence the
  // separate variable.
  const int n = i2d_PUBKEY(Pkey(pkey_), nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  u8* at = out.data();
  i2d_PUBKEY(Pkey(pkey_), &at);
  return out;
}

namespace {

void AddExtension(X509* cert, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  // The certificate takes a copy, so the extension is freed here. A value OpenSSL cannot parse
  // adds nothing.
  if (extension) X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

Bytes ActivIdSimKey::Certificate(const std::string& commonName, const std::string& keyUsage,
                                 const std::string& extendedKeyUsage) const {
  X509* cert = X509_new();
  if (!cert) return {};
  // The value 2 encodes X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>(commonName.c_str()), -1, -1,
                             0);
  // Both setters copy the name, so it can be freed straight after.
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  X509_set_pubkey(cert, Pkey(pkey_));
  AddExtension(cert, NID_key_usage, keyUsage);
  AddExtension(cert, NID_ext_key_usage, extendedKeyUsage);
  Bytes out;
  // The signature covers the key, dates and extensions, so it comes last; if it fails the result
  // stays empty.
  if (X509_sign(cert, Pkey(pkey_), EVP_sha256()) > 0) {
    const int n = i2d_X509(cert, nullptr);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      u8* at = out.data();
      i2d_X509(cert, &at);
    }
  }
  X509_free(cert);
  return out;
}
