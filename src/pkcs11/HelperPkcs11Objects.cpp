// The searches run through the process's PKCS#11 wrapper, so they work the
// same on the built-in provider and on an external library.
#include "pkcs11/HelperPkcs11Objects.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "pki/Der.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kIdMax = 64;
constexpr u32 kEncodeMax = 4096;
CK_BBOOL g_true = 1;

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const CK_FUNCTION_LIST* Fns() { return HelperPkcs11GetFunctions(); }

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

bool ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes* value) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions || !functions->C_GetAttributeValue) return false;
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK || a.ulValueLen == 0xFFFFFFFF) return false;
  value->assign(a.ulValueLen, 0);
  a.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

CK_SLOT_ID SlotOfSession(CK_SESSION_HANDLE session) {
  const CK_FUNCTION_LIST* functions = Fns();
  CK_SESSION_INFO info{};
  if (!functions || !functions->C_GetSessionInfo || functions->C_GetSessionInfo(session, &info) != CKR_OK)
    return 0;
  return info.slotID;
}

// The CKA_ID (at most 64 bytes) and CKA_TOKEN of an object.
bool ReadIdAndToken(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, u8 (&id)[kIdMax], CK_ULONG* idLength,
                    CK_BBOOL* token) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions || !functions->C_GetAttributeValue) return false;
  CK_ATTRIBUTE read[] = {Attr(CKA_ID, id, sizeof id), Attr(CKA_TOKEN, token, 1)};
  if (functions->C_GetAttributeValue(session, object, read, 2) != CKR_OK) return false;
  *idLength = read[0].ulValueLen;
  return true;
}

Bytes OctetString(const u8* bytes, u32 length) {
  Bytes element(length + 8);
  u32 size = static_cast<u32>(element.size());
  if (DerEncodeBytes(0x04, bytes, length, element.data(), &size) != 0) return {};
  element.resize(size);
  return element;
}

// The slots with a token, the preferred one moved to the front.
std::vector<CK_SLOT_ID> SlotOrder(CK_SLOT_ID preferred) {
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  std::vector<CK_SLOT_ID> order(slots, slots + count);
  std::free(slots);
  auto found = std::find(order.begin(), order.end(), preferred);
  if (preferred != 0 && found != order.end()) std::iter_swap(order.begin(), found);
  return order;
}

bool LoadCertificateKey(const u8* der, u32 length, CDerKeyPair* pair) {
  if (!der || length == 0) return false;
  CDerCertificate certificate;
  return certificate.Load(der, length) == 0 && certificate.GetPublicKey(*pair) == 0;
}

bool HasValue(const DerValue& value) { return value.data && value.length > 0; }

// The public key object of a decoded key in the session, created as a
// session object when asked.
bool FindPublicKey(CK_SESSION_HANDLE session, const CDerKeyPair& pair, bool create, CK_OBJECT_HANDLE* key) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return false;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  u32 keyType = 0;
  if (pair.GetKeyType(&keyType) != 0) return false;
  if (keyType == CKK_RSA && HasValue(pair.modulus.value) && HasValue(pair.publicExp.value)) {
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &keyClass, 4), Attr(CKA_KEY_TYPE, &keyType, 4),
                        Attr(CKA_MODULUS, pair.modulus.value.data, pair.modulus.value.length),
                        Attr(CKA_PUBLIC_EXPONENT, pair.publicExp.value.data, pair.publicExp.value.length),
                        Attr(CKA_ENCRYPT, &g_true, 1),
                        Attr(CKA_VERIFY, &g_true, 1),
                        Attr(CKA_VERIFY_RECOVER, &g_true, 1),
                        Attr(CKA_WRAP, &g_true, 1)};
    if (HelperPkcs11FindSingleObject(session, t, 3, key)) return true;
    return create && functions->C_CreateObject(session, t, 8, key) == CKR_OK;
  }
  if (keyType != CKK_EC || !HasValue(pair.pointX) || !HasValue(pair.pointY)) return false;
  // Inside the library a point is an OCTET STRING of X || Y; the external
  // library's adapter speaks the uncompressed form with the library.
  Bytes point(pair.pointX.data, pair.pointX.data + pair.pointX.length);
  point.insert(point.end(), pair.pointY.data, pair.pointY.data + pair.pointY.length);
  const Bytes form = OctetString(point.data(), static_cast<u32>(point.size()));
  if (form.empty()) return false;
  CK_ATTRIBUTE search[] = {Attr(CKA_CLASS, &keyClass, 4), Attr(CKA_KEY_TYPE, &keyType, 4),
                           Attr(CKA_EC_POINT, form.data(), form.size())};
  if (HelperPkcs11FindSingleObject(session, search, 3, key)) return true;
  if (!create || !pair.curve.der || pair.curve.length == 0) return false;
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &keyClass, 4),
                      Attr(CKA_KEY_TYPE, &keyType, 4),
                      Attr(CKA_EC_POINT, form.data(), form.size()),
                      Attr(CKA_EC_PARAMS, pair.curve.der, pair.curve.length),
                      Attr(CKA_VERIFY, &g_true, 1),
                      Attr(CKA_VERIFY_RECOVER, &g_true, 1),
                      Attr(CKA_DERIVE, &g_true, 1)};
  return functions->C_CreateObject(session, t, 7, key) == CKR_OK;
}

