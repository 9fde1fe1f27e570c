// CToken: the token of one PKCS#11 slot and the base of every token kind. The
// base is a complete, if empty, token: token information, mechanism lists,
// object searches, session counts, the software engines, PIN rules and the
// single-sign-on PIN. Operations that need a device answer 0x54 (or 0xE2 for
// object changes) until a kind overrides them.
#pragma once

#include <atomic>

#include "core/Buffer.h"
#include "core/List.h"
#include "core/MutexCounter.h"
#include "crypto/EngineToken.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/StoreObject.h"

class CConfig;
class CDerKeyPair;
class CEngine;
class CSession;
class CTokenCache;

// A request to create a soft token: the eight ';'-separated fields kind,
// mode, PIN minimum, PIN maximum, PIN type, policy, label and data. Texts are
// owned (std::malloc) and freed with SoftTokenRequestFree.
struct SoftTokenRequest {
  char* kind;
  u8 mode;  // 1 keep an existing token, 2 back it up and replace, 3 replace
  u8 pinMin;
  u8 pinMax;
  u8 pinType;
  char* policy;
  char* label;
  char* data;
};

class CToken : public virtual CEngineToken {
 public:
  CToken();
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  virtual CK_RV Initialize(CConfig* config, u32 slotId);
  virtual CK_RV Finalize();
  virtual CK_RV Reinitialize(CConfig* config);
  virtual bool HasCapability(u32 number);
  // A 32-bit setting of the configuration; true when the key exists.
  virtual bool GetSetting(const char* section, const char* key, u32* value);
  // The token's slot id.
  virtual u32 GetNumber() const;
  virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
  virtual CK_STATE GetSessionState(bool readWrite);
  virtual u32 GetDeviceError();

