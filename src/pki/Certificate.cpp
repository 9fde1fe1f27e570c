#include "pki/Certificate.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperView.h"
#include "core/Match.h"
#include "core/PathMacro.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CertListEntry.h"
#include "pki/CertificatePlaceholders.h"
#include "pki/SignatureAlgorithm.h"
#include "system/LoadCrypt32.h"

namespace {

constexpr u32 kSha1Mechanism = 0x220;  // CKM_SHA_1
constexpr u32 kSha1Size = 20;
constexpr u32 kThumbprintDigits = 2 * kSha1Size;
constexpr u32 kMaxCertificateFile = 0xFFFF;
constexpr u32 kSmartCardSlotFirst = 1;
constexpr u32 kSmartCardSlotLast = 90;
constexpr u32 kSlotsPerReader = 3;
constexpr const char* kDefaultFriendlyName = "{subject:2.5.4.3} ({issuer:2.5.4.3})";

struct CertificateDeleter {
  void operator()(CDerCertificate* cert) const { delete cert; }
};
using CertificatePtr = std::unique_ptr<CDerCertificate, CertificateDeleter>;

// A codec holding the given DER, or null when it does not decode.
CertificatePtr LoadCertificate(const u8* data, u32 length) {
  if (data == nullptr || length == 0) return nullptr;
  CertificatePtr cert(new (std::nothrow) CDerCertificate());
  if (!cert || cert->Load(data, length) != kDerOk) return nullptr;
  return cert;
}

bool IsSmartCardSlot(u32 slotId) { return slotId >= kSmartCardSlotFirst && slotId <= kSmartCardSlotLast; }

// Copies the text cut to size - 1 characters, terminated.
void CopyCut(const std::string& text, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The 40 thumbprint digits of the data, empty when the digest fails.
std::string ThumbprintHex(const u8* data, u32 length) {
  char hex[kThumbprintDigits + 1] = {};
  if (!CertificateGetThumbprintText(data, length, hex, sizeof(hex))) return {};
  return hex;
}

// The key id inside an 04 L 04 L keyId element; any other value as it is.
DerValue BareKeyId(const u8* data, u32 length) {
  if (length >= 4 && data[0] == 0x04 && data[1] == length - 2 && data[2] == 0x04 && data[3] == length - 4) {
    return {data + 4, length - 4};
  }
  return {data, length};
}

// The bits of the subjectPublicKey BIT STRING of a SubjectPublicKeyInfo.
bool SubjectPublicKeyBits(const u8* info, u32 infoLength, DerValue* bits) {
  const u8* content = nullptr;
  u32 contentLength = 0;
  u32 header = 0;
  if (infoLength == 0 || info[0] != 0x30 ||
      DerGetValue(info, infoLength, &content, &contentLength, &header) != kDerOk) {
    return false;
  }
  const u8* algorithm = nullptr;
  u32 algorithmLength = 0;
  if (contentLength == 0 || content[0] != 0x30 ||
      DerGetValue(content, contentLength, &algorithm, &algorithmLength, &header) != kDerOk) {
    return false;
  }
  const u32 skip = header + algorithmLength;
  const u8* key = content + skip;
  const u32 keyAvailable = contentLength - skip;
  const u8* keyContent = nullptr;
  u32 keyLength = 0;
  if (keyAvailable == 0 || key[0] != 0x03 ||
      DerGetValue(key, keyAvailable, &keyContent, &keyLength, &header) != kDerOk || keyLength == 0) {
    return false;
  }
  *bits = {keyContent + 1, keyLength - 1};
  return true;
}

// [CSP] "ContainerNameMode": bit 0 reader-name prefix, bit 1 cut the slot suffix.
u32 ContainerNameMode() { return GetConfigDword("CSP", "ContainerNameMode", false); }

bool StartsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// ---- Creation and ownership ----

CertificateRecord* CertificateCreate(const u8* data, u32 length) {
  if (data == nullptr || length == 0) return nullptr;
  u8* decoded = nullptr;
  if (data[0] == '-' || data[0] == 'M') {
    const int n = Base64Decode(&decoded, reinterpret_cast<const char*>(data), length);
    if (n > 0) {
      data = decoded;
      length = static_cast<u32>(n);
    }
  }
  CertificateRecord* record = nullptr;
  if (data[0] == 0x30) {
    record = new (std::nothrow) CertificateRecord();
    if (record != nullptr && record->cert.Load(data, length) != kDerOk) {
      delete record;
      record = nullptr;
    }
  }
  std::free(decoded);
  return record;
}

CertificateRecord* CertificateCreateFromFile(const char* path) {
  if (path == nullptr) return nullptr;
  u8* bytes = nullptr;
  const u32 n = HelperReadFile(&bytes, path);
  CertificateRecord* record = (n > 0 && n <= kMaxCertificateFile) ? CertificateCreate(bytes, n) : nullptr;
  std::free(bytes);
  return record;
}

CertificateRecord* CertificateDuplicate(CertificateRecord* record) {
  if (record == nullptr) return nullptr;
  u8* bytes = nullptr;
  u32 count = 0;
  if (record->cert.GetData(&bytes, &count) != kDerOk || bytes == nullptr || count == 0) return nullptr;
  CertificateRecord* copy = CertificateCreate(bytes, count);
  if (copy == nullptr) return nullptr;
  copy->tag = record->tag;
  copy->identifierLength = std::min(record->identifierLength, kCertificateIdentifierSize);
  std::memcpy(copy->identifier, record->identifier, copy->identifierLength);
  return copy;
}

void CertificateFree(CertificateRecord* record) { delete record; }

// ---- Thumbprints and identifiers ----

bool CertificateSha1(const u8* data, u32 length, u8* out, u32* outLength) {
  if (out == nullptr || outLength == nullptr || (data == nullptr && length != 0)) return false;
  CSoftDigest digest;
  if (CSoftDigest::Init(&digest, kSha1Mechanism, nullptr, 0) != CKR_OK) return false;
  if (length != 0 && digest.Update(data, length) != CKR_OK) return false;
  return digest.Final(out, outLength) == CKR_OK;
}

bool CertificateGetSha1(const u8* data, u32 length, u8* out, u32* outLength) {
  if (out == nullptr || outLength == nullptr || *outLength < 8) return false;
  u8 sha1[kSha1Size];
  u32 sha1Length = sizeof(sha1);
  if (!CertificateSha1(data, length, sha1, &sha1Length)) return false;
  *outLength = std::min(*outLength, kSha1Size);
  std::memcpy(out, sha1, *outLength);
  return true;
}

bool CertificateGetThumbprintText(const u8* data, u32 length, char* buffer, u32 size) {
  if (data == nullptr || length == 0 || buffer == nullptr || size == 0) return false;
  u8 sha1[kSha1Size];
  u32 sha1Length = sizeof(sha1);
  if (!CertificateSha1(data, length, sha1, &sha1Length)) return false;
  const u32 count = std::min(kSha1Size, (size - 1) / 2);
  return HexEncode(sha1, count, buffer, size) >= 0;
}

// The whole 40-digit text must be given: a leading part would let one short
// text select any certificate that happens to share its first digits.
bool CertificateMatchThumbprint(const u8* data, u32 length, const char* text) {
  if (text == nullptr || std::strlen(text) != kThumbprintDigits) return false;
  const std::string hex = ThumbprintHex(data, length);
  return hex.size() == kThumbprintDigits && strcasecmp(hex.c_str(), text) == 0;
}

// RFC 5280 key identifier method 1: the subjectPublicKey bits; for RSA keys
// they are the RSAPublicKey SEQUENCE. EC keys get their own point hashed, so
// that different EC keys never share one identifier.
bool CertificatePublicKeySha1(const u8* data, u32 length, u8* out, u32* outLength) {
  if (out == nullptr || outLength == nullptr) return false;
  CertificatePtr cert = LoadCertificate(data, length);
  if (!cert || cert->publicKeyInfo.data == nullptr) return false;
  DerValue bits{};
  if (!SubjectPublicKeyBits(cert->publicKeyInfo.data, cert->publicKeyInfo.length, &bits)) return false;
  u8 sha1[kSha1Size];
  u32 sha1Length = sizeof(sha1);
  if (!CertificateSha1(bits.data, bits.length, sha1, &sha1Length)) return false;
  *outLength = std::min(*outLength, kSha1Size);
  std::memcpy(out, sha1, *outLength);
  return true;
}

bool CertificateGetKeyIdentifier(const u8* data, u32 length, u8* out, u32* outLength) {
  if (out == nullptr || outLength == nullptr) return false;
  {
    CertificatePtr cert = LoadCertificate(data, length);
    if (!cert) return false;
    const u8* value = nullptr;
    u32 valueLength = 0;
    if (cert->GetSubjectKeyId(&value, &valueLength) && value != nullptr && valueLength > 0 &&
        valueLength < *outLength) {
      std::memcpy(out, value, valueLength);
      *outLength = valueLength;
      return true;
    }
  }
  return CertificatePublicKeySha1(data, length, out, outLength);
}

// Whole identifiers only: either side may be the bare key id or its
// 04 L 04 L element, and the two key ids must be equal in full. Comparing
// trailing parts would let a short id match many certificates.
bool CertificateMatchKeyId(const u8* keyId, u32 keyIdLength, const u8* data, u32 length) {
  if (keyId == nullptr || keyIdLength == 0) return false;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[keyIdLength + kSha1Size + 8]);
  if (!buffer) return false;
  u32 idLength = keyIdLength + kSha1Size;
  if (!CertificateGetKeyIdentifier(data, length, buffer.get(), &idLength)) return false;
  const DerValue given = BareKeyId(keyId, keyIdLength);
  const DerValue own = BareKeyId(buffer.get(), idLength);
  return given.length > 0 && given.length == own.length && std::memcmp(given.data, own.data, own.length) == 0;
}

// ---- Keys, usage and validity ----

bool CertificateGetKeyUsage(const u8* data, u32 length, u8* out) {
  if (out != nullptr) *out = 0;
  CertificatePtr cert = LoadCertificate(data, length);
  u8 usage = 0;
  if (!cert || cert->GetKeyUsage(&usage) != 0) return false;
  if (out != nullptr) *out = usage;
  return usage != 0;
}

bool CertificateHasExtension(const u8* data, u32 length, const char* oidText) {
  if (oidText == nullptr) return false;
  CertificatePtr cert = LoadCertificate(data, length);
  return cert && cert->HasExtension(oidText) == 0;
}

bool CertificateIsCa(CertificateRecord* record) {
  return record != nullptr && record->cert.hasBasicConstraints != 0 && record->cert.isCa != 0;
}

bool CertificateIsExpired(CertificateRecord* record) {
  return CertificateGetRemainingValidity(record, false, nullptr) == 0;
}

i64 CertificateGetRemainingValidity(CertificateRecord* record, bool days, i64* total) {
  if (total != nullptr) *total = -1;
  if (record == nullptr) return -1;
  u32 remaining = 0;
  u32 period = 0;
  if (record->cert.GetValidityPeriod(days, &remaining, &period, nullptr) != 0) return -1;
  if (total != nullptr) *total = period;
  return remaining;
}

bool CertificateGetValidityText(CertificateRecord* record, char* notBefore, u32 notBeforeSize, char* notAfter,
                                u32 notAfterSize, bool dateOnly) {
  if (record == nullptr || notBefore == nullptr || notAfter == nullptr) return false;
  return record->cert.GetValidityText(notBefore, notBeforeSize, notAfter, notAfterSize, true, dateOnly);
}

bool CertificateIsValidEndEntity(const u8* data, u32 length) {
  CertificatePtr cert = LoadCertificate(data, length);
  if (!cert) return false;
  const bool ca = cert->hasBasicConstraints != 0 && cert->isCa != 0;
  return !ca && cert->IsTimeValid();
}

// ---- Signature algorithms ----

bool CertificateGetSignatureMechanisms(const u8* data, u32 length, u32* digest, u32* raw) {
  CertificatePtr cert = LoadCertificate(data, length);
  return cert && DerAlgorithmToMechanism(cert->tbsSignature, digest, raw, nullptr) != nullptr;
}

const char* CertificateKeySignatureOid(CertificateRecord* record, u32 digest) {
  if (record == nullptr) return nullptr;
  const int keyType = record->cert.GetKeyType();
  if (keyType != static_cast<int>(CKK_RSA) && keyType != static_cast<int>(CKK_EC)) return nullptr;
  const u32 mechanism = CertificateSignatureMechanism(static_cast<u32>(keyType), digest);
  return mechanism == 0 ? nullptr : CertificateMechanismToOid(mechanism);
}

const char* CertificateGetSignatureOid(CertificateRecord* record, bool raw) {
  if (record == nullptr) return nullptr;
  if (raw) {
    switch (record->cert.GetKeyType()) {
      case static_cast<int>(CKK_RSA):
        return "1.2.840.113549.1.1.1";
      case static_cast<int>(CKK_EC):
        return "1.2.840.10045.2.1";
      default:
        return nullptr;
    }
  }
  u32 digest = 0;
  if (DerAlgorithmToMechanism(record->cert.signatureAlgorithm, &digest, nullptr, nullptr) == nullptr)
    return nullptr;
  return CertificateKeySignatureOid(record, digest);
}

// ---- Names and text ----

bool CertificateGetFriendlyName(const char* templateText, CertificateRecord* record, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  if (ContextGet() == nullptr || record == nullptr) return false;
  char* configured = nullptr;
  if ((templateText == nullptr || templateText[0] == '\0') && ContextGet()->friendlyNameTemplate[0] != '\0') {
    templateText = ContextGet()->friendlyNameTemplate;
  }
  if (templateText == nullptr || templateText[0] == '\0') {
    configured = GetConfigStringDup("PKCS11", "FriendlyName", false);
    const bool useDefault =
        configured == nullptr || configured[0] == '\0' || strcasecmp(configured, "none") == 0;
    templateText = useDefault ? kDefaultFriendlyName : configured;
  }
  if (!record->cert.FormatName(templateText, buffer, size)) buffer[0] = '\0';
  std::free(configured);
  return buffer[0] != '\0';
}

bool CertificateGetAltName(CertificateRecord* record, char* buffer, u32 size, bool email) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  if (record == nullptr) return false;
  std::unique_ptr<char[]> text(new (std::nothrow) char[size + 256]());
  if (!text || record->cert.GetAltName(text.get(), size + 256, email) != 0) return false;
  CopyCut(text.get(), buffer, size);
  return buffer[0] != '\0';
}

