// CTokenRTK: the token of a remote-token slot (slots 400..431), whose keys
// live in a remote-token kit reached through the registered remote-token
// calls. Each of the kit's keys becomes a certificate, a private-key and a
// public-key object; signing, decryption and derivation go to the kit by
// key name, and login and logout open and close the kit's token. Log tag
// "TokenRTK", configuration section "TokenRTK".
#pragma once

#include <string>
#include <vector>

#include "tokens/RtkTokenList.h"
#include "tokens/Token.h"

class CTokenRTK : public CToken {
 public:
  CTokenRTK();
  ~CTokenRTK() override;

  CK_RV Finalize() override;
  CK_RV Reinitialize(CConfig* config) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
  bool TakeMechanismParameters(const CK_MECHANISM* mechanism) override;
  bool IsLoggedIn(u32 userType, const CBuffer* pin) override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature) override;
  CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output) override;
  CK_RV DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output) override;

  // Builds the token from a listed record: its information, then one key
  // per name whose certificate the kit gives.
  virtual CK_RV Load(CConfig* config, u32 slotId, const RtkToken& record);
  bool MatchesRemoteId(u32 id) const { return remoteHandle_ == id; }
  // The slot description: the kit's, without trailing blanks and digits,
  // then " R" and the slot's place in the range.
  const char* GetName() const { return description_.c_str(); }
  u32 KeyCount() const { return static_cast<u32>(keys_.size()); }

  // "<text> R<n>" for slot 400 + n.
  static std::string MakeSlotDescription(u32 slotId, const std::string& description);

 private:
  struct KeyNode {
    std::string name;
    CK_OBJECT_HANDLE certificate = 0;
    CK_OBJECT_HANDLE privateKey = 0;
  };

  CK_RV LoadKeyObjects(const RtkToken& record);
  CK_RV AddCertificateAndKeys(const std::string& name, const CBuffer& certificate, KeyNode* node);
  const KeyNode* FindKey(CK_OBJECT_HANDLE privateKey) const;
  void DropParameters();
  CK_RV KeyCall(bool sign, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output);

  u32 remoteHandle_ = 0;
  std::string description_;
  std::vector<KeyNode> keys_;
  CK_MECHANISM_TYPE pendingMechanism_ = 0;
  std::vector<u8> pendingParameters_;
};
