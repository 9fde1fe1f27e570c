// Elliptic curves over prime fields: the curve table, points on the big
// integers of BigInt.h, ECDSA, ECDH, key generation, the checks of public
// points and private values, their encodings, and CEccKey, the EC key that
// travels between attribute sets, engines, tokens and TLS. Log tag "ECC".
//
// Byte strings are big-endian. Numbers are word arrays of (bytes + 8) / 8
// words for a curve of the given byte size (one spare byte of headroom).
// Encodings:
// - CKA_EC_PARAMS: the DER OID of a named curve.
// - CKA_EC_POINT as the system writes and reads it: an OCTET STRING of
//   X || Y without the point-format byte 04.
// - A raw point is X || Y or 04 || X || Y; a signature r || s; an ECDH
//   result X || Y of the shared point; each part of the byte size.
#pragma once

#include "core/Types.h"
#include "crypto/BigInt.h"

class EccArith;

// One row of the curve table: domain values as upper-case hexadecimal texts.
struct EccCurve {
  u32 bits;
  u32 bytes;  // (bits + 7) / 8
  const char* name;
  const char* oid;  // empty for the test curve
  const char* p;
  const char* a;
  const char* b;
  const char* gx;
  const char* gy;
  const char* n;
};

// Seven rows (the test curve "F17" first, then the named curves from the
// smallest), ended by an empty row.
extern const EccCurve kEccCurves[];
// Keys made on secp160r1 by earlier versions carry this OID; it is
// recognised on input, and the SEC 2 OID is written.
constexpr const char* kEccSecp160r1LegacyOid = "1.2.840.10045.3.0.1";

// An affine point; infinity has both coordinates zero.
struct EcPoint {
  u32 words;
  BnWord* x;
  BnWord* y;
  bool infinity;
};

// A curve built for computation. The text fields point into the table (or
// at texts that outlive the object); EccFreeCurve frees the numbers.
struct EccCurveParams {
  u32 bits;
  u32 bytes;
  u32 words;
  const char* name;
  const char* oid;
  BnWord* p;
  BnWord* a;
  BnWord* b;
  EcPoint* g;
  BnWord* n;
  // The fast arithmetic of the curve's row (shared, not owned); null for a
  // curve of explicit values that EccIdentifyCurve did not recognise.
  const EccArith* arith;
};

// ---- Curve table ------------------------------------------------------------

// Names compare without regard to case, OID texts exactly.
EccCurveParams* EccFindCurve(const char* nameOrOid);
EccCurveParams* EccFindCurveByOid(const u8* der, u32 length);
void EccFreeCurve(EccCurveParams* curve);

const char* EccGetCurveOid(const char* nameOrOid);
bool EccGetCurveBits(const char* nameOrOid, u32* bits);
bool EccGetCurveBitsByOid(const u8* der, u32 length, u32* bits);
bool EccResolveCurve(const char* nameOrOid, char* name, u32 size, u32* bits);
bool EccGetCurveNameBySize(u32 bytes, char* name, u32 size);
const char* EccGetCurveNameByBits(u32 bits);
// The hexadecimal text of n of the curve's row, or null.
const char* EccGetOrderHex(const EccCurveParams* curve);
// The DER OID of the named curve of that size; length is capacity in, bytes
// written out.
bool EccEncodeCurveOid(u32 bits, u8* output, u32* length);
// Position 0 starts at the first named curve; each call gives the next row.
bool EccEnumCurves(const char** name, u32* bits, u32* position);
// Finds the row whose p, a, b, Gx and Gy equal the object's and copies its
// bits, name and OID (and fast arithmetic) into the object.
bool EccIdentifyCurve(EccCurveParams* curve);
// The generator lies on the curve.
bool EccCurveValidate(const EccCurveParams* curve);
// CKM_SHA512 from 64 bytes, CKM_SHA384 from 48, CKM_SHA256 from 32,
// CKM_SHA_1 from 20, else 0.
u32 EccHashForSize(u32 bytes);
// The mask of the bits mod 8 low bits; 0xFF for a multiple of 8.
u8 EccTopByteMask(u32 bits);
// The DER OID in a new buffer of the text's length plus 8 bytes.
bool OidTextToDerAlloc(const char* text, u8** der, u32* length);

