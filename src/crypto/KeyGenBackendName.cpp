#include "crypto/KeyGenBackendName.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/ContextKey.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadOpenSSL.h"

namespace {

constexpr u32 kProvRsaFull = 1;
constexpr u32 kCryptNewKeyset = 0x8;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kPpName = 4;
constexpr u32 kPpVersion = 5;

constexpr u32 kModeExternal = 0x01;
constexpr u32 kModeOpenSsl = 0x02;
constexpr u32 kModeCng = 0x04;
constexpr u32 kModeCryptoApi = 0x08;

bool PutText(const std::string& text, char* name, u32 size) {
  if (!name || !size) return false;
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(name, text.data(), length);
  name[length] = 0;
  return !text.empty();
}

bool Allowed(u32 mode, u32 bit) { return mode == 0 || (mode & bit) != 0; }

}  // namespace

bool KeyGenExternalName(CK_MECHANISM_TYPE mechanism, char* name, u32 size) {
  char found[kGeneratorNameSize + 1];
  if (!HelperPkcs11GetExternalGenerator(mechanism, found, sizeof found)) return false;
  // A name the key record cannot carry is refused along with its generator.
  if (std::strlen(found) >= kGeneratorNameSize) return false;
  PutText(found, name, size);
  return true;
}

bool KeyGenCngName(const char16_t* algorithm, char* name, u32 size) {
  if (name && size) name[0] = 0;
  CLoadBCrypt& bcrypt = LoadBCrypt();
  u32 count = 0;
  void* list = nullptr;
  if (bcrypt.BCryptEnumProviders(algorithm, &count, &list, 0) != 0 || !list) return false;
  std::string text;
  char16_t* const* names = static_cast<char16_t* const*>(list);
  char* first = nullptr;
  if (count > 0 && names[0] && CLoad::ToText(names[0], &first)) text = first;
  std::free(first);
  bcrypt.BCryptFreeBuffer(list);
  if (text.empty()) return false;
  u8 fips = 0;
  if (bcrypt.BCryptGetFipsAlgorithmMode(&fips) == 0 && fips) text += " FIPS";
  return PutText(text, name, size);
}

bool KeyGenCryptoApiProviderName(uintptr_t provider, char* name, u32 size) {
  if (name && size) name[0] = 0;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  char text[256] = {};
  u32 length = sizeof text - 1;
  if (!advapi.CryptGetProvParam(provider, kPpName, reinterpret_cast<u8*>(text), &length, 0)) return false;
  text[std::min<u32>(length, sizeof text - 1)] = 0;
  u32 version = 0;
  length = sizeof version;
  if (!advapi.CryptGetProvParam(provider, kPpVersion, reinterpret_cast<u8*>(&version), &length, 0))
    return false;
  char number[24];
  std::snprintf(number, sizeof number, " %u.%u", (version >> 8) & 0xFF, version & 0xFF);
  return PutText(std::string(text) + number, name, size);
}

bool KeyGenOpenCryptoApiContainer(uintptr_t* provider) {
  *provider = 0;
  CLoadAdvapi32& advapi = LoadAdvapi32();
  const char* container = ContextGetKey();
  WinCryptProv removed = 0;
  advapi.CryptAcquireContextW(&removed, container, nullptr, kProvRsaFull, kCryptDeleteKeyset);
  WinCryptProv opened = 0;
  if (!advapi.CryptAcquireContextW(&opened, container, nullptr, kProvRsaFull, kCryptNewKeyset)) return false;
  *provider = opened;
  return true;
}

void KeyGenCloseCryptoApiContainer(uintptr_t provider) {
  CLoadAdvapi32& advapi = LoadAdvapi32();
  if (provider) advapi.CryptReleaseContext(provider, 0);
  WinCryptProv removed = 0;
  advapi.CryptAcquireContextW(&removed, ContextGetKey(), nullptr, kProvRsaFull, kCryptDeleteKeyset);
}

bool KeyGenCryptoApiName(char* name, u32 size) {
  if (name && size) name[0] = 0;
  uintptr_t provider = 0;
  if (!KeyGenOpenCryptoApiContainer(&provider)) return false;
  const bool found = KeyGenCryptoApiProviderName(provider, name, size);
  KeyGenCloseCryptoApiContainer(provider);
  return found;
}

bool KeyGenBackendName(CK_MECHANISM_TYPE mechanism, char* name, u32 size) {
  if (name && size) name[0] = 0;
  if (!name || !size) return false;
  const bool ec = mechanism == CKM_EC_KEY_PAIR_GEN;
  if (!ec && mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return false;
  const u32 engineMode = HelperPkcs11GetEngineMode();
  const u32 mode = ec ? (engineMode >> 16) & 0xFF : engineMode & 0xFF;
  if (Allowed(mode, kModeExternal) && KeyGenExternalName(mechanism, name, size) && name[0]) return true;
  if (Allowed(mode, kModeOpenSsl) && LoadOpenSSL().GetVersionText(nullptr, 0)) {
    char version[kGeneratorNameSize];
    if (LoadOpenSSL().GetVersionText(version, sizeof version)) return PutText(version, name, size);
  }
  if (Allowed(mode, kModeCng) && KeyGenCngName(ec ? u"ECDSA_P256" : u"RSA", name, size)) return true;
  if (Allowed(mode, kModeCryptoApi) && KeyGenCryptoApiName(name, size)) return true;
  name[0] = 0;
  return false;
}
