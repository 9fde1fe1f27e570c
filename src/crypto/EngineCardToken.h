// CEngineCardToken: a smart-card token as its engines reach it: the card
// operations beside the private-key steps of every token. CTokenSC
// implements it.
#pragma once

#include "crypto/EngineToken.h"

class CEngineCardToken : public virtual CEngineToken {
 public:
  // Under the token's lock the card encrypts or decrypts with its key; 0x150
  // when the output is too short; a removed token answers CKR_SESSION_CLOSED.
  virtual CK_RV EncryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                              CBuffer& output) = 0;
  virtual CK_RV DecryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                              const CBuffer& input, CBuffer& output) = 0;
  // The card's information for the mechanism, under the token's lock; 0 when
  // the card supports it, else an error code.
  virtual CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) = 0;
};
