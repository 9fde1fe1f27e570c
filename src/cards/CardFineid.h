// The Finnish FINEID cards on the SetCOS 4.4 base: files, directories, PIN
// objects and key files created with FCP headers of their own, RSA keys
// generated on the card or imported component by component, and, from
// version 3, the card's own signature (RSA PKCS#1 and PSS, ECDSA) and
// decryption (PKCS#1, OAEP by hash) commands. Older cards keep the SetCOS
// signature and a chained decryption whose padding is removed here.
#pragma once

#include "cards/CardSetecVersions.h"

constexpr CardType kCardTypeFineid = 1;

class CCardFineid : public CCardSetCos44 {
 public:
  explicit CCardFineid(CReader* reader);

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV EraseCard(PinRef* pin) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;

  CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid, u32 aidLength,
                         u8* header, u32* headerLength) override;
  CK_RV GenerateKeyOnCard(const CardPath* path, CardKeyPair* key) override;

  // ---- the family's own ----
  virtual CK_RV SignRsaV3(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                          ByteString* output);
  virtual CK_RV SignEcdsaV3(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* hash,
                            ByteString* output);
  virtual CK_RV DecryptV3(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                          const ByteString* input, ByteString* output);
  // CREATE FILE with the header, then the data by UPDATE BINARY in parts.
  using CCardSetec::CreateFileWithHeader;
  virtual CK_RV CreateFileWithHeader(const u8* header, u32 headerLength, const u8* data, u32 dataLength);
  // The key's components by PUT DATA, one tag each, into the selected key
  // file.
  virtual CK_RV WriteKeyComponents(const CardKeyPair* key);
  // Two generic access conditions as one byte of two nibbles.
  virtual u8 MakeAccessByte(u8 first, u8 second);

 protected:
  // Version 3 commands rather than the SetCOS ones.
  bool UsesVersion3() const;
  // Selects the directory of a new file and presents the PIN.
  CK_RV SelectCreationParent(const CardPath* path, PinRef* pin);
  // The SetCOS-path decryption: MSE with the template and its data, then
  // PSO DECIPHER in parts of 128 bytes (81, 82) or whole behind 00.
  CK_RV DecipherParts(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output,
                      u8 environment, const u8* mse, u32 mseLength);
  // One command of the card's class byte with its mapped status word.
  CK_RV Run(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
            u16* sw, u32 timeoutMs = kCardTimeoutCommand);
};
