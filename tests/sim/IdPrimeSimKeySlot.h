// One key slot of the simulated IDPrime card: the parts PUT DATA wrote and
// the key built from them or generated.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "sim/IdPrimeSim.h"

struct IdPrimeSim::KeySlot {
  u32 bits = 2048;
  // RSA parts by their template tag (81 n, 82 e, 92 p, 93 q, 94 qInv, 95
  // dp, 96 dq); EC: the group name, the point and the private value.
  std::map<u8, Bytes> rsa;
  std::string group;
  Bytes point;
  Bytes privateValue;
  EVP_PKEY* key = nullptr;
  ~KeySlot() { EVP_PKEY_free(key); }
  void Drop() {
    EVP_PKEY_free(key);
    key = nullptr;
  }
};
