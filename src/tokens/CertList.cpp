#include "tokens/CertList.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"

namespace {

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

bool ReadAttribute(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<u8>* value) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(a.ulValueLen, 0);
  if (a.ulValueLen == 0) return true;
  a.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

CertListEntry** Tail(CertListEntry** list) {
  while (*list) list = &(*list)->next;
  return list;
}

}  // namespace

CertListEntry* CertListReadSlot(u32 slotId, CertListEntry* list) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return list;
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return list;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[2] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}, {CKA_TOKEN, &yes, 1}};
  std::vector<CK_OBJECT_HANDLE> objects;
  if (functions->C_FindObjectsInit(session, search, 2) == CKR_OK) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    while (functions->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1)
      objects.push_back(object);
    functions->C_FindObjectsFinal(session);
  }
  CertListEntry** tail = Tail(&list);
  for (CK_OBJECT_HANDLE object : objects) {
    std::vector<u8> value, id;
    if (!ReadAttribute(functions, session, object, CKA_VALUE, &value) || value.empty()) continue;
    CertificateRecord* record = CertificateCreate(value.data(), static_cast<u32>(value.size()));
    if (!record) continue;
    record->tag = slotId;
    auto* entry = static_cast<CertListEntry*>(std::calloc(1, sizeof(CertListEntry)));
    if (!entry) {
      CertificateFree(record);
      continue;
    }
    entry->certificate = record;
    entry->slotId = slotId;
    if (ReadAttribute(functions, session, object, CKA_ID, &id) && !id.empty()) {
      entry->keyId = static_cast<u8*>(std::malloc(id.size() + 1));
      if (entry->keyId) {
        std::memcpy(entry->keyId, id.data(), id.size());
        entry->keyId[id.size()] = 0;
        entry->keyIdLength = static_cast<u32>(id.size());
      }
    }
    *tail = entry;
    tail = &entry->next;
  }
  functions->C_CloseSession(session);
  return list;
}

CertListEntry* CertListReadSource(u32 mode) {
  const u32 source = mode & 0xF0;
  if (source != 0x00 && source != 0x20) return nullptr;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return nullptr;
  CK_ULONG count = 0;
  if (functions->C_GetSlotList(1, nullptr, &count) != CKR_OK || count == 0) return nullptr;
  std::vector<CK_SLOT_ID> slots(count);
  if (functions->C_GetSlotList(1, slots.data(), &count) != CKR_OK) return nullptr;
  CertListEntry* list = nullptr;
  for (CK_ULONG i = 0; i < count && i < slots.size(); ++i) list = CertListReadSlot(slots[i], list);
  return list;
}

bool CertListSetText(char** field, const char* text) {
  char* copy = CopyText(text);
  if (text && !copy) return false;
  std::free(*field);
  *field = copy;
  return true;
}

CertListEntry* CertListCopyEntry(const CertListEntry* entry) {
  if (!entry) return nullptr;
  auto* copy = static_cast<CertListEntry*>(std::calloc(1, sizeof(CertListEntry)));
  if (!copy) return nullptr;
  copy->certificate = entry->certificate ? CertificateDuplicate(entry->certificate) : nullptr;
  copy->providerName = CopyText(entry->providerName);
  copy->providerType = entry->providerType;
  copy->containerName = CopyText(entry->containerName);
  copy->keySpec = entry->keySpec;
  copy->slotId = entry->slotId;
  copy->readerName = CopyText(entry->readerName);
  copy->tokenSerial = CopyText(entry->tokenSerial);
  copy->tokenFlags = entry->tokenFlags;
  copy->flags = entry->flags;
  if (entry->keyId) {
    copy->keyId = static_cast<u8*>(std::malloc(entry->keyIdLength + 1));
    if (copy->keyId) {
      std::memcpy(copy->keyId, entry->keyId, entry->keyIdLength + 1);
      copy->keyIdLength = entry->keyIdLength;
    }
  }
  if ((entry->certificate && !copy->certificate) || (entry->keyId && !copy->keyId)) {
    CertListFree(copy);
    return nullptr;
  }
  return copy;
}

CertListEntry* CertListCopyMatching(const CertListEntry* list, u32 slotId) {
  CertListEntry* copy = nullptr;
  CertListEntry** tail = &copy;
  for (; list; list = list->next) {
    if (slotId != 0 && list->slotId != slotId) continue;
    CertListEntry* entry = CertListCopyEntry(list);
    if (!entry) continue;
    *tail = entry;
    tail = &entry->next;
  }
  return copy;
}

void CertListFree(CertListEntry* list) {
  while (list) {
    CertListEntry* next = list->next;
    CertListFree(list->children);
    if (list->certificate) CertificateFree(list->certificate);
    std::free(list->providerName);
    std::free(list->containerName);
    std::free(list->readerName);
    std::free(list->tokenSerial);
    std::free(list->keyId);
    std::free(list);
    list = next;
  }
}
