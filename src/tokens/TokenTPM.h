// CTokenTPM: a TPM virtual smart card of the machine as a PKCS#11 token
// (slots 91..99). It sends no APDUs: it loads the card's own minidriver
// (found through the card's reader, whose device friendly name is the
// token label) and calls its CARD_DATA table over a PC/SC connection. The
// container map "mscp/cmapfile" gives the key objects, "mscp/ksc|kxc<nn>"
// the certificates, "vemox/dat<nn>" the data objects (in use by
// "vemox/datamask"), and "cardcf" tells other processes' changes. The
// security officer is the card's 3DES administration key, proven by
// challenge-response. Log tag and configuration section "TokenTPM".
#pragma once

#include <string>

#include "platform/CardData.h"
#include "profiles/MinidriverFiles.h"
#include "tokens/TokenCSP.h"

struct SoftTokenRequest;

// The card identifier's text: the GUID's first three fields byte-reversed,
// 32 upper-case digits, shortened when 13 or more zero digits lead (at
// least 4 digits stay).
std::string TpmFormatCardIdentifier(const u8 identifier[16]);
// The inverse: up to 32 upper-case hexadecimal digits; false for others.
bool TpmParseCardIdentifier(const char* text, u8 identifier[16]);
// One key of the container map at *iterator (starting at 0): its record
// index, spec, bits, valid flag and name; false after the last record.
struct TpmContainerKey {
  u32 index = 0;
  u32 spec = 0;
  u32 bits = 0;
  bool valid = false;
  std::string name;
};
bool TpmNextContainerKey(const u8* map, u32 length, u32* iterator, TpmContainerKey* key);
// The key-import blob of an RSA key pair (big-endian CKA_ values); false
// when the key does not fit the layout.
bool TpmBuildRsaImportBlob(u32 spec, const CBuffer& modulus, const CBuffer& exponent, const CBuffer& prime1,
                           const CBuffer& prime2, const CBuffer& exponent1, const CBuffer& exponent2,
                           const CBuffer& coefficient, CBuffer& blob);
// The key-import blob of an EC key from its curve and private value: X, Y
// (computed) and the value, each the curve's coordinate size (66 bytes for
// P-521); false for another curve or a value too long.
bool TpmBuildEcImportBlob(u32 spec, const u8* curveOid, u32 oidLength, const CBuffer& privateValue, CBuffer& blob);
// The public values of a container's public-key blob: RSA modulus and
// exponent (big-endian) or the EC point X||Y; false for a hostile blob.
struct TpmPublicKey {
  bool ec = false;
  u32 bits = 0;
  CBuffer modulus;
  CBuffer exponent;
  CBuffer point;
};
bool TpmParsePublicBlob(u32 spec, const u8* blob, u32 length, TpmPublicKey* key);

class CTokenTPM : public CTokenCSP {
 public:
  CTokenTPM();
  ~CTokenTPM() override;

