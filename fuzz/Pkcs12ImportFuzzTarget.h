// The fuzz target of the PKCS#12 import through object creation: hostile
// PFX data (and a password the seeds were made with) handed to a session's
// object creation on an in-memory token whose user is logged in. Whatever
// the file, the import answers a code, creates only keys, public keys and
// certificates, and hands back either no handle or a certificate's.
#pragma once

#include <cstdint>
#include <memory>

#include "FuzzDriver.h"
#include "pkcs11/Session.h"
#include "pkcs11/StoreObject.h"
#include "tokens/Token.h"

namespace fuzz {

inline void Pkcs12ImportRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr const char* kPkcs12ImportPassword = "test1234";
constexpr u32 kPkcs12ImportClass = 0xFFFF0001;

// A software token whose user is logged in: the import's login check passes
// and the objects stay in memory.
class Pkcs12FuzzToken : public CToken {
 public:
  CK_STATE GetSessionState(bool readWrite) override {
    return readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  }
  bool IsLoggedIn(u32, const CBuffer*) override { return true; }
};

inline void Pkcs12ImportFuzzOne(const uint8_t* data, size_t size, Random& random) {
  Pkcs12FuzzToken token;
  Pkcs12ImportRequire(token.Initialize(nullptr, 100) == CKR_OK);
  CStoreObject store;
  auto session = std::make_unique<CSession>(&token);
  Pkcs12ImportRequire(session->Open(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, &store) == CKR_OK);
  CAttributes set;
  set.Allocate(6, static_cast<u32>(size) + 64);
  set.SetUlong(CKA_CLASS, kPkcs12ImportClass);
  if (size) set.SetValue(CKA_VALUE, data, static_cast<u32>(size));
  set.SetString(CKA_PASSWORD, kPkcs12ImportPassword);
  // Token or session objects, by the input.
  set.SetBool(CKA_TOKEN, random.Coin());
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = session->CreateObject(set, &handle);
  if (rv != CKR_OK) Pkcs12ImportRequire(handle == 0);
  if (handle != 0) {
    CAttributes values;
    Pkcs12ImportRequire(session->GetObjectAttributes(handle, values, 0) == CKR_OK);
    Pkcs12ImportRequire(values.EqualsUlong(CKA_CLASS, CKO_CERTIFICATE));
  }
  CAttributes all;
  all.Allocate(1, 8);
  Pkcs12ImportRequire(session->FindObjectsInit(all) == CKR_OK);
  CK_OBJECT_HANDLE found[64];
  u32 count = 0;
  Pkcs12ImportRequire(session->FindObjects(found, &count, 64) == CKR_OK);
  session->FindObjectsFinal();
  for (u32 i = 0; i < count; ++i) {
    CAttributes values;
    if (session->GetObjectAttributes(found[i], values, 0) != CKR_OK) continue;
    u32 objectClass = 0;
    Pkcs12ImportRequire(values.GetUlong(CKA_CLASS, &objectClass) == CKR_OK);
    Pkcs12ImportRequire(objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY ||
                        objectClass == CKO_CERTIFICATE);
    // An imported private key never shows as a public or extractable one.
    if (objectClass == CKO_PRIVATE_KEY)
      Pkcs12ImportRequire(values.EqualsBool(CKA_PRIVATE, true) && values.EqualsBool(CKA_SENSITIVE, true) &&
                          values.EqualsBool(CKA_EXTRACTABLE, false));
  }
}

}  // namespace fuzz