char* CertificateGetPrincipalName(CertificateRecord* record) {
  constexpr u32 kSize = 256;
  char* text = static_cast<char*>(std::malloc(kSize));
  if (text == nullptr) return nullptr;
  if (CertificateGetAltName(record, text, kSize, false) || CertificateGetAltName(record, text, kSize, true))
    return text;
  std::free(text);
  return nullptr;
}

bool CertificateGetUpnPart(CertificateRecord* record, u32 part, char* buffer, u32 size) {
  if (!CertificateGetAltName(record, buffer, size, false)) return false;
  char* at = std::strchr(buffer, '@');
  if (at != nullptr && part == 1) {
    *at = '\0';
  } else if (at != nullptr && part == 2) {
    std::memmove(buffer, at + 1, std::strlen(at + 1) + 1);
  }
  return true;
}

char* CertificateToText(CertificateRecord* record, bool bare) {
  if (record == nullptr) return nullptr;
  u8* der = nullptr;
  u32 derLength = 0;
  if (record->cert.GetData(&der, &derLength) != kDerOk || der == nullptr || derLength == 0) return nullptr;
  char* base64 = nullptr;
  if (Base64EncodeLines(&base64, der, derLength) == 0 || base64 == nullptr) return nullptr;
  std::string text;
  if (!bare) {
    const u32 workSize = derLength + 256;
    std::unique_ptr<char[]> work(new (std::nothrow) char[workSize]());
    if (work) {
      if (record->cert.FormatName(kDefaultFriendlyName, work.get(), workSize) && work[0] != '\0') {
        text += std::string(work.get()) + "\r\n\r\n";
      }
      for (bool subject : {true, false}) {
        work[0] = '\0';
        if (record->cert.GetNameText(subject, work.get(), workSize, true) >= 0 && work[0] != '\0') {
          text += std::string(work.get()) + "\r\n";
        }
      }
    }
    const std::string hex = ThumbprintHex(der, derLength);
    if (!hex.empty()) text += "\r\n" + hex + "\r\n";
    text += "\r\n";
  }
  text += "-----BEGIN CERTIFICATE-----\r\n";
  text += base64;
  text += "-----END CERTIFICATE-----\r\n";
  std::free(base64);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// ---- Key-container names ----

bool CertificateDefaultContainerName(const u8* data, u32 length, u32 slotId, char* buffer, u32 size) {
  if (buffer == nullptr || size < 16) return false;
  buffer[0] = '\0';
  std::string text;
  if (data == nullptr || length == 0) {
    text = std::to_string(slotId);
  } else {
    text = ThumbprintHex(data, length);
    if (text.empty()) return false;
    text += " (" + std::to_string(slotId) + ")";
  }
  CopyCut(text, buffer, size);
  CertificatePrefixReaderName(slotId, buffer, size);
  return buffer[0] != '\0';
}

bool CertificateDefaultContainerNameWide(const u8* data, u32 length, u32 slotId, char16_t* buffer, u32 size) {
  if (buffer == nullptr || size < 16) return false;
  std::unique_ptr<char[]> narrow(new (std::nothrow) char[size]);
  if (!narrow || !CertificateDefaultContainerName(data, length, slotId, narrow.get(), size)) {
    buffer[0] = u'\0';
    return false;
  }
  u32 i = 0;
  for (; narrow[i] != '\0'; ++i) buffer[i] = static_cast<char16_t>(static_cast<u8>(narrow[i]));
  buffer[i] = u'\0';
  return true;
}

void CertificatePrefixReaderName(u32 slotId, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0 || !HelperPkcs11IsSmartCardSlot(slotId)) return;
  const u32 mode = ContainerNameMode();
  if ((mode & 2) != 0) {
    char* blank = std::strrchr(buffer, ' ');
    if (blank != nullptr) *blank = '\0';
  }
  if ((mode & 1) == 0) return;
  CK_SLOT_INFO info{};
  if (HelperPkcs11GetSlotInfo(slotId, &info) != CKR_OK) return;
  std::string reader(reinterpret_cast<const char*>(info.slotDescription), sizeof(info.slotDescription));
  reader.erase(reader.find_last_not_of(' ') + 1);
  const std::string prefixed = "\\\\.\\" + reader + "\\" + buffer;
  if (prefixed.size() < size) std::memcpy(buffer, prefixed.c_str(), prefixed.size() + 1);
}

