// CDerKeyPair: one RSA or EC key, public or private, between its component
// values and its DER forms: SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo
// (read with or without the version), RSAPublicKey, RSAPrivateKey,
// ECPrivateKey, BIT STRING and OCTET STRING points, and raw X || Y.
//
// Every view points into the source copy of CDer: into the loaded encoding,
// or, when a setter built the key, into one block the setter allocated in
// its place. GetData returns the working copy, which only Load fills.
//
// Results are the codes of Der.h; -6 is an unsupported key type.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

// One INTEGER of a key: the element with its header, and its value without
// one leading 00 byte.
struct DerKeyComponent {
  DerValue element;
  DerValue value;
};

class CDerKeyPair : public CDer {
 public:
  CDerKeyPair() = default;
  ~CDerKeyPair() override;

  int Clear() override;
  // A PrivateKeyInfo or a SubjectPublicKeyInfo.
  int Load(const u8* bytes, u32 count) override;
  // A public key gives a SubjectPublicKeyInfo, a private key a PKCS#8
  // PrivateKeyInfo (version 0).
  int Encode(u8* out, u32* outLength) override;
  int GetData(u8** bytes, u32* count) override;

  // Same modulus and public exponent, or same X and Y.
  virtual bool MatchesKeyPair(const CDerKeyPair* other) const;
  // CKK_RSA or CKK_EC by the algorithm OID; -1 for an empty or other OID.
  virtual int GetKeyType(u32* keyType) const;
  virtual int SetAlgorithm(u32 keyType, u32 mechanism);
  // -1 (and 0 bits) when the size is unknown.
  virtual int GetKeyBits(u32* bits) const;
  // RSA: first = public exponent, second = modulus. EC: first = the curve's
  // OID element, second = the point as an OCTET STRING of X || Y.
  virtual int SetPublicKey(u32 keyType, const u8* first, u32 firstLength, const u8* second, u32 secondLength,
                           u32 mechanism);
  // An OCTET STRING point, an RSAPublicKey, or a key info, by the first byte.
  virtual int LoadByTag(const u8* bytes, u32 count);
  virtual bool IsPublicOnly() const;

  virtual int DecodeAlgorithm(const u8* element, u32 elementLength);
  virtual int EncodeAlgorithm(u8* out, u32* outLength);
  virtual int DecodeKey(const u8* element, u32 elementLength);
  virtual int EncodeKey(u8* out, u32* outLength);
  virtual int DecodeRsaKey(const u8* element, u32 elementLength);
  virtual int EncodeRsaKey(u8* out, u32* outLength);
  virtual int DecodeEcKey(const u8* element, u32 elementLength);
  virtual int EncodeEcKey(u8* out, u32* outLength);
  virtual int DecodeEcPrivateKey(const u8* element, u32 elementLength);
  virtual int EncodeEcPrivateKey(u8* out, u32* outLength);
  virtual int DecodeEcPublicKey(const u8* element, u32 elementLength);
  virtual int EncodeEcPublicKey(u8* out, u32* outLength);

  // SHA-1 of the modulus value or of X || Y; out is zeroed and receives
  // min(size, 20) bytes. False when the key has neither.
  virtual bool GetKeyIdentifier(u8* out, u32 size) const;

  virtual int SetRsaPrivateKey(const u8* publicExponent, u32 publicExponentLength, const u8* modulus,
                               u32 modulusLength, const u8* privateExponent, u32 privateExponentLength,
                               const u8* prime1, u32 prime1Length, const u8* prime2, u32 prime2Length,
                               const u8* exponent1, u32 exponent1Length, const u8* exponent2,
                               u32 exponent2Length, const u8* coefficient, u32 coefficientLength,
                               u32 mechanism);
  virtual int SetRsaPublicKey(const u8* publicExponent, u32 publicExponentLength, const u8* modulus,
                              u32 modulusLength, u32 mechanism);
  virtual int DecodeRsaPublicKey(const u8* bytes, u32 count);
  // X, Y and the private scalar (or null) are coordinateLength bytes each.
  virtual int SetEcKey(const u8* curveOid, u32 curveOidLength, u32 coordinateLength, const u8* x, const u8* y,
                       const u8* privateValue);
  // The point is an OCTET STRING of X || Y (no 04 prefix).
  virtual int SetEcPoint(const u8* curveOid, u32 curveOidLength, const u8* point, u32 pointLength,
                         const u8* privateValue, u32 privateValueLength);
  // The curve as a short name or dotted OID; the point as raw X || Y or as a
  // DER key (first byte 30 or A1).
  virtual int SetEcPublicKey(const char* curve, const u8* point, u32 pointLength);
  // An OCTET STRING of X || Y; sets no curve.
  virtual int SetEcPointRaw(const u8* element, u32 elementLength);
  // Private scalar, X and Y concatenated.
  virtual int GetEcKeyRaw(u8* out, u32* outLength) const;
  virtual int GenerateEcKey(const u8* curveOid, u32 curveOidLength);

  // The decoded or set key; views into the source copy.
  DerAlgorithm algorithm{};
  DerValue rsaKey{};
  DerKeyComponent modulus{};
  DerKeyComponent publicExp{};
  DerKeyComponent privateExp{};  // for EC keys the value is the private scalar
  DerKeyComponent prime1{};
  DerKeyComponent prime2{};
  DerKeyComponent exponent1{};
  DerKeyComponent exponent2{};
  DerKeyComponent coefficient{};
  DerOid curve{};
  DerValue pointX{};
  DerValue pointY{};

 private:
  void Adopt(u8* block, u32 blockLength);
  int DecodeKeyInfo();
  int DecodeRsaComponents(const DerValue& content);
  int DecodeRsaPublicKeyBody(const u8* bytes, u32 count);
  int SetRsaParts(const DerValue* parts, u32 count, u32 mechanism);
  // The curve's OID element, from the decoded view or encoded from its text.
  int CurveElement(u8* buffer, u32 capacity, DerValue* element) const;
};
