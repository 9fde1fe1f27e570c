#include "pki/CertificatePlaceholders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/ExpandFamilies.h"
#include "core/StringUtil.h"
#include "pki/Certificate.h"
#include "pki/Der.h"
#include "pki/DerCertificate.h"
#include "system/OsTime.h"

namespace {

// Room beyond the caller's buffer, so that a getter which cuts its text to
// the buffer shows a value that is too long instead of a shortened one.
constexpr u64 kSlack = 128;
constexpr u32 kDefaultTemporaryValidity = 90;
// "TemporaryValidity" values from here on are seconds, below it days.
constexpr u32 kTemporaryValidityInSeconds = 366;
constexpr int kKeyTypeRsa = 0;
constexpr int kKeyTypeEc = 3;

// What a value writer works with for one name.
struct Query {
  // The codec's getters are not declared const although they only read.
  CDerCertificate& certificate;
  const ExpandScope& scope;
  const char* argument;  // the text after a prefix name, else empty
  u32 workSize;          // buffer size for the getters that write into one
};

using Writer = bool (*)(const Query& query, std::string* value);

// Runs a getter on a work buffer; the value is what it wrote when it
// answered true.
template <typename Fill>
bool Buffered(const Query& query, std::string* value, Fill fill) {
  std::vector<char> buffer(query.workSize, 0);
  if (!fill(buffer.data(), query.workSize)) return false;
  buffer.back() = 0;
  *value = buffer.data();
  return true;
}

bool YesNo(bool yes, std::string* value) {
  *value = yes ? "yes" : "no";
  return true;
}

bool Der(CDerCertificate& certificate, u8** bytes, u32* count) {
  return certificate.GetData(bytes, count) == kDerOk && *bytes && *count;
}

// ---- encodings ----

bool SerialNumber(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetSerialNumberHex(b, s) == kDerOk; });
}

bool Thumbprint(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetThumbprintHex(b, s) == kDerOk; });
}

bool Base64Value(const Query& q, std::string* value) {
  u8* der = nullptr;
  u32 count = 0;
  if (!Der(q.certificate, &der, &count)) return false;
  return Buffered(q, value, [&](char* b, u32 s) { return Base64EncodeTo(b, s, der, count) >= 0; });
}

// The bare PEM block, without the readable header.
bool Pem(const Query& q, std::string* value) {
  u8* der = nullptr;
  u32 count = 0;
  if (!Der(q.certificate, &der, &count)) return false;
  CertificateRecord* record = CertificateCreate(der, count);
  char* pem = record ? CertificateToText(record, true) : nullptr;
  CertificateFree(record);
  if (!pem) return false;
  *value = pem;
  std::free(pem);
  return true;
}

// ---- token kind ----

struct SlotRange {
  u32 first;
  u32 last;
  const char* section;
};

constexpr SlotRange kTokenKinds[] = {
    {1, 90, "SmartCard"},     {91, 99, "TokenTPM"},   {100, 199, "TokenVSC"},
    {200, 299, "TokenLocal"}, {300, 399, "TokenCSP"}, {400, 431, "TokenRTK"},
};

const char* TokenKindSection(u32 slotId) {
  for (const SlotRange& range : kTokenKinds) {
    if (slotId >= range.first && slotId <= range.last) return range.section;
  }
  return nullptr;
}

// The slot id of the call's token context, read through the token service.
bool ScopeSlotId(const ExpandScope& scope, u32* slotId) {
  if (!scope.token) return false;
  const ExpandServices services = expand_internal::SnapshotServices();
  ExpandTokenFields fields{};
  if (!services.tokenFields || !services.tokenFields(scope.token, &fields)) return false;
  *slotId = fields.slotId;
  return true;
}

// Temporary when the whole validity period is not longer than the kind's
// "TemporaryValidity" (0 switches the test off). Without a slot of a known
// kind or without a configuration nothing counts as temporary.
bool IsTemporary(const Query& q) {
  u32 slotId = 0;
  const char* section = ScopeSlotId(q.scope, &slotId) ? TokenKindSection(slotId) : nullptr;
  if (!section) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  const u32 limit = config->GetDwordDefault(section, "TemporaryValidity", kDefaultTemporaryValidity);
  ReleaseConfig(config);
  if (limit == 0) return false;
  u32 remaining = 0;
  u32 total = 0;
  if (q.certificate.GetValidityPeriod(limit < kTemporaryValidityInSeconds, &remaining, &total, nullptr) !=
      kDerOk)
    return false;
  return total <= limit;
}

// ---- extensions and identifiers ----

bool ExtensionText(const Query& q, std::string* value) {
  return Buffered(q, value,
                  [&](char* b, u32 s) { return q.certificate.GetExtensionText(q.argument, b, s) == kDerOk; });
}

bool ExtensionPresent(const Query& q, std::string* value) {
  return YesNo(*q.argument && q.certificate.HasExtension(q.argument) == kDerOk, value);
}

bool AuthorityKeyId(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetAuthorityKeyIdHex(b, s); });
}

bool SubjectKeyId(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetSubjectKeyIdHex(b, s); });
}

bool SecurityId(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetNtdsSecurityId(b, s) == kDerOk; });
}

// ---- names ----

// The name texts carry dotted keys; a short name such as "CN" is mapped.
bool NameAttribute(const Query& q, bool subject, std::string* value) {
  if (!*q.argument) return false;
  const char* key = DerShortNameToOid(q.argument);
  return Buffered(
      q, value, [&](char* b, u32 s) { return q.certificate.GetNameAttribute(subject, key, b, s) == kDerOk; });
}

