#include "pki/CapiNames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "core/Config.h"
#include "core/FileUtil.h"
#include "core/StringUtil.h"
#include "pki/Certificate.h"
#include "pki/Der.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace {

struct Name {
  u32 value;
  const char* text;
};

constexpr Name kKeySpecNames[] = {
    {kCapiKeySpecNone, "NONE"},          {kCapiAtKeyExchange, "AT_KEYEXCHANGE"},
    {kCapiAtSignature, "AT_SIGNATURE"},  {kCapiAtEcdsaP256, "AT_ECDSA_P256"},
    {kCapiAtEcdsaP384, "AT_ECDSA_P384"}, {kCapiAtEcdsaP521, "AT_ECDSA_P521"},
    {kCapiAtEcdheP256, "AT_ECDHE_P256"}, {kCapiAtEcdheP384, "AT_ECDHE_P384"},
    {kCapiAtEcdheP521, "AT_ECDHE_P521"},
};

constexpr Name kAlgNames[] = {
    {kCalgEcdsa, "CALG_ECDSA"},      {kCalgRsaSign, "CALG_RSA_SIGN"}, {kCalgDes, "CALG_DES"},
    {kCalgRc2, "CALG_RC2"},          {kCalg3Des, "CALG_3DES"},        {kCalgAes128, "CALG_AES_128"},
    {kCalgAes192, "CALG_AES_192"},   {kCalgAes256, "CALG_AES_256"},   {kCalgRc4, "CALG_RC4"},
    {kCalgMd5, "CALG_MD5"},          {kCalgSha1, "CALG_SHA1"},        {kCalgSsl3ShaMd5, "CALG_SSL3_SHAMD5"},
    {kCalgSha256, "CALG_SHA_256"},   {kCalgSha384, "CALG_SHA_384"},   {kCalgSha512, "CALG_SHA_512"},
    {kCalgRsaKeyx, "CALG_RSA_KEYX"}, {kCalgEcdh, "CALG_ECDH"},
};

// What CapiAlgFromName compares after its prefixes.
constexpr Name kNamesFromText[] = {
    {2, "SIGNATURE"},           {1, "KEYEXCHANGE"},       {3, "ECDSA_P256"},
    {4, "ECDSA_P384"},          {5, "ECDSA_P521"},        {6, "ECDHE_P256"},
    {7, "ECDHE_P384"},          {8, "ECDHE_P521"},        {kCalgRsaSign, "RSA_SIGN"},
    {kCalgRsaKeyx, "RSA_KEYX"}, {kCalgEcdsa, "ECDSA"},    {kCalgEcdh, "ECDH"},
    {kCalgMd5, "MD5"},          {kCalgSha1, "SHA1"},      {kCalgSha256, "SHA_256"},
    {kCalgSha384, "SHA_384"},   {kCalgSha512, "SHA_512"}, {kCalgSsl3ShaMd5, "SSL3_SHAMD5"},
    {kCalgDes, "DES"},          {kCalg3Des, "3DES"},      {kCalgRc2, "RC2"},
    {kCalgRc4, "RC4"},          {kCalgAes128, "AES_128"}, {kCalgAes192, "AES_192"},
    {kCalgAes256, "AES_256"},
};

constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
constexpr u32 kImagePathMax = 259;

const char* Find(const Name* table, size_t count, u32 value) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) return table[i].text;
  }
  return nullptr;
}

// Index 0..2 of the curve of an EC key spec, -1 for others.
int CurveIndex(u32 keySpec) {
  if (keySpec >= kCapiAtEcdsaP256 && keySpec <= kCapiAtEcdsaP521)
    return static_cast<int>(keySpec - kCapiAtEcdsaP256);
  if (keySpec >= kCapiAtEcdheP256 && keySpec <= kCapiAtEcdheP521)
    return static_cast<int>(keySpec - kCapiAtEcdheP256);
  return -1;
}

// 0, 1 or 2 for 256, 384 and 521 bits; -1 for other sizes.
int BitsIndex(u32 bits) {
  switch (bits) {
    case 256:
      return 0;
    case 384:
      return 1;
    case 521:
      return 2;
    default:
      return -1;
  }
}

u32 EcKeySpec(bool agreement, u32 bits) {
  const int index = BitsIndex(bits);
  if (index < 0) return kCapiKeySpecNone;
  return (agreement ? kCapiAtEcdheP256 : kCapiAtEcdsaP256) + static_cast<u32>(index);
}

constexpr u32 kKeyTypeRsa = 0;
constexpr u32 kKeyTypeEc = 3;
constexpr u8 kUsageNonRepudiation = 0x40;
constexpr u8 kUsageKeyAgreement = 0x08;

std::string ProviderKey(const char* providerName) { return std::string(kProviderKey) + providerName; }

}  // namespace

const char* CapiAlgName(u32 value) {
  if (const char* name = Find(kKeySpecNames, std::size(kKeySpecNames), value)) return name;
  if (const char* name = Find(kAlgNames, std::size(kAlgNames), value)) return name;
  thread_local char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFF);
  return text;
}

