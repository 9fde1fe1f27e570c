// A card or token with a PIV application: data objects named by tag, the
// PIN and PUK, the card management key and the key references 9A..9E and
// 82..95 used through GENERAL AUTHENTICATE. The token families with a PIV
// application derive from it and replace single operations.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypePiv = 6;

// A key or PIN of a length the token does not take.
constexpr CK_RV CKR_PIN_LEN_RANGE_CARD = 0xA2;

// Algorithm identifiers of the card's keys.
constexpr u8 kPivAlgorithm3Des = 0x03;
constexpr u8 kPivAlgorithmRsa1024 = 0x06;
constexpr u8 kPivAlgorithmRsa2048 = 0x07;
constexpr u8 kPivAlgorithmRsa3072 = 0x05;
constexpr u8 kPivAlgorithmRsa4096 = 0x16;
constexpr u8 kPivAlgorithmAes128 = 0x08;
constexpr u8 kPivAlgorithmAes192 = 0x0A;
constexpr u8 kPivAlgorithmAes256 = 0x0C;
constexpr u8 kPivAlgorithmP256 = 0x11;
constexpr u8 kPivAlgorithmP384 = 0x14;
constexpr u8 kPivManagementKeyReference = 0x9B;
// The key length that picks the management key's cipher when the caller
// keeps the key: three-key 3DES, or AES-192 by the setting.
constexpr u32 kPivWitnessKeyLength = 24;
constexpr u8 kPivAlgorithmUndecided = 0xFF;

// The part of a GENERAL AUTHENTICATE template that carries the input.
constexpr u8 kPivTagChallenge = 0x81;
constexpr u8 kPivTagExponentiation = 0x85;

// Room for one GENERAL AUTHENTICATE or key-generation exchange.
constexpr u32 kPivExchangeBuffer = 1024;

class CCardPIV : public CCard {
 public:
  explicit CCardPIV(CReader* reader);
  ~CCardPIV() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                  ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  CK_RV ExternalAuthenticateRecord(const ByteString* response) override;

