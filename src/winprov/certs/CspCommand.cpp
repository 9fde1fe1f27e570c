/*
 * Runs the "-csp" commands and offers the CryptoAPI operations behind them: moving certificates
 * into the user's "MY" store, showing a token, generating keys, signing, exporting public keys and
 * attaching a certificate to its key. Each operation opens its own provider context and releases
 * it before returning, so they share nothing but the provider settings and can be called in any
 * order. Storing a certificate builds on the others: the containers are listed, their public keys
 * exported as DER and searched for in the certificate. The move and remove functions return
 * counts, while the key functions that return a number give 0 for success.
 */
#include "winprov/certs/CspCommand.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Command.h"
#include "core/Guid.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/SystemText.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "pki/CapiStores.h"
#include "pki/CertStores.h"
#include "pki/DerKeyPair.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "winprov/CspAlgorithms.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspAcquire.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kCryptUserProtected = 0x2;
constexpr u32 kCryptFirst = 1;
constexpr u32 kAtKeyExchange = 1;
constexpr u32 kAtSignature = 2;
constexpr u32 kDefaultBits = 2048;
// Sample data for trial signatures. An array without a terminator, so sizeof is exactly the four
// bytes signed.
constexpr u8 kTest[] = {'T', 'E', 'S', 'T'};

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The provider's settings, enabled, and its name registered with an image.
const CspSettings* ReadySettings() {
  const CspSettings* settings = CspGetSettings();
  if (!settings || !settings->enabled || !CapiProviderRegistered(settings->providerName.c_str(), nullptr))
    return nullptr;
  return settings;
}

// Without a PIN nothing is set, and the provider may ask for one itself, as callers then open the
// context without the silent flag. The result is not checked here: callers go by the key operation
// that follows.
void SetPin(WinCryptProv prov, u32 keySpec, const char* pin) {
  if (!pin || !*pin) return;
  // Key specs 2 to 5 take the signature PIN and all others, such as 1 for key exchange, the key
  // exchange PIN.
  LoadAdvapi32().CryptSetProvParam(prov, keySpec >= 2 && keySpec <= 5 ? kWinPpSignaturePin : kWinPpKeyExchangePin,
                                   reinterpret_cast<const u8*>(pin), 0);
}

// "-name" or [CSP] "ProviderName", and "-reader": false without a reader.
bool ProviderAndReader(const char* options, std::string* provider, std::string* reader) {
  char text[256] = {};
  if (HelperGetOption(options, "-name", text, sizeof text) && text[0]) {
    *provider = text;
  } else {
    const CspSettings* settings = CspGetSettings();
    *provider = settings ? settings->providerName : std::string();
  }
  if (!HelperGetOption(options, "-reader", text, sizeof text) || !text[0]) {
    TraceMessage("CSP - Option -reader missing");
    return false;
  }
  *reader = text;
  return !provider->empty();
}

// Anything but 16 bytes is ignored. The copy into a GUID avoids reading the byte buffer through a
// differently aligned type.
void ShowGuid(const u8* bytes, u32 length) {
  if (length != sizeof(GUID)) return;
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  char text[64] = {};
  if (GuidToText(guid, text, sizeof text, true)) TraceMessage("CSP - Token GUID '%s'", text);
}

void ReadLoop(const char* rest) {
  const CspSettings* settings = CspGetSettings();
  if (!settings) return;
  u32 count = 1;
  // A missing or zero count means one read. 0xFFFFFFFF is excluded as well, because i <= count
  // would then hold forever: i wraps to 0 after the highest value.
  if (!HelperGetOptionNumber(rest, "-count", &count) || count == 0 || count == 0xFFFFFFFF) count = 1;
  for (u32 i = 1; i <= count; ++i) {
    TraceMessage("CSP - Read %u/%u", i, count);
    CertListEntry* list = CertListReadCsp(settings->providerName.c_str(), settings->type);
    if (!list) {
      TraceMessage("CSP - No certificate");
      return;
    }
    CertListFree(list);
  }
}

