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
  // Empties the key objects of the reference (key type 0: RSA and, on
  // 0x0105 cards, EC) and overwrites what remains readable.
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
  // ---- secure messaging (CardIasEccSM.cpp) ----
  // Opens a session by device authentication with the keys of "SmartCard
  // Keys"; a failure leaves it closed and is the caller's failure: a
  // command that needs protection is then not sent.
  virtual CK_RV StartSecureMessaging();
  // Ends the session; keys, random numbers and the counter are wiped.
  virtual CK_RV StopSecureMessaging();
  virtual CK_RV ReadIccSerialNumber(u8* out, u32 length);
  virtual bool MutualAuthenticate(const u8* kEnc, const u8* kMac, const u8* rndIfd, const u8* snIfd,
                                  const u8* kIfd, u8* rndIcc, const u8* snIcc, u8* kIcc);
  // Retail MAC (ISO/IEC 9797-1 algorithm 3, padding 2) of the data, after
  // the counter (incremented first) when one is given.
  virtual bool ComputeMac(const u8* key, u8* counter, const u8* data, u32 length, u8* out);
  // The last 8 bytes are the MAC of the rest; *length loses them.
  virtual bool VerifyMac(const u8* key, u8* counter, const u8* data, u32* length);
  virtual void IncrementCounter(u8* counter);
  using CCard::DeriveSessionKeys;
  virtual bool DeriveSessionKeys(const u8* kIfd, const u8* kIcc, u8* ksMac, u8* ksEnc, u32 length);
  CK_RV SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                    u16* sw, u32 timeoutMs = kCardTimeoutCommand) override;
  bool SecureMessagingActive() const { return sm_.active != 0; }
  u32 SecureMessagingDigest() const { return sm_.digest; }

  // ---- key objects (CardIasEccKeys.cpp) ----
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteAllKeys(PinRef* pin) override;
  // FindFreeObject from the bottom, the size argument the key size wanted
  // and the flags' guarding PIN the access kind.
  CK_RV FindFreeFileId(u32 kind, u32 objectFlags, u32 size, CardPath* path) override;
  // A free key reference (flags bit 0x40000) of the key size and access
  // kind, from 0x9F down when fromTop is set; otherwise a free file
  // identifier 34 01 to 34 1F below the application.
  virtual CK_RV FindFreeObject(bool fromTop, u32 flags, u8 access, u32 bits, CardPath* path);
  virtual CK_RV CreateKeyObjects(u8 reference, const u8* access, CardKeyPair* key);
  virtual bool IsKeySlotSuitable(u8 reference, u8 access, u32 bits, u32 flags);
  virtual CK_RV BuildPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out, u32 capacity,
                                     u32* length);
  virtual CK_RV BuildRsaPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                        u32 capacity, u32* length);
  virtual CK_RV BuildEcPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                       u32 capacity, u32* length);
  virtual CK_RV BuildPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                      u32 capacity, u32* length);
  virtual CK_RV BuildRsaPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                         u32 capacity, u32* length);
  virtual CK_RV BuildEcPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                        u32 capacity, u32* length);
  virtual CK_RV WritePublicKeyData(u8 reference, const CardKeyPair* key);
  virtual CK_RV WriteRsaPublicKeyData(u8 reference, const CardKeyPair* key);
  virtual CK_RV WriteEcPublicKeyData(u8 reference, const CardKeyPair* key);
  virtual CK_RV WritePrivateKeyData(u8 reference, const CardKeyPair* key);
  virtual CK_RV WriteRsaPrivateKeyTemplate(u8 reference);
  virtual CK_RV WriteEcKeyParameters(u8 reference, const CardKeyPair* key, bool isPublic);
  virtual CK_RV WriteRsaKeyComponents(u8 reference, const CardKeyPair* key);
  virtual CK_RV GenerateKeyOnCard(u8 reference, const CardKeyPair* key);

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

  // The session; everything here is wiped when it ends.
  struct SecureMessagingState {
    u8 active;
    u8 rndIfd[8];
    u8 snIfd[8];
    u8 kIfd[32];
    u8 rndIcc[8];
    u8 snIcc[8];
    u8 kIcc[32];
    u8 kMac[16];
    u8 kEnc[16];
    u8 ksMac[16];
    u8 ksEnc[16];
    u8 ssc[8];
    u32 digest;
  };
  SecureMessagingState sm_{};

 private:
  // Sends plain or wrapped bytes: in one command below 256 bytes, else in
  // chained parts of the write size.
  CK_RV SendParts(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                  u16* sw, u32 timeoutMs);
  CK_RV SendWrapped(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                    u16* sw, u32 timeoutMs);
  // Checks and deciphers a protected answer (all its parts joined).
  CK_RV UnwrapAnswer(const u8* header, u8* answer, u32 length, u8* response, u32* responseLength, u16* sw);
};
