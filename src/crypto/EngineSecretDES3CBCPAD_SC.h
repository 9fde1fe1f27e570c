// CEngineSecretDES3CBCPAD_SC: CKM_DES3_CBC_PAD on a smart-card token. A key
// that stays on the card (a token object that is not extractable) is used by
// the card for single-part encryption and decryption; every other key, and
// the multi-part calls, run in software.
#pragma once

#include "crypto/EngineSecretLeaves.h"

class CEngineCardToken;

class CEngineSecretDES3CBCPAD_SC : public CEngineSecretDES3CBCPAD {
 public:
  CEngineSecretDES3CBCPAD_SC(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineCardToken* token);
  ~CEngineSecretDES3CBCPAD_SC() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Encrypt(CBuffer& data, CBuffer& output) override;
  CK_RV Decrypt(CBuffer& data, CBuffer& output) override;

 protected:
  bool KeyOnCard() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }
  CK_RV RunOnCard(u32 operation, CBuffer& data, CBuffer& output);

  CEngineCardToken* token_;  // not owned
};
