#include "pki/CapiStores.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListFilters.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/DerPkcs7.h"
#include "pki/SignatureAlgorithm.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "tokens/TokenCSP.h"

namespace {

// CRYPT_VERIFY_MESSAGE_PARA (x64 layout).
struct VerifyMessagePara {
  u32 cbSize;
  u32 dwMsgAndCertEncodingType;
  uintptr_t hCryptProv;
  const WinCertContext* (*pfnGetSignerCertificate)(void*, u32, WinCertInfo*, void*);
  void* pvGetArg;
};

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

CK_RV CapiVerifyMessage(const u8* message, u32 length, u8** content, u32* contentLength,
                        CertificateRecord** signer) {
  if (content) *content = nullptr;
  if (contentLength) *contentLength = 0;
  if (signer) *signer = nullptr;
  if (!message) return CKR_FUNCTION_FAILED;
  CLoadCrypt32& crypt = LoadCrypt32();
  VerifyMessagePara para{sizeof(VerifyMessagePara), kWinX509AsnEncoding | kWinPkcs7AsnEncoding, 0, nullptr,
                         nullptr};
  u32 decodedLength = 0;
  if (!crypt.CryptVerifyMessageSignature(&para, 0, message, length, nullptr, &decodedLength, nullptr)) {
    TraceMessage("Helper - Failed to verify message");
    return CKR_SIGNATURE_INVALID;
  }
  std::vector<u8> decoded(decodedLength ? decodedLength : 1);
  const WinCertContext* context = nullptr;
  if (!crypt.CryptVerifyMessageSignature(&para, 0, message, length, decoded.data(), &decodedLength,
                                         &context)) {
    TraceMessage("Helper - Failed to verify message");
    return CKR_SIGNATURE_INVALID;
  }
  if (signer && context) *signer = CertificateCreate(context->pbCertEncoded, context->cbCertEncoded);
  if (context) crypt.CertFreeCertificateContext(context);
  if (content && contentLength) {
    *content = static_cast<u8*>(std::malloc(decodedLength ? decodedLength : 1));
    if (!*content) return CKR_HOST_MEMORY;
    std::memcpy(*content, decoded.data(), decodedLength);
    *contentLength = decodedLength;
  }
  return CKR_OK;
}

CK_RV CapiEncryptMessage() {
  TraceMessage("Helper - Encrypting messages with the CryptoAPI is not available");
  return CKR_FUNCTION_FAILED;
}

CK_RV CapiDecryptMessage() {
  TraceMessage("Helper - Decrypting messages with the CryptoAPI is not available");
  return CKR_FUNCTION_FAILED;
}

CK_RV CapiSignMessage() {
  TraceMessage("Helper - Signing messages with the CryptoAPI is not available");
  return CKR_FUNCTION_FAILED;
}
