#include "winprov/csp/CspKeyLookup.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CapiNames.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspKeyStore.h"

namespace {

constexpr u8 kNonRepudiation = 0x40;
constexpr u32 kIdMax = 256;
constexpr u32 kThumbprintDigits = 40;

struct ListDeleter {
  void operator()(CertListEntry* list) const { CertListFree(list); }
};
using CertList = std::unique_ptr<CertListEntry, ListDeleter>;

bool AcceptsBoth() {
  const CspSettings* settings = CspGetSettings();
  return settings && settings->acceptBothKeySet;
}

// Non-repudiation certificates serve the signature key specs,
// the others the exchange ones.
bool Suits(const CertListEntry* entry, u32 keySpec) {
  if (!entry || !entry->certificate) return false;
  if (AcceptsBoth()) return true;
  return entry->certificate->cert.HasKeyUsage(kNonRepudiation) == CapiIsSignatureKeySpec(keySpec);
}

bool EntryDer(const CertListEntry* entry, const u8** der, u32* length) {
  u8* bytes = nullptr;
  if (!entry || !entry->certificate || entry->certificate->cert.GetData(&bytes, length) != 0 || !bytes)
    return false;
  *der = bytes;
  return true;
}

bool ObjectId(u32 session, u32 object, std::vector<u8>* id) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  u8 bytes[kIdMax];
  CK_ATTRIBUTE read{CKA_ID, bytes, sizeof bytes};
  if (!functions || functions->C_GetAttributeValue(session, object, &read, 1) != CKR_OK ||
      read.ulValueLen > sizeof bytes)
    return false;
  id->assign(bytes, bytes + read.ulValueLen);
  return true;
}

bool FindById(u32 session, const std::vector<u8>& id, bool isPrivate, u32* object) {
  if (id.empty()) return false;
  CK_OBJECT_HANDLE found = 0;
  if (!HelperPkcs11FindKeyById(session, id.data(), static_cast<u32>(id.size()), isPrivate, &found)) return false;
  *object = static_cast<u32>(found);
  return true;
}

// Stores the session in the cache; its previous session is closed when
// nothing else uses it. A session key unwrapped there would die with it:
// the session then stays until the last such key goes.
void SetSession(CspContext* context, CspKeyCache& cache, u32 session) {
  const CspKeyCache& other = &cache == &context->signatureCache ? context->exchangeCache : context->signatureCache;
  if (cache.session && cache.session != session && cache.session != context->session &&
      cache.session != other.session) {
    if (CspKeyUsesSession(context->handle, cache.session))
      context->keySessions.push_back(cache.session);
    else
      HelperPkcs11CloseSession(cache.session);
  }
  cache.session = session;
}

// A found key: the session is always cached, the public key (with the
// identifier it was found by) only when it was the one asked for.
bool Found(CspContext* context, CspKeyCache& cache, u32 session, bool isPrivate, u32 key,
           const std::vector<u8>& id, u32* outSession, u32* object) {
  SetSession(context, cache, session);
  if (!isPrivate) {
    cache.publicKey = key;
    cache.id = id;
    cache.privateKey = 0;
    cache.keyType = 0;
    cache.signatureSize = 0;
  }
  *outSession = session;
  *object = key;
  return true;
}

// The cached public key still exists and is a public key; its CKA_ID is
// read with it, in one call. A changed identifier drops the private key.
bool PublicKeyStands(CspKeyCache& cache) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_OBJECT_CLASS objectClass = 0;
  u8 id[kIdMax];
  CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id, sizeof id}};
  if (!functions || functions->C_GetAttributeValue(cache.session, cache.publicKey, read, 2) != CKR_OK ||
      objectClass != CKO_PUBLIC_KEY || read[1].ulValueLen > sizeof id)
    return false;
  if (cache.id.size() != read[1].ulValueLen || !std::equal(cache.id.begin(), cache.id.end(), id)) {
    cache.id.assign(id, id + read[1].ulValueLen);
    cache.privateKey = 0;
  }
  return true;
}