bool CertificateContainerHint(const char* text, u32 length, char* buffer, u32 size) {
  if (text == nullptr || buffer == nullptr || size == 0 || length < 3) return false;
  if (text[length - 2] != '>' || (text[length - 1] != '1' && text[length - 1] != '2')) return false;
  const u32 n = length - 2;
  if (n >= size) return false;
  for (u32 i = 0; i < n; ++i) {
    if (static_cast<u8>(text[i]) < 0x20) return false;
  }
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return true;
}

bool CertificateContainerName(const char* provider, const u8* data, u32 length, const char* hint,
                              u32 hintLength, u32 slotId, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  const bool guidForm =
      provider != nullptr && (std::strcmp(provider, "Microsoft Base Smart Card Crypto Provider") == 0 ||
                              std::strcmp(provider, "Microsoft Smart Card Key Storage Provider") == 0);
  if (!guidForm) {
    if (!CertificateContainerHint(hint, hintLength, buffer, size)) {
      CertificateDefaultContainerName(data, length, slotId, buffer, size);
    }
    return buffer[0] != '\0';
  }
  if (!IsSmartCardSlot(slotId) || size <= 37) return false;
  char text[256] = {};
  if (!CertificateDefaultContainerName(data, length, slotId, text, sizeof(text))) return false;
  std::string digits(text, std::min<size_t>(std::strlen(text), 32));
  if (digits.size() == 32) {
    for (size_t at : {20, 16, 12, 8}) digits.insert(at, "-");
  }
  CopyCut(digits, buffer, size);
  return buffer[0] != '\0';
}

