// CEngineRsaSC: the RSA mechanisms on a smart-card token. A private key that
// stays on the card (a token object that is not extractable) signs and
// decrypts on the card; every other key, and every public-key operation,
// runs in software. At Init the engine decides from the card's mechanism list
// whether the card applies the padding or the engine pads and the card does
// raw RSA.
#pragma once

#include "crypto/EngineRsa.h"

class CEngineCardToken;

class CEngineRsaSC : public CEngineRsa {
 public:
  CEngineRsaSC(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding, CEngineCardToken* token);
  ~CEngineRsaSC() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Decrypt(CBuffer& data, CBuffer& output) override;
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;
  CK_RV SignRecover(CBuffer& data, CBuffer& signature) override;

 protected:
  bool KeyOnCard() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }
  bool CardSupports(CK_MECHANISM_TYPE mechanism);
  // Who pads for the private-key operations; the mechanism the card gets.
  CK_RV ChoosePadding();

  CEngineCardToken* token_;  // not owned
  u8 padInSoftware_ = 0;
  // The constructor's mechanism hashes its data. Kept apart from the digest
  // mechanism, which the PSS parameters take over at Init.
  bool hashing_;
};
