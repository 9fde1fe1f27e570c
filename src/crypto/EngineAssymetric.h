// CEngineAssymetric: the common base of the RSA and elliptic-curve engines.
// It loads key and mechanism parameters at Init, checks the key's class, and
// carries the RSA flows with the paddings raw, PKCS#1 v1.5, OAEP and PSS; the
// raw private and public steps belong to the derived classes.
#pragma once

#include "crypto/Engine.h"

enum EnginePadding : u32 {
  kPaddingRaw = 0,
  kPaddingPkcs1 = 1,
  kPaddingOaep = 3,
  kPaddingPss = 4,
};

// Block types of EngineAddPadding and EngineRemovePadding.
constexpr u32 kBlockEncryption = 0;  // PKCS#1 block type 02
constexpr u32 kBlockSignature = 1;   // PKCS#1 block type 01

// The OAEP or PSS parameters of an operation, with own copies of the label
// and the fixed salt. The record is handed to the token for private-key steps
// that the token pads itself.
struct EnginePaddingParameters {
  u32 padding;  // kPaddingOaep or kPaddingPss once set, else 0
  u32 hashAlg;
  u32 mgf;
  u32 source;       // OAEP
  u8* label;        // OAEP, own copy
  u32 labelLength;  // OAEP
  u32 saltLength;   // PSS: length of the fixed salt, 0 for a random one
  u8* salt;         // PSS fixed salt, own copy of saltLength bytes
  // PSS in PKCS#11's own form (kPssStandardForm): saltLength is the length
  // of the salt, drawn at random unless `salt` holds it, and a signature
  // verifies only with a salt of that length.
  u32 saltGiven;
  // The data of a PSS without a hash of its own is the digest already.
  u32 predigested;
};

class CEngineAssymetric : public CEngine {
 public:
  CEngineAssymetric(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding);
  ~CEngineAssymetric() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Encrypt(CBuffer& data, CBuffer& output) override;
  CK_RV Decrypt(CBuffer& data, CBuffer& output) override;
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;
  CK_RV SignRecover(CBuffer& data, CBuffer& signature) override;
  CK_RV Verify(CBuffer& signature, CBuffer& data) override;
  CK_RV VerifyRecover(CBuffer& signature, CBuffer& data) override;
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) override;
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) override;
  u32 GetCertificateKeyUsage() override;

  virtual CK_RV DigestData(CBuffer& data, CBuffer& output);
  virtual CK_RV EncodeDigestInfo(CBuffer& data, CBuffer& output);
  virtual bool IsKeyUsable(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType);
  virtual CK_RV SetKey(CK_OBJECT_HANDLE key);
  virtual CK_RV SetParameter(const CK_MECHANISM* mechanism);
  // The raw key steps in place on a block of key length.
  virtual CK_RV PrivateOperation(u8* block, u32 length);
  virtual CK_RV PublicOperation(u8* block, u32 length);
  virtual CK_RV PrepareData(CBuffer& data);
  virtual CK_RV FindCounterpartKey(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE* counterpart);

 protected:
  u32 padding_;
  CK_MECHANISM_TYPE digestMechanism_ = 0;
  EnginePaddingParameters parameters_{};
  u32 keyLength_ = 0;  // bytes of every signature and ciphertext
  u32 keyBits_ = 0;
};

// parameters may be null where the padding takes none.
CK_RV EngineAddPadding(u32 padding, u32 blockType, CBuffer& data, u32 keyLength,
                       const EnginePaddingParameters* parameters, u32 keyBits);
CK_RV EngineRemovePadding(u32 padding, u32 blockType, CBuffer& block, const EnginePaddingParameters* parameters,
                          u32 keyBits);
CK_RV OaepEncode(CBuffer& data, u32 keyLength, const EnginePaddingParameters* parameters);
CK_RV OaepDecode(CBuffer& block, const EnginePaddingParameters* parameters);
CK_RV PssEncode(CBuffer& mHash, u32 keyLength, const EnginePaddingParameters* parameters, u32 keyBits);
CK_RV PssDecode(CBuffer& block, const EnginePaddingParameters* parameters, u32 keyBits);
// True when a PSS block of the parameters' hash and salt fits the key; the
// hash is known (not 0).
bool PssFitsKey(u32 keyLength, u32 keyBits, const EnginePaddingParameters* parameters);
// MGF1 with the hash of the MGF code; writes the mask, or combines it into the
// output by exclusive-or.
CK_RV Mgf1Mask(u32 mgf, const u8* seed, u32 seedLength, u8* output, u32 outputLength, bool exclusiveOr);
void ClearLeadingBits(u8* block, u32 length, u32 keyBits);
