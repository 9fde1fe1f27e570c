// Certificate lists of the TLS engine.
#include "rpc/TlsCertificate.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "pki/DerCertificate.h"
#include "rpc/SerializePKCS11.h"

namespace {

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void FreeNode(TlsCertificate* node) {
  std::free(node->certificate);
  if (node->pin) {
    SecureWipe(node->pin, static_cast<u32>(std::strlen(node->pin)));
    std::free(node->pin);
  }
  std::free(node->access);
  delete node;
}

}  // namespace

TlsCertificate* TlsCertificateAdd(TlsCertificate* list, u32 slot, const char* pin, const char* access,
                                  const u8* der, u32 length) {
  if (!der || !length) return nullptr;
  TlsCertificate* node = new (std::nothrow) TlsCertificate{};
  if (!node) return nullptr;
  node->slot = slot;
  node->certificate = static_cast<u8*>(std::malloc(length));
  node->length = length;
  node->pin = CopyText(pin);
  node->access = CopyText(access);
  if (!node->certificate || (pin && !node->pin) || (access && !node->access)) {
    FreeNode(node);
    return nullptr;
  }
  std::memcpy(node->certificate, der, length);
  if (!list) return node;
  TlsCertificate* last = list;
  while (last->next) last = last->next;
  last->next = node;
  return list;
}

TlsCertificate* TlsCertificateCopy(TlsCertificate* list, const TlsCertificate* node) {
  if (!node) return nullptr;
  return TlsCertificateAdd(list, node->slot, node->pin, node->access, node->certificate, node->length);
}

TlsCertificate* TlsCertificateAddIssuers(TlsCertificate* list, const TlsCertificate* start,
                                         const TlsCertificate* pool) {
  const TlsCertificate* current = start ? start : list;
  // A chain is never longer than the pool: this also ends a loop of
  // certificates that name each other.
  u32 limit = 0;
  for (const TlsCertificate* p = pool; p; p = p->next) ++limit;
  while (current && limit--) {
    CDerCertificate subject;
    if (subject.Load(current->certificate, current->length) != 0 || subject.IsSelfIssued()) break;
    const TlsCertificate* issuer = nullptr;
    for (const TlsCertificate* p = pool; p && !issuer; p = p->next) {
      CDerCertificate candidate;
      if (candidate.Load(p->certificate, p->length) == 0 && subject.IsIssuedBy(candidate)) issuer = p;
    }
    if (!issuer) break;
    TlsCertificate* head = TlsCertificateCopy(list, issuer);
    if (!head) break;
    list = head;
    TlsCertificate* last = list;
    while (last->next) last = last->next;
    current = last;
  }
  return list;
}

void TlsCertificateFree(TlsCertificate* list) {
  while (list) {
    TlsCertificate* next = list->next;
    FreeNode(list);
    list = next;
  }
}

TlsCertificate* TlsCertificateLoad(CSerializePKCS11* p11, u32 slot, const char* access) {
  if (!p11) return nullptr;
  CK_SESSION_HANDLE session = 0;
  if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return nullptr;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certClass, sizeof certClass},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {0xFFFF000A, const_cast<char*>(access), access ? static_cast<CK_ULONG>(std::strlen(access)) : 0}};
  TlsCertificate* list = nullptr;
  if (p11->C_FindObjectsInit(session, templ, access ? 3 : 2) == CKR_OK) {
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG count = 0;
    p11->C_FindObjects(session, objects, 64, &count);
    p11->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
      if (p11->C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK || value.ulValueLen == 0) continue;
      u8* der = static_cast<u8*>(std::malloc(value.ulValueLen));
      if (!der) continue;
      value.pValue = der;
      if (p11->C_GetAttributeValue(session, objects[i], &value, 1) == CKR_OK) {
        TlsCertificate* head = TlsCertificateAdd(list, slot, nullptr, nullptr, der, value.ulValueLen);
        if (head) list = head;
      }
      std::free(der);
    }
  }
  p11->C_CloseSession(session);
  return list;
}