const char* CapiAlgShortName(u32 value) {
  const char* name = CapiAlgName(value);
  const size_t length = std::strlen(name);
  if (length > 5 && std::strncmp(name, "CALG_", 5) == 0) return name + 5;
  if (length > 3 && std::strncmp(name, "AT_", 3) == 0) return name + 3;
  return name;
}

u32 CapiAlgFromName(const char* text) {
  if (!text) return 0;
  if (std::strncmp(text, "CALG_", 5) == 0) text += 5;
  if (std::strncmp(text, "AT_", 3) == 0) text += 3;
  for (const Name& name : kNamesFromText) {
    if (StrCompareNoCase(text, name.text) == 0) return name.value;
  }
  return 0;
}

u32 CapiKeySpecFromAlg(u32 algId, u32 bits) {
  switch (algId) {
    case kCalgRsaKeyx:
      return kCapiAtKeyExchange;
    case kCalgRsaSign:
      return kCapiAtSignature;
    case kCalgEcdsa:
      return EcKeySpec(false, bits);
    case kCalgEcdh:
      return EcKeySpec(true, bits);
    default:
      return kCapiKeySpecNone;
  }
}

u32 KeySpecFromKeyType(bool isSignature, u32 keyType, u32 bits) {
  if (keyType == kKeyTypeRsa) return isSignature ? kCapiAtSignature : kCapiAtKeyExchange;
  if (keyType == kKeyTypeEc) return EcKeySpec(!isSignature, bits);
  return kCapiKeySpecNone;
}

u32 CapiKeySpecFromKeyType(u32 keyType, u8 keyUsageByte, u32 bits) {
  if (keyType == kKeyTypeRsa)
    return (keyUsageByte & kUsageNonRepudiation) ? kCapiAtSignature : kCapiAtKeyExchange;
  if (keyType == kKeyTypeEc) return EcKeySpec((keyUsageByte & kUsageKeyAgreement) != 0, bits);
  return kCapiKeySpecNone;
}

u32 CapiKeySpecForCertificate(CertificateRecord* record) {
  if (!record || CertificateIsCa(record)) return kCapiKeySpecNone;
  u8 usage = 0;
  if (record->cert.GetKeyUsage(&usage) != 0) return kCapiKeySpecNone;
  const int keyType = record->cert.GetKeyType();
  if (keyType < 0) return kCapiKeySpecNone;
  return CapiKeySpecFromKeyType(static_cast<u32>(keyType), usage, record->cert.GetKeyBits());
}

bool CapiIsSignatureKeySpec(u32 keySpec) {
  return keySpec >= kCapiAtSignature && keySpec <= kCapiAtEcdsaP521;
}

bool CurveOidForKeySpec(u32 keySpec, u8* der, u32* length) {
  static const char* const kCurves[] = {"1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};
  const int index = CurveIndex(keySpec);
  if (index < 0 || !der || !length) return false;
  return DerTextToOid(kCurves[index], der, length) == 0;
}

u32 CurveBitsForKeySpec(u32 keySpec) {
  static const u32 kBits[] = {256, 384, 521};
  const int index = CurveIndex(keySpec);
  return index < 0 ? 0 : kBits[index];
}

u32 CapiProviderTypeFromRegistry(const char* providerName) {
  if (!providerName || !providerName[0]) return 0;
  u32 type = 0;
  if (RegistryGetDword(kWinHkeyLocalMachine, ProviderKey(providerName).c_str(), "Type", &type) != 0) return 0;
  return type;
}

bool CapiProviderRegistered(const char* providerName, u32* providerType) {
  if (providerType) *providerType = 0;
  if (!providerName || !providerName[0]) return false;
  const std::string key = ProviderKey(providerName);
  char image[kImagePathMax + 1] = {};
  u32 length = sizeof image;
  if (RegistryGetString(kWinHkeyLocalMachine, key.c_str(), "Image Path", image, &length) != 0 || !image[0])
    return false;
  // A bare file name is found by the loader's search; a path must exist.
  const bool path = std::strchr(image, '\\') || std::strchr(image, '/');
  if (path && !HelperPathExists(image)) return false;
  if (providerType) *providerType = CapiProviderTypeFromRegistry(providerName);
  return true;
}

bool CapiGetProviderType(const char* providerName, u32* providerType) {
  return CapiProviderRegistered(providerName, providerType);
}

bool CspCertificateFriendlyName(CertificateRecord* record, char* text, u32 length) {
  if (!text || length == 0) return false;
  text[0] = 0;
  if (!record) return false;
  char* configured = GetConfigStringDup("CSP", "FriendlyName", false);
  const bool ok = CertificateGetFriendlyName(configured, record, text, length) && text[0];
  std::free(configured);
  return ok;
}

bool CspGetCertificateFriendlyName(const u8* der, u32 length, char* text, u32 textLength) {
  if (text && textLength) text[0] = 0;
  CertificateRecord* record = der && length ? CertificateCreate(der, length) : nullptr;
  const bool ok = CspCertificateFriendlyName(record, text, textLength);
  CertificateFree(record);
  return ok;
}