  // Mechanisms and engines.
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, u32* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
  // A new engine for the mechanism, or null after logging why.
  virtual CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session);
  // True when the token applies the mechanism's OAEP or PSS parameters itself.
  virtual bool TakeMechanismParameters(const CK_MECHANISM* mechanism);
  // The RSA engine's padding parameter block for the next private-key steps
  // (null withdraws it).
  virtual void SetMechanismParameters(const void* parameters);

  // Token administration and state.
  virtual CK_RV InitToken(const CBuffer& soPin, const char* label);
  virtual CK_RV ResetToken(const CBuffer& pin);
  virtual bool PollChange();
  virtual bool MatchSerialNumber(const char* text);
  virtual bool IsWriteProtected();
  virtual bool IsLoginRequired();
  virtual bool IsPresent(bool pollNow);
  // userType kNoUser asks for any login; pin may be null.
  virtual bool IsLoggedIn(u32 userType, const CBuffer* pin);
  // Both questions of a login: 1 when the user is logged in (with this
  // PIN), else 2 when someone is, else 0.
  virtual u32 LoginState(u32 userType, const CBuffer* pin);
  virtual void CheckAutomaticLogout(bool touch);
  virtual void LoadLoginTimeout();
  virtual bool IsLogoutAfterSign();
  virtual CK_RV SetTokenTimeout(u32 seconds);
  virtual void NotifyReader();
  virtual bool IsStaticKeyIdModel();
  virtual bool GetChallengeInfo(u32* challengeLength, u32* responseLength);
  virtual bool GetProtectedPukInfo(u32* challengeLength, u32* responseLength, CK_MECHANISM_TYPE* digest);

  // Sessions and login.
  virtual CK_RV OpenSession(CK_FLAGS flags);
  virtual CK_RV CloseSession(CK_FLAGS flags);
  virtual CK_RV CloseAllSessions();
  virtual CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin);
  virtual CK_RV LoginWithResponse(CK_USER_TYPE userType, const CBuffer& response);
  virtual CK_RV Logout();
  virtual CK_RV SetAutomaticLogout(u32 seconds);
  virtual CK_RV GetCachedPin(CK_USER_TYPE userType, CBuffer& pin);
  virtual CK_RV InitPin(const CBuffer& newPin);
  // userType kNoUser means the logged-in one.
  virtual CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin);
  virtual CK_RV UnlockPin(const CBuffer& pukOrResponse, const CBuffer& newPin);

  // Objects.
  virtual CK_RV CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle);
  virtual CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
  // With all set and an empty set every attribute of the object is merged
  // in; otherwise the listed types are filled.
  virtual CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all = false);
  virtual CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes);
  // Token objects matching the template, at most *count; *count becomes the
  // number found.
  virtual CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count);

  // Random numbers.
  virtual CK_RV SeedRandom(const CBuffer& seed);
  virtual CK_RV GenerateRandomBytes(u8* buffer, u32 length);
  virtual CK_RV GenerateRandom(CBuffer& buffer);

  // The private-key steps of a key the token holds; 0x150 when the output
  // is too short.
  virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output);
  virtual CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature);
  // ECDH with the 28-byte parameter record of the mechanism; the output's
  // length becomes what was delivered.
  virtual CK_RV DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output);
  virtual CK_RV DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                                CBuffer& output);
  virtual CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                                CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey);
  virtual bool KeyPairToAttributes(const CDerKeyPair& keyPair, bool isPublic, CAttributes& attributes);

  virtual bool MatchLabel(const char* text);
  virtual CK_RV SetVariable(const char* name, const char* value);
  virtual CK_RV GetVariable(const char* name, CBuffer& value);
  virtual CK_RV LoadObjects();

  // PIN rules, history and single sign-on.
  virtual CK_RV CheckPinPolicy(const char* section, const CBuffer& newPin, const CBuffer* oldPin, bool skipHistory);
  virtual CK_RV CheckPinHistory(const CBuffer& newPin, u32 historyCount, u32 ignored, const CBuffer* oldPin);
  virtual void UpdatePinHistory(const CBuffer* oldPin, const CBuffer& newPin);
  virtual void ResetPinHistory(const CBuffer& newPin);
  virtual bool LoadSingleSignOn(const char* section, CConfig* config);
  virtual bool StoreSsoPassword(const CBuffer* pin);
  virtual bool GetSsoPassword(CBuffer& pin);
  // The first 8 bytes of the text's SHA-1 as 16 hex digits; the caller frees.
  virtual char* DigestText(const char* text);

  // Mechanism list helpers of the kinds.
  virtual bool IsMechanismAllowed(CK_MECHANISM_TYPE mechanism);
  virtual bool AddToMechanismArray(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* array, u32* count,
                                   u32 capacity);
  virtual bool AddMechanism(CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_INFO& info);
  virtual bool ArrayContains(CK_MECHANISM_TYPE mechanism, const CK_MECHANISM_TYPE* array, u32 count);
  virtual void RemoveMechanisms(const char* namePart);
  virtual void FilterMechanismArray(CK_MECHANISM_TYPE* array, u32* count);

 protected:
  bool initialised_ = false;
  const char* section_ = nullptr;  // not owned
  CK_TOKEN_INFO tokenInfo_{};
  CBuffer ssoKey_;
  u32 number_ = 0;
  // Records {mechanism, {ulMinKeySize | ulMaxKeySize << 32, flags}}.
  CRecordList mechanisms_;
  CMutexCounter lock_;
  CStoreObject objects_;
  // GetAttributes without the token lock, for a kind that guards its
  // objects otherwise.
  CK_RV CopyAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all);
  // Adds an object of the template to the store unless an equal one is
  // there (always: even then); its handle, when asked, is the new one.
  CK_RV AddUnique(CAttributes& templ, bool always, CK_OBJECT_HANDLE* handle);
  u32 loginUser_ = kNoUser;
  u32 loginTimeout_ = 0;
  // Written under lock_; read without it to skip the lock while no idle
  // logout is armed.
  std::atomic<i64> logoutDeadline_{0};
  u32 pinHistoryCount_ = 0;
  u32 pinExpire_ = 0;
  CTokenCache* cache_ = nullptr;  // owned
  bool ssoActive_ = false;
  bool appliesMechanismParameters_ = false;
  const void* mechanismParameters_ = nullptr;  // not owned
};

// Soft-token requests through the PKCS#11 variables "createtoken" and
// "deletetoken"; CCryptoKi::Reinitialize runs them.
bool CreateTokenFromVariable();
bool DeleteTokenFromVariable();
bool ParseCreateTokenText(const char* text, SoftTokenRequest* request);
void SoftTokenRequestFree(SoftTokenRequest* request);
bool CreateSoftToken(const char* text);
bool DeleteSoftToken(const char* label);