// Every token certificate of every present token, decoded.
std::vector<CertificateRecord*> TokenCertificates() {
  std::vector<CertificateRecord*> records;
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return records;
  for (CK_SLOT_ID slot : SlotOrder(0)) {
    CK_SESSION_HANDLE session = 0;
    if (HelperPkcs11OpenSession(slot, &session) != CKR_OK) continue;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &certificateClass, 4), Attr(CKA_TOKEN, &g_true, 1)};
    for (CK_OBJECT_HANDLE handle : HelperPkcs11FindObjects(session, t, 2)) {
      Bytes value;
      if (!ReadAttribute(session, handle, CKA_VALUE, &value) || value.empty()) continue;
      if (CertificateRecord* record = CertificateCreate(value.data(), static_cast<u32>(value.size()))) {
        record->tag = static_cast<u32>(slot);
        records.push_back(record);
      }
    }
    HelperPkcs11CloseSession(session);
  }
  return records;
}

bool SameEncoding(CertificateRecord* a, CertificateRecord* b) {
  u8* aBytes = nullptr;
  u8* bBytes = nullptr;
  u32 aLength = 0, bLength = 0;
  return a->cert.GetData(&aBytes, &aLength) == 0 && b->cert.GetData(&bBytes, &bLength) == 0 &&
         aLength == bLength && std::memcmp(aBytes, bBytes, aLength) == 0;
}

}  // namespace

bool HelperPkcs11FindSingleObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count,
                                  CK_OBJECT_HANDLE* object) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions || !functions->C_FindObjectsInit || session == 0) return false;
  if (functions->C_FindObjectsInit(session, search, count) != CKR_OK) return false;
  CK_OBJECT_HANDLE handle = 0;
  CK_ULONG found = 0;
  const CK_RV rv = functions->C_FindObjects(session, &handle, 1, &found);
  functions->C_FindObjectsFinal(session);
  if (rv != CKR_OK || found != 1) return false;
  if (object) *object = handle;
  return true;
}

bool HelperPkcs11FindKeyForObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool isPrivate,
                                  CK_OBJECT_HANDLE* key) {
  u8 id[kIdMax];
  CK_ULONG idLength = 0;
  CK_BBOOL token = 0;
  if (!ReadIdAndToken(session, object, id, &idLength, &token)) return false;
  CK_SESSION_HANDLE second = 0;
  if (token && HelperPkcs11OpenSession(SlotOfSession(session), &second) != CKR_OK) second = 0;
  CK_OBJECT_CLASS keyClass = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {Attr(CKA_ID, id, idLength), Attr(CKA_TOKEN, &token, 1), Attr(CKA_CLASS, &keyClass, 4)};
  const bool found = HelperPkcs11FindSingleObject(second ? second : session, t, 3, key);
  HelperPkcs11CloseSession(second);
  return found;
}

bool HelperPkcs11FindCertificateByValue(CK_SESSION_HANDLE session, const u8* der, u32 length,
                                        CK_OBJECT_HANDLE* handle) {
  if (session == 0 || !der || length == 0) return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &certificateClass, 4), Attr(CKA_VALUE, der, length),
                      Attr(CKA_TOKEN, &g_true, 1)};
  return HelperPkcs11FindSingleObject(session, t, 3, handle);
}