// ---- Matching and filters ----

u32 GetMainSlotId(u32 slotId) {
  if (!IsSmartCardSlot(slotId)) return slotId;
  return (slotId - 1) / kSlotsPerReader * kSlotsPerReader + 1;
}

bool CertificateMatchContainer(const char* pattern, u32 slotId, const u8* data, u32 length) {
  if (pattern == nullptr) return false;
  if (StartsWithNoCase(pattern, "Slot")) {
    const u32 number = static_cast<u32>(std::strtoul(pattern + 4, nullptr, 10));
    return GetMainSlotId(number) == GetMainSlotId(slotId);
  }
  char text[256] = {};
  if (!CertificateDefaultContainerName(data, length, slotId, text, sizeof(text))) return false;
  TraceMessage("Certificate - Match '%s'", text);
  size_t textLength = std::strlen(text);
  if (slotId == 0 && textLength > kThumbprintDigits && text[textLength - 1] == ')') {
    char* blank = std::strrchr(text + kThumbprintDigits, ' ');
    if (blank != nullptr) *blank = '\0';
    textLength = std::strlen(text);
  }
  if (strncasecmp(text, pattern, textLength) == 0) return true;
  if (slotId != 0 || pattern[0] != '\\') return false;
  const char* last = std::strrchr(pattern, '\\') + 1;
  const size_t common = std::min(std::strlen(last), textLength);
  return common >= kThumbprintDigits && strncasecmp(last, text, common) == 0;
}

