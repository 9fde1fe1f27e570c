#include "pki/CapiStores.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListFilters.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/DerPkcs7.h"
#include "pki/SignatureAlgorithm.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "tokens/TokenCSP.h"

namespace {


// Calls the visitor with the DER of every certificate of the system store
// until it answers false.
void ForEachInStore(const char* name, bool machine, const std::function<bool(const u8*, u32)>& visit) {
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = machine ? CertStoreOpenMachine(name) : CertStoreOpenUser(name);
  if (!store) return;
  const WinCertContext* context = nullptr;
  while ((context = crypt.CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (!visit(context->pbCertEncoded, context->cbCertEncoded)) {
      crypt.CertFreeCertificateContext(context);
      break;
    }
  }
  crypt.CertCloseStore(store, 0);
}

CertListEntry* NewEntry(CertificateRecord* record) {
  auto* entry = static_cast<CertListEntry*>(std::calloc(1, sizeof(CertListEntry)));
  if (!entry) {
    CertificateFree(record);
    return nullptr;
  }
  entry->certificate = record;
  entry->slotId = record->tag;
  return entry;
}

bool SameDer(CertificateRecord* record, const u8* der, u32 length) {
  u8* own = nullptr;
  u32 ownLength = 0;
  return record && record->cert.GetData(&own, &ownLength) == 0 && ownLength == length &&
         std::memcmp(own, der, length) == 0;
}

// The certificate module's filter: CA certificates always go; flags bit 0
// tests the key usage byte of the option, bit 1 drops older duplicates;
// the texts are the issuer and the subject patterns.
CertListEntry* FilterForLookups(CertListEntry* list, u32 flags, const char* issuerPattern,
                                const char* subjectPattern, u32 option) {
  const u8 keyUsage = (flags & 1) ? static_cast<u8>(option) : 0;
  return CertListFilter(list, keyUsage, nullptr, issuerPattern, subjectPattern, (flags & 2) != 0, true);
}

// The "MY" store of a CryptoAPI-backed token's certificates.
bool CspTokenStoreAdd(bool machine, const u8* der, u32 length, const char* providerName, u32 providerType,
                      const char* containerName, u32 keySpec, const char* friendlyName, u32 slotId) {
  void* store = machine ? CertStoreOpenMachine("MY") : CertStoreOpenUser("MY");
  if (!store) return false;
  const bool added = CertStoreAddCertificate(store, der, length, providerName, providerType, containerName, keySpec,
                                             friendlyName, true, false, slotId, nullptr, nullptr, 0, 0, false);
  CertStoreClose(store);
  return added;
}

bool CspTokenStoreRemove(bool machine, const u8* der, u32 length, const char* providerName, const char* friendlyName) {
  void* store = machine ? CertStoreOpenMachine("MY") : CertStoreOpenUser("MY");
  if (!store) return false;
  const bool removed = CertStoreRemoveIfProvider(store, providerName, der, length, friendlyName);
  CertStoreClose(store);
  return removed;
}

const TokenCspStoreCalls kCspStoreCalls = {CspTokenStoreAdd, CspTokenStoreRemove};

const CertificateListCalls kCalls = {
    CertListReadTokens, CertListReadStore, CertListMerge,
    FilterForLookups,   CertListFree,      CertStoreFindIssuerSerial,
};

}  // namespace

void CapiRegisterCertificateCalls() {
  CertificateRegisterListCalls(&kCalls);
  CertListRegisterProviderFor(CertificateProviderFor);
  TokenCspRegisterStoreCalls(&kCspStoreCalls);
}

CertListEntry* CertListReadTokens(u32 slotId) {
  if (!HelperPkcs11IsWrapperInitialized()) return nullptr;
  if (slotId != 0) return CertListReadSlot(slotId, nullptr);
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  CertListEntry* list = nullptr;
  for (u32 i = 0; i < count; ++i) list = CertListReadSlot(slots[i], list);
  std::free(slots);
  return list;
}

CertListEntry* CertListReadStore(const char* storeName) {
  if (!storeName) return nullptr;
  CertListEntry* list = nullptr;
  CertListEntry** tail = &list;
  ForEachInStore(storeName, false, [&](const u8* der, u32 length) {
    CertificateRecord* record = CertificateCreate(der, length);
    CertListEntry* entry = record ? NewEntry(record) : nullptr;
    if (entry) {
      *tail = entry;
      tail = &entry->next;
    }
    return true;
  });
  return list;
}

CertificateRecord* CertificateFindInStore(const char* storeName, const char* match) {
  if (!match) return nullptr;
  const char* last = StrFindLastChar(match, '\\');
  if (match[0] == '\\' && last) match = last + 1;
  const u32 n = StrLength(match);
  if (n == 0 || n > 40) return nullptr;
  CertificateRecord* found = nullptr;
  ForEachInStore(storeName ? storeName : "MY", false, [&](const u8* der, u32 length) {
    char thumbprint[41];
    if (!CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint) ||
        StrCompareNoCaseN(thumbprint, match, n) != 0) {
      return true;
    }
    found = CertificateCreate(der, length);
    return found == nullptr;
  });
  return found;
}

