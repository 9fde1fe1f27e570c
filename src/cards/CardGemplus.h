// The Gemalto and Thales card family: GPK cards, GemXpresso, IDPrime SIS,
// the IDPrime MD, 930, 940 and 3930 cards and the eToken 5110, 5300 and
// Fusion tokens. The base holds the family's ATR table and factory, its
// application selection, version and serial-number reading, file access
// (opening secure messaging when a file asks for it), the PIN commands and
// the status-word table, and the three secure-messaging methods (3DES and
// AES key exchange, ECDH with terminal and chip authentication).
#pragma once

#include <vector>

#include "cards/Card.h"
#include "core/Buffer.h"

struct EccCurveParams;
struct Pkcs15KeyEntry;

// The curve part of what terminal and chip authentication sign: p, a, b,
// 04 Gx Gy and the order, each of the curve's byte size, appended.
bool GemplusAppendCurveDomain(const EccCurveParams* curve, std::vector<u8>* out);

constexpr CardType kCardTypeGemplusGpk = 0x0103;
constexpr CardType kCardTypeGemplusGpk8 = 0x0203;
constexpr CardType kCardTypeGemplusGpk9 = 0x0303;
constexpr CardType kCardTypeGemXpresso = 0x0403;
constexpr CardType kCardTypeIdPrimeMd = 0x0503;
constexpr CardType kCardTypeIdPrime940P15 = 0x0603;

// One terminal credential of the ECC method: texts as they are configured.
struct TerminalCredential {
  char curve[32];
  char* certificate;  // card-verifiable certificate, hexadecimal
  u8 caKeyReference;
  u8 maskedKey[71];
  u32 maskedKeyLength;
  char* publicKey;  // hexadecimal X and Y, or null
};

struct SecureMessagingState {
  u8 on;
  u8 hostRandom[8];
  u8 hostSerial[8];
  u8 hostKeyShare[32];
  u8 cardChallenge[8];
  u8 chipSerial[8];
  u8 cardSerial[8];
  u8 cardKeyShare[32];
  u8 staticMacKey[32];
  u8 staticEncKey[32];
  u8 sessionMacKey[32];
  u8 sessionEncKey[32];
  u32 keyLength;
  u32 blockSize;
  u8 counter[16];
  TerminalCredential terminal;
  EccCurveParams* curve;
  u32 coordinateSize;
  u8* hostEphemeralX;
  u32 hostEphemeralXLength;
  u8* cardEphemeralX;
  u32 cardEphemeralXLength;
  char* cardKeyList;
  // The host's ephemeral private value, kept for the shared secret only.
  u8 ephemeralPrivate[66];
};

// The family's ATR table: vendor and model by ATR pattern.
constexpr u32 kGemplusAtrRows = 46;
extern const AtrRecord GemplusAtrTable[kGemplusAtrRows + 1];

// Which protected transmit routine SendCommand uses.
constexpr u8 kGemplusTransmitGeneric = 0;
constexpr u8 kGemplusTransmitMd = 1;

class CCardGemplus : public CCard {
 public:
  CCardGemplus(CReader* reader, const u8* atr, u32 atrLength);
  ~CCardGemplus() override;

