// JCOP smart-card platforms with an RSA key-store applet: the applet
// selected by AID, files by path with their FCP, PINs with verify, change
// and unblock, binary files read and written, RSA public keys read from key
// files and key references, key pairs generated on the card or imported as
// components, and signing and decryption through MANAGE SECURITY
// ENVIRONMENT and PERFORM SECURITY OPERATION.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeJcop = 13;

// The card-type row's functions.
CK_RV JcopGetAtrList(char* text, u32* length, bool withNames);
CCard* JcopCreateForAtr(CReader* reader, const u8* atr, u32 length);
// A card for a configured name that matches "JCOP", else none.
CCard* JcopCreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

class CCardJcop : public CCard {
 public:
  CCardJcop(CReader* reader, const u8* atr, u32 length);

  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  CK_RV SelectPath(CardPath* path) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV IsSelectedObject(const CardPath* path, u32 reference, bool* selected) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 count) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV GetKeyObjectSize(u32 bits, u32* first, u32* second) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own ----
  virtual CK_RV UpdateBinary(u32 offset, const u8* data, u32 length);
  virtual CK_RV PutKeyComponents(const CardKeyPair* key);
  virtual CK_RV ComputeRsa(u32 mechanism, bool sign, const CardPath* path, const ByteString* input,
                           ByteString* output);
  virtual void ParseAtrVersion(const u8* atr, u32 length);

  static CK_RV MapStatusWordTable(u16 sw);

  u32 SelectedFileSize() const { return selectedSize_; }
  u8 SelectedDescriptor() const { return selectedDescriptor_; }

 private:
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u16* sw, u32 timeoutMs = kCardTimeoutCommand);
  bool IsKeyFile(const CardPath* path) const;
  CK_RV ReadKeyFileValue(u8 tag, CardKeyValue512* value);

  u8 readChunk_ = 255;
  u8 writeChunk_ = 255;
  u32 selectedSize_ = 0;
  u8 selectedDescriptor_ = 0;
};
