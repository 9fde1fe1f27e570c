// CTokenSC: the smart-card token. Here only the card operations that the
// engines hand keys to.
#pragma once

#include "crypto/EngineCardToken.h"
#include "tokens/Token.h"

class CTokenSC : public CToken, public CEngineCardToken {
 public:
  CTokenSC() = default;
  ~CTokenSC() override;

  // Under the token's lock the card encrypts or decrypts with its key; 0x150
  // when the output is too short; a removed token answers CKR_SESSION_CLOSED.
  CK_RV EncryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                      CBuffer& output) override;
  CK_RV DecryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                      const CBuffer& input, CBuffer& output) override;
  // The card's information for the mechanism, under the token's lock; 0 when
  // the card supports it, else an error code.
  CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
};