  // The card-type row's functions.
  static CK_RV GetGemplusAtrList(char* text, u32* length, bool withNames);
  static CCard* CreateGemplusCardForAtr(CReader* reader, const u8* atr, u32 atrLength);
  static CCard* CreateGemplusCardByName(const char* name, CReader* reader, const u8* atr, u32 atrLength);

  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  u32 GetPinTries(const PinRef* pin, bool force) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* puk, PinRef* newPin) override;
  CK_RV CheckKeyAccess(const CardPath* path, u32 keyReference, u32 objectFlags, bool* allowed) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV SendCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                    u32* responseLength, u16* sw, u32 timeoutMs = kCardTimeoutCommand) override;
  bool OpenSecureMessaging() override;
  void CloseSecureMessaging() override { CloseSecureMessaging(false); }
  CK_RV MapStatusWord(u16 sw) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                  ByteString* output) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  bool IsKeySizeSupported(u32 keyKind, u32 bits, u32 flags, u32 keyReference) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV GetKeyObjectSize(u32 bits, u32* first, u32* second) override;
  CK_RV DeleteAllKeys(PinRef* pin) override;
  // A free key reference among the private-key entries of the key-container
  // file: the identifier asked for comes in the path's bytes, the modulus
  // size in its maxLength (else `size`); the answer is the path's reference.
  CK_RV FindFreeFileId(u32 kind, u32 objectFlags, u32 size, CardPath* path) override;

  // ---- the family's own operations ----
  virtual CK_RV SelectDefaultApplication(CBuffer* out);
  virtual CK_RV UpdateBinary(u32 offset, const u8* data, u32 length);
  virtual CK_RV TransmitSecureMd(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                 u32* responseLength, u16* sw, u32 timeoutMs);
  virtual CK_RV TransmitSecureGeneric(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                                      u32* responseLength, u16* sw, u32 timeoutMs);
  virtual void ReadCardVersion();
  virtual bool OpenSecureMessaging3Des(const char* info);
  virtual bool OpenSecureMessagingAes(const char* name);
  virtual bool OpenSecureMessagingEcc(const char* info);
  virtual bool GetMasterKey(const char* name, u8* key, u32 length);
  virtual bool AgreeEcdhSessionKey(const char* info, u8* secret, u32* length, u32 capacity);
  virtual CK_RV ReadChipSerial(u8* out, u32 length);
  virtual CK_RV ReadCardSerial(u8* out, u32 length);
  virtual bool DeriveCardKeys(const char* name, const u8* serial, u8* macKey, u8* encKey, u32 length);
  virtual bool DeriveEcdhSessionKeys(const u8* secret, u32 length);
  virtual bool DeriveExchangeSessionKeys(const u8* hostShare, const u8* cardShare, u32 keyLength);
  virtual CK_RV VerifyTerminalCertificate(const char* certificate, u8 caKeyReference, u8* identifier,
                                          u32* identifierLength);
  virtual bool GetTerminalPublicKey(const TerminalCredential* record, u8* publicKey, u32* length,
                                    u32 capacity);
  virtual void UnmaskTerminalKey(u8* key, u32 length, const char* certificate);
  virtual CK_RV AuthenticateTerminal(const char* curveName, const u8* publicKey, u32 publicKeyLength,
                                     const u8* privateKey, u32 privateKeyLength, const u8* identifier,
                                     u32 identifierLength);
  virtual CK_RV AuthenticateChip();
  virtual CK_RV MutualAuthenticate3Des(const u8* macKey, const u8* encKey, u32 keyLength);
  virtual CK_RV MutualAuthenticateAes(const u8* macKey, const u8* encKey, u32 keyLength);
  virtual bool SmCipher(u8* data, u32 length, const u8* key, u32 keyLength, bool encrypt, bool chained);
  virtual bool SmComputeMac(const u8* key, u32 keyLength, const u8* counter, const u8* data, u32 length,
                            u8* mac);
  virtual bool SmVerifyMac(const u8* key, u32 keyLength, const u8* counter, const u8* buffer, u32 length);
  virtual void IncrementSendSequenceCounter();
  virtual u8 GetPinReference(u8 number);
  virtual bool GetDataExact(u8 p1, u8 p2, u8* buffer, u32* length, u32 le, u32 bufferSize);
  // The named curve of a key on the card, from its domain parameters.
  virtual bool ReadKeyCurve(u8 reference, char* name, u32 capacity);
  // ---- key objects ----
  virtual CK_RV SignRsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output);
  virtual CK_RV SignEcdsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                          ByteString* output);
  virtual CK_RV GenerateKeyOnCard(CardKeyPair* key);
  virtual CK_RV GenerateRsaKeyOnCard(CardKeyPair* key);
  virtual CK_RV GenerateEcKeyOnCard(CardKeyPair* key);
  virtual CK_RV WriteKey(CardKeyPair* key);
  virtual CK_RV WriteRsaKey(CardKeyPair* key, bool publicOnly);
  virtual CK_RV WriteEcKey(CardKeyPair* key, bool publicOnly);
  // Null components are not sent; the curve by its table name.
  virtual bool WriteEcKeyComponents(u8 reference, const char* curve, const u8* x, const u8* y,
                                    const u8* privateValue);
  virtual CK_RV ReadRsaPublicKey(u8 reference, CardKeyPair* key);
  virtual CK_RV ReadEcPublicKey(u8 reference, CardKeyPair* key);
  virtual bool ReadRsaKeyData(u8 reference);
  virtual bool ReadEcKeyData(u8 reference);
  virtual CK_RV DeleteKey(u8 reference, u32 bits, PinRef* pin);
  virtual CK_RV PutDataObject(u16 tag, const u8* value, u32 length);
  // Whether the entry's key usage allows the requested ObjectFlags.
  virtual bool CheckKeyUsage(const Pkcs15KeyEntry* entry, u32 requested);
  virtual void NoteAccessFailure(const char* operation, u8 condition);
  virtual bool HasExtendedCommands();
  virtual bool IsVersionAtLeast(u8 major, u8 minor);

  // Clears secure messaging when it is on and either forced or the card no
  // longer wants it.
  void CloseSecureMessaging(bool force);

  // ---- state a test or a profile may look at ----
  u32 ReadChunk() const { return readChunk_; }
  u32 WriteChunk() const { return writeChunk_; }
  u8 ReadCondition() const { return readCondition_; }
  u8 UpdateCondition() const { return updateCondition_; }
  u32 FileSize() const { return familyWord_; }
  bool SecureMessagingOn() const { return sm_.on != 0; }
  bool OpenedForFile() const { return openedForFile_ != 0; }
  const CBuffer& HomeApplication() const { return homeApplication_; }
  const SecureMessagingState& SmState() const { return sm_; }

 protected:
  bool IsIdPrimeClass() const {
    return cardType_ == kCardTypeGemXpresso || cardType_ == kCardTypeIdPrimeMd ||
           cardType_ == kCardTypeIdPrime940P15;
  }
  bool IsGpkOldClass() const {
    return cardType_ == kCardTypeGemplusGpk8 || cardType_ == kCardTypeGemplusGpk9;
  }
  // A command through SendCommand and MapStatusWord, completing 61xx by GET
  // RESPONSE into the rest of the buffer.
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u16* sw = nullptr, u32 timeoutMs = kCardTimeoutCommand);
  CK_RV SelectAid(const u8* aid, u32 length);
  // Selection and PIN before a private-key operation.
  CK_RV PrepareKeyOperation(CardPath* key, PinRef* pin);
  // GET DATA of a key template, answers of 61xx collected.
  CK_RV GetKeyData(const u8* request, u32 length, u8* answer, u32* answerLength);
  // The key-container file: the profile's path in the serial-number buffer
  // and 50 34.
  void KeyContainerPath(CardPath* path);
  void ScanFcp(const u8* answer, u32 length);
  // The protected exchange shared by both transmit routines.
  CK_RV TransmitSecure(bool md, u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                       u32* responseLength, u16* sw, u32 timeoutMs);
  CK_RV UnwrapAnswer(u8* answer, u32 answerLength, u16 transmitted, u32 cipherRoom, bool secret, u8* response,
                     u32* responseLength, u16* sw);
  CK_RV MutualAuthenticate(bool aes, const u8* macKey, const u8* encKey, u32 keyLength);
  bool LoadTerminalCredential(const char* info);
  void FreeTerminalCredential();
  // Frees the heap objects of the state and wipes all of it.
  void ReleaseSecureMessaging();
  // Whether a command must travel protected although secure messaging is
  // off: then it is refused rather than sent in plain.
  bool MustRefusePlain(u8 cla, u8 ins, const u8* data, u32 length) const;

  u32 readChunk_ = 0;
  u32 writeChunk_ = 0;
  u8 readCondition_ = 0;
  u8 updateCondition_ = 0;
  SecureMessagingState sm_{};
  CBuffer homeApplication_;
  u8 establishing_ = 0;
  u8 transmitVariant_ = kGemplusTransmitGeneric;
  u8 openedForFile_ = 0;
  // Only while OpenSecureMessaging runs (the establishing flag may stay set
  // after a failure).
  bool inEstablishment_ = false;
};
