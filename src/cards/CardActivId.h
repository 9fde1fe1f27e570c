// ActivIdentity ActivCard cards: applets in the generic-container layout
// (a tag buffer and a value buffer each, read and written in chunks), the
// user PIN and the security officer's two-key 3DES key, and key applets
// whose RSA keys are generated or imported and used raw.
//
// A container object is named by a 32-bit identifier: the tag byte in the
// top byte, the object number in the low 24 bits; a key object of 1024 or
// 2048 bits carries 0x14 or 0x15 in bits 16-23.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeActivId = 12;

// Buffer types of READ and UPDATE BUFFER.
constexpr u8 kActivIdTagBuffer = 1;
constexpr u8 kActivIdValueBuffer = 2;

class CCardActivId : public CCard {
 public:
  static constexpr u32 kKeyCacheEntries = 8;

  explicit CCardActivId(CReader* reader);
  ~CCardActivId() override;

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
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own operations ----
  // One whole buffer of the selected applet (its 2-byte length included);
  // bufferSize is the size the applet's properties give, the most a
  // buffer may claim.
  virtual CK_RV ReadBuffer(u8 type, u32 bufferSize, CBuffer* out);
  virtual CK_RV WriteBuffer(u8 type, const u8* data, u32 length);
  // Empties the key of a key applet.
  virtual CK_RV DeleteKey(const CardPath* keyApplet, PinRef* pin);
  virtual CK_RV GenerateKeyOnCard(CardKeyPair* key);
  // The five CRT components of the key, or (null) five empty ones.
  virtual CK_RV WriteKeyComponents(const CardKeyPair* key);
  virtual bool ComposeObjectId(u8 tag, u32 number, u32 keyBits, u32* id);
  virtual bool SplitObjectId(u32 id, u8* tag, u32* number, u32* keyBits);
  virtual CK_RV RemoveTag(u32 id, CBuffer* tags, CBuffer* values);
  virtual CK_RV AddTag(u32 id, const u8* value, u32 length, CBuffer* tags, CBuffer* values);
  virtual bool FindTagByParts(u8 tag, u32 number, u32 keyBits, const CBuffer& tags, const CBuffer& values,
                              CBuffer* value);
  virtual bool FindTag(u32 id, const CBuffer& tags, const CBuffer& values, CBuffer* value);
  virtual bool HasTagByParts(u8 tag, u32 number, u32 keyBits, const CBuffer& tags);
  virtual bool HasObject(u32 id, const CBuffer& tags);
  virtual bool GetNthTagId(u32 index, const CBuffer& tags, u32* id);
  virtual bool LooksCompressible(const u8* data, u32 length);
  // Selects the applet and reads the buffer sizes from its properties.
  virtual CK_RV GetFileStoreProperty(const u8* aid, u32 length, u32* tagSize, u32* valueSize);
  virtual bool IsAppletObject(const CardPath* path);
  // The applet's properties (GET PROPERTIES), at most *dataLength bytes.
  virtual CK_RV ReadAppletData(const u8* aid, u32 length, u8* data, u32* dataLength);

  // The names the profiles use for the tag helpers.
  static u32 MakeContainerTag(u8 container, u32 kind, u32 keyBits);
  void SplitContainerTag(u32 id, u8* container, u32* kind, u32* keyBits) {
    SplitObjectId(id, container, kind, keyBits);
  }
  bool GetTagValue(u32 id, const CBuffer& tags, const CBuffer& values, CBuffer* value) {
    return FindTag(id, tags, values, value);
  }
  bool GetContainerTagValue(u8 container, u32 kind, u32 keyBits, const CBuffer& tags, const CBuffer& values,
                            CBuffer* value) {
    return FindTagByParts(container, kind, keyBits, tags, values, value);
  }
  bool GetTagAt(u32 index, const CBuffer& tags, u32* id) { return GetNthTagId(index, tags, id); }
  bool HasTag(u32 id, const CBuffer& tags) { return HasObject(id, tags); }
  bool HasContainerTag(u8 container, u32 kind, u32 keyBits, const CBuffer& tags) {
    return HasTagByParts(container, kind, keyBits, tags);
  }
  CK_RV AppendTag(u32 id, const u8* value, u32 length, CBuffer* tags, CBuffer* values) {
    return AddTag(id, value, length, tags, values);
  }

  // The initial security-officer PIN of a card fresh from the maker
  // (setting "ActivIdInitialPin" of section "SmartCard", 8 characters).
  void InitialPin(u8 pin[8]);
  // The administration key of a card in its default state (setting
  // "ActivIdAdminKey" of section "SmartCard", 32 hexadecimal digits; 16
  // zero bytes without it). An officer record holding it stands for the
  // initial PIN.
  void DefaultAdminKey(u8 key[16]);

 private:
  // A command whose answer may wait behind 61xx: GET RESPONSE fetches it.
  CK_RV Exchange(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* out, u32* outLength, u16* sw,
                 const char* failure, const char* responseFailure, u32 timeoutMs = kCardTimeoutCommand);
  CK_RV SelectAid(const u8* aid, u32 length, const char* failure, const char* responseFailure);
  CK_RV PinFailure(PinRef* pin);
  u32 KeyNumber(const CardPath* path) const { return path->reference & 0xFF; }

  u8 readChunk_;
  u8 writeChunk_;
  struct CachedKey {
    CBuffer modulus;
    CBuffer exponent;
  } keyCache_[kKeyCacheEntries];
};