bool CapiFindIssuersInStores(CertificateRecord** chain, u32 room, u32* count, u32 flags) {
  (void)flags;
  if (!chain || !count || *count == 0 || *count >= room) return false;
  const u32 before = *count;
  bool added = true;
  while (added && *count < room) {
    added = false;
    CertificateRecord* last = chain[*count - 1];
    if (last->cert.IsSelfIssued()) break;
    for (const char* store : {"CA", "Root"}) {
      for (bool machine : {false, true}) {
        if (added) break;
        ForEachInStore(store, machine, [&](const u8* der, u32 length) {
          CertificateRecord* candidate = CertificateCreate(der, length);
          if (candidate && !SameDer(last, der, length) && last->cert.IsIssuedBy(candidate->cert)) {
            chain[(*count)++] = candidate;
            added = true;
            return false;
          }
          CertificateFree(candidate);
          return true;
        });
      }
    }
  }
  return *count > before;
}

bool CapiIsTrustedRoot(CertificateRecord* record) {
  u8* der = nullptr;
  u32 length = 0;
  if (!record || record->cert.GetData(&der, &length) != 0) return false;
  bool trusted = false;
  for (bool machine : {false, true}) {
    ForEachInStore("Root", machine, [&](const u8* stored, u32 storedLength) {
      trusted = storedLength == length && std::memcmp(stored, der, length) == 0;
      return !trusted;
    });
    if (trusted) break;
  }
  return trusted;
}

bool CapiIsAvailable() { return LoadCrypt32().Resolve(); }

bool CapiCanVerifyMessage(const u8* message, u32 length) {
  if (!CapiIsAvailable()) return false;
  CDerPkcs7 p7;
  if (!message || p7.Load(message, length) != 0 || std::strcmp(p7.contentType, kOidPkcs7SignedData) != 0)
    return false;
  if (!p7.hasEncapsulatedContent || !p7.signerIssuer.data) return false;
  u32 raw = 0;
  return DerAlgorithmToMechanism(p7.signatureAlgorithm, nullptr, &raw, nullptr) && raw == CKM_RSA_PKCS;
}

// ---- Messages through the system's message functions ----

