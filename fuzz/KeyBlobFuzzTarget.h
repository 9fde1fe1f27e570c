// The readers of CryptoAPI key blobs from outside: the private blob for
// every key spec and the public blob, and their import into key
// objects of a token that reads every byte of every template it is given.
// Whatever the bytes, a blob is refused with NTE_BAD_DATA or read into
// values whose sizes follow from its header, and a refused import leaves no
// object behind; a broken invariant traps.
#pragma once

#include <cstdint>

#include "FuzzDriver.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsError.h"
#include "winprov/certs/KeyBlob.h"

namespace fuzz {

inline void KeyBlobRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void KeyBlobCheck(const KeyBlobKey& key) {
  if (key.rsa) {
    const size_t n = key.modulus.size();
    KeyBlobRequire(n > 0 && n <= kBlobMaxRsaBits / 8);
    KeyBlobRequire(key.exponent.size() >= 1 && key.exponent.size() <= 4);
    if (!key.prime1.empty()) {
      KeyBlobRequire(key.prime1.size() == n / 2 && key.prime2.size() == n / 2 && key.exponent1.size() == n / 2 &&
                     key.exponent2.size() == n / 2 && key.coefficient.size() == n / 2 &&
                     key.privateExponent.size() == n);
    }
    return;
  }
  KeyBlobRequire(key.keySpec >= 3 && key.keySpec <= 8 && !key.curve.empty());
  KeyBlobRequire(key.point.size() >= 2 && key.point[0] == 0x04);
  const size_t content = key.point.size() - (key.point[1] == 0x81 ? 3 : 2);
  KeyBlobRequire(content % 2 == 0 && content <= 2 * 66);
  KeyBlobRequire(key.value.empty() || key.value.size() * 2 == content);
}

// The token of the imports: objects are counted, searches find nothing.
inline int& KeyBlobLiveObjects() {
  static int live = 0;
  return live;
}

inline const CK_FUNCTION_LIST* KeyBlobToken() {
  static const CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l{};
    l.C_CreateObject = [](CK_SESSION_HANDLE, CK_ATTRIBUTE* attributes, CK_ULONG count,
                          CK_OBJECT_HANDLE* object) -> CK_RV {
      KeyBlobRequire(count > 0 && count <= 32 && object);
      volatile u8 sink = 0;
      for (CK_ULONG i = 0; i < count; ++i) {
        KeyBlobRequire(attributes[i].ulValueLen <= 0x10000);
        KeyBlobRequire(attributes[i].pValue || attributes[i].ulValueLen == 0);
        const auto* bytes = static_cast<const u8*>(attributes[i].pValue);
        for (CK_ULONG j = 0; j < attributes[i].ulValueLen; ++j) sink = static_cast<u8>(sink ^ bytes[j]);
      }
      *object = static_cast<CK_OBJECT_HANDLE>(++KeyBlobLiveObjects());
      return CKR_OK;
    };
    l.C_DestroyObject = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE) -> CK_RV {
      --KeyBlobLiveObjects();
      return CKR_OK;
    };
    l.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG) -> CK_RV {
      return 0x12;  // CKR_ATTRIBUTE_TYPE_INVALID
    };
    l.C_FindObjectsInit = [](CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) -> CK_RV { return 0x12; };
    l.C_FindObjects = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG* found) -> CK_RV {
      if (found) *found = 0;
      return CKR_OK;
    };
    l.C_FindObjectsFinal = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
    l.C_GetSessionInfo = [](CK_SESSION_HANDLE, CK_SESSION_INFO*) -> CK_RV { return 0xB3; };
    l.C_OpenSession = [](CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE*) -> CK_RV { return 0x3; };
    l.C_CloseSession = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
    return l;
  }();
  return &list;
}

inline void KeyBlobImport(const uint8_t* data, u32 length, Random& random) {
  // A process whose own PKCS#11 provider runs keeps it undisturbed.
  if (HelperPkcs11GetFunctions()) return;
  static Pkcs11WrapperCalls calls{KeyBlobToken(), false};
  HelperPkcs11RegisterWrapper(&calls);
  KeyBlobLiveObjects() = 0;
  u32 handle = 0, keySpec = 0;
  const bool token = random.Coin(), extractable = random.Coin(), withPublic = random.Coin();
  const u8 id[] = {'f', 'u', 'z', 'z'};
  const bool withId = random.Coin();
  if (KeyBlobImportPrivate(static_cast<u32>(random.Below(10)), 1, token, extractable, withPublic,
                           withId ? id : nullptr, withId ? 4 : 0, data, length, &handle)) {
    KeyBlobRequire(handle != 0 && KeyBlobLiveObjects() >= 1 && KeyBlobLiveObjects() <= 2);
  } else {
    KeyBlobRequire(KeyBlobLiveObjects() == 0);
  }
  KeyBlobLiveObjects() = 0;
  if (KeyBlobImportPublic(1, random.Coin(), data, length, &handle, &keySpec)) {
    KeyBlobRequire(handle != 0 && KeyBlobLiveObjects() == 1 && keySpec >= 1 && keySpec <= 8);
  } else {
    KeyBlobRequire(KeyBlobLiveObjects() == 0);
  }
  HelperPkcs11RegisterWrapper(nullptr);
}

inline void KeyBlobFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  KeyBlobKey key;
  OsSetLastError(0);
  if (KeyBlobParsePublic(data, length, &key)) {
    KeyBlobCheck(key);
  } else {
    KeyBlobRequire(OsGetLastError() == 0x80090005);
  }
  const u32 keySpec = static_cast<u32>(random.Below(10));
  KeyBlobKey secret;
  if (KeyBlobParsePrivate(keySpec, data, length, &secret)) {
    KeyBlobRequire(keySpec >= 1 && keySpec <= 8);
    KeyBlobCheck(secret);
  } else {
    KeyBlobRequire(OsGetLastError() == 0x80090005);
  }
  KeyBlobImport(data, length, random);
}

}  // namespace fuzz