  // ---- the family's own operations (the token families replace some) ----
  virtual CK_RV SelectAid(const u8* aid, u32 length, u8* out, u32* outLength);
  virtual CK_RV GetData(u32 tag, ByteString* out);
  virtual CK_RV PutData(u32 tag, const ByteString* data);
  virtual CK_RV GenerateKeyPairByType(CardKeyPair* key);
  virtual CK_RV GenerateRsaKeyPair(CardKeyPair* key);
  virtual CK_RV GenerateEcKeyPair(CardKeyPair* key);
  virtual CK_RV ImportKey(CardKeyPair* key);
  virtual CK_RV ImportRsaKey(CardKeyPair* key);
  virtual CK_RV ImportEcKey(CardKeyPair* key);
  virtual CK_RV DeleteKey(CardPath* key, PinRef* pin);
  virtual bool IsDataObjectSupported(u32 tag);
  virtual bool IsFips(bool updateModel);
  virtual bool IsBio();
  virtual u8 AlgorithmIdForSize(u32 bytes);
  virtual bool IsRsaAlgorithm(u8 algorithm);
  virtual bool IsEcAlgorithm(u8 algorithm);
  virtual CK_RV GeneralAuthenticate(u8 tag, u8 algorithm, u8 keyReference, PinRef* pin,
                                    const ByteString* input, ByteString* output);
  virtual CK_RV DecodeRsaPublicKey(const u8* response, u32 length, CardKeyPair* key);
  virtual CK_RV DecodeEcPublicKey(const u8* response, u32 length, CardKeyPair* key);
  virtual u8 ManagementKeyAlgorithm(u32 keyLength);
  virtual CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey);
  virtual CK_RV BlockPin(u8 kind, u8 reference);

  // The management key a token leaves its maker with: the setting
  // "FactoryManagementKey" (hexadecimal) of section "SmartCard PIV" for this
  // model, else the maker's published value. False when neither is known;
  // *length is the capacity on entry.
  virtual bool GetFactoryManagementKey(u8* key, u32* length);
  // The maker's published factory management key; a plain PIV card has
  // none, each token family names its own.
  virtual bool GetPublishedManagementKey(u8* key, u32* length);
  // A card that names itself neither by serial number, CCC nor CHUID still
  // needs an identity that no other card shares (cache and PIN state are
  // kept per identity): a random text drawn once for this card object.
  // Families with a better source (a token serial) replace it.
  virtual CK_RV GetOwnIdentity(char* text, u32* length);
  // Commands of a caller's own may select anything.
  CK_RV SendApduText(const char* text) override;

 protected:
  // The token families read their version and serial number once, before
  // the first data object: FirstUse runs on the first call only.
  void EnsureFirstUse();
  virtual void FirstUse();
  // A token answers its version as three digits a.b.c: major a, minor
  // 10 b + c.
  void SetVersionFromDigits(const u8* digits);
  u16 VersionValue() const { return static_cast<u16>((versionMajor_ << 8) | versionMinor_); }
  // Back to the PIV application after a command to another one.
  CK_RV ReselectApplication();
  // The challenge exchange of the management key with the given key and
  // algorithm; `expected` is the answer length asked for. *challengeFailed
  // tells a refused challenge from a refused response.
  CK_RV AuthenticateManagementKeyWith(const u8* key, u32 keyLength, u8 algorithm, u32 expected,
                                      bool* challengeFailed);
  // The management key's witness: 7C L 81 L and the block of *block bytes.
  // *got is 0 when the card refused the request itself.
  CK_RV FetchWitness(u8 algorithm, u32 expected, u8 (&answer)[64], u32* got, u32* block);
  // The key of a management-key PinRef: its value, else the factory key.
  // False when neither is there.
  bool ManagementKeyValue(const PinRef* pin, u8* key, u32* keyLength);
  // A management-key PinRef of the given value (none: the factory key).
  static void MakeManagementPin(PinRef* pin, const u8* key, u32 length);
  // One command without answer data that must end in 90 00.
  CK_RV PlainCommand(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length,
                     u32 timeoutMs = kCardTimeoutCommand);
  // The token families' reset to the factory state: a 24-byte new key
  // (else 0xA2 and nothing sent), the PIN and PUK blocked when the token
  // asks for it, the reset command, then the new key set from the factory
  // key when they differ. `family` begins the log lines.
  CK_RV ResetToFactory(PinRef* newKey, u8 ins, bool blockPins, const char* family);
  // Setting a 24-byte 3DES management key with 00 CF FF FF after the old
  // key is verified.
  CK_RV SetManagementKeyCf(PinRef* oldKey, PinRef* newKey, const char* family);
  // One command with its answer: an answer of 6Cxx is sent again once with
  // the length the card named; *sw is the last status word.
  CK_RV Exchange(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                 u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  // Appends the parts that wait behind 61xx to the answer, within the
  // capacity; fails when the card has more than that.
  CK_RV FetchRemaining(u16 sw, u8* response, u32* used, u32 capacity);
  // Data in parts of at most 255 bytes, every part but the last chained.
  CK_RV SendChained(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                    u16* sw, u32 timeoutMs);
  // The import data of an EC key's private scalar, 06 L <scalar> with the
  // scalar left-padded to the curve's size, and the key's algorithm.
  CK_RV EncodeEcImport(const CardKeyPair* key, u8 (&data)[2 + kEcCoordinateSize], u32* length, u8* algorithm);
  // Verification of the management key by its challenge.
  CK_RV AuthenticateManagementKey(PinRef* pin);
  CK_RV RecordTries(PinRef* pin, CK_RV rv, u16 sw);

  bool ecSupported_ = true;
  u32 maxRsaBits_ = 2048;
  u8 managementKeyAlgorithm_ = kPivAlgorithmUndecided;
  bool firstUseDone_ = false;
  // The witness last handed out for a caller's own response.
  u8 witnessAlgorithm_ = 0;
  u32 witnessLength_ = 0;

 private:
  // The application the last SELECT chose, while the reader has held the
  // card since: no other program can have selected anything in between.
  void RecordSelected(const u8* aid, u32 length);
  bool IsSelectedHeld(const u8* aid, u32 length) const;

  CBuffer ownIdentity_;
  CBuffer selectedAid_;
  u32 selectedHold_ = 0;
};
