// The Aventra MyEID cards, a FINEID card with the MyEID applet: the applet
// initialised over the master file and activated, PIN objects of the
// applet's own layout, PIN references derived from the PIN kind, the chip
// serial number and applet version from the card's information, and a
// signature accepted only from an activated key.
#pragma once

#include "cards/CardFineid.h"

constexpr CardType kCardTypeMyEid = 10;

class CCardMyEID : public CCardFineid {
 public:
  explicit CCardMyEID(CReader* reader);
  ~CCardMyEID() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV PrepareInitToken(PinRef* pin) override;
  CK_RV ActivateApplication(PinRef* pin) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV EraseCard(PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  // The applet's GET DATA 01 of the selected key: 01 modulus, 02 public
  // exponent, 86 the EC point; it keeps no key information (P2 00).
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;

  // ---- the family's own ----
  // GET DATA of the card information: version and chip serial number.
  virtual CK_RV ReadMyEidInfo();

  // The serial text read from the card, null until read.
  const char* SerialText() const { return serialText_; }

 private:
  char* serialText_ = nullptr;
};