// ---- Numbers and points -----------------------------------------------------

u32 EccWordsForBytes(u32 bytes);
// New numbers (std::malloc); null when memory is short.
BnWord* EccNumberNew(const u8* bytes, u32 byteSize);
BnWord* EccNumberNewZero(u32 byteSize);
// Wipes and frees a number of that byte size.
void EccNumberFree(BnWord* number, u32 byteSize);
void EccLoadBytes(BnWord* number, const u8* bytes, u32 byteSize);
// Even length, at most twice the byte size, right-aligned.
bool EccLoadHex(BnWord* number, const char* hex, u32 byteSize);
// wordCount 0 takes the words of the length; false when the length is more
// than the words hold.
bool EccStoreNumber(const BnWord* number, u32 wordCount, u8* output, u32 length);

EcPoint* EcPointNew(const u8* x, const u8* y, u32 byteSize);
EcPoint* EcPointNewEmpty(u32 byteSize);
void EcPointFree(EcPoint* point);
// Both points need the same word count.
bool EcPointCopy(EcPoint* target, const EcPoint* source);
void EcPointAssign(EcPoint* point, const BnWord* x, const BnWord* y);
void EcPointSetInfinity(EcPoint* point, bool infinity);
void EcPointSetBytes(EcPoint* point, const u8* x, const u8* y, u32 byteSize);
bool EcPointSetHex(EcPoint* point, const char* x, const char* y, u32 byteSize);
bool EcPointToBytes(const EcPoint* point, u32 byteSize, u8* x, u8* y);
// X || Y, 04 || X || Y, or a DER OCTET STRING of X || Y; a new point or null.
EcPoint* EcPointDecode(const u8* bytes, u32 length, u32 byteSize);

// Affine addition and doubling. Adding a point to itself doubles it; adding
// its negative gives infinity and reports false.
bool EcPointAdd(EcPoint* result, const EcPoint* p, const EcPoint* q, const EccCurveParams* curve);
bool EcPointDouble(EcPoint* result, const EcPoint* p, const EccCurveParams* curve);
// result = scalar * P, the scalar of the curve's word count, of which the
// low bits + 1 bits count. False (result infinity) when the result is the
// point at infinity.
bool EcPointMultiply(EcPoint* result, const EcPoint* p, const BnWord* scalar, const EccCurveParams* curve);
// X || Y of scalar * P, the scalar of the byte size.
bool EcMultiply(u8* output, const EcPoint* p, const u8* scalar, const EccCurveParams* curve);

// y^2 = x^3 + ax + b mod p with both coordinates below p.
bool EcIsOnCurve(const BnWord* x, const BnWord* y, const BnWord* p, const BnWord* a, const BnWord* b,
                 u32 words);
bool EcPointIsOnCurve(const EcPoint* point, const EccCurveParams* curve);

// ---- Key operations ---------------------------------------------------------

class CEccKey;

// d, X and Y of the byte size, d uniformly in 1..n-1.
bool EccGeneratePrivate(u8* d, u8* x, u8* y, const EccCurveParams* curve);
// 0, or 6 for an unknown curve or a failure.
CK_RV EcGenerateKeyPair(const char* nameOrOid, CEccKey* key);
// r || s into the signature (twice the byte size). A hash longer than the
// order keeps its leftmost bits. A null nonce draws a random one.
bool EcdsaSign(u8* signature, const u8* d, const u8* nonce, const u8* hash, u32 hashLength,
               const EccCurveParams* curve);
bool EcdsaVerify(const u8* signature, const u8* qx, const u8* qy, const u8* hash, u32 hashLength,
                 const EccCurveParams* curve);
// Hashes the message (mechanism 0: the digest of EccHashForSize).
bool EcdsaVerifyMessage(const u8* signature, u32 mechanism, const u8* qx, const u8* qy, const u8* message,
                        u32 messageLength, const EccCurveParams* curve);