bool PrincipalName(const Query& q, std::string* value) {
  return Buffered(q, value, [&](char* b, u32 s) { return q.certificate.GetAltName(b, s, false) == kDerOk; });
}

// ---- validity ----

bool Remaining(const Query& q, bool days, std::string* value) {
  u32 remaining = 0;
  if (q.certificate.GetValidityPeriod(days, &remaining, nullptr, nullptr) != kDerOk) return false;
  *value = std::to_string(remaining);
  return true;
}

// Start or end of the validity as UTC date and time text, or as date text.
bool ValidityTime(const Query& q, bool end, bool dateOnly, std::string* value) {
  char notBefore[32] = {};
  char notAfter[32] = {};
  if (!q.certificate.GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, false, false))
    return false;
  i64 time = 0;
  if (!OsParseTime(end ? notAfter : notBefore, &time)) return false;
  return Buffered(q, value, [&](char* b, u32 s) {
    return dateOnly ? OsFormatDate(time, false, b, s) : OsFormatDateTime(time, false, b, s);
  });
}

// ---- key ----

bool KeyUsage(const Query& q, std::string* value) {
  u32 bits = 0;
  if (q.certificate.GetKeyUsageBits(&bits) != kDerOk) return false;
  *value = std::to_string(bits);
  return true;
}

bool KeyType(const Query& q, std::string* value) {
  const int type = q.certificate.GetKeyType();
  if (type != kKeyTypeRsa && type != kKeyTypeEc) return false;
  *value = type == kKeyTypeRsa ? "rsa" : "ecc";
  return true;
}

// ---- the names ----

struct Placeholder {
  const char* name;
  bool prefix;  // the name is followed by an argument
  Writer writer;
};

// "certificate-no-pin" needs the key objects of the PKCS#11 layer and has no
// value here.
const Placeholder kPlaceholders[] = {
    {"certificate-serialnumber", false, SerialNumber},
    {"certificate-thumbprint", false, Thumbprint},
    {"certificate-value", false, Base64Value},
    {"certificate-string", false, Pem},
    {"certificate-temporary", false, [](const Query& q, std::string* v) { return YesNo(IsTemporary(q), v); }},
    {"certificate-extension:", true, ExtensionText},
    {"certificate-extension-present:", true, ExtensionPresent},
    {"certificate-auth-id", false, AuthorityKeyId},
    {"certificate-key-id", false, SubjectKeyId},
    {"certificate-sid", false, SecurityId},
    {"issuer:", true, [](const Query& q, std::string* v) { return NameAttribute(q, false, v); }},
    {"subject:", true, [](const Query& q, std::string* v) { return NameAttribute(q, true, v); }},
    {"upn", false, PrincipalName},
    {"expire", false, [](const Query& q, std::string* v) { return Remaining(q, false, v); }},
    {"expire:days", false, [](const Query& q, std::string* v) { return Remaining(q, true, v); }},
    {"valid-from", false, [](const Query& q, std::string* v) { return ValidityTime(q, false, false, v); }},
    {"valid-from:days", false,
     [](const Query& q, std::string* v) { return ValidityTime(q, false, true, v); }},
    {"valid-to", false, [](const Query& q, std::string* v) { return ValidityTime(q, true, false, v); }},
    {"valid-to:days", false, [](const Query& q, std::string* v) { return ValidityTime(q, true, true, v); }},
    {"keyusage", false, KeyUsage},
    {"keytype", false, KeyType},
};

// The placeholder of the name and its argument, or null.
const Placeholder* Find(const char* name, const char** argument) {
  for (const Placeholder& entry : kPlaceholders) {
    if (!entry.prefix && StrCompareNoCase(name, entry.name) == 0) {
      *argument = "";
      return &entry;
    }
    if (entry.prefix && StrCompareNoCaseN(name, entry.name, StrLength(entry.name)) == 0) {
      *argument = name + StrLength(entry.name);
      return &entry;
    }
  }
  return nullptr;
}

// No value of a certificate is longer than twice its encoding (hexadecimal
// text) plus a little; the work buffer need not be larger than that.
u32 WorkSize(CDerCertificate& certificate, u32 size) {
  u8* der = nullptr;
  u32 count = 0;
  certificate.GetData(&der, &count);
  const u64 bound = std::min<u64>(size, 2 * u64{count} + 64);
  return static_cast<u32>(bound + kSlack);
}

}  // namespace

bool CertificateExpandValue(const ExpandScope& scope, const char* name, char* value, u32 size) {
  if (!value || size == 0) return false;
  value[0] = 0;
  if (!name || !scope.certificate) return false;
  try {
    const char* argument = "";
    const Placeholder* entry = Find(name, &argument);
    if (!entry) return false;
    CDerCertificate& certificate = const_cast<CDerCertificate&>(*scope.certificate);
    const Query query{certificate, scope, argument, WorkSize(certificate, size)};
    std::string text;
    if (!entry->writer(query, &text) || text.size() >= size) return false;
    std::memcpy(value, text.c_str(), text.size() + 1);
    return true;
  } catch (...) {
    value[0] = 0;
    return false;
  }
}

void CertificateRegisterServices() {
  ExpandServices services{};
  services.certificateValue = CertificateExpandValue;
  ExpandRegisterServices(services);
}

namespace {

// The certificate placeholders are there once the process context is.
[[maybe_unused]] const bool g_createStep = ContextAddCreateStep(CertificateRegisterServices);

}  // namespace