// Row numbers rise from 0 until CspAlgorithmRow reports no further row. Without settings the
// built-in override text is used.
void ListAlgorithms() {
  const CspSettings* settings = CspGetSettings();
  const char* overrides = settings ? settings->algorithmInfo.c_str() : kCspDefaultAlgorithmInfo;
  CspAlgorithmInfo row;
  for (u32 i = 0; CspAlgorithmRow(i, overrides, &row); ++i)
    TraceMessage("CSP - Algorithm %-12s 0x%.4X %5u %5u %5u %s%s", row.shortName, row.algId, row.defaultLength,
                 row.minLength, row.maxLength, row.longName, row.enabled ? "" : " (off)");
}

}  // namespace

// The offsets are the lengths of the matched prefixes, 6 for "token " and 9 for "generate ".
// "read" is matched without a blank, so it also works alone, with an empty rest and therefore a
// count of 1.
u32 CspCommand(const char* argumentText) {
  const char* text = argumentText ? argumentText : "";
  if (std::strcmp(text, "move") == 0) {
    CspMoveCertificates();
  } else if (std::strcmp(text, "remove") == 0) {
    CspRemoveCertificates(nullptr);
  } else if (std::strcmp(text, "algorithms") == 0) {
    ListAlgorithms();
  } else if (StartsWith(text, "token ")) {
    CspShowToken(text + 6);
  } else if (StartsWith(text, "generate ")) {
    CspGenerateKey(text + 9);
  } else if (StartsWith(text, "read")) {
    ReadLoop(text + 4);
  }
  return 0;
}

u32 CspMoveCertificates() {
  const CspSettings* settings = ReadySettings();
  if (!settings) return 0;
  void* store = CertStoreOpenUser("MY");
  if (!store) return 0;
  CertListEntry* list = CertListReadCsp(settings->providerName.c_str(), settings->type);
  // The token is read before this call so that its list can serve as the keep list. Only then are
  // the token's certificates added, and the result counts those additions, not the removals.
  CspRemoveCertificates(list);
  const u32 added = CertStoreAddList(store, list, settings->providerName.c_str(), settings->type,
                                     settings->friendlyName.c_str(), true, "CSP");
  CertListFree(list);
  CertStoreClose(store);
  return added;
}

// The keep list is only borrowed: CspMoveCertificates goes on using it and frees it itself. The
// "remove" command passes null.
u32 CspRemoveCertificates(CertListEntry* keepList) {
  const CspSettings* settings = ReadySettings();
  if (!settings) return 0;
  void* store = CertStoreOpenUser("MY");
  if (!store) return 0;
  const u32 removed = CertStoreRemoveNamedProvider(store, settings->providerName.c_str(), keepList, "CSP");
  CertStoreClose(store);
  return removed;
}

void CspShowToken(const char* options) {
  std::string provider, reader;
  if (!ProviderAndReader(options, &provider, &reader)) return;
  // The form with a trailing backslash names a reader but no container: reader "R0" gives \\.\R0\.
  const std::string container = "\\\\.\\" + reader + "\\";
  const u32 type = CapiProviderTypeFromRegistry(provider.c_str());
  // Type 0 means the name is not registered as a CryptoAPI provider, so it is tried as a key
  // storage provider. The GUID is then asked of the provider handle, and the reader plays no part
  // in it.
  if (type == 0) {
    CLoadNCrypt& ncrypt = LoadNCrypt();
    NCryptHandle handle = 0;
    const std::u16string name = PlatformToUtf16(provider);
    if (ncrypt.NCryptOpenStorageProvider(&handle, name.c_str(), 0) != 0) {
      TraceMessage("CSP - Failed to open '%s'", provider.c_str());
      return;
    }
    u8 guid[16] = {};
    u32 size = 0;
    if (ncrypt.NCryptGetProperty(handle, u"SmartCardGuid", guid, sizeof guid, &size, 0) == 0) ShowGuid(guid, size);
    ncrypt.NCryptFreeObject(handle);
    return;
  }
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // Silent, so the provider fails here instead of opening a dialog.
  if (!advapi.CryptAcquireContextW(&prov, container.c_str(), provider.c_str(), type, kWinCryptSilent)) {
    TraceMessage("CSP - Failed to acquire '%s'", container.c_str());
    return;
  }
  u8 guid[16] = {};
  u32 size = sizeof guid;
  if (advapi.CryptGetProvParam(prov, kWinPpSmartCardGuid, guid, &size, 0)) ShowGuid(guid, size);
  void* store = nullptr;
  // The size must be set again, because the GUID call above overwrote it. The provider writes a
  // store handle into the variable, and this function closes it.
  size = sizeof store;
  if (advapi.CryptGetProvParam(prov, kWinPpUserCertStore, reinterpret_cast<u8*>(&store), &size, 0) && store) {
    CertStoreTrace(store);
    if (HelperHasOption(options, "-sign")) {
      CLoadCrypt32& crypt = LoadCrypt32();
      // With null as the previous context this returns the first certificate. No further
      // enumeration call follows that would release it, so it is freed explicitly, before the
      // store is closed.
      const WinCertContext* first = crypt.CertEnumCertificatesInStore(store, nullptr);
      u8* signature = nullptr;
      u32 length = 0;
      if (first && CapiSignData(first, false, kTest, sizeof kTest, &signature, &length))
        TraceMessage("CSP - Signature %u bytes", length);
      // Still null when there was no certificate, which free accepts.
      std::free(signature);
      if (first) crypt.CertFreeCertificateContext(first);
    }
    CertStoreClose(store);
  }
  advapi.CryptReleaseContext(prov, 0);
}