  CK_RV Finalize() override;
  CK_RV Reinitialize(CConfig* config) override;
  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override;
  CK_RV InitToken(const CBuffer& soPin, const char* label) override;
  CK_RV ResetToken(const CBuffer& pin) override;
  bool PollChange() override;
  bool IsLoggedIn(u32 userType, const CBuffer* pin) override;
  CK_RV SetTokenTimeout(u32 seconds) override;
  bool GetChallengeInfo(u32* challengeLength, u32* responseLength) override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV UnlockPin(const CBuffer& response, const CBuffer& newPin) override;
  CK_RV GenerateRandom(CBuffer& buffer) override;
  CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output) override;
  CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature) override;
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate, CAttributes& privateTemplate,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;
  CK_RV LoadObjects() override;
  CK_RV Load(CConfig* config, u32 slotId, const char* name, const SoftTokenRequest* request) override;
  bool IsUserLoggedIn() override;
  CK_RV WriteCertificate(const char* container, const CBuffer& certificate) override;
  CK_RV WritePrivateKey(const char* container, u32 keySpec, const CAttributes& templ) override;
  CK_RV WriteDataObject(const char* container, bool isPrivate, const CBuffer& encoded) override;
  CK_RV DeleteCertificate(CK_OBJECT_HANDLE handle) override;
  CK_RV DeleteKeyContainer(CK_OBJECT_HANDLE handle) override;
  CK_RV DeleteDataObject(CK_OBJECT_HANDLE handle) override;
  CK_RV UpdateDataObject(CK_OBJECT_HANDLE handle, const CBuffer& value) override;
  char* MakeContainerName(const void* bytes, u32 length) override;

  const char* GetReaderName() const { return reader_.c_str(); }
  // The slot's description: the card's reader once found, else none.
  const char* GetDescription() const;
  // Writes the card identifier (up to 32 upper-case hexadecimal digits);
  // the serial number shows the text.
  CK_RV SetCardIdentifier(const char* text);
  u32 LoginStateValue() const { return loginState_; }
  u32 LastCardStatus() const { return lastStatus_; }
  // The 32-byte PIN policy held, empty when none.
  bool HasPinPolicy() const { return policy_[0] == 1; }
  bool SetPinPolicyFromText(const char* text);
  bool ValidatePinPolicy();

  // Destroys the card's instance (the caller has the right to).
  CK_RV RemoveInstance();
  virtual bool FindInstance();
  virtual bool Connect();
  virtual void Disconnect();
  virtual CK_RV MapCardError(u32 status);
  virtual bool CheckUpdateCounter();
  virtual void BumpUpdateCounter(bool pins, bool containers, bool files);

 protected:
  CK_RV LoadTpmTokenInfo(CConfig* config);
  void ReadVendorInfo();
  void ReadSerialNumber();
  void ReadKeySizes();
  // With diagnostics on, the files of the root and of "mscp" reach the trace.
  void DumpCardFiles();
  void DumpFiles(const char* directory);
  void ClearObjects(bool resetLogin);
  bool CheckWritable();
  bool CheckPinFormat(u32 userType, const CBuffer& pin, CBuffer& value);
  void UpdatePinFlags(CK_RV result, bool user, u32 attempts);
  bool IsSsoEnabled();
  bool TrySsoLogin(const CBuffer* pin);
  CK_RV AdminChallengeResponse(const CBuffer& key, CBuffer& response);
  bool SetPinPolicyFromRequest(const SoftTokenRequest* request);
  bool GetPinPolicy(u8 blob[32]);
  CK_RV CreateInstance(const SoftTokenRequest* request, const char* label);
  void UpdateCounterObject();

  CK_RV ReadFile(const char* directory, const char* file, CBuffer& data);
  CK_RV WriteFile(const char* directory, const char* file, const CBuffer& data);
  CK_RV ReadContainerMap(CBuffer& map);
  CK_RV WriteContainerMap(const CBuffer& map);
  bool FindContainer(const char* name, u32* index, u32* spec);
  // The container of an object's CKA_ID, over a connection.
  bool FindKeyContainer(CK_OBJECT_HANDLE handle, u32* index, u32* spec);
  CK_RV FindFreeContainer(const CBuffer& map, u32* index);
  CK_RV SetContainerRecord(CBuffer& map, u32 index, const char* name, u32 spec, u32 bits);
  CK_RV ClearContainerRecord(u32 index);
  CK_RV SetContainerFlags(u32 index, u8 flags);
  CK_RV LoadContainerKeys(u32 index, u32 spec, const char* name, CK_OBJECT_HANDLE* publicKey,
                          CK_OBJECT_HANDLE* privateKey, bool withCertificate);
  CK_RV AddContainerKeyObjects(u32 spec, const char* name, const u8* blob, u32 length);
  CK_RV AddContainerCertificate(const char* name, const CBuffer& data);
  CK_RV ReadDataMask(u32* mask);
  CK_RV WriteDataMask(u32 mask);
  CK_RV LoadDataObjectFile(u32 bit, bool isPrivate);
  CK_RV WriteNewContainer(const char* name, u32 spec, u32 bits, u32 flags, CBuffer* blob,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);

  std::string deviceId_;
  std::string reader_;
  std::string modulePath_;
  CARD_DATA cardData_{};
  std::string atr_;
  std::u16string cardName_;
  void* library_ = nullptr;
  PcscContext pcscContext_ = 0;
  PcscHandle card_ = 0;
  u32 loginState_ = 0;
  CARD_KEY_SIZES rsaSizes_{};
  u32 eccMinimum_ = 0;
  u32 eccMaximum_ = 0;
  MdCacheFile cardcf_;
  bool cardcfRead_ = false;
  u32 policy_[8] = {};
  bool allowManageSend_ = true;
  bool challengeOutstanding_ = false;
  u32 lastStatus_ = 0;
  CBuffer ssoPassword_;
};

// Administration: a card created from a request (mode 2, back-up, is
// refused) or removed by label.
bool TpmCreateToken(const SoftTokenRequest* request);
bool TpmRemoveToken(const char* label);
// Whether a token may be loaded for the label.
bool TpmMayLoadLabel(const char* label);
// The PKCS#11 core reserves a free TPM slot id (91..99) through this call;
// none registered, or none free, refuses labels that must be configured.
using TpmSlotReserver = bool (*)(u32* slotId);
void TpmRegisterSlotReserver(TpmSlotReserver reserver);