bool CertificateMatchContainerRecord(const char* pattern, CertificateRecord* record) {
  if (record == nullptr) return false;
  u8* bytes = nullptr;
  u32 count = 0;
  if (record->cert.GetData(&bytes, &count) != kDerOk) return false;
  return CertificateMatchContainer(pattern, record->tag, bytes, count);
}

bool CertificateCheckFilter(CertificateRecord* record, u32 keyUsageMask, const char* akiList,
                            const char* issuerPatterns, const char* subjectPatterns, const char** failing) {
  const char* failed = nullptr;
  if (record == nullptr) {
    failed = "certificate";
  } else if (keyUsageMask >= 1 && keyUsageMask <= 254 &&
             !record->cert.HasKeyUsage(static_cast<u8>(keyUsageMask))) {
    failed = "key usage";
  } else if (akiList != nullptr && akiList[0] != '\0' && !record->cert.MatchAuthorityKeyId(akiList)) {
    failed = "auth id";
  } else if (issuerPatterns != nullptr && issuerPatterns[0] != '\0' &&
             !record->cert.MatchNamePattern(false, issuerPatterns)) {
    failed = "issuer";
  } else if (subjectPatterns != nullptr && subjectPatterns[0] != '\0' &&
             !record->cert.MatchNamePattern(true, subjectPatterns)) {
    failed = "subject";
  }
  if (failing != nullptr) *failing = failed;
  return failed == nullptr;
}

