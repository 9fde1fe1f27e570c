#include "pki/CertListFilters.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

constexpr u8 kNoKeyUsageTest = 255;
constexpr u32 kValidityTextSize = 32;

const char* Shown(const char* text) { return text ? text : "[null]"; }

void TraceSkip(const CertListEntry* entry, const char* why) {
  TraceMessage("Helper - Skip certificate '%s/%s' (%s)", Shown(entry->providerName),
               Shown(entry->containerName), why);
}

void TraceSkipBad(const CertListEntry* entry, const char* what) {
  TraceMessage("Helper - Skip certificate '%s/%s' (bad %s)", Shown(entry->providerName),
               Shown(entry->containerName), what);
}

void TraceSkipRule(const CertListEntry* entry, const char* rule) {
  TraceMessage("Helper - Skip certificate '%s/%s' (not matching '%s')", Shown(entry->providerName),
               Shown(entry->containerName), rule);
}

bool IsCaEntry(const CertListEntry* entry) {
  return entry->certificate && entry->certificate->cert.IsCa(false);
}

// Unlinks and destroys every top-level entry the test answers true for; the
// scan goes on with the entry that followed it.
template <typename Drop>
CertListEntry* DropWhere(CertListEntry* list, Drop drop) {
  CertListEntry** link = &list;
  while (*link) {
    CertListEntry* entry = *link;
    if (!drop(entry)) {
      link = &entry->next;
      continue;
    }
    *link = entry->next;
    entry->next = nullptr;
    CertListFree(entry);
  }
  return list;
}

u32 KeyUsageBits(CertificateRecord* record) {
  u32 bits = 0;
  if (record) record->cert.GetKeyUsageBits(&bits);
  return bits;
}

std::string NotAfterText(CertificateRecord* record) {
  char notBefore[kValidityTextSize] = {};
  char notAfter[kValidityTextSize] = {};
  if (!record ||
      !record->cert.GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, false, false))
    return std::string();
  return notAfter;
}

bool SameSubject(CertificateRecord* a, CertificateRecord* b) {
  if (!a || !b) return false;
  const DerValue& x = a->cert.subject;
  const DerValue& y = b->cert.subject;
  return x.data && y.data && x.length == y.length && std::memcmp(x.data, y.data, x.length) == 0;
}

// The entry of the pair that goes: the earlier notAfter, compared byte by
// byte over the length of the first one's text; on a tie the later entry.
CertListEntry* OlderOf(CertListEntry* first, CertListEntry* later) {
  const std::string a = NotAfterText(first->certificate);
  const std::string b = NotAfterText(later->certificate);
  const size_t n = a.size();
  const int order = std::memcmp(a.c_str(), b.c_str(), std::min(n, b.size() + 1));
  return order < 0 ? first : later;
}

// The filter text's key usage: decimal or "0x" hexadecimal; empty: none.
u8 KeyUsageField(const std::string& field) {
  if (field.empty()) return kNoKeyUsageTest;
  return static_cast<u8>(ParseNumber(field.c_str()));
}

}  // namespace

CertListEntry* CertListFilter(CertListEntry* list, u8 keyUsage, const char* authorityKeyId,
                              const char* issuerPattern, const char* subjectPattern, bool removeDuplicates,
                              bool skipCa) {
  list = DropWhere(list, [&](CertListEntry* entry) {
    if (skipCa && IsCaEntry(entry)) {
      TraceSkip(entry, "ca");
      return true;
    }
    const char* failing = nullptr;
    if (CertificateCheckFilter(entry->certificate, keyUsage, authorityKeyId, issuerPattern, subjectPattern,
                               &failing))
      return false;
    TraceSkipBad(entry, failing ? failing : "certificate");
    return true;
  });
  return removeDuplicates ? CertListRemoveDuplicates(list) : list;
}

CertListEntry* CertListFilterByText(CertListEntry* list, const char* filterText, bool removeDuplicates) {
  if (!filterText || !filterText[0]) return list;
  if (filterText[0] == '{') return CertListFilterByRule(list, filterText, removeDuplicates);
  std::string fields[4];
  const std::string text = filterText;
  size_t start = 0;
  for (u32 i = 0; i < 4 && start <= text.size(); ++i) {
    const size_t end = std::min(text.find(';', start), text.size());
    fields[i] = text.substr(start, end - start);
    start = end + 1;
  }
  return CertListFilter(list, KeyUsageField(fields[3]), fields[0].c_str(), fields[1].c_str(),
                        fields[2].c_str(), removeDuplicates, true);
}

