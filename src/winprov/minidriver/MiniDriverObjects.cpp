/*
 * Wraps the PKCS#11 calls that search, read, write, create and destroy objects on a session the
 * caller supplies. Searches go through HelperPkcs11FindObjects, while the other calls fetch the
 * function list each time and check the entry they need before using it. Nothing is kept between
 * calls, and the writing calls hand back a CK_RV for the caller to judge.
 */
#include "winprov/minidriver/MiniDriverObjects.h"

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

// The answer of the calls with a CK_RV result when the function list or the needed entry is
// missing.
constexpr CK_RV kNotInitialized = 0x190;

}  // namespace

// 0 can stand for "no match" because PKCS#11 reserves it as the invalid handle.
u32 MdFindFirstObject(u32 session, CK_ATTRIBUTE* search, u32 count) {
  const std::vector<CK_OBJECT_HANDLE> found = HelperPkcs11FindObjects(session, search, count);
  return found.empty() ? 0 : static_cast<u32>(found.front());
}

std::vector<u32> MdFindObjects(u32 session, CK_ATTRIBUTE* search, u32 count) {
  const std::vector<CK_OBJECT_HANDLE> found = HelperPkcs11FindObjects(session, search, count);
  return std::vector<u32>(found.begin(), found.end());
}

std::vector<u32> MdFindKeyObjects(u32 session, u32 objectClass, const u8* keyId, u32 keyIdLength) {
  // Copied so that the attribute has the size of the PKCS#11 type, whatever the width of u32.
  CK_OBJECT_CLASS cls = objectClass;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, const_cast<u8*>(keyId), keyIdLength}};
  return MdFindObjects(session, search, 3);
}

bool MdReadAttribute(u32 session, u32 object, u32 type, std::vector<u8>* value) {
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (!f || !f->C_GetAttributeValue || !value) return false;
  // A null pValue asks for the length alone; the second call then fills a buffer of that size.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  // The second call may report a shorter value than the first, so the length it wrote decides.
  value->resize(attribute.ulValueLen);
  return true;
}

CK_RV MdSetAttribute(u32 session, u32 object, u32 type, const void* value, u32 length) {
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (!f || !f->C_SetAttributeValue) return kNotInitialized;
  CK_ATTRIBUTE attribute{type, const_cast<void*>(value), length};
  return f->C_SetAttributeValue(session, object, &attribute, 1);
}

CK_RV MdCreateObject(u32 session, CK_ATTRIBUTE* attributes, u32 count, u32* object) {
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  // Cleared before the first check, so a failed call leaves 0 and not an old handle.
  if (object) *object = 0;
  if (!f || !f->C_CreateObject) return kNotInitialized;
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = f->C_CreateObject(session, attributes, count, &handle);
  if (rv == CKR_OK && object) *object = static_cast<u32>(handle);
  return rv;
}

CK_RV MdDestroyObject(u32 session, u32 object) {
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (!f || !f->C_DestroyObject) return kNotInitialized;
  return f->C_DestroyObject(session, object);
}