// The private key of the cached public key's CKA_ID: the handle found
// last time when it is still a private key of that identifier (one call),
// else found by the identifier.
bool CachedPrivateKey(CspKeyCache& cache, u32* key) {
  if (cache.privateKey) {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    CK_OBJECT_CLASS objectClass = 0;
    u8 id[kIdMax];
    CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id, sizeof id}};
    if (functions && functions->C_GetAttributeValue(cache.session, cache.privateKey, read, 2) == CKR_OK &&
        objectClass == CKO_PRIVATE_KEY && read[1].ulValueLen == cache.id.size() &&
        std::equal(cache.id.begin(), cache.id.end(), id)) {
      *key = cache.privateKey;
      return true;
    }
    cache.privateKey = 0;
  }
  if (!FindById(cache.session, cache.id, true, key)) return false;
  cache.privateKey = *key;
  return true;
}

// The remembered default certificate of the key spec's kind.
std::string RememberedThumbprint(u32 keySpec) {
  char text[kThumbprintDigits + 8] = {};
  const char* key = CapiIsSignatureKeySpec(keySpec) ? "DefaultSignature" : "DefaultKeyExchange";
  if (!GetConfigString("CSP", key, text, sizeof text, false)) return std::string();
  return strnlen(text, sizeof text) == kThumbprintDigits ? std::string(text) : std::string();
}

// The token list's certificate of the context's reader for the key
// spec, or null.
CertListEntry* ChooseCertificate(const CspContext* context, u32 keySpec) {
  CertList all(TokenListGetCertificates(context->slotId));
  CertListEntry* kept = nullptr;
  for (CertListEntry* entry = all.get(); entry; entry = entry->next) {
    if (Suits(entry, keySpec)) kept = CertListAppend(kept, CertListCopyEntry(entry));
  }
  CertList suitable(kept);
  if (CertListCount(suitable.get()) > 1) {
    const CspSettings* settings = CspGetSettings();
    if (settings && !settings->defaultCertificate.empty()) {
      // A preference: when none matches, every suitable one stays.
      CertList matching(
          CertListFilterByText(CertListCopy(suitable.get()), settings->defaultCertificate.c_str(), false));
      if (matching) suitable = std::move(matching);
    }
  }
  if (CertListCount(suitable.get()) > 1) {
    const std::string remembered = RememberedThumbprint(keySpec);
    for (const CertListEntry* entry = suitable.get(); entry && !remembered.empty(); entry = entry->next) {
      if (entry->certificate && entry->certificate->cert.MatchThumbprint(remembered.c_str()))
        return CertListCopyEntry(entry);
    }
  }
  return suitable ? CertListCopyEntry(suitable.get()) : nullptr;
}

// Step 2 with a certificate of the token list: its own session on its
// slot, its certificate object cached, the key by the certificate's id.
bool FindByChoice(CspContext* context, u32 keySpec, CspKeyCache& cache, bool isPrivate, u32* session,
                  u32* object) {
  CertList chosen(ChooseCertificate(context, keySpec));
  const u8* der = nullptr;
  u32 length = 0;
  if (!EntryDer(chosen.get(), &der, &length)) return false;
  CK_SESSION_HANDLE own = 0;
  if (HelperPkcs11OpenSession(chosen->slotId, &own) != CKR_OK) return false;
  CK_OBJECT_HANDLE certificate = 0;
  std::vector<u8> id;
  if (!HelperPkcs11FindCertificateByValue(own, der, length, &certificate) ||
      !ObjectId(static_cast<u32>(own), static_cast<u32>(certificate), &id)) {
    HelperPkcs11CloseSession(own);
    return false;
  }
  SetSession(context, cache, static_cast<u32>(own));
  cache.certificate = static_cast<u32>(certificate);
  u32 key = 0;
  if (!FindById(static_cast<u32>(own), id, isPrivate, &key)) return false;
  return Found(context, cache, static_cast<u32>(own), isPrivate, key, id, session, object);
}

// Step 3: the context's own certificate, when it suits the key
// spec.
bool FindByEntry(CspContext* context, u32 keySpec, CspKeyCache& cache, bool isPrivate, u32* session,
                 u32* object) {
  if (!Suits(context->certificate, keySpec)) return false;
  const u8* der = nullptr;
  u32 length = 0;
  CK_OBJECT_HANDLE certificate = 0;
  std::vector<u8> id;
  if (!EntryDer(context->certificate, &der, &length) ||
      !HelperPkcs11FindCertificateByValue(context->session, der, length, &certificate) ||
      !ObjectId(context->session, static_cast<u32>(certificate), &id))
    return false;
  SetSession(context, cache, context->session);
  cache.certificate = static_cast<u32>(certificate);
  u32 key = 0;
  if (!FindById(context->session, id, isPrivate, &key)) return false;
  return Found(context, cache, context->session, isPrivate, key, id, session, object);
}

}  // namespace