bool HelperPkcs11FindCertificateOnSlot(const u8* der, u32 length, CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                       CK_OBJECT_HANDLE* handle) {
  if (session) *session = 0;
  CK_SESSION_HANDLE own = 0;
  if (HelperPkcs11OpenSession(slot, &own) != CKR_OK) return false;
  if (!HelperPkcs11FindCertificateByValue(own, der, length, handle)) {
    HelperPkcs11CloseSession(own);
    return false;
  }
  if (session) {
    *session = own;
  } else {
    HelperPkcs11CloseSession(own);
  }
  return true;
}

bool HelperPkcs11FindCertificate(const u8* der, u32 length, CK_SLOT_ID* preferred, CK_SESSION_HANDLE* session,
                                 CK_OBJECT_HANDLE* handle) {
  if (session) *session = 0;
  for (CK_SLOT_ID slot : SlotOrder(preferred ? *preferred : 0)) {
    if (!HelperPkcs11FindCertificateOnSlot(der, length, slot, session, handle)) continue;
    if (preferred) *preferred = slot;
    return true;
  }
  return false;
}

bool HelperPkcs11FindCertificateAnySlot(const u8* der, u32 length, CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                        CK_OBJECT_HANDLE* handle) {
  if (HelperPkcs11EnsureInitialized() != CKR_OK) return false;
  if (slot != 0) return HelperPkcs11FindCertificateOnSlot(der, length, slot, session, handle);
  return HelperPkcs11FindCertificate(der, length, &slot, session, handle);
}

bool HelperPkcs11FindCertificateAndKeyOnSlot(CK_SLOT_ID slot, const u8* der, u32 length, bool isPrivate,
                                             CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  if (session) *session = 0;
  CK_SESSION_HANDLE own = 0;
  CK_OBJECT_HANDLE certificate = 0;
  if (!HelperPkcs11FindCertificateOnSlot(der, length, slot, &own, &certificate)) return false;
  if (!HelperPkcs11FindKeyForObject(own, certificate, isPrivate, key)) {
    HelperPkcs11CloseSession(own);
    return false;
  }
  if (session) {
    *session = own;
  } else {
    HelperPkcs11CloseSession(own);
  }
  return true;
}

bool HelperPkcs11FindCertificateAndKey(const u8* der, u32 length, bool isPrivate, CK_SLOT_ID* preferred,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  if (session) *session = 0;
  for (CK_SLOT_ID slot : SlotOrder(preferred ? *preferred : 0)) {
    CK_SESSION_HANDLE own = 0;
    CK_OBJECT_HANDLE certificate = 0;
    if (!HelperPkcs11FindCertificateOnSlot(der, length, slot, &own, &certificate)) continue;
    if (preferred) *preferred = slot;
    if (HelperPkcs11FindKeyForObject(own, certificate, isPrivate, key)) {
      if (session) {
        *session = own;
      } else {
        HelperPkcs11CloseSession(own);
      }
      return true;
    }
    HelperPkcs11CloseSession(own);
  }
  return false;
}

bool HelperPkcs11FindKeyByPublicKey(const u8* der, u32 length, CK_SESSION_HANDLE session, bool create,
                                    CK_OBJECT_HANDLE* key) {
  CDerKeyPair pair;
  return LoadCertificateKey(der, length, &pair) && FindPublicKey(session, pair, create, key);
}

bool HelperPkcs11FindKeyByKeyPair(const u8* der, u32 length, CK_SESSION_HANDLE session, bool create,
                                  CK_OBJECT_HANDLE* key) {
  CDerKeyPair pair;
  return der && length && pair.Load(der, length) == 0 && FindPublicKey(session, pair, create, key);
}

bool HelperPkcs11FindPublicKeyOnSlot(const u8* der, u32 length, bool create, CK_SLOT_ID slot,
                                     CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  if (session) *session = 0;
  CDerKeyPair pair;
  if (!LoadCertificateKey(der, length, &pair)) return false;
  if (slot == 0) slot = HelperPkcs11SelectSlot();
  CK_SESSION_HANDLE own = 0;
  if (slot == 0 || HelperPkcs11OpenSession(slot, &own) != CKR_OK) return false;
  if (!FindPublicKey(own, pair, create, key)) {
    HelperPkcs11CloseSession(own);
    return false;
  }
  if (session) {
    *session = own;
  } else {
    HelperPkcs11CloseSession(own);
  }
  return true;
}