namespace {

constexpr u32 kMessageEncoding = kWinX509AsnEncoding | kWinPkcs7AsnEncoding;
constexpr u32 kErrorCancelled = 1223;
constexpr u32 kChainCapacity = 16;
constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";
constexpr char kOidSha1[] = "1.3.14.3.2.26";
constexpr char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kOidRc2[] = "1.2.840.113549.3.2";

u32 LastErrorOr(u32 fallback) {
  const u32 error = OsGetLastError();
  return error ? error : fallback;
}

// A copy of the bytes for the caller (std::free).
u8* CopyForCaller(const u8* data, u32 length) {
  u8* copy = static_cast<u8*>(std::malloc(length ? length : 1));
  if (copy && length) std::memcpy(copy, data, length);
  return copy;
}

void FreeContexts(const WinCertContext** contexts, u32 from, u32 to) {
  for (u32 i = from; i < to; ++i)
    if (contexts[i]) LoadCrypt32().CertFreeCertificateContext(contexts[i]);
}

// The context of the record in the user's "MY", else one of its own.
const WinCertContext* ContextOf(CertificateRecord* record) {
  if (!record) return nullptr;
  const WinCertContext* context = CertStoreFindCertificate("MY", record);
  if (context) return context;
  u8* der = nullptr;
  u32 length = 0;
  if (record->cert.GetData(&der, &length) != 0) return nullptr;
  return LoadCrypt32().CertCreateCertificateContext(kWinX509AsnEncoding, der, length);
}

// Finds the issuer of the certificate in a system store; a new context or null.
const WinCertContext* IssuerIn(const char* storeName, bool machine, const WinCertContext* subject) {
  CertificateRecord* child = CertificateCreate(subject->pbCertEncoded, subject->cbCertEncoded);
  if (!child) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = machine ? CertStoreOpenMachine(storeName) : CertStoreOpenUser(storeName);
  const WinCertContext* found = nullptr;
  if (store) {
    const WinCertContext* context = nullptr;
    while ((context = crypt.CertEnumCertificatesInStore(store, context)) != nullptr) {
      CertificateRecord* candidate = CertificateCreate(context->pbCertEncoded, context->cbCertEncoded);
      const bool issues = candidate && child->cert.IsIssuedBy(candidate->cert);
      CertificateFree(candidate);
      if (issues) {
        found = context;
        break;
      }
    }
    crypt.CertCloseStore(store, 0);
  }
  CertificateFree(child);
  return found;
}

// The message parameters of a content cipher; RC2 with 128 key bits.
struct EncryptParameters {
  WinCmsgRc2AuxInfo rc2{sizeof(WinCmsgRc2AuxInfo), 128};
  WinCryptEncryptMessagePara para{};
  explicit EncryptParameters(const char* contentOid) {
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kMessageEncoding;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(contentOid);
    if (contentOid && std::strcmp(contentOid, kOidRc2) == 0) para.pvEncryptionAuxInfo = &rc2;
  }
  EncryptParameters(const EncryptParameters&) = delete;
  EncryptParameters& operator=(const EncryptParameters&) = delete;
};

bool SameContext(const WinCertContext* a, const WinCertContext* b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

bool CapiAcquireWithPin(bool clearWindow, const char* pin, CertificateRecord* record, uintptr_t* provider,
                        u32* keySpec, bool* acquired) {
  *provider = 0;
  *keySpec = 0;
  *acquired = false;
  const bool withPin = pin && *pin;
  if (!record || (!clearWindow && !withPin)) return true;
  const WinCertContext* context = CertStoreFindCertificate("MY", record);
  if (!context) return true;
  CertKeyProvData data;
  const bool known = CertGetKeyProvInfo(context, &data);
  LoadCrypt32().CertFreeCertificateContext(context);
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  if (!known || !advapi.CryptAcquireContextW(&prov, data.containerName.c_str(), data.providerName.c_str(),
                                             data.providerType, kWinCryptSilent))
    return !withPin;
  if (clearWindow) {
    const uintptr_t window = 0;
    advapi.CryptSetProvParam(prov, kWinPpClientHwnd, reinterpret_cast<const u8*>(&window), 0);
  }
  if (withPin)
    advapi.CryptSetProvParam(prov, data.keySpec == 1 ? kWinPpKeyExchangePin : kWinPpSignaturePin,
                             reinterpret_cast<const u8*>(pin), 0);
  *provider = prov;
  *keySpec = data.keySpec;
  *acquired = true;
  return true;
}

void CapiReleaseWithPin(bool clearWindow, const char* pin, uintptr_t provider, u32 keySpec, bool acquired) {
  if (!acquired || !provider) return;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  if (clearWindow) {
    const uintptr_t window = 0;
    advapi.CryptSetProvParam(provider, kWinPpClientHwnd, reinterpret_cast<const u8*>(&window), 0);
  }
  if (pin && *pin) advapi.CryptSetProvParam(provider, keySpec == 1 ? kWinPpKeyExchangePin : kWinPpSignaturePin, nullptr, 0);
  advapi.CryptReleaseContext(provider, 0);
}

uintptr_t CapiAcquireForThumbprint(const char* thumbprint, u32* providerType) {
  if (providerType) *providerType = 0;
  const WinCertContext* context = CertStoreFindByThumbprint("MY", thumbprint);
  if (!context) return 0;
  CertKeyProvData data;
  const bool known = CertGetKeyProvInfo(context, &data);
  LoadCrypt32().CertFreeCertificateContext(context);
  if (!known) return 0;
  if (providerType) *providerType = data.providerType;
  if (data.providerType == 0) {
    uintptr_t handle = 0;
    const std::u16string name = PlatformToUtf16(data.providerName);
    return LoadNCrypt().NCryptOpenStorageProvider(&handle, name.c_str(), 0) == 0 ? handle : 0;
  }
  WinCryptProv prov = 0;
  return LoadAdvapi32().CryptAcquireContextW(&prov, nullptr, data.providerName.c_str(), data.providerType,
                                             kWinCryptVerifyContext)
             ? prov
             : 0;
}

void CapiReleaseProvider(uintptr_t provider, u32 providerType) {
  if (!provider) return;
  if (providerType == 0)
    LoadNCrypt().NCryptFreeObject(provider);
  else
    LoadAdvapi32().CryptReleaseContext(provider, 0);
}

bool CapiSigningAttributes(const char* hostInfo, i64 time, CapiAttributeSet* attributes, u32 capacity) {
  attributes->count = 0;
  auto add = [&](const char* oid, std::vector<u8> value) {
    const u32 i = attributes->count++;
    attributes->buffers[i] = std::move(value);
    attributes->values[i] = {static_cast<u32>(attributes->buffers[i].size()), attributes->buffers[i].data()};
    attributes->items[i] = {const_cast<char*>(oid), 1, &attributes->values[i]};
  };
  if (time >= 1 && attributes->count < capacity) {
    const time_t seconds = static_cast<time_t>(time);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", parts.tm_year % 100, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::vector<u8> value = {0x17, 13};
    value.insert(value.end(), text, text + 13);
    add(kOidSigningTime, std::move(value));
  }
  if (hostInfo && *hostInfo && attributes->count < capacity) {
    u8 host[600];
    u32 hostLength = sizeof host;
    if (Pkcs7EncodeHostInfo(hostInfo, host, &hostLength) != 0) return false;
    add(kOidHostInfo, std::vector<u8>(host, host + hostLength));
  }
  return true;
}

bool CapiBuildChain(const WinCertContext** contexts, u32* count, bool includeRoot) {
  if (!contexts || !count || !*count || !contexts[0]) return false;
  const u32 room = *count;
  u32 n = 1;
  bool rootReached = false;
  while (!rootReached && n < room) {
    const WinCertContext* last = contexts[n - 1];
    const WinCertContext* found = IssuerIn("CA", false, last);
    if (!found) found = IssuerIn("CA", true, last);
    if (!found && includeRoot) {
      found = IssuerIn("Root", false, last);
      if (!found) found = IssuerIn("Root", true, last);
      rootReached = found != nullptr;
    }
    if (!found) break;
    if (SameContext(found, last)) {  // self-signed: the chain ends at it
      LoadCrypt32().CertFreeCertificateContext(found);
      break;
    }
    contexts[n++] = found;
  }
  *count = n;
  return n > 1;
}

CK_RV CapiSignMessage(bool clearWindow, const u8* data, u32 length, const char* signatureMechanismOid,
                      CertificateRecord* record, const char* pin, bool detached, bool withChain, bool includeRoot,
                      i64 time, const char* hostInfo, u8** signature, u32* signatureLength) {
  if (signature) *signature = nullptr;
  if (signatureLength) *signatureLength = 0;
  if (!record) {
    TraceMessage("Helper - No certificate specified");
    return kWinNteFail;
  }
  u32 digest = 0;
  if (!CertificateSplitMechanism(signatureMechanismOid, &digest, nullptr, nullptr) || !digest ||
      !CertificateMechanismToOid(digest)) {
    TraceMessage("Helper - Unsupported signing mechanism");
    return kWinNteFail;
  }
  uintptr_t prov = 0;
  u32 keySpec = 0;
  bool acquired = false;
  if (!CapiAcquireWithPin(clearWindow, pin, record, &prov, &keySpec, &acquired)) {
    TraceMessage("Helper - Failed to get certificate provider handle");
    return kWinNteFail;
  }
  CapiAttributeSet attributes;
  const WinCertContext* chain[kChainCapacity] = {};
  u32 count = 1;
  CK_RV result = 0;
  if (!CapiSigningAttributes(hostInfo, time, &attributes, 3)) {
    TraceMessage("Helper - Failed to get authenticated attributes");
    result = kWinNteFail;
  } else if (!(chain[0] = ContextOf(record))) {
    TraceMessage("Helper - No certificate specified");
    result = kWinNteFail;
  } else {
    if (withChain) {
      count = kChainCapacity;
      CapiBuildChain(chain, &count, includeRoot);
    }
    WinCryptSignMessagePara para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kMessageEncoding;
    para.pSigningCert = chain[0];
    para.HashAlgorithm.pszObjId = const_cast<char*>(CertificateMechanismToOid(digest));
    para.cMsgCert = count;
    para.rgpMsgCert = chain;
    para.cAuthAttr = attributes.count;
    para.rgAuthAttr = attributes.items;
    CLoadCrypt32& crypt = LoadCrypt32();
    const u8* parts[] = {data};
    u32 lengths[] = {length};
    u32 needed = 0;
    if (!crypt.CryptSignMessage(&para, detached, 1, parts, lengths, nullptr, &needed)) {
      TraceMessage("Helper - Failed to get signature length");
      result = kWinNteFail;
    } else if (!(*signature = static_cast<u8*>(std::malloc(needed ? needed : 1)))) {
      result = kWinNteNoMemory;
    } else if (!crypt.CryptSignMessage(&para, detached, 1, parts, lengths, *signature, &needed)) {
      // A cancelled PIN is the user's answer; any other failure is the provider's.
      const u32 error = OsGetLastError();
      TraceMessage("Helper - Failed to sign message");
      std::free(*signature);
      *signature = nullptr;
      result = error == kErrorCancelled || !error ? kErrorCancelled : error;
    } else {
      *signatureLength = needed;
    }
  }
  FreeContexts(chain, 0, count);
  CapiReleaseWithPin(clearWindow, pin, prov, keySpec, acquired);
  return result;
}

bool CapiSignData(const WinCertContext* context, bool sha256, const u8* data, u32 length, u8** signature,
                  u32* signatureLength) {
  *signature = nullptr;
  *signatureLength = 0;
  if (!context) return false;
  CapiAttributeSet attributes;
  CapiSigningAttributes(nullptr, static_cast<i64>(::time(nullptr)), &attributes, 3);
  WinCryptSignMessagePara para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kMessageEncoding;
  para.pSigningCert = context;
  para.HashAlgorithm.pszObjId = const_cast<char*>(sha256 ? kOidSha256 : kOidSha1);
  const WinCertContext* certificates[] = {context};
  para.cMsgCert = 1;
  para.rgpMsgCert = certificates;
  para.cAuthAttr = attributes.count;
  para.rgAuthAttr = attributes.items;
  u32 size = context->cbCertEncoded + length + 1024;
  std::vector<u8> buffer(size);
  const u8* parts[] = {data};
  u32 lengths[] = {length};
  if (!LoadCrypt32().CryptSignMessage(&para, 0, 1, parts, lengths, buffer.data(), &size)) {
    TraceMessage("CAPI - Sign failed %s", OsGetErrorText(OsGetLastError()));
    return false;
  }
  *signature = CopyForCaller(buffer.data(), size);
  if (!*signature) return false;
  *signatureLength = size;
  CertificateRecord* signer = CertificateCreate(context->pbCertEncoded, context->cbCertEncoded);
  u8* content = nullptr;
  u32 contentLength = 0, signers = 1;
  CertificateRecord* found = nullptr;
  if (CapiVerifyMessage(false, *signature, size, &content, &contentLength, &found, &signers) != 0 || !found ||
      !CertificateIsEqual(signer, found))
    TraceMessage("CAPI - Unable to verify signature");
  std::free(content);
  CertificateFree(found);
  CertificateFree(signer);
  return true;
}

CK_RV CapiVerifyMessage(bool detached, const u8* signature, u32 length, u8** content, u32* contentLength,
                        CertificateRecord** signers, u32* signerCount) {
  const u32 capacity = signerCount ? *signerCount : 0;
  if (signerCount) *signerCount = 0;
  if (!detached && content) *content = nullptr;
  if (!signature) return kWinNteFail;
  CLoadCrypt32& crypt = LoadCrypt32();
  WinCryptVerifyMessagePara para{sizeof(WinCryptVerifyMessagePara), kMessageEncoding, 0, nullptr, nullptr};
  u32 found = 0;
  std::vector<u8> current(signature, signature + length);
  std::vector<u8> decoded;
  bool outer = true;
  CK_RV result = 0;
  auto keep = [&](const WinCertContext* signer) -> bool {
    if (!signer) return true;
    if (signers && found >= capacity) {
      crypt.CertFreeCertificateContext(signer);
      TraceMessage("Helper - Too many signer certificates");
      result = kWinNteFail;
      return false;
    }
    if (signers) signers[found] = CertificateCreate(signer->pbCertEncoded, signer->cbCertEncoded);
    ++found;
    crypt.CertFreeCertificateContext(signer);
    return true;
  };
  for (;;) {
    bool any = false;
    for (u32 index = 0;; ++index) {
      const WinCertContext* signer = nullptr;
      bool ok;
      if (detached) {
        const u8* parts[] = {content ? *content : nullptr};
        u32 lengths[] = {contentLength ? *contentLength : 0};
        ok = crypt.CryptVerifyDetachedMessageSignature(&para, index, current.data(),
                                                       static_cast<u32>(current.size()), 1, parts, lengths,
                                                       &signer) != 0;
      } else {
        u32 size = static_cast<u32>(current.size());
        std::vector<u8> out(size ? size : 1);
        ok = crypt.CryptVerifyMessageSignature(&para, index, current.data(), size, out.data(), &size, &signer) != 0;
        if (ok && index == 0) decoded.assign(out.begin(), out.begin() + size);
      }
      if (!ok) {
        if (index == 0 && outer) {
          TraceMessage("Helper - Failed to verify signature %s", OsGetErrorText(OsGetLastError()));
          result = kWinNteFail;
        }
        break;
      }
      any = true;
      if (!keep(signer)) break;
      if (detached) break;
    }
    if (result || detached || !any) break;
    if (!signers || capacity <= 1) break;
    // A signed content is itself a signed message: its signers follow.
    if (!CapiIsSignedData(decoded.data(), static_cast<u32>(decoded.size()))) break;
    current = decoded;
    outer = false;
  }
  if (signerCount) *signerCount = signers ? std::min(found, capacity) : 0;
  if (result) {
    for (u32 i = 0; signers && i < std::min(found, capacity); ++i) {
      CertificateFree(signers[i]);
      signers[i] = nullptr;
    }
    if (signerCount) *signerCount = 0;
    return result;
  }
  if (!detached && content) {
    *content = CopyForCaller(decoded.data(), static_cast<u32>(decoded.size()));
    if (!*content) return kWinNteNoMemory;
    if (contentLength) *contentLength = static_cast<u32>(decoded.size());
  }
  return 0;
}

bool CapiIsSignedData(const u8* data, u32 length) {
  CDerPkcs7 p7;
  return data && length && p7.Load(data, length) == 0 && std::strcmp(p7.contentType, kOidPkcs7SignedData) == 0;
}

CK_RV CapiEncryptMessage(const char* contentOid, const WinCertContext** recipients, u32 recipientCount,
                         const u8* data, u32 length, u8** message, u32* messageLength) {
  *message = nullptr;
  *messageLength = 0;
  if (!recipients || !recipientCount) {
    TraceMessage("Helper - No certificate specified");
    return kWinNteFail;
  }
  EncryptParameters parameters(contentOid);
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 needed = 0;
  if (!crypt.CryptEncryptMessage(&parameters.para, recipientCount, recipients, data, length, nullptr, &needed)) {
    TraceMessage("Helper - Failed to get encrypted length");
    return kWinNteFail;
  }
  *message = static_cast<u8*>(std::malloc(needed ? needed : 1));
  if (!*message) return kWinNteNoMemory;
  if (!crypt.CryptEncryptMessage(&parameters.para, recipientCount, recipients, data, length, *message, &needed)) {
    TraceMessage("Helper - Failed to encrypt message");
    std::free(*message);
    *message = nullptr;
    return kWinNteFail;
  }
  *messageLength = needed;
  return 0;
}

CK_RV CapiEncryptForCertificates(const char* contentOid, const CertListEntry* certificates, const u8* data,
                                 u32 length, u8** message, u32* messageLength) {
  std::vector<const WinCertContext*> contexts;
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const CertListEntry* e = certificates; e; e = e->next) {
    u8* der = nullptr;
    u32 derLength = 0;
    if (!e->certificate || e->certificate->cert.GetData(&der, &derLength) != 0) continue;
    const WinCertContext* context = crypt.CertCreateCertificateContext(kWinX509AsnEncoding, der, derLength);
    if (context) contexts.push_back(context);
  }
  const CK_RV rv = CapiEncryptMessage(contentOid, contexts.data(), static_cast<u32>(contexts.size()), data, length,
                                      message, messageLength);
  if (rv) TraceMessage("Helper - Failed to encrypt message (%u)", static_cast<u32>(rv));
  for (const WinCertContext* c : contexts) crypt.CertFreeCertificateContext(c);
  return rv;
}

bool CapiEncryptData(const WinCertContext* context, const char* contentOid, const u8* data, u32 length,
                     u8** message, u32* messageLength) {
  *message = nullptr;
  *messageLength = 0;
  if (!context) return false;
  EncryptParameters parameters(contentOid);
  const WinCertContext* recipients[] = {context};
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 needed = 0;
  if (!crypt.CryptEncryptMessage(&parameters.para, 1, recipients, data, length, nullptr, &needed)) {
    TraceMessage("CAPI - Encrypt failed %s", OsGetErrorText(OsGetLastError()));
    return false;
  }
  std::vector<u8> buffer(needed ? needed : 1);
  if (!crypt.CryptEncryptMessage(&parameters.para, 1, recipients, data, length, buffer.data(), &needed)) {
    TraceMessage("CAPI - Encrypt failed %s", OsGetErrorText(OsGetLastError()));
    return false;
  }
  *message = CopyForCaller(buffer.data(), needed);
  if (!*message) return false;
  *messageLength = needed;
  return true;
}

CertificateRecord* CapiFindRecipientCertificate(const u8* envelope, u32 length) {
  if (!envelope || !length) return nullptr;
  CDerPkcs7 p7;
  if (p7.Load(envelope, length) != 0 || std::strcmp(p7.contentType, kOidPkcs7EnvelopedData) != 0) return nullptr;
  CapiRegisterCertificateCalls();
  auto lookup = [](const DerValue& issuer, const DerValue& serial) -> CertificateRecord* {
    CertificateRecord* record = nullptr;
    if (!issuer.data || !serial.data) return nullptr;
    return CertificateFindByIssuerSerial(issuer.data, issuer.length, serial.data, serial.length, &record) ? record
                                                                                                      : nullptr;
  };
  for (const CmsRecipient& recipient : p7.recipients) {
    if (recipient.kind == 1) {
      if (CertificateRecord* record = lookup(recipient.issuer, recipient.serial)) return record;
    } else if (recipient.kind == 2) {
      const u32 keys = std::min(recipient.encryptedKeyCount, kCmsMaxEncryptedKeys);
      for (u32 i = 0; i < keys; ++i)
        if (CertificateRecord* record = lookup(recipient.encryptedKeys[i].issuer, recipient.encryptedKeys[i].serial))
          return record;
    }
  }
  return nullptr;
}

namespace {

// The decryption of CapiDecryptMessage and CapiDecryptData; the flags are
// the message flags.
CK_RV DecryptWith(bool clearWindow, CertificateRecord* record, const char* pin, u32 flags, const u8* envelope,
                  u32 length, u8** content, u32* contentLength) {
  *content = nullptr;
  *contentLength = 0;
  CertificateRecord* own = nullptr;
  if (!record) {
    record = own = CapiFindRecipientCertificate(envelope, length);
    if (record) {
      u8* der = nullptr;
      u32 derLength = 0;
      char thumbprint[41] = {};
      if (record->cert.GetData(&der, &derLength) == 0)
        CertificateGetThumbprintText(der, derLength, thumbprint, sizeof thumbprint);
      TraceMessage("Helper - Using certificate %s", thumbprint);
    }
  }
  CLoadCrypt32& crypt = LoadCrypt32();
  void* stores[2] = {};
  u32 storeCount = 0;
  if (record) {
    if (void* withKeys = CertStoreExportWithKeys("MY", record)) stores[storeCount++] = withKeys;
  }
  if (void* my = CertStoreOpenUser("MY")) stores[storeCount++] = my;
  CK_RV result = 0;
  if (storeCount) {
    uintptr_t prov = 0;
    u32 keySpec = 0;
    bool acquired = false;
    if (!CapiAcquireWithPin(clearWindow, pin, record, &prov, &keySpec, &acquired)) {
      TraceMessage("Helper - Failed to get certificate provider handle");
      result = kWinNteFail;
    } else {
      WinCryptDecryptMessagePara para{sizeof(WinCryptDecryptMessagePara), kMessageEncoding, storeCount, stores,
                                      flags};
      std::vector<u8> buffer(length ? length : 1);
      u32 size = length;
      if (!crypt.CryptDecryptMessage(&para, envelope, length, buffer.data(), &size, nullptr)) {
        result = LastErrorOr(kWinNteFail);
        TraceMessage("Helper - Failed to decrypt message %s", OsGetErrorText(static_cast<u32>(result)));
      } else if (!(*content = CopyForCaller(buffer.data(), size))) {
        TraceMessage("Helper - Out of memory");
        result = kWinNteNoMemory;
      } else {
        *contentLength = size;
      }
      SecureWipe(buffer.data(), static_cast<u32>(buffer.size()));
      CapiReleaseWithPin(clearWindow, pin, prov, keySpec, acquired);
    }
  }
  for (u32 i = 0; i < storeCount; ++i) crypt.CertCloseStore(stores[i], 0);
  CertificateFree(own);
  return result;
}

}  // namespace

CK_RV CapiDecryptMessage(bool clearWindow, CertificateRecord* record, const char* pin, const u8* envelope,
                         u32 length, u8** content, u32* contentLength) {
  return DecryptWith(clearWindow, record, pin, 0, envelope, length, content, contentLength);
}

bool CapiDecryptData(const u8* envelope, u32 length, const char* pin, u8** content, u32* contentLength) {
  const u32 flags = pin && *pin ? kCryptMessageSilentKeysetFlag : 0;
  const CK_RV rv = DecryptWith(false, nullptr, pin, flags, envelope, length, content, contentLength);
  if (rv) TraceMessage("CAPI - Decrypt failed %s", OsGetErrorText(static_cast<u32>(rv)));
  return rv == 0 && *content;
}

bool CapiGetCertificateProvider(CertificateRecord* record, std::string* providerName, u32* providerType,
                                std::string* containerName, u32* keySpec) {
  const WinCertContext* context = CertStoreFindCertificate("MY", record);
  if (!context) return false;
  CertKeyProvData data;
  const bool known = CertGetKeyProvInfo(context, &data);
  LoadCrypt32().CertFreeCertificateContext(context);
  if (!known) return false;
  if (providerName) *providerName = data.providerName.substr(0, 255);
  if (providerType) *providerType = data.providerType;
  if (containerName) *containerName = data.containerName.substr(0, 255);
  if (keySpec) *keySpec = data.keySpec;
  return true;
}