CertListEntry* CertListFilterByRule(CertListEntry* list, const char* rule, bool removeDuplicates) {
  list = DropWhere(list, [&](CertListEntry* entry) {
    if (CertificateMatchRule(entry->certificate, rule)) return false;
    TraceSkipRule(entry, Shown(rule));
    return true;
  });
  return removeDuplicates ? CertListRemoveDuplicates(list) : list;
}

CertListEntry* CertListFilterKeyType(CertListEntry* list, u32 keyTypes) {
  if (keyTypes == 0) return list;
  return DropWhere(list, [&](CertListEntry* entry) {
    const int type = entry->certificate ? entry->certificate->cert.GetKeyType() : -1;
    const bool admitted = (type == 0 && (keyTypes & 1)) || (type == 3 && (keyTypes & 2));
    if (!admitted) TraceSkipBad(entry, "key type");
    return !admitted;
  });
}

CertListEntry* CertListRemoveDuplicates(CertListEntry* list) {
  CertListEntry* first = list;
  while (first) {
    CertListEntry* same = first->next;
    while (same && !SameSubject(first->certificate, same->certificate)) same = same->next;
    // Only the first entry of the same subject counts, whatever its usage.
    if (!same || KeyUsageBits(first->certificate) != KeyUsageBits(same->certificate)) {
      first = first->next;
      continue;
    }
    CertListEntry* dropped = OlderOf(first, same);
    TraceSkip(dropped, "duplicate");
    list = CertListRemoveEntry(list, dropped);
    CertListFree(dropped);
    first = list;
  }
  return list;
}

CertListEntry* CertListFilterTokens(CertListEntry* list, u8 requiredUsage, u8 forbiddenUsage, u32 tokenKinds,
                                    const char* rule) {
  const bool withRule = rule && rule[0];
  return DropWhere(list, [&](CertListEntry* entry) {
    if (!entry->certificate || IsCaEntry(entry)) return true;
    if (tokenKinds && !HelperPkcs11IsSlotOfKinds(entry->slotId, tokenKinds)) {
      TraceSkipBad(entry, "token type");
      return true;
    }
    CDerCertificate& cert = entry->certificate->cert;
    if ((requiredUsage && !cert.HasKeyUsage(requiredUsage)) ||
        (forbiddenUsage && cert.HasKeyUsage(forbiddenUsage))) {
      TraceSkipBad(entry, "key usage");
      return true;
    }
    if (withRule && !CertificateMatchRule(entry->certificate, rule)) {
      TraceSkipRule(entry, rule);
      return true;
    }
    return false;
  });
}

CertListEntry* CertListFilterTokenKinds(CertListEntry* list, u32 tokenKinds, const char* rule) {
  return CertListFilterTokens(list, 0, 0, tokenKinds, rule);
}

CertListEntry* CertListSort(u32 sortFlags, CertListEntry* list) {
  if (sortFlags & 3) {
    // The newest, taken out again and again, goes before those taken out
    // before it: the earliest ends in front.
    CertListEntry* sorted = nullptr;
    while (list) {
      CertListEntry* newest = CertListFindNewest(list);
      if (!newest) newest = list;
      list = CertListRemoveEntry(list, newest);
      newest->next = sorted;
      sorted = newest;
    }
    list = (sortFlags & 2) ? CertListReverse(sorted) : sorted;
  }
  if (sortFlags & 4) list = CertListReverse(list);
  return list;
}

CertListEntry* TokenCertificatesForSlot(u32 slotId, u32 tokenKinds, const char* rule, u32 sortFlags) {
  TokenListRefresh(0);
  CertListEntry* list = TokenListGetCertificates(slotId);
  list = CertListFilterTokenKinds(list, tokenKinds, rule);
  list = CertListSort(sortFlags, list);
  return CertListReverse(list);
}

void CertListMarkLastUsed(CertListEntry* list) {
  for (CertListEntry* entry = list; entry; entry = entry->next) entry->flags = 0;
  char* last = CertificateGetLastThumbprint();
  if (!last) return;
  for (CertListEntry* entry = list; entry; entry = entry->next) {
    if (entry->certificate && entry->certificate->cert.MatchThumbprint(last)) entry->flags |= 1;
  }
  std::free(last);
}