// ---- The "last-certificate" variable ----

namespace {

constexpr const char* kLastCertificateVariable = "last-certificate";

}  // namespace

void CertificateSetLastThumbprint(const u8* data, u32 length) {
  if (!HelperPkcs11IsWrapperInitialized()) return;
  char text[kThumbprintDigits + 1] = {};
  if (!CertificateGetThumbprintText(data, length, text, sizeof(text))) return;
  HelperPkcs11SetVariable(kLastCertificateVariable, text);
}

void CertificateSetLastThumbprintText(const char* text) {
  if (!HelperPkcs11IsWrapperInitialized()) return;
  if (text != nullptr && strcasecmp(text, "none") == 0) text = nullptr;
  HelperPkcs11SetVariable(kLastCertificateVariable, text);
}

char* CertificateGetLastThumbprint() {
  if (!HelperPkcs11IsWrapperInitialized()) return nullptr;
  char* text = static_cast<char*>(std::calloc(kThumbprintDigits + 1, 1));
  if (text == nullptr) return nullptr;
  if (HelperPkcs11GetVariable(kLastCertificateVariable, text, kThumbprintDigits + 1) != CKR_OK ||
      text[0] == '\0') {
    std::free(text);
    return nullptr;
  }
  return text;
}

// ---- Match rules ----

namespace {

u32 NodeSlotId(const CertListEntry* node) {
  if (node->slotId != 0) return node->slotId;
  return node->certificate ? node->certificate->tag : 0;
}

const CDerCertificate* NodeCertificate(const CertListEntry* node) {
  return node->certificate ? &node->certificate->cert : nullptr;
}

// The placeholders of a condition reach the certificate through its list
// entry; one made on the stack serves a lone record.
bool MatchRuleOnEntry(CertificateRecord* record, const char* rule) {
  ExpandServices services{};
  services.nodeSlotId = NodeSlotId;
  services.nodeCertificate = NodeCertificate;
  ExpandRegisterServices(services);
  CertificateRegisterServices();
  CertListEntry entry{};
  entry.certificate = record;
  entry.slotId = record->tag;
  return EvaluateConditionList(nullptr, &entry, rule);
}

}  // namespace

bool CertificateMatchRule(CertificateRecord* record, const char* rule) {
  if (record == nullptr) return false;
  return MatchRuleOnEntry(record, rule);
}

bool CertificateMatchRuleData(const u8* data, u32 length, const char* rule) {
  CertificateRecord* record = CertificateCreate(data, length);
  if (record == nullptr) return false;
  const bool match = MatchRuleOnEntry(record, rule);
  CertificateFree(record);
  return match;
}

// ---- Lookups in the certificate lists ----

namespace {

std::mutex g_listCallsLock;
CertificateListCalls g_listCalls{};

CertificateListCalls ListCalls() {
  std::lock_guard<std::mutex> guard(g_listCallsLock);
  return g_listCalls;
}

// Owns a list for the length of one lookup.
class CListHolder {
 public:
  CListHolder(const CertificateListCalls& calls, CertListEntry* list) : calls_(calls), list_(list) {}
  ~CListHolder() {
    if (list_ != nullptr && calls_.free != nullptr) calls_.free(list_);
  }
  CListHolder(const CListHolder&) = delete;
  CListHolder& operator=(const CListHolder&) = delete;
  CertListEntry* get() const { return list_; }

 private:
  const CertificateListCalls& calls_;
  CertListEntry* list_;
};

// The working DER of a list entry, or false when it holds none.
bool EntryData(const CertListEntry* entry, const u8** data, u32* length) {
  if (entry->certificate == nullptr) return false;
  u8* bytes = nullptr;
  if (entry->certificate->cert.GetData(&bytes, length) != kDerOk) return false;
  *data = bytes;
  return bytes != nullptr && *length != 0;
}

}  // namespace