void CspGenerateKey(const char* options) {
  std::string provider, reader;
  if (!ProviderAndReader(options, &provider, &reader)) return;
  char id[128] = {};
  // Without an id, a new GUID text names the container.
  if (!HelperGetOption(options, "-id", id, sizeof id) || !id[0]) NewGuidText(id, sizeof id);
  const std::string container = "\\\\.\\" + reader + "\\" + id;
  u32 bits = kDefaultBits;
  if (!HelperGetOptionNumber(options, "-size", &bits) || bits == 0 || bits == 0xFFFFFFFF) bits = kDefaultBits;
  const u32 keySpec = HelperHasOption(options, "-signature") ? kAtSignature : kAtKeyExchange;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // Opened without the silent flag, so the provider may ask for the PIN while it creates the
  // container.
  if (!advapi.CryptAcquireContextW(&prov, container.c_str(), provider.c_str(),
                                   CapiProviderTypeFromRegistry(provider.c_str()), kWinCryptNewKeyset)) {
    TraceMessage("CSP - Failed to create '%s'", container.c_str());
    return;
  }
  WinCryptKey key = 0;
  // The upper 16 bits of the flags carry the key length: 2048 bits give 0x08000000, and with the
  // protection flag 0x08000002.
  const bool generated = advapi.CryptGenKey(prov, keySpec, (bits << 16) | kCryptUserProtected, &key) != 0;
  // Releases only the handle. The key pair itself stays in the container.
  if (generated) advapi.CryptDestroyKey(key);
  advapi.CryptReleaseContext(prov, 0);
  if (!generated) {
    TraceMessage("CSP - Failed to generate key pair '%s'", container.c_str());
    return;
  }
  TraceMessage("CSP - Generated key pair '%s' (%u bits)", container.c_str(), bits);
  // An RSA signature is as long as the modulus, so 2048 bits need 256 bytes. The trial signature
  // opens the new container again by name, and its failure does not undo the generated key.
  std::vector<u8> signature(bits / 8);
  u32 length = static_cast<u32>(signature.size());
  if (CspSignHash(provider.c_str(), nullptr, keySpec, container.c_str(), kCalgSha1, kTest, sizeof kTest,
                  signature.data(), &length) == 0)
    TraceMessage("CSP - Signature %u bytes", length);
}

// Takes the data itself, not a finished hash. signatureLength holds the buffer's capacity on entry
// and the signature's length on success. CryptoAPI delivers the signature with its least
// significant byte first, and it is passed on in that order.
u32 CspSignHash(const char* providerName, const char* pin, u32 keySpec, const char* container, u32 hashAlgId,
                const u8* data, u32 length, u8* signature, u32* signatureLength) {
  const u32 type = CapiProviderTypeFromRegistry(providerName);
  if (!type || !signatureLength) return kFailed;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // With a PIN no dialog is wanted, so the context is silent. Without one the provider must be
  // able to ask.
  if (!advapi.CryptAcquireContextW(&prov, container, providerName, type, pin && *pin ? kWinCryptSilent : 0))
    return kFailed;
  SetPin(prov, keySpec, pin);
  u32 result = kFailed;
  WinCryptHash hash = 0;
  if (advapi.CryptCreateHash(prov, hashAlgId, 0, 0, &hash)) {
    if (advapi.CryptHashData(hash, data, length, 0) &&
        advapi.CryptSignHashW(hash, keySpec, nullptr, 0, signature, signatureLength))
      result = 0;
    advapi.CryptDestroyHash(hash);
  }
  advapi.CryptReleaseContext(prov, 0);
  return result;
}

