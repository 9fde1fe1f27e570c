// EC key objects for the ECDSA and ECDH engine tests: a fresh key pair of a
// curve, stored in an enginetest::TestSession as a private key and a public
// key that share a CKA_ID, as the engines expect them.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "crypto/Ecc.h"
#include "crypto/EngineTestSupport.h"

namespace ecctest {

using ByteVector = std::vector<u8>;

struct EcKeyValues {
  std::string curve;
  u32 size = 0;
  ByteVector params;  // DER OID
  ByteVector x, y, d;
  ByteVector Point() const {  // 04 || X || Y
    ByteVector p{0x04};
    p.insert(p.end(), x.begin(), x.end());
    p.insert(p.end(), y.begin(), y.end());
    return p;
  }
  ByteVector Xy() const {
    ByteVector p = x;
    p.insert(p.end(), y.begin(), y.end());
    return p;
  }
};

inline ByteVector CurveOid(const char* curve) {
  u8* der = nullptr;
  u32 length = 0;
  if (!OidTextToDerAlloc(EccGetCurveOid(curve), &der, &length)) return {};
  ByteVector out(der, der + length);
  std::free(der);
  return out;
}

// Values of the curve's byte size; an empty curve name on failure.
inline EcKeyValues ValuesOf(const char* curve, const ByteVector& d, const ByteVector& x,
                            const ByteVector& y) {
  EcKeyValues v;
  v.curve = curve;
  v.size = static_cast<u32>(x.size());
  v.params = CurveOid(curve);
  v.x = x;
  v.y = y;
  v.d = d;
  return v;
}

inline EcKeyValues NewKey(const char* curve) {
  CEccKey key;
  if (EcGenerateKeyPair(curve, &key) != CKR_OK || key.bytes == 0) return {};
  return ValuesOf(curve, ByteVector(key.d, key.d + key.bytes), ByteVector(key.x, key.x + key.bytes),
                  ByteVector(key.y, key.y + key.bytes));
}

// CKA_EC_POINT as the system stores it: an OCTET STRING of X || Y.
inline ByteVector EcPointAttribute(const ByteVector& xy) { return derwriter::Tlv(0x04, xy); }

struct KeyHandles {
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
};

inline KeyHandles AddKeyPair(enginetest::TestSession& session, const EcKeyValues& key, u8 id,
                             bool extractable = true) {
  using namespace enginetest;
  KeyHandles h;
  h.publicKey = session.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC),
                             Bool(CKA_TOKEN, false), Bytes(CKA_ID, {id}), Bytes(CKA_EC_PARAMS, key.params),
                             Bytes(CKA_EC_POINT, EcPointAttribute(key.Xy())), Bool(CKA_VERIFY, true),
                             Bool(CKA_DERIVE, true)});
  h.privateKey =
      session.Add({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
                   Bytes(CKA_ID, {id}), Bytes(CKA_EC_PARAMS, key.params), Bytes(CKA_VALUE, key.d),
                   Bool(CKA_SENSITIVE, !extractable), Bool(CKA_EXTRACTABLE, extractable),
                   Bool(CKA_SIGN, true), Bool(CKA_DERIVE, true)});
  return h;
}

// CK_ECDH1_DERIVE_PARAMS as the interface lays it out (28 bytes); the data
// must outlive the engine's Init.
inline ByteVector EcdhParameter(u32 kdf, const ByteVector& shared, const ByteVector& publicData) {
  ByteVector p(28, 0);
  const u32 sharedLength = static_cast<u32>(shared.size());
  const u32 publicLength = static_cast<u32>(publicData.size());
  const u8* sharedPointer = shared.empty() ? nullptr : shared.data();
  const u8* publicPointer = publicData.empty() ? nullptr : publicData.data();
  std::memcpy(p.data(), &kdf, 4);
  std::memcpy(p.data() + 4, &sharedLength, 4);
  std::memcpy(p.data() + 8, &sharedPointer, 8);
  std::memcpy(p.data() + 16, &publicLength, 4);
  std::memcpy(p.data() + 20, &publicPointer, 8);
  return p;
}

}  // namespace ecctest
