// CardOS 5: the AES generation of the CardOS family. Its secured channel
// uses AES-CMAC and AES-CBC; it signs RSA with the card's padding and EC
// keys by ECDSA, and agrees EC keys by ECDH.
#pragma once

#include "cards/CardSiemens.h"

class CCardCardOs5 : public CCardSiemens {
 public:
  explicit CCardCardOs5(CReader* reader);
  ~CCardCardOs5() override;

  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                  ByteString* output) override;
  // The security attributes of this generation's file control parameters
  // are not settled: no file, directory, PIN object or master file is
  // created on it, rather than sending a header the card would misread.
  CK_RV FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, u8* header, u32* length,
                         const ByteString* aid) override;
  CK_RV CreateMasterFile(u32 size, const u8* access, PinRef* pin) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path,
                        const char* unblockPin) override;

  virtual CK_RV SignRsa(const CardPath* key, const ByteString* input, ByteString* output);
  virtual CK_RV SignEcdsa(const CardPath* key, const ByteString* input, ByteString* output);

 protected:
  const char* TransportSuffix() const override { return "5"; }
};