// X || Y of d * Q in a new buffer (std::malloc) of twice the byte size.
bool EcdhCompute(const CEccKey* own, const CEccKey* peer, u8** output, u32* outputLength);
// The peer point in any form of EcPointDecode; output room at least twice
// the byte size, outputLength set to that.
bool EcdhDerive(const u8* d, const u8* peer, u32 peerLength, u8* output, u32* outputLength,
                const EccCurveParams* curve);
// r || s to the DER SEQUENCE of two INTEGERs in a new buffer (std::malloc);
// on failure null and 0.
bool EcdsaSigToDer(const u8* signature, u32 length, u8** der, u32* derLength);
bool EcValidatePublicPoint(const u8* oid, u32 oidLength, const u8* point, u32 pointLength);
// A private value fits the curve's size and is not zero.
bool EcValidatePrivateValue(const u8* oid, u32 oidLength, const u8* value, u32 valueLength);

// ---- CEccKey ----------------------------------------------------------------

constexpr u32 kEccNameSize = 32;

class CEccKey {
 public:
  CEccKey() = default;
  virtual ~CEccKey();
  CEccKey(const CEccKey&) = delete;
  CEccKey& operator=(const CEccKey&) = delete;

  // Frees X, Y, d and the generator name and clears every field.
  virtual void Clear();
  // X || Y or 04 || X || Y of twice the curve's byte size.
  virtual bool SetPublicPoint(const char* curve, const u8* point, u32 length);
  // CKA_EC_PARAMS, CKA_EC_POINT (the system's encoding) and an optional
  // private value of at most the byte size.
  virtual bool Load(const u8* params, u32 paramsLength, const u8* point, u32 pointLength, const u8* value,
                    u32 valueLength);
  // Q = d * G for a private value of at most the byte size.
  virtual bool SetPrivateAndDerive(const u8* oid, u32 oidLength, u32 valueLength, const u8* value);
  // The curve from the byte size; X and Y required.
  virtual bool SetRaw(u32 byteSize, const u8* x, const u8* y, const u8* d);
  virtual bool Allocate(u32 keyBits, bool clearFirst);
  virtual bool SetKey(const char* curve, const u8* point, u32 length, const u8* value, u32 valueLength);

  // CNG and agreement helpers of the engines (EccKeyCng.cpp). Handles are
  // BCrypt handles; a null provider on entry is opened here.
  // Imports the key as ECDSA or ECDH key of its curve (P-256, P-384, P-521).
  bool EccKeyToCng(bool privateKey, bool ecdh, void** provider, void** key) const;
  // signatureLength: room in, bytes written out.
  bool EccSignCng(const u8* hash, u32 hashLength, u8* signature, u32* signatureLength) const;
  // False only when the key could not be imported; the verdict goes to valid.
  bool EccVerifyCng(const u8* hash, u32 hashLength, const u8* signature, u32 signatureLength,
                    bool* valid) const;
  // ECDH through CNG with the PKCS#11 KDF code (0: none) and shared data.
  bool EcdhCng(const CEccKey& other, u32 kdf, const u8* sharedData, u32 sharedDataLength, u8* output,
               u32 length) const;
  // X of d * Q of the other key, length the byte size: 0, else 6.
  CK_RV EccKeyAgree(const CEccKey& other, u8* output, u32 length) const;
  // ECDSA over the digest of the data (digest mechanism 0: by the key size);
  // signatureLength: room in, bytes written out.
  CK_RV EccKeySignHash(u32 digestMechanism, const u8* data, u32 dataLength, u8* signature,
                       u32* signatureLength) const;

  u8 isPrivate = 0;
  char curveName[kEccNameSize] = {};
  char curveOid[kEccNameSize] = {};
  u32 bits = 0;   // 0: no key
  u32 bytes = 0;  // (bits + 7) / 8
  u8* x = nullptr;
  u8* y = nullptr;
  u8* d = nullptr;
  char* generatorName = nullptr;  // std::malloc text, owned

 private:
  void FreeValues();
};