// The container gets a new GUID as its name, returned in containerName. On each failure after the
// argument check the name is emptied, so a caller cannot go on with a container that does not
// exist.
u32 CspCreateKeyContainer(const char* providerName, const char* pin, u32 keySpec, u32 bits,
                          char* containerName, u32 nameLength) {
  const u32 type = CapiProviderTypeFromRegistry(providerName);
  if (!containerName || !nameLength) return kFailed;
  if (!type || !NewGuidText(containerName, nameLength)) {
    containerName[0] = 0;
    return kFailed;
  }
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  if (!advapi.CryptAcquireContextW(&prov, containerName, providerName, type,
                                   kWinCryptNewKeyset | (pin && *pin ? kWinCryptSilent : 0))) {
    containerName[0] = 0;
    return kFailed;
  }
  SetPin(prov, keySpec, pin);
  WinCryptKey key = 0;
  // The length occupies the upper half of the flags, so bits must stay below 65536. 0 leaves the
  // choice to the provider's default.
  const bool generated = advapi.CryptGenKey(prov, keySpec, bits << 16, &key) != 0;
  if (generated) advapi.CryptDestroyKey(key);
  advapi.CryptReleaseContext(prov, 0);
  if (!generated) {
    // No empty container stays behind.
    WinCryptProv gone = 0;
    // Deleting goes by name and needs the first context to be released already. CryptoAPI gives
    // back no usable handle for this flag, so there is nothing to release afterwards.
    advapi.CryptAcquireContextW(&gone, containerName, providerName, type,
                                kCryptDeleteKeyset | kWinCryptSilent);
    containerName[0] = 0;
  }
  return generated ? 0 : kFailed;
}

// A provider type of 0 is looked up by name. length holds the buffer's capacity on entry and the
// length of the DER on success.
u32 CspExportPublicKeyDer(const char* providerName, u32 providerType, u32 keySpec, const char* container,
                          u8* buffer, u32* length) {
  if (!buffer || !length) return kFailed;
  const u32 type = providerType ? providerType : CapiProviderTypeFromRegistry(providerName);
  if (!type) return kFailed;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  if (!advapi.CryptAcquireContextW(&prov, container, providerName, type, kWinCryptSilent)) return kFailed;
  std::vector<u8> blob;
  WinCryptKey key = 0;
  if (advapi.CryptGetUserKey(prov, keySpec, &key)) {
    u32 size = 0;
    // The first call, without a buffer, only asks for the size. The second may report fewer bytes,
    // so the blob is cut to what was written, or left empty if that call fails, which the length
    // check below rejects.
    if (advapi.CryptExportKey(key, 0, kBlobTypePublic, 0, nullptr, &size) && size) {
      blob.resize(size);
      if (!advapi.CryptExportKey(key, 0, kBlobTypePublic, 0, blob.data(), &size)) blob.clear();
      blob.resize(blob.empty() ? 0 : size);
    }
    advapi.CryptDestroyKey(key);
  }
  advapi.CryptReleaseContext(prov, 0);
  // Only an RSA PUBLICKEYBLOB ("RSA1") is turned into DER.
  u32 algId = 0;
  // 20 bytes are the 8-byte blob header plus the 12-byte RSA header. The algorithm id lies at
  // offset 4 and the "RSA1" mark at offset 8, so both reads below stay inside the blob.
  if (blob.size() < 20 || blob[0] != kBlobTypePublic) return kFailed;
  std::memcpy(&algId, blob.data() + 4, 4);
  if ((algId != kCalgRsaSign && algId != kCalgRsaKeyx) || std::memcmp(blob.data() + 8, "RSA1", 4) != 0)
    return kFailed;
  KeyBlobKey parsed;
  if (!KeyBlobParsePublic(blob.data(), static_cast<u32>(blob.size()), &parsed) || !parsed.rsa) return kFailed;
  CDerKeyPair pair;
  if (pair.SetRsaPublicKey(parsed.exponent.data(), static_cast<u32>(parsed.exponent.size()), parsed.modulus.data(),
                           static_cast<u32>(parsed.modulus.size()), 0) != 0 ||
      pair.Encode(buffer, length) != 0)
    return kFailed;
  return 0;
}