CspKeyCache& CspCacheOf(CspContext* context, u32 keySpec) {
  return CapiIsSignatureKeySpec(keySpec) ? context->signatureCache : context->exchangeCache;
}

void CspClearCache(CspContext* context, u32 keySpec) {
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  SetSession(context, cache, 0);
  cache = CspKeyCache{};
}

void CspLetGoKeySession(CspContext* context, u32 session) {
  auto& kept = context->keySessions;
  const auto at = std::find(kept.begin(), kept.end(), session);
  if (at == kept.end() || CspKeyUsesSession(context->handle, session)) return;
  kept.erase(at);
  HelperPkcs11CloseSession(session);
}

bool CspFindKey(CspContext* context, u32 keySpec, bool isPrivate, u32* session, u32* object) {
  *session = 0;
  *object = 0;
  if (!context || !context->slotId || !context->session) return false;
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  if (cache.publicKey) {
    if (PublicKeyStands(cache)) {
      u32 key = cache.publicKey;
      if (isPrivate && !CachedPrivateKey(cache, &key)) return false;
      *session = cache.session;
      *object = key;
      return true;
    }
    TraceMessage("CSP - Cached key 0x%.8X is gone", cache.publicKey);
    CspClearCache(context, keySpec);
  }
  if (context->certificate) return FindByEntry(context, keySpec, cache, isPrivate, session, object);
  if (!context->keyId.empty()) {
    u32 key = 0;
    if (!FindById(context->session, context->keyId, isPrivate, &key)) return false;
    return Found(context, cache, context->session, isPrivate, key, context->keyId, session, object);
  }
  return FindByChoice(context, keySpec, cache, isPrivate, session, object);
}

bool CspFindPrivateKey(CspContext* context, u32 keySpec, u32* session, u32* object) {
  if (!context) return false;
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  if (!cache.publicKey) return CspFindKey(context, keySpec, true, session, object);
  u32 key = 0;
  if (!CachedPrivateKey(cache, &key)) return false;
  *session = cache.session;
  *object = key;
  return true;
}

bool CspPublicKeyShape(CspContext* context, u32 keySpec, u32 session, u32 key, u32* type, u32* size) {
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  const bool cached = cache.publicKey == key && cache.session == session;
  if (cached && cache.signatureSize) {
    *type = cache.keyType;
    *size = cache.signatureSize;
    return true;
  }
  if (!HelperPkcs11GetSignatureSize(session, key, size) || !HelperPkcs11ReadKeyType(session, key, type)) return false;
  if (cached) {
    cache.keyType = *type;
    cache.signatureSize = *size;
  }
  return true;
}

bool CspKeyCertificate(CspContext* context, u32 keySpec, CBuffer* der) {
  const u8* bytes = nullptr;
  u32 length = 0;
  if (EntryDer(context->certificate, &bytes, &length)) return der->SetData(bytes, length) == CKR_OK;
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  // A key found by its container's id: the certificate object of that id.
  CK_OBJECT_HANDLE byId = 0;
  if (!cache.certificate && cache.publicKey && HelperPkcs11FindCertificateById(cache.session, cache.publicKey, &byId))
    cache.certificate = static_cast<u32>(byId);
  if (!cache.certificate || !functions) return false;
  CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
  if (functions->C_GetAttributeValue(cache.session, cache.certificate, &read, 1) != CKR_OK ||
      read.ulValueLen == 0 || read.ulValueLen > 0x10000 || der->Reset(static_cast<u32>(read.ulValueLen)) != CKR_OK)
    return false;
  read.pValue = der->GetData();
  return functions->C_GetAttributeValue(cache.session, cache.certificate, &read, 1) == CKR_OK &&
         der->SetLength(static_cast<u32>(read.ulValueLen)) == CKR_OK;
}
