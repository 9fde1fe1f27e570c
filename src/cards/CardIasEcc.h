// IAS ECC cards (the European Citizen Card profile):
// files by FID or path with READ and UPDATE BINARY, PINs by VERIFY, CHANGE
// REFERENCE DATA and RESET RETRY COUNTER, key-based records by challenge and
// response, and keys as security data objects (SDOs) behind GET DATA and PUT
// DATA, used through MSE SET and PSO. The model variants derive from it
// (CardIasEccVariants.h).
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeIasEcc = 0x0105;
constexpr CardType kCardTypeIasEccGemalto = 0x0205;

// Room for one SDO answer (a public key with its template).
constexpr u32 kIasEccSdoBuffer = 16 * 1024;

// Access kinds of the profiles.
constexpr u8 kIasEccAccessNever = 0x00;
constexpr u8 kIasEccAccessAlways = 0xFF;

class CCardIasEcc : public CCard {
 public:
  explicit CCardIasEcc(CReader* reader);
  ~CCardIasEcc() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV ExternalAuthenticateRecord(const ByteString* cryptogram) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  // Refuses EF(UnusedSpace); every other path is taken without a command.
  bool IsFileMissing(CardPath* path) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 elementCount) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                  ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own operations ----
  virtual void DetectVersion();
  virtual CK_RV UpdateBinary(u32 offset, const u8* data, u32 length);
  virtual CK_RV SignRsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output);
  virtual CK_RV SignEcdsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* hash, ByteString* output);
  virtual CK_RV DeleteFileAt(CardPath* path);
  // Key removal belongs to the key objects; here it is refused.
  virtual CK_RV ResetKey(u8 reference, u32 keyType);
  // Access kind, key size in bits and usage mask of a private key.
  virtual CK_RV GetKeyInfo(u8 reference, u8* access, u32* bits, u8* usage);
  virtual CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const ByteString* name, u8* out,
                                 u32 capacity, u32* length);
  virtual u8 AccessToSecurityCondition(u8 access);
  virtual void BuildAccessTemplate(u32 kind, const u8* access, u8* out, u32* position);
  virtual u8 SecurityConditionToAccess(u8 condition);
  virtual u8 ParseKeyAccessRule(const u8* rule, u32 length, u8* usage);
  virtual CK_RV PutData(const u8* data, u32 length);
  virtual CK_RV GetDataObject(const u8* request, u32 requestLength, u8* response, u32* responseLength);
  virtual CK_RV ParsePublicKey(const u8* tag, const u8* response, u32 length, CardKeyPair* key);
  virtual CK_RV ParseRsaPublicKey(const u8* data, u32 length, CardKeyPair* key);
  virtual CK_RV ParseEcPublicKey(const u8* data, u32 length, CardKeyPair* key);
  virtual u32 EncodeTlv(u32 tag, const u8* value, u32 length, u8* out, u32 capacity);
  virtual u32 DecodeTlv(u32 tag, const u8* data, u32 dataLength, u8* out, u32* length);
  // The secure-messaging channel is not part of this build: a command that
  // needs it fails closed.
  virtual CK_RV StartSecureMessaging();
  virtual CK_RV StopSecureMessaging();

  // ---- state a test or a profile may look at ----
  u8 ReadChunk() const { return readChunk_; }
  u8 WriteChunk() const { return writeChunk_; }
  u8 ReadCondition() const { return readCondition_; }
  u8 UpdateCondition() const { return updateCondition_; }
  u32 FileSize() const { return fileSize_; }
  bool DualInterface() const { return dualInterface_; }
  const u8* ChallengeResponse() const { return challengeResponse_; }

 protected:
  // One command; the transmission's failure as it is, else the mapped status
  // word. *sw (when given) gets the status word.
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  // Appends what waits behind 61xx to the answer, within the capacity.
  CK_RV FetchRemaining(u16* sw, u8* response, u32* used, u32 capacity);
  // The FCP scan of size and conditions.
  void ScanFcp(const u8* fcp, u32 length);
  // MSE SET with its data.
  CK_RV SetEnvironment(u8 p1, u8 p2, const u8* data, u32 length);
  // PSO COMPUTE DIGITAL SIGNATURE (or INTERNAL AUTHENTICATE) with the whole
  // signature fetched.
  CK_RV ComputeSignature(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, ByteString* output, u16* sw);
  // The key reference of a private-key operation's MSE data.
  u8 OperationKeyReference(const CardPath* key);
  // The 24-byte default administration key of the setting; false when none
  // is configured.
  bool GetAdministrationKey(u8 key[24]);
  // Key-based verification by challenge and response.
  CK_RV AuthenticateKey(PinRef* pin);
  // PSO DECIPHER of a key agreement with the answer's GET RESPONSE.
  CK_RV AgreeKey(const u8* data, u32 length, ByteString* output);
  CK_RV SendPinCommand(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u16* sw);
  bool IsGemalto() const { return cardType_ == kCardTypeIasEccGemalto; }
  // The model's defaults, after the ATR row and version detection.
  virtual void ApplyModelDefaults();
  // The class of an ATR row, or null when the index names none.
  static CCard* CreateForRow(u32 row, CReader* reader);

  u8 readChunk_ = 0;
  u8 writeChunk_ = 0;
  char serialText_[32] = {};
  bool dualInterface_ = false;
  u8 challengeResponse_[8] = {};
  bool challengeResponseValid_ = false;
  u8 readCondition_ = 0;
  u8 updateCondition_ = 0;
  u32 fileSize_ = 0;
  u8 secureAid_[32] = {};
  u32 secureAidLength_ = 0;
};
