// OpenSSL as the oracle of the remote-token table's operations: the table's
// mechanism parameters (packed, as its callers lay them out), signature
// checks, OAEP encryption with a label and the other party of an ECDH
// agreement.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pkcs11/FunctionList.h"

namespace rtkoracle {

using Bytes = std::vector<u8>;
inline const u8 kLabel[] = "the label";

#pragma pack(push, 1)
struct OaepParams {
  u32 hash, mgf, source;
  const void* data;
  u32 length;
};
struct PssParams {
  u32 hash, mgf, salt;
};
struct EcdhParams {
  u32 kdf, sharedLength;
  const void* shared;
  u32 publicLength;
  const void* publicData;
};
#pragma pack(pop)
static_assert(sizeof(OaepParams) == 24 && sizeof(PssParams) == 12 && sizeof(EcdhParams) == 28);

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline PKey PublicKey(const Bytes& info) {
  const unsigned char* p = info.data();
  return PKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(info.size())));
}

inline Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

inline bool VerifyRsa(EVP_PKEY* key, bool pss, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) > 0;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) > 0;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline bool VerifyEcdsa(EVP_PKEY* key, const Bytes& message, const Bytes& rs) {
  if (rs.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) > 0 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(length), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// With SHA-256 and kLabel unless told otherwise (SoftHSM2 decrypts only
// SHA-1 without a label).
inline Bytes OaepEncrypt(EVP_PKEY* key, const Bytes& plain, const EVP_MD* md = EVP_sha256(), bool labelled = true) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t length = out.size();
  bool ok = EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
  if (ok && labelled) {
    auto* label = static_cast<unsigned char*>(OPENSSL_malloc(sizeof kLabel - 1));
    std::memcpy(label, kLabel, sizeof kLabel - 1);
    ok = EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, sizeof kLabel - 1) > 0;
    if (!ok) OPENSSL_free(label);
  }
  ok = ok && EVP_PKEY_encrypt(ctx, out.data(), &length, plain.data(), plain.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? length : 0);
  return out;
}

// The other party of an agreement: its point and the secret it computes.
struct Peer {
  PKey key{EVP_EC_gen("P-256")};
  Bytes Point() const {
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", point.data(), point.size(), &length);
    return point;
  }
  Bytes Secret(EVP_PKEY* other) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    Bytes secret(64);
    size_t length = secret.size();
    const bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, other) > 0 &&
                    EVP_PKEY_derive(ctx, secret.data(), &length) > 0;
    EVP_PKEY_CTX_free(ctx);
    secret.resize(ok ? length : 0);
    return secret;
  }
};

}  // namespace rtkoracle