bool HelperPkcs11FindPublicKeyForCertificate(const u8* der, u32 length, bool create, CK_SLOT_ID* preferred,
                                             CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  if (session) *session = 0;
  for (CK_SLOT_ID slot : SlotOrder(preferred ? *preferred : 0)) {
    if (!HelperPkcs11FindPublicKeyOnSlot(der, length, create, slot, session, key)) continue;
    if (preferred) *preferred = slot;
    return true;
  }
  return false;
}

bool HelperPkcs11FindKeyById(CK_SESSION_HANDLE session, const u8* id, u32 idLength, bool isPrivate,
                             CK_OBJECT_HANDLE* key) {
  CK_OBJECT_CLASS keyClass = isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &keyClass, 4), Attr(CKA_TOKEN, &g_true, 1), Attr(CKA_ID, id, idLength)};
  return HelperPkcs11FindSingleObject(session, t, 3, key);
}

bool HelperPkcs11FindKeyByIdText(CK_SESSION_HANDLE session, const char* text, bool isPrivate,
                                 CK_OBJECT_HANDLE* key) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  Bytes id(reinterpret_cast<const u8*>(text), reinterpret_cast<const u8*>(text) + length);
  if (length >= 4 && length % 2 == 0 && text[0] == '0' && text[1] == 'x') {
    Bytes decoded;
    bool ok = true;
    for (size_t i = 2; i < length && ok; i += 2) {
      const int high = HexNibble(text[i]);
      const int low = HexNibble(text[i + 1]);
      ok = high >= 0 && low >= 0;
      decoded.push_back(static_cast<u8>(high << 4 | low));
    }
    if (ok) id = decoded;
  }
  return HelperPkcs11FindKeyById(session, id.data(), static_cast<u32>(id.size()), isPrivate, key);
}

bool HelperPkcs11OpenAndFindKeyById(CK_SLOT_ID slot, const char* text, bool isPrivate,
                                    CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  CK_SESSION_HANDLE own = 0;
  if (session) *session = 0;
  if (HelperPkcs11OpenSession(slot, &own) != CKR_OK) return false;
  const bool found = HelperPkcs11FindKeyByIdText(own, text, isPrivate, key);
  if (session) {
    *session = own;
  } else {
    HelperPkcs11CloseSession(own);
  }
  return found;
}

bool HelperPkcs11HasPublicKeyWithId(CK_SLOT_ID slot, const u8* id, u32 idLength) {
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(slot, &session) != CKR_OK) return false;
  CK_OBJECT_HANDLE key = 0;
  const bool found = HelperPkcs11FindKeyById(session, id, idLength, false, &key);
  HelperPkcs11CloseSession(session);
  return found;
}

bool HelperPkcs11FindCertificateById(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_OBJECT_HANDLE* handle) {
  u8 id[kIdMax];
  CK_ULONG idLength = 0;
  CK_BBOOL token = 0;
  if (!ReadIdAndToken(session, object, id, &idLength, &token)) return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {Attr(CKA_ID, id, idLength), Attr(CKA_TOKEN, &token, 1),
                      Attr(CKA_CLASS, &certificateClass, 4)};
  return HelperPkcs11FindSingleObject(session, t, 3, handle);
}

bool HelperPkcs11GetBoolAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  const CK_FUNCTION_LIST* functions = Fns();
  CK_BBOOL value = 0;
  CK_ATTRIBUTE a = Attr(type, &value, 1);
  return functions && functions->C_GetAttributeValue &&
         functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK && value != 0;
}