void CertificateRegisterListCalls(const CertificateListCalls* calls) {
  std::lock_guard<std::mutex> guard(g_listCallsLock);
  g_listCalls = calls ? *calls : CertificateListCalls{};
}

bool CertificateFindCached(const char* pattern, const u8* keyId, u32 keyIdLength, CertificateRecord** record,
                           u32* tag) {
  if (record != nullptr) *record = nullptr;
  const CertificateListCalls calls = ListCalls();
  if (calls.readTokens == nullptr) return false;
  CListHolder list(calls, calls.readTokens(0));
  for (CertListEntry* entry = list.get(); entry != nullptr; entry = entry->next) {
    const u8* data = nullptr;
    u32 length = 0;
    if (!EntryData(entry, &data, &length)) continue;
    const bool match = pattern != nullptr ? CertificateMatchContainer(pattern, 0, data, length)
                                          : CertificateMatchKeyId(keyId, keyIdLength, data, length);
    if (!match) continue;
    if (record != nullptr) {
      *record = CertificateDuplicate(entry->certificate);
      if (*record == nullptr) return false;
    }
    if (tag != nullptr) *tag = entry->certificate->tag;
    return true;
  }
  return false;
}

bool CertificateFindByIssuerSerial(const u8* issuer, u32 issuerLength, const u8* serial, u32 serialLength,
                                   CertificateRecord** record) {
  if (record != nullptr) *record = nullptr;
  if (issuer == nullptr || issuerLength == 0 || serial == nullptr || serialLength == 0) return false;
  const CertificateListCalls calls = ListCalls();
  CertificateRecord* found = nullptr;
  if (calls.readTokens != nullptr && HelperPkcs11IsWrapperInitialized()) {
    CListHolder list(calls, calls.readTokens(0));
    for (CertListEntry* entry = list.get(); entry != nullptr && found == nullptr; entry = entry->next) {
      if (entry->certificate != nullptr &&
          entry->certificate->cert.MatchIssuerAndSerial(issuer, issuerLength, serial, serialLength)) {
        found = CertificateDuplicate(entry->certificate);
        if (found == nullptr) return false;
      }
    }
  }
  if (found == nullptr && calls.storeFindByIssuerSerial != nullptr) {
    found = calls.storeFindByIssuerSerial(nullptr, issuer, issuerLength, serial, serialLength);
  }
  if (found == nullptr) return false;
  if (record != nullptr) {
    *record = found;
  } else {
    CertificateFree(found);
  }
  return true;
}

CertListEntry* CertificateCollectList(u32 filterFlags, const char* filterText1, const char* filterText2,
                                      bool otherStores, bool store, u32 filterOption) {
  const CertificateListCalls calls = ListCalls();
  if (calls.readTokens == nullptr || calls.filter == nullptr) return nullptr;
  CertListEntry* list = calls.readTokens(0);
  if (otherStores && calls.readStore != nullptr && calls.merge != nullptr) {
    std::vector<std::string> stores;
    if (store) {
      stores.push_back("MY");
      char* other = GetConfigStringDup("CSP", "OtherStoreList", false);
      const std::string names = other != nullptr ? other : "TrustedPeople;addressbook";
      std::free(other);
      size_t start = 0;
      while (start <= names.size()) {
        const size_t end = std::min(names.find(';', start), names.size());
        if (end > start) stores.push_back(names.substr(start, end - start));
        start = end + 1;
      }
    }
    for (const std::string& name : stores) {
      CertListEntry* more = calls.readStore(name.c_str());
      if (more == nullptr) continue;
      list = calls.merge(list, more);
      if (calls.free != nullptr) calls.free(more);
    }
  }
  CertListEntry* filtered = calls.filter(list, filterFlags, filterText1, filterText2, filterOption);
  if (filtered != list && list != nullptr && calls.free != nullptr) calls.free(list);
  return filtered;
}

// ---- Comparing, and certificate contexts ----

namespace {

bool SameDer(CertificateRecord* record, const u8* der, u32 length) {
  u8* own = nullptr;
  u32 ownLength = 0;
  return record != nullptr && der != nullptr && record->cert.GetData(&own, &ownLength) == kDerOk &&
         ownLength == length && std::memcmp(own, der, length) == 0;
}

}  // namespace

