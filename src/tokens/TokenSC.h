// CTokenSC: the token of a smart-card slot. It forwards nearly every
// operation with its slot id to the smart-card handler of its reader
// position and adds the slot's mechanism list, the card-backed engines, the
// PIN rules around PIN changes and unblocking, and the protected-PUK
// challenge and response.
//
// Each forwarded call takes the token lock, marks the handler in use and
// calls it; a card that went away (0xE0) reaches a session operation as a
// closed session (0xB0).
#pragma once

#include <atomic>

#include "crypto/EngineCardToken.h"
#include "tokens/Token.h"

class CHandlerSC;

class CTokenSC : public CToken, public CEngineCardToken {
 public:
  CTokenSC();
  ~CTokenSC() override;

  // Initialize (configuration, slot id) and, on success, the handler.
  CK_RV Bind(CConfig* config, u32 slotId, CHandlerSC* handler);
  CHandlerSC* GetHandler() const { return handler_; }

  CK_RV Reinitialize(CConfig* config) override;
  bool HasCapability(u32 number) override;
  bool GetSetting(const char* section, const char* key, u32* value) override;
  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  u32 GetDeviceError() override;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, u32* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
  CK_RV InitToken(const CBuffer& soPin, const char* label) override;
  CK_RV ResetToken(const CBuffer& pin) override;
  bool IsPresent(bool pollNow) override;
  bool IsLoggedIn(u32 userType, const CBuffer* pin) override;
  CK_RV SetTokenTimeout(u32 seconds) override;
  void NotifyReader() override;
  bool GetChallengeInfo(u32* challengeLength, u32* responseLength) override;
  bool GetProtectedPukInfo(u32* challengeLength, u32* responseLength, CK_MECHANISM_TYPE* digest) override;
  CK_RV OpenSession(CK_FLAGS flags) override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV LoginWithResponse(CK_USER_TYPE userType, const CBuffer& response) override;
  CK_RV Logout() override;
  CK_RV GetCachedPin(CK_USER_TYPE userType, CBuffer& pin) override;
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV UnlockPin(const CBuffer& pukOrResponse, const CBuffer& newPin) override;
  CK_RV CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all = false) override;
  CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) override;
  CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) override;
  CK_RV SeedRandom(const CBuffer& seed) override;
  CK_RV GenerateRandom(CBuffer& buffer) override;
  CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
             CBuffer& signature) override;
  CK_RV DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                        CBuffer& output) override;
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                        CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey) override;
  CK_RV SetVariable(const char* name, const char* value) override;
  CK_RV GetVariable(const char* name, CBuffer& value) override;

  // Under the token's lock the card encrypts or decrypts with its key; 0x150
  // when the output is too short; a removed token answers CKR_SESSION_CLOSED.
  CK_RV EncryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                      CBuffer& output) override;
  CK_RV DecryptOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                      const CBuffer& input, CBuffer& output) override;
  // The card's information for the mechanism, under the token's lock; 0 when
  // the card supports it, else an error code.
  CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;

  // A fresh protected-PUK challenge into the buffer (its whole capacity).
  CK_RV GenerateProtectedPukChallenge(CBuffer& buffer);
  // Replaces a response to the pending challenge by the PUK it carries; a
  // value that is no response stays as it is.
  CK_RV OpenProtectedPukResponse(CBuffer& buffer);

 private:
  // Whether the card offers raw RSA: unknown until the list was built.
  static constexpr u32 kRawRsaUnknown = 0xFFFFFFFF;

  CK_RV BuildMechanismList(CK_MECHANISM_TYPE* list, u32* count);
  void DropChallenge();

  CHandlerSC* handler_ = nullptr;  // not owned
  u32 rawRsa_ = kRawRsaUnknown;
  bool pukInfoRead_ = false;
  CK_MECHANISM_TYPE pukDigest_ = 0;
  u32 challengeLength_ = 0;
  u32 responseLength_ = 0;
  CBuffer challenge_;
  CBuffer identityText_;
  // The last presence seen, the answer while another caller uses the card.
  std::atomic<bool> lastPresent_{true};
};
