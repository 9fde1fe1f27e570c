// The EstEID simulator's two RSA keys and their certificates, made once per
// key size and process with OpenSSL (key generation is the slow part of a
// simulated card) and shared by every simulated card of that size.
#pragma once

#include <vector>

#include "core/Types.h"

typedef struct evp_pkey_st EVP_PKEY;

struct EstEidSimKeyPair {
  EVP_PKEY* auth = nullptr;
  EVP_PKEY* sign = nullptr;
  std::vector<u8> authCertificate;  // DER
  std::vector<u8> signCertificate;
};

// The process's key pair of that size; the keys live as long as the process.
EstEidSimKeyPair EstEidSimKeys(u32 bits);
// The key's modulus, big-endian without a leading zero.
std::vector<u8> EstEidSimModulus(EVP_PKEY* key);
