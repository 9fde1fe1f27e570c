// The cryptography of the ActivIdentity and Buypass simulators, OpenSSL's,
// so that the card side shares no code with the library: RSA keys made on
// the card or from imported CRT parts, raw RSA both ways, and two- or
// three-key 3DES in CBC mode with a zero IV.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Types.h"

class ActivIdSimKey {
 public:
  using Bytes = std::vector<u8>;

  ~ActivIdSimKey();
  ActivIdSimKey(const ActivIdSimKey&) = delete;
  ActivIdSimKey& operator=(const ActivIdSimKey&) = delete;

  // A fresh key of the size with the public exponent (big-endian bytes).
  static std::unique_ptr<ActivIdSimKey> Generate(u32 bits, const Bytes& exponent);
  // A key from p, q, dP, dQ and qInv, the public exponent given.
  static std::unique_ptr<ActivIdSimKey> FromCrt(const Bytes parts[5], const Bytes& exponent);

  u32 Bits() const { return bits_; }
  Bytes Modulus() const;
  Bytes Exponent() const;
  // p, q, dP, dQ, qInv, each as long as half the modulus.
  bool Crt(Bytes parts[5]) const;
  // The private operation on a block as long as the modulus; false when
  // the block is out of range.
  bool PrivateRaw(const Bytes& block, Bytes* out) const;
  // The public operation (encryption, or recovering a signed block).
  Bytes PublicRaw(const Bytes& block) const;

  // The DER SubjectPublicKeyInfo.
  Bytes PublicKeyInfo() const;
  // A certificate of the key signed by itself: the common name, and the
  // key usage and extended key usage in OpenSSL's configuration form
  // (empty: none).
  Bytes Certificate(const std::string& commonName, const std::string& keyUsage = "",
                    const std::string& extendedKeyUsage = "") const;

  // CBC with a zero IV over whole blocks; a key of 16 or 24 bytes.
  static bool Des3Cbc(const Bytes& key, const Bytes& data, bool encrypt, Bytes* out);

 private:
  explicit ActivIdSimKey(void* pkey);
  void* pkey_;
  u32 bits_ = 0;
};