bool HelperPkcs11ReadKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, u32* type) {
  const CK_FUNCTION_LIST* functions = Fns();
  u32 value = 0;
  CK_ATTRIBUTE a = Attr(CKA_KEY_TYPE, &value, 4);
  if (!functions || !functions->C_GetAttributeValue ||
      functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
    return false;
  if (type) *type = value;
  return true;
}

bool HelperPkcs11GetSignatureSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, u32* size) {
  u32 type = 0;
  const CK_FUNCTION_LIST* functions = Fns();
  if (!size || !functions || !functions->C_GetAttributeValue || !HelperPkcs11ReadKeyType(session, key, &type))
    return false;
  if (type != CKK_RSA && type != CKK_EC) return false;
  CK_ATTRIBUTE a = Attr(type == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT, nullptr, 0);
  if (functions->C_GetAttributeValue(session, key, &a, 1) != CKR_OK || a.ulValueLen == static_cast<CK_ULONG>(-1))
    return false;
  if (type == CKK_RSA) {
    *size = static_cast<u32>(a.ulValueLen);
    return *size != 0;
  }
  if (a.ulValueLen <= 2) return false;
  *size = static_cast<u32>(a.ulValueLen - 2);
  return true;
}

u32 HelperPkcs11GetKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  u32 type = 0;
  return HelperPkcs11ReadKeyType(session, object, &type) ? type : 0;
}

u32 HelperPkcs11GetKeyUsageBits(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  const u32 type = HelperPkcs11GetKeyType(session, key);
  u32 bits = 0;
  if (type == CKK_RSA) {
    if (HelperPkcs11GetBoolAttribute(session, key, CKA_VERIFY)) bits |= 0x80;
    if (HelperPkcs11GetBoolAttribute(session, key, CKA_WRAP)) bits |= 0x20;
    if (HelperPkcs11GetBoolAttribute(session, key, CKA_ENCRYPT)) bits |= 0x10;
    return bits;
  }
  if (type == CKK_EC) {
    if (HelperPkcs11GetBoolAttribute(session, key, CKA_VERIFY)) bits |= 0x80;
    if (HelperPkcs11GetBoolAttribute(session, key, CKA_DERIVE)) bits |= 0x08;
    return bits;
  }
  return type;
}

u8 HelperPkcs11GetCertificateKeyUsageById(CK_SESSION_HANDLE session, const u8* id, u32 idLength) {
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {Attr(CKA_TOKEN, &g_true, 1), Attr(CKA_CLASS, &certificateClass, 4),
                      Attr(CKA_ID, id, idLength)};
  CK_OBJECT_HANDLE certificate = 0;
  Bytes value;
  u8 usage = 0;
  if (HelperPkcs11FindSingleObject(session, t, 3, &certificate) &&
      ReadAttribute(session, certificate, CKA_VALUE, &value) && !value.empty()) {
    CertificateGetKeyUsage(value.data(), static_cast<u32>(value.size()), &usage);
  }
  return usage;
}

bool HelperPkcs11IsKeyPublic(const u8* der, u32 length) {
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!HelperPkcs11FindCertificateAndKey(der, length, true, &slot, &session, &key)) return false;
  const bool isPrivate = HelperPkcs11GetBoolAttribute(session, key, CKA_PRIVATE);
  HelperPkcs11CloseSession(session);
  return !isPrivate;
}

bool HelperPkcs11IsObjectKeyPublic(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_OBJECT_HANDLE key = 0;
  return HelperPkcs11FindKeyForObject(session, object, true, &key) &&
         !HelperPkcs11GetBoolAttribute(session, key, CKA_PRIVATE);
}

bool HelperPkcs11HasCertificateKey(CK_SLOT_ID* slot, const u8* der, u32 length) {
  CK_SLOT_ID where = slot ? *slot : 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  const bool found = HelperPkcs11FindCertificateAndKey(der, length, false, &where, &session, &key);
  HelperPkcs11CloseSession(session);
  if (found && slot) *slot = where;
  return found;
}

