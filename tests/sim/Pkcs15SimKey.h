// The key and PIN records of the PKCS#15 simulator, shared by its files.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

#include "sim/Pkcs15Sim.h"

struct Pkcs15Sim::Key {
  EVP_PKEY* pkey = nullptr;
  u8 pinReference = 0;
  ~Key() { EVP_PKEY_free(pkey); }
  size_t Bytes() const { return static_cast<size_t>(EVP_PKEY_get_size(pkey)); }
  std::vector<u8> Component(const char* name) const {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) return {};
    std::vector<u8> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }
  // Raw RSA: the private operation, or the public one.
  bool Raw(bool priv, const std::vector<u8>& in, std::vector<u8>* out) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    out->assign(Bytes(), 0);
    size_t n = out->size();
    bool ok;
    if (priv) {
      ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
           EVP_PKEY_decrypt(ctx, out->data(), &n, in.data(), in.size()) == 1;
    } else {
      ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
           EVP_PKEY_encrypt(ctx, out->data(), &n, in.data(), in.size()) == 1;
    }
    EVP_PKEY_CTX_free(ctx);
    out->resize(ok ? n : 0);
    return ok;
  }
};

struct Pkcs15Sim::Pin {
  std::vector<u8> value;
  u32 tries = 3;
  u32 maxTries = 3;
  bool verified = false;
  std::vector<u8> puk;
  u32 pukTries = 3;
  u32 pukMaxTries = 3;
};

