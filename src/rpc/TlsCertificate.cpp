// Certificate lists of the TLS engine.
#include "rpc/TlsCertificate.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pki/Certificate.h"
#include "pki/CertificateChain.h"
#include "pki/DerCertificate.h"
#include "rpc/SerializePKCS11.h"

namespace {

// Null in gives null out, so a caller that must tell "no text" from "out of memory" has to look at
// its argument too, as TlsCertificateAdd does.
char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// Frees this node only and doesn't follow next. It also serves a half-built node whose copies
// partly failed, since free accepts null.
void FreeNode(TlsCertificate* node) {
  std::free(node->certificate);
  if (node->pin) {
    // The wipe measures the PIN by its terminator, so it has to come before the free.
    SecureWipe(node->pin, static_cast<u32>(std::strlen(node->pin)));
    std::free(node->pin);
  }
  std::free(node->access);
  delete node;
}

// One DER length at p (after the tag); false when it runs past end.
bool DerLength(const u8*& p, const u8* end, u32* length) {
  if (p >= end) return false;
  u32 n = *p++;
  // Below 0x80 the first byte is the length itself; otherwise its low seven bits count the length
  // bytes that follow. 82 01 0A means two bytes and gives 266. A count of zero (indefinite form)
  // or above three is refused, so n stays within 24 bits and the shifts can't overflow.
  if (n & 0x80) {
    const u32 bytes = n & 0x7F;
    if (bytes == 0 || bytes > 3 || static_cast<u32>(end - p) < bytes) return false;
    n = 0;
    for (u32 i = 0; i < bytes; ++i) n = n << 8 | *p++;
  }
  // On success p stands on the content and p + length doesn't pass end, which lets callers step
  // over an element without another check.
  if (n > static_cast<u32>(end - p)) return false;
  *length = n;
  return true;
}

// Folds only ASCII A to Z, independent of the locale. Both lengths are passed in because names
// inside DER have no terminator.
bool SameLetters(const char* a, u32 aLength, const char* b, u32 bLength) {
  if (aLength != bLength) return false;
  for (u32 i = 0; i < aLength; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A name of the certificate against the host; "*." stands for exactly one
// leftmost label.
bool NameMatches(const char* name, u32 length, const char* host) {
  const u32 hostLength = static_cast<u32>(std::strlen(host));
  if (length > 2 && name[0] == '*' && name[1] == '.') {
    const char* dot = std::strchr(host, '.');
    if (!dot || dot == host) return false;
    return SameLetters(name + 1, length - 1, dot, static_cast<u32>(hostLength - (dot - host)));
  }
  return SameLetters(name, length, host, hostLength);
}

bool NamesHost(CDerCertificate& certificate, const char* host) {
  if (!host || !host[0]) return false;
  const u8* value = nullptr;
  u32 valueLength = 0;
  if (certificate.GetExtension("2.5.29.17", &value, &valueLength) == kDerOk && value && valueLength) {
    const u8* p = value;
    const u8* end = value + valueLength;
    u32 n = 0;
    // Peels off an OCTET STRING around the extension value if there is one, so the SEQUENCE is
    // found with or without it.
    if (*p == 0x04 && (++p, DerLength(p, end, &n))) end = p + n;
    if (p < end && *p == 0x30 && (++p, DerLength(p, end, &n))) {
      end = p + n;
      bool anyDns = false;
      while (p < end) {
        const u8 tag = *p++;
        if (!DerLength(p, end, &n)) return false;
        // Tag 0x82 is a DNS name; other kinds, such as IP addresses, are stepped over by their
        // length.
        if (tag == 0x82) {
          anyDns = true;
          if (NameMatches(reinterpret_cast<const char*>(p), n, host)) return true;
        }
        p += n;
      }
      // Once a DNS name is present, the list alone decides and the common name is not consulted. A
      // list with only other kinds of names falls through to it.
      if (anyDns) return false;
    }
  }
  char common[256];
  // The attribute is asked for by short name, then by OID; the first non-empty answer decides,
  // even when it doesn't match.
  for (const char* key : {"CN", "2.5.4.3"})
    if (certificate.GetNameAttribute(true, key, common, sizeof common) == kDerOk && common[0])
      return NameMatches(common, static_cast<u32>(std::strlen(common)), host);
  return false;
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
  // A null copy counts as a failure only when a text was given. The node is linked after this
  // check, so a failure leaves the list untouched.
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

// Copies this one node, not those after it. A null result leaves the old list with the caller, who
// must keep its own pointer to free it.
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
    // The first match in pool order wins; pool entries that don't parse are passed over.
    for (const TlsCertificate* p = pool; p && !issuer; p = p->next) {
      CDerCertificate candidate;
      if (candidate.Load(p->certificate, p->length) == 0 && subject.IsIssuedBy(candidate)) issuer = p;
    }
    if (!issuer) break;
    TlsCertificate* head = TlsCertificateCopy(list, issuer);
    // When memory runs out, the chain built so far is still returned.
    if (!head) break;
    list = head;
    TlsCertificate* last = list;
    while (last->next) last = last->next;
    // The copy just appended is the list's tail, and the next round looks for its issuer.
    current = last;
  }
  return list;
}

void TlsCertificateFree(TlsCertificate* list) {
  while (list) {
    // The link must be read before FreeNode deletes the node that holds it.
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
  // The access attribute is last in the template, so a count of 2 leaves it out of the search.
  if (p11->C_FindObjectsInit(session, templ, access ? 3 : 2) == CKR_OK) {
    CK_OBJECT_HANDLE objects[64];
    CK_ULONG count = 0;
    p11->C_FindObjects(session, objects, 64, &count);
    p11->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < count; ++i) {
      // The first call, with a null pointer, only asks for the length; the second fills the
      // buffer. An object that fails either call is skipped and the rest still load.
      CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
      if (p11->C_GetAttributeValue(session, objects[i], &value, 1) != CKR_OK || value.ulValueLen == 0) continue;
      u8* der = static_cast<u8*>(std::malloc(value.ulValueLen));
      if (!der) continue;
      value.pValue = der;
      if (p11->C_GetAttributeValue(session, objects[i], &value, 1) == CKR_OK) {
        TlsCertificate* head = TlsCertificateAdd(list, slot, nullptr, nullptr, der, value.ulValueLen);
        if (head) list = head;
      }
      // TlsCertificateAdd made its own copy, so the buffer is freed whether or not the add
      // succeeded.
      std::free(der);
    }
  }
  p11->C_CloseSession(session);
  return list;
}

bool TlsCertificateCheckChain(const TlsCertificate* chain, const TlsCertificate* anchors, const char* hostName) {
  if (!chain || !anchors) {
    TraceMessage("TLS - No trust anchor for the server chain");
    return false;
  }
  bool ok = true;
  CertificateRecord* first = CertificateCreate(chain->certificate, chain->length);
  CertificateRecord* current = first;
  if (!current || !NamesHost(current->cert, hostName)) {
    TraceMessage("TLS - Server certificate does not name '%s'", hostName ? hostName : "");
    ok = false;
  }
  bool anchored = false;
  // At the start of each round current is the parsed form of node. With leaf and intermediate sent
  // and the root as anchor, round one checks the leaf against the intermediate, and round two
  // finds the intermediate signed by the root. Certificates after that point are not looked at.
  for (const TlsCertificate* node = chain; ok && node && !anchored; node = node->next) {
    // Runs before the anchor comparison, so an anchor sent along must be within its validity too.
    if (!current->cert.IsTimeValid()) {
      TraceMessage("TLS - Server chain out of its validity");
      ok = false;
      break;
    }
    // An anchor sent along ends the chain.
    for (const TlsCertificate* a = anchors; a && !anchored; a = a->next)
      anchored = a->length == node->length && std::memcmp(a->certificate, node->certificate, a->length) == 0;
    if (anchored) break;
    for (const TlsCertificate* a = anchors; a && !anchored; a = a->next) {
      CertificateRecord* anchor = CertificateCreate(a->certificate, a->length);
      anchored = anchor && anchor->cert.IsTimeValid() && current->cert.IsIssuedBy(anchor->cert) &&
                 CertificateVerifySignature(current, anchor);
      CertificateFree(anchor);
    }
    if (anchored) break;
    if (!node->next) {
      TraceMessage("TLS - Server chain leads to no trust anchor");
      ok = false;
      break;
    }
    CertificateRecord* issuer = CertificateCreate(node->next->certificate, node->next->length);
    // If the issuer doesn't parse, ok turns false and the loop ends before the null current is
    // used.
    ok = issuer && current->cert.IsIssuedBy(issuer->cert) && CertificateVerifySignature(current, issuer);
    if (!ok) TraceMessage("TLS - Server chain broken");
    // The first record is freed after the loop, so it is left out here to avoid freeing it twice.
    if (current != first) CertificateFree(current);
    current = issuer;
  }
  if (current != first) CertificateFree(current);
  CertificateFree(first);
  return ok && anchored;
}