bool HelperPkcs11EncodePublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool keepCurve, u8** der,
                                 u32* length) {
  if (!der || !length) return false;
  *der = nullptr;
  *length = 0;
  CDerKeyPair pair;
  Bytes first, second;
  const u32 type = HelperPkcs11GetKeyType(session, key);
  if (type == CKK_RSA) {
    if (!ReadAttribute(session, key, CKA_MODULUS, &first) || !ReadAttribute(session, key, CKA_PUBLIC_EXPONENT, &second))
      return false;
    if (pair.SetRsaPublicKey(second.data(), static_cast<u32>(second.size()), first.data(),
                             static_cast<u32>(first.size()), 0) != 0)
      return false;
  } else if (type == CKK_EC) {
    if (!ReadAttribute(session, key, CKA_EC_PARAMS, &first) || !ReadAttribute(session, key, CKA_EC_POINT, &second))
      return false;
    if (pair.SetEcPoint(keepCurve ? first.data() : nullptr, keepCurve ? static_cast<u32>(first.size()) : 0,
                        second.data(), static_cast<u32>(second.size()), nullptr, 0) != 0)
      return false;
  } else {
    return false;
  }
  u8* out = static_cast<u8*>(std::malloc(kEncodeMax));
  u32 size = kEncodeMax;
  if (!out || pair.Encode(out, &size) != 0) {
    std::free(out);
    return false;
  }
  *der = out;
  *length = size;
  return true;
}

bool HelperPkcs11SetKeyPairId(CK_SESSION_HANDLE session, u32 keyType, CK_OBJECT_HANDLE publicKey,
                              CK_OBJECT_HANDLE privateKey, const u8* id, u32 idLength) {
  Bytes existing, value;
  ReadAttribute(session, publicKey, CKA_ID, &existing);
  const CK_ATTRIBUTE_TYPE valueType = keyType == CKK_EC ? CKA_EC_POINT : CKA_MODULUS;
  if (!existing.empty() || !ReadAttribute(session, publicKey, valueType, &value) || value.empty()) return false;
  u8 digest[8];
  if (!id || idLength == 0) {
    u32 size = sizeof digest;
    if (!CertificateGetSha1(value.data(), static_cast<u32>(value.size()), digest, &size)) return false;
    id = digest;
    idLength = size;
  }
  const CK_FUNCTION_LIST* functions = Fns();
  CK_ATTRIBUTE a = Attr(CKA_ID, id, idLength);
  if (functions->C_SetAttributeValue(session, privateKey, &a, 1) != CKR_OK ||
      functions->C_SetAttributeValue(session, publicKey, &a, 1) != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to update CKA_ID value");
    return false;
  }
  return true;
}

bool HelperPkcs11IsIssuedBy(const u8* certificate, u32 length, const u8* issuer, u32 issuerLength,
                            bool* issuerSelfIssued) {
  if (issuerSelfIssued) *issuerSelfIssued = false;
  CDerCertificate subject, candidate;
  if (!certificate || !issuer || subject.Load(certificate, length) != 0 ||
      candidate.Load(issuer, issuerLength) != 0)
    return false;
  if (issuerSelfIssued) *issuerSelfIssued = candidate.IsSelfIssued();
  return subject.IsIssuedBy(candidate);
}

bool HelperPkcs11ExtendChainFromTokens(CertificateRecord** certificates, u32 room, u32* count) {
  if (!certificates || !count || *count == 0 || room <= 1) return false;
  if (*count >= room) return *count > 1;
  std::vector<CertificateRecord*> tokens = TokenCertificates();
  while (*count < room) {
    CertificateRecord* last = certificates[*count - 1];
    if (last->cert.IsSelfIssued()) break;
    CertificateRecord* issuer = nullptr;
    for (CertificateRecord* candidate : tokens) {
      if (SameEncoding(candidate, last) || !last->cert.IsIssuedBy(candidate->cert)) continue;
      issuer = candidate;
      break;
    }
    if (!issuer) break;
    CertificateRecord* copy = CertificateDuplicate(issuer);
    if (!copy) break;
    certificates[(*count)++] = copy;
  }
  for (CertificateRecord* record : tokens) CertificateFree(record);
  return *count > 1;
}

bool HelperPkcs11TemplateHasType(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; attributes && i < count; ++i) {
    if (attributes[i].type == type) return true;
  }
  return false;
}

bool HelperPkcs11TemplateUlongEquals(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                     u32 value) {
  for (CK_ULONG i = 0; attributes && i < count; ++i) {
    if (attributes[i].type != type) continue;
    u32 stored = 0;
    if (attributes[i].ulValueLen != 4 || !attributes[i].pValue) return false;
    std::memcpy(&stored, attributes[i].pValue, 4);
    return stored == value;
  }
  return false;
}