// Tells which container holds the private key for a certificate by looking for each container's
// public key in the certificate's bytes. The outputs are written only on a match, and either may
// be null.
bool CspFindContainerForPublicKey(const char* providerName, const u8* data, u32 length, std::string* containerName,
                                  u32* keySpec) {
  const u32 type = CapiProviderTypeFromRegistry(providerName);
  if (!type || !data || !length) return false;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  // A verify context opens no particular container, which is enough for listing their names.
  if (!advapi.CryptAcquireContextW(&prov, nullptr, providerName, type, kWinCryptVerifyContext | kWinCryptSilent))
    return false;
  std::vector<std::string> containers;
  // The first call must carry the "first" flag and the following ones 0. A failing call ends the
  // list. All names are collected before the context is released and the containers are opened one
  // by one.
  for (u32 flags = kCryptFirst;; flags = 0) {
    u8 name[64] = {};
    u32 size = sizeof name;
    if (!advapi.CryptGetProvParam(prov, kWinPpEnumContainers, name, &size, flags)) break;
    containers.emplace_back(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), size));
  }
  advapi.CryptReleaseContext(prov, 0);
  // As large as the searched data, since a key that needs more room could not be contained in it.
  std::vector<u8> der(length);
  for (const std::string& container : containers) {
    for (u32 spec : {kAtKeyExchange, kAtSignature}) {
      // Reset for every try, because the export overwrites it with the length of the encoded key.
      u32 derLength = length;
      // A certificate carries its public key in DER, so a plain byte search does instead of
      // parsing it. Key exchange is tried first and wins if both key specs match.
      if (CspExportPublicKeyDer(providerName, type, spec, container.c_str(), der.data(), &derLength) == 0 &&
          CapiMemFind(data, length, der.data(), derLength)) {
        if (containerName) *containerName = container;
        if (keySpec) *keySpec = spec;
        return true;
      }
    }
  }
  return false;
}

u32 CspStoreCertificate(const char* providerName, const char* pin, const u8* certificate, u32 length) {
  std::string container;
  u32 keySpec = 0;
  // The container is found through the key, so storing fails when no container of the provider
  // holds a key that matches.
  if (!CspFindContainerForPublicKey(providerName, certificate, length, &container, &keySpec)) return kFailed;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  WinCryptProv prov = 0;
  if (!advapi.CryptAcquireContextW(&prov, container.c_str(), providerName, CapiProviderTypeFromRegistry(providerName),
                                   pin && *pin ? kWinCryptSilent : 0))
    return kFailed;
  SetPin(prov, keySpec, pin);
  u32 result = kFailed;
  WinCryptKey key = 0;
  if (advapi.CryptGetUserKey(prov, keySpec, &key)) {
    // CryptSetKeyParam takes no length. The provider reads it from the certificate's DER header,
    // so the buffer must hold one complete encoded certificate.
    if (advapi.CryptSetKeyParam(key, kWinKpCertificate, certificate, 0)) result = 0;
    advapi.CryptDestroyKey(key);
  }
  advapi.CryptReleaseContext(prov, 0);
  return result;
}

// Gives the first match or null. The needle must be shorter than the haystack: with 5 and 2 bytes,
// offsets 0 to 3 are tried. Comparing the first byte beforehand spares most memcmp calls.
const u8* CapiMemFind(const u8* haystack, u32 haystackLength, const u8* needle, u32 needleLength) {
  if (!haystack || !needle || !needleLength || needleLength >= haystackLength) return nullptr;
  for (u32 i = 0; i + needleLength <= haystackLength; ++i)
    if (haystack[i] == needle[0] && std::memcmp(haystack + i, needle, needleLength) == 0) return haystack + i;
  return nullptr;
}

namespace {

u32 RunCspCommand(void*, const char*, const char* rest) {
  // The dispatcher shows a failure by its own code.
  return CspCommand(rest) ? kCommandFailed : 0;
}

// The initialiser registers the command while statics are set up, so no other code has to call it.
// The value is not read afterwards, hence maybe_unused.
[[maybe_unused]] const bool g_registered = CommandRegister("-csp ", RunCspCommand);

}  // namespace
