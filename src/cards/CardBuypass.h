// Buypass BeID cards: an application selected by AID, files by path, the
// card status file that tells the variant, PINs whose tries the card
// reports (the second PIN in an applet of its own), RSA keys generated on
// the card and used through PERFORM SECURITY OPERATION, a 3DES secret-key
// decryption and the request-status register of the Buypass profile.
// Almost every command has the class byte A0.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeBuypass = 8;

class CCardBuypass : public CCard {
 public:
  static constexpr u32 kStatusRecordSize = 6;
  static constexpr u32 kRequestStatusSize = 9;

  explicit CCardBuypass(CReader* reader);
  ~CCardBuypass() override;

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
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV SecretKeyDecrypt(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                         ByteString* output) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  CK_RV MapStatusWord(u16 sw) override;

  // ---- the family's own operations ----
  // File 3020: the variant (0..3), the second status value, the card
  // status value and, when the file has it, the 6-byte status record
  // {0, byte 2, bytes 3-4, bytes 5-6}; false when the file is unreadable.
  virtual bool ReadCardStatus(u8* variant, u8* second, u8* status, u8 record[kStatusRecordSize]);
  virtual CK_RV SetRequestStatus(u8 p1, const ByteString* value);
  // At least 9 bytes of room; the answer is zero-filled to 9.
  virtual CK_RV GetRequestStatus(u8 p1, ByteString* out);
  // READ BINARY of the selected file from the offset; with an element
  // count the read ends where that many TLV elements end.
  virtual CK_RV ReadBinary(u32 offset, ByteString* out, u32 count);
  // Records n+1, n+2, ... of the selected file, appended.
  virtual CK_RV ReadRecords(u32 record, ByteString* out);
  // The data waiting behind 61xx, appended up to the room of the output.
  virtual CK_RV FetchResponse(u16 sw, ByteString* out);

  // The names the Buypass profile uses.
  CK_RV GetRequestInfo(u8 pocket, ByteString* out) { return GetRequestStatus(pocket, out); }
  CK_RV SetRequestInfo(u8 pocket, const ByteString* value) { return SetRequestStatus(pocket, value); }

  u32 SelectedFileSize() const { return familyWord_; }

 private:
  CK_RV Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* out, u32* outLength, u16* sw,
                u32 timeoutMs = kCardTimeoutCommand);
  CK_RV SelectSecondPinApplet();
  CK_RV SelectKeyFile(const CardPath* key);
  CK_RV SecurityOperation(u8 p1, u8 p2, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output,
                          const char* fetchFailure);

  char serial_[17] = {};
  char modelText_[17] = {};
  u8 readChunk_;
  u8 writeChunk_;
};