bool CertificateIsEqual(CertificateRecord* first, CertificateRecord* second) {
  u8* der = nullptr;
  u32 length = 0;
  return first != nullptr && second != nullptr && first->cert.GetData(&der, &length) == kDerOk &&
         SameDer(second, der, length);
}

bool CertificateIsEqualContext(CertificateRecord* record, const WinCertContext* context) {
  return context != nullptr && SameDer(record, context->pbCertEncoded, context->cbCertEncoded);
}

CertificateRecord* CertificateFromContext(const WinCertContext* context) {
  if (context == nullptr) return nullptr;
  return CertificateCreate(context->pbCertEncoded, context->cbCertEncoded);
}

const WinCertContext* CertificateToContext(CertificateRecord* record) {
  u8* der = nullptr;
  u32 length = 0;
  if (record == nullptr || record->cert.GetData(&der, &length) != kDerOk) return nullptr;
  return LoadCrypt32().CertCreateCertificateContext(kWinX509AsnEncoding, der, length);
}

// ---- Encodings ----

namespace {

void AppendElement(u8 tag, const u8* content, size_t length, std::vector<u8>* out) {
  out->push_back(tag);
  if (length < 0x80) {
    out->push_back(static_cast<u8>(length));
  } else {
    u8 digits[sizeof(size_t)];
    u32 count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<u8>(rest);
    out->push_back(static_cast<u8>(0x80 | count));
    while (count != 0) out->push_back(digits[--count]);
  }
  out->insert(out->end(), content, content + length);
}

constexpr u8 kTagPrintable = 0x13;
constexpr u8 kTagSequenceOf = 0x30;

}  // namespace

int DerEncodeHostInfo(const char* hostName, const char* hostAddress, u8* out, u32* outLength) {
  if (hostName == nullptr || hostAddress == nullptr || outLength == nullptr) return kDerBadOid;
  std::vector<u8> content;
  AppendElement(kTagPrintable, reinterpret_cast<const u8*>(hostName), std::strlen(hostName), &content);
  AppendElement(kTagPrintable, reinterpret_cast<const u8*>(hostAddress), std::strlen(hostAddress), &content);
  std::vector<u8> value;
  AppendElement(kTagSequenceOf, content.data(), content.size(), &value);
  if (value.size() > 0xFFFFFFFFu) return kDerBufferTooSmall;
  const u32 needed = static_cast<u32>(value.size());
  if (out == nullptr) {
    *outLength = needed;
    return kDerOk;
  }
  if (*outLength < needed) {
    *outLength = needed;
    return kDerBufferTooSmall;
  }
  std::memcpy(out, value.data(), needed);
  *outLength = needed;
  return kDerOk;
}

// ---- Showing ----

u32 CertificateShow(CertificateRecord* record) {
  if (record == nullptr) return CKR_FUNCTION_FAILED;
  u8* bytes = nullptr;
  u32 count = 0;
  if (record->cert.GetData(&bytes, &count) != kDerOk) return CKR_FUNCTION_FAILED;
  return CertificateShowData(bytes, count);
}

u32 CertificateShowData(const u8* data, u32 length) {
  ProcessContext* context = ContextGet();
  if (context == nullptr || data == nullptr || length == 0) return CKR_FUNCTION_FAILED;
  char folder[253] = {};
  if (!HelperGetUserTempPath(true, folder, sizeof(folder))) return CKR_FUNCTION_FAILED;
  const u32 counter = context->viewerCounter;
  context->viewerCounter = (counter + 1) % 100;
  std::string path = std::string(folder) + context->tempPrefix + std::to_string(counter);
  std::string text;
  const u8* content = data;
  u32 contentLength = length;
  if (HelperIsViewableExtension(".cer")) {
    path += ".cer";
  } else if (HelperIsViewableExtension(".txt")) {
    CertificateRecord* record = CertificateCreate(data, length);
    char* pem = record != nullptr ? CertificateToText(record, false) : nullptr;
    CertificateFree(record);
    if (pem == nullptr) return CKR_FUNCTION_FAILED;
    text = pem;
    std::free(pem);
    path += ".txt";
    content = reinterpret_cast<const u8*>(text.data());
    contentLength = static_cast<u32>(text.size());
  } else {
    TraceMessage("Certificate - No viewer available");
    return CKR_FUNCTION_FAILED;
  }
  HelperDeleteFileEx(path.c_str(), true);
  if (!HelperWriteFile(content, contentLength, path.c_str())) return CKR_FUNCTION_FAILED;
  return HelperViewFile(path.c_str()) ? CKR_OK : CKR_FUNCTION_FAILED;
}
