#include "winprov/ksp/KspKeyList.h"

#include <cstring>
#include <vector>

#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/Certificate.h"
#include "pki/CertListEntry.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "tokens/CertList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspCertificates.h"
#include "winprov/ksp/KspCustomKeyInfo.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kMaxNameLength = 127;
constexpr u32 kKeyTypeRsa = 0;
constexpr u32 kKeyTypeEc = 3;
constexpr u32 kPinInfoVersion = 6;

void PutU32(std::string& out, u32 value) {
  for (u32 i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The DER of a list entry's certificate.
bool EntryDer(const CertListEntry* entry, u8** der, u32* length) {
  *der = nullptr;
  *length = 0;
  return entry->certificate && entry->certificate->cert.GetData(der, length) == 0 && *der && *length;
}

bool SameCertificate(KspKey* key, const u8* der, u32 length) {
  KspProperty* property = nullptr;
  return KspFindProperty(key, u"SmartCardKeyCertificate", &property) == 0 && property->value.size() == length &&
         std::memcmp(property->value.data(), der, length) == 0;
}

// Usage bits of the first key-usage byte.
u32 UsageOf(u8 keyUsage) {
  u32 usage = 0;
  if (keyUsage & 0xC0) usage |= kKspAllowSigning;
  if (keyUsage & 0x30) usage |= kKspAllowDecrypt;
  if (keyUsage & 0x08) usage |= kKspAllowKeyAgreement;
  return usage;
}

u32 KindOf(u32 keyType, u32 bits, u32 usage) {
  if (keyType == kKeyTypeRsa) return (usage & kKspAllowDecrypt) ? kKspKindRsaExchange : kKspKindRsaSignature;
  if (keyType != kKeyTypeEc) return 0;
  u32 curve = 0;
  if (bits == 256) curve = 0;
  else if (bits == 384) curve = 1;
  else if (bits == 521) curve = 2;
  else return 0;
  return ((usage & kKspAllowKeyAgreement) ? kKspKindEcdhP256 : kKspKindEcdsaP256) + curve;
}

std::u16string DefaultName(const u8* der, u32 length, u32 slotId, u32 flags) {
  char buffer[kMaxNameLength + 1] = {};
  if (!CertificateDefaultContainerName(der, length, slotId, buffer, sizeof buffer)) return std::u16string();
  std::string name = buffer;
  if (flags & kKspNoSlotIdInName) {
    const size_t cut = name.find(" (");
    if (cut != std::string::npos) name.resize(cut);
  }
  return KspWide(name);
}

struct KeyFacts {
  u32 slotId;
  const char* readerName;
  const char* tokenSerial;
  u32 tokenFlags;
  const u8* der;
  u32 length;
  u32 bits;
};

// The table of every key's properties, in its order; the first failure
// ends it, but the reader and the custom key info are set only when they
// can be built.
u32 KspSetKeyProperties(KspProvider* provider, KspKey* key, const KeyFacts& f) {
  const u32 pinId = KspPinId(f.slotId);
  const u32 lengths[4] = {f.bits, f.bits, f.bits, f.bits};
  const std::string pinInfo = KspPinInfo(pinId, (provider->flags & kKspUseInternalPin) != 0);
  const std::string uiPolicy = KspUiPolicy();
  u32 rv = 0;
  auto step = [&](u32 status) {
    if (rv == 0) rv = status;
  };
  step(KspSetPropertyText(key, u"Algorithm Name", KspKindAlgorithmName(key->kind)));
  step(KspSetPropertyText(key, u"Algorithm Group", KspKindAlgorithmGroup(key->kind)));
  step(KspSetPropertyU32(key, u"Block Length", (f.bits + 7) / 8));
  step(KspSetProperty(key, u"SmartCardKeyCertificate", f.der, f.length));
  step(KspSetPropertyU32(key, u"Export Policy", 0));
  step(KspSetPropertyU32(key, u"Key Usage", key->usage));
  step(KspSetPropertyU32(key, u"Key Type", 0));
  step(KspSetPropertyU32(key, u"CLR IsEphemeral", 0));
  step(KspSetPropertyU32(key, u"Length", f.bits));
  step(KspSetProperty(key, u"Lengths", lengths, sizeof lengths));
  step(KspSetPropertyText(key, u"Name", key->name));
  step(KspSetPropertyU32(key, u"SmartCardPinId", pinId));
  step(KspSetProperty(key, u"SmartCardPinInfo", pinInfo.data(), static_cast<u32>(pinInfo.size())));
  step(KspSetPropertyText(key, u"Unique Name", key->name));
  step(KspSetPropertyPointer(key, u"HWND Handle", 0));
  step(KspSetPropertyU32(key, u"Enabled Use Count", 0));
  step(KspSetPropertyU32(key, u"NoNeedPIN", HelperPkcs11IsKeyPublic(f.der, f.length) ? 1 : 0));
  step(KspSetProperty(key, u"UI Policy", uiPolicy.data(), static_cast<u32>(uiPolicy.size())));
  if (rv != 0) return rv;
  if (f.readerName && *f.readerName) KspSetPropertyText(key, u"SmartCardReader", KspWide(f.readerName));
  std::string info;
  if (KspCustomKeyInfo(f.readerName, f.tokenSerial, f.tokenFlags, f.slotId, &info))
    KspSetPropertyAnsi(key, u"Custom Key Info", info);
  return 0;
}

u32 KspInitKey(KspProvider* provider, KspKey* key, KeyFacts f, const std::u16string& givenName) {
  key->slotId = f.slotId;
  CDerCertificate certificate;
  CDerKeyPair pair;
  u8 keyUsage = 0;
  u32 keyType = 0;
  if (certificate.Load(f.der, f.length) != 0 || certificate.GetKeyUsage(&keyUsage) != 0 ||
      certificate.GetPublicKey(pair) != 0 || pair.GetKeyType(&keyType) != 0 || pair.GetKeyBits(&f.bits) != 0) {
    return kNteInternalError;
  }
  const u32 usage = UsageOf(keyUsage);
  key->kind = KindOf(keyType, f.bits, usage);
  if (key->kind == 0) return kNteInternalError;
  key->name = givenName.empty() ? DefaultName(f.der, f.length, f.slotId, provider->flags) : givenName;
  if (key->name.empty()) return kNteInternalError;
  key->usage = usage;
  const u32 rv = KspSetKeyProperties(provider, key, f);
  if (rv != 0) key->usage = 0;
  return rv;
}

void KspRegisterWrap(KspProvider* provider, KspKey* key, const u8* der, u32 length) {
  if (!KspGetSettings()) return;
  KspBuildWrapRecord(KspUtf8(provider->name).c_str(), KspUtf8(key->name).c_str(), key->kind, key->slotId, der,
                     length);
}

KspKey** FirstFree(KspProvider* provider) {
  for (KspKey*& entry : provider->keys) {
    if (!entry) return &entry;
  }
  return nullptr;
}

// The entry belongs to the provider's limit reader, when it has one.
bool InLimitReader(const KspProvider* provider, const CertListEntry* entry) {
  if (!provider->hasLimitReader) return true;
  const std::string limit = KspUtf8(provider->limitReader);
  if (limit.empty() && !provider->limitReader.empty()) return true;
  return entry->readerName && limit == entry->readerName;
}

}  // namespace

u32 KspPinId(u32 slotId) {
  if (!HelperPkcs11IsSmartCardSlot(slotId)) return 1;
  switch (slotId % 3) {
    case 1:
      return 1;
    case 2:
      return 4;
    default:
      return 8;
  }
}

std::string KspPinInfo(u32 pinId, bool internalPin) {
  std::string out;
  PutU32(out, kPinInfoVersion);
  PutU32(out, internalPin ? 3 : 0);  // empty PIN, else alphanumeric
  PutU32(out, pinId == 1 ? 5 : 3);   // primary card PIN, else non-repudiation
  PutU32(out, 1u << pinId);          // change permission
  PutU32(out, 4);                    // unblock permission
  PutU32(out, kPinInfoVersion);      // cache policy version
  PutU32(out, pinId == 1 ? 0 : 2);   // normal cache, else none
  PutU32(out, 0);
  PutU32(out, 0);
  return out;
}

std::string KspUiPolicy() {
  std::string out;
  PutU32(out, 1);
  PutU32(out, 1);  // NCRYPT_UI_PROTECT_KEY_FLAG
  out.append(24, '\0');
  return out;
}

u32 KspAddKey(KspProvider* provider, u32 slotId, const char* readerName, const u8* keyId, u32 keyIdLength,
              const char* tokenSerial, u32 tokenFlags, const u8* certificate, u32 certificateLength) {
  KspKey** place = FirstFree(provider);
  if (!place) return kNteInternalError;
  KspKey* key = nullptr;
  u32 rv = KspNewKey(&key);
  if (rv != 0) return rv;
  std::u16string given;
  if ((provider->flags & kKspUseKeyIdAsName) && keyId && keyIdLength > 4)
    given = KspWide(std::string(reinterpret_cast<const char*>(keyId), keyIdLength).c_str());
  const KeyFacts facts{slotId, readerName, tokenSerial, tokenFlags, certificate, certificateLength, 0};
  rv = KspInitKey(provider, key, facts, given);
  if (rv != 0) {
    KspFreeKey(key);
    return rv;
  }
  *place = key;
  KspRegisterWrap(provider, key, certificate, certificateLength);
  return 0;
}

void KspDropKey(KspKey* key) {
  if (!key) return;
  if (key->session) HelperPkcs11CloseSession(key->session);
  KspFreeKey(key);
}

void KspFreeKeys(KspProvider* provider) {
  for (KspKey*& key : provider->keys) {
    KspDropKey(key);
    key = nullptr;
  }
}

u32 KspLoadKeys(KspProvider* provider) {
  if (!provider) return 0;
  const KspSettings* settings = KspGetSettings();
  if (!settings) return 0;
  // The keys of the old list that a certificate of the new one keeps.
  std::vector<KspKey*> old;
  for (KspKey*& key : provider->keys) {
    if (key) old.push_back(key);
    key = nullptr;
  }
  CertListEntry* list = KspTokenCertificates(*settings, 0);
  u32 count = 0;
  for (CertListEntry* entry = list; entry; entry = entry->next) {
    u8* der = nullptr;
    u32 length = 0;
    if (!EntryDer(entry, &der, &length) || CertificateIsCa(entry->certificate) || !InLimitReader(provider, entry))
      continue;
    KspKey* kept = nullptr;
    for (KspKey*& candidate : old) {
      if (candidate && candidate->slotId == entry->slotId && SameCertificate(candidate, der, length)) {
        kept = candidate;
        candidate = nullptr;
        break;
      }
    }
    if (kept) {
      KspKey** place = FirstFree(provider);
      if (!place) {
        KspDropKey(kept);
        continue;
      }
      *place = kept;
      ++count;
      continue;
    }
    if (KspAddKey(provider, entry->slotId, entry->readerName, entry->keyId, entry->keyIdLength, entry->tokenSerial,
                  entry->tokenFlags, der, length) == 0) {
      ++count;
    }
  }
  CertListFree(list);
  for (KspKey* key : old) KspDropKey(key);
  return count;
}
