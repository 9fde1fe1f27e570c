// The SetCOS versions: each sets its card type and class byte, and the
// version it stands for when the ATR names none. SetCOS 4.4 builds its file
// headers, PIN objects and keys differently; the SetCosXpresso imports key
// components one by one.
#pragma once

#include "cards/CardSetec.h"

class CCardSetCos34 : public CCardSetec {
 public:
  explicit CCardSetCos34(CReader* reader);
  CK_RV SetAtr(const u8* atr, u32 length) override;
};

class CCardSetCos43 : public CCardSetec {
 public:
  explicit CCardSetCos43(CReader* reader);
  CK_RV SetAtr(const u8* atr, u32 length) override;
};

class CCardSetCos44 : public CCardSetec {
 public:
  explicit CCardSetCos44(CReader* reader);
  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;
  CK_RV DeleteTree(const CardPath* path) override;
  CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid, u32 aidLength,
                         u8* header, u32* headerLength) override;
  CK_RV FormatKey(const CardKeyPair* key, u8* buffer, u32* length) override;
  u8 MapAccessCondition(u8 condition) override;
  CK_RV WriteKey(const CardPath* path, const u8* data, u32 length) override;
  CK_RV GenerateKeyOnCard(const CardPath* path, CardKeyPair* key) override;

  // One security attribute element of the compact form for the access
  // mode and the generic condition, at *position.
  virtual void AppendSecurityAttribute(u8 mode, u8 condition, u8* buffer, u32* position);
};

class CCardSetCos50 : public CCardSetec {
 public:
  explicit CCardSetCos50(CReader* reader);
  CK_RV SetAtr(const u8* atr, u32 length) override;
};

class CCardSetCosXpresso : public CCardSetCos44 {
 public:
  explicit CCardSetCosXpresso(CReader* reader);
  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreateFileWithHeader(const CardPath* path, const u8* header, u32 length) override;

  // The key's components, each in its own command.
  virtual CK_RV ImportKeyComponents(const CardPath* path, const CardKeyPair* key);
};
