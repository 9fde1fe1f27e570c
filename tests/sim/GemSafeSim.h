// A simulated GemSAFE card (the V1 applet): the applet selected by one of
// the GemSAFE AIDs, its DF 1600 below the MF with the public object list
// (0004), the private object list (0002) and the options file (0003); the
// applet version by GET DATA DF03, the user PIN 123456 (reference 1, padded
// to 8 bytes, as characters or BCD) with its counter, and the RSA keys of the key containers signing a
// DigestInfo by PERFORM SECURITY OPERATION (OpenSC's 80 2A 9E AC, or the
// Gemplus family's MSE SET, PSO HASH and PSO COMPUTE DIGITAL SIGNATURE). The object list holds the key
// container table first and then the object descriptors with their
// attribute chunks, the certificates among them. The cryptography is
// OpenSSL's.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/CardSim.h"

typedef struct evp_pkey_st EVP_PKEY;

class GemSafeSim : public CardSim {
 public:
  static std::vector<u8> DefaultAtr();
  static constexpr u8 kKeyNumber = 5;

  // One key container with a certificate of a 1024-bit key; with
  // privateKey the key's descriptor is in the private list.
  explicit GemSafeSim(bool privateKey = true);
  ~GemSafeSim() override;

  std::vector<u8> Certificate() const { return certificate_; }
  std::vector<u8> PublicList() const { return publicList_; }
  u8 Tries() const;
  // The signature is the key's PKCS#1 type-1 block over the data.
  bool CheckSignature(const std::vector<u8>& data, const std::vector<u8>& signature) const;
  // PEM certificate for openssl.
  bool WriteCertificate(const std::string& file) const;

  void PowerOn() override;
  void Reset() override;

 private:
  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse VerifyCommand(const SimApdu& apdu);
  SimResponse MseCommand(const SimApdu& apdu);
  SimResponse PsoCommand(const SimApdu& apdu);
  bool SignBlock(const std::vector<u8>& block, std::vector<u8>* signature) const;
  SimResponse HandleProprietary(const SimApdu& apdu) override;

  mutable std::mutex state_;
  EVP_PKEY* key_ = nullptr;
  std::vector<u8> certificate_;
  std::vector<u8> publicList_;
  std::string pin_ = "123456";
  u8 tries_ = 3;
  bool verified_ = false;
  u8 algorithm_ = 0;
  std::vector<u8> hash_;
};
