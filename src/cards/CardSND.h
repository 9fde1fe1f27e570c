// Oberthur CosmopolIC cards (2.40): transparent files, PINs and the raw RSA
// private-key operation with on-card keys; nothing is created on the card.
// The officer's PIN verifies only after the user's, which the card object
// remembers (or takes from the PIN cache); the card's private-key
// directory 44 01 is replaced on reading by a corrected one.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeCosmopolIc = 9;

// The cache service's user-PIN lookup by card identity, registered by the
// floor that owns the service: a new copy of the value (std::free) and its
// length; false when there is none.
using CardSndPinLookup = bool (*)(const char* identity, u8** value, u32* length);

class CCardSND : public CCard {
 public:
  explicit CCardSND(CReader* reader);
  ~CCardSND() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);
  // Null unregisters.
  static void RegisterPinLookup(CardSndPinLookup lookup);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own ----
  virtual CK_RV WriteBinary(u32 offset, const u8* data, u32 length);
  // The remembered user PIN from the PIN cache, when one is there.
  virtual void LoadCachedUserPin();

 private:
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u16* sw, u32 timeoutMs = kCardTimeoutCommand);

  u8 responseChunk_ = 252;
  u8 commandChunk_ = 192;
  u32 selectedSize_ = 0;
  PinRef userPin_{};
};
