// The card models of the IAS ECC family: Gemalto, Oberthur v1.1, Oberthur
// of later versions (growing files) and IDEMIA ID.me / ID-A (longer MSE
// algorithm references).
#pragma once

#include "cards/CardIasEcc.h"

class CCardIasEccGemalto : public CCardIasEcc {
 public:
  explicit CCardIasEccGemalto(CReader* reader);

 protected:
  void ApplyModelDefaults() override;
};

class CCardIasEcc11 : public CCardIasEcc {
 public:
  explicit CCardIasEcc11(CReader* reader);

  // The minidriver's update counter: 6 bytes at offset 4 of EF FD02.
  bool GetUpdateCounterFile(CardPath* path, u32 flag, u32 argument) override;

 protected:
  void ApplyModelDefaults() override;
};

class CCardIasEccGeneric : public CCardIasEcc11 {
 public:
  explicit CCardIasEccGeneric(CReader* reader);

  CK_RV UpdateBinary(u32 offset, const u8* data, u32 length) override;
  // Grows (or shrinks) the selected EF.
  virtual CK_RV ResizeFile(u32 size);
};

class CCardIasEccIdMe : public CCardIasEcc11 {
 public:
  explicit CCardIasEccIdMe(CReader* reader);

  CK_RV SignRsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV SignEcdsa(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* hash, ByteString* output) override;
  CK_RV DeriveKey(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* peer,
                  ByteString* output) override;

 private:
  // The PSO form of signing with the DST algorithm of the data length.
  CK_RV SignByPso(u8 ref, const ByteString* input, ByteString* output);
};
