#include "pkcs11/Object.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/RsaKeyAttributes.h"
#include "pkcs11/AttributeRules.h"
#include "pkcs11/NameTables.h"
#include "pki/Certificate.h"
#include "pki/DerCertificate.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

// ---------------------------------------------------------------------------
// Default tables.

// kUnavailable: the four bytes of CK_UNAVAILABLE_INFORMATION.
enum class Default : u8 { kRequired, kEmpty, kFalse, kTrue, kUnavailable };

constexpr u32 P = ATTRIBUTE_PUBLIC;
constexpr u32 R = ATTRIBUTE_READ_ONLY;
constexpr u32 S = ATTRIBUTE_SENSITIVE;

struct DefaultEntry {
  u32 type;
  Default value;
  u32 flags;
};

constexpr DefaultEntry kHead[] = {
    {CKA_CLASS, Default::kRequired, P | R}, {CKA_TOKEN, Default::kFalse, P | R},
    {CKA_PRIVATE, Default::kFalse, P | R},  {CKA_MODIFIABLE, Default::kTrue, P | R},
    {CKA_LABEL, Default::kEmpty, P},        {CKA_PATH, Default::kEmpty, P},
    {CKA_OFFSET, Default::kEmpty, P},       {CKA_ACCESS, Default::kEmpty, P},
    {CKA_POSITION, Default::kEmpty, P | R}, {CKA_UPDATE_SLOT, Default::kEmpty, P | R},
};

constexpr DefaultEntry kData[] = {
    {CKA_DATA_TYPE, Default::kEmpty, P | R},
    {CKA_OBJECT_ID, Default::kEmpty, P | R},
    {CKA_APPLICATION, Default::kEmpty, P},
    {CKA_VALUE, Default::kEmpty, S},
};

constexpr DefaultEntry kX509[] = {
    {CKA_CERTIFICATE_TYPE, Default::kRequired, P | R},
    {CKA_CERTIFICATE_CATEGORY, Default::kRequired, P | R},
    {CKA_TRUSTED, Default::kFalse, P | R},
    {CKA_SUBJECT, Default::kEmpty, P | R},
    {CKA_ID, Default::kEmpty, P},
    {CKA_ISSUER, Default::kEmpty, P},
    {CKA_SERIAL_NUMBER, Default::kEmpty, P},
    {CKA_VALUE, Default::kRequired, P | R},
};

constexpr DefaultEntry kKeyCommon[] = {
    {CKA_KEY_TYPE, Default::kRequired, P | R},
    {CKA_ID, Default::kEmpty, P},
    {CKA_START_DATE, Default::kEmpty, P},
    {CKA_END_DATE, Default::kEmpty, P},
    {CKA_DERIVE, Default::kFalse, P},
    {CKA_LOCAL, Default::kFalse, P | R},
    {CKA_KEY_GEN_MECHANISM, Default::kUnavailable, P | R},
    {CKA_GENERATOR_NAME, Default::kEmpty, P | R},
};

constexpr DefaultEntry kRsaPublic[] = {
    {CKA_SUBJECT, Default::kEmpty, P},
    {CKA_ENCRYPT, Default::kTrue, P},
    {CKA_VERIFY, Default::kTrue, P},
    {CKA_VERIFY_RECOVER, Default::kTrue, P},
    {CKA_WRAP, Default::kTrue, P},
    {CKA_TRUSTED, Default::kFalse, P | R},
    {CKA_MODULUS, Default::kRequired, P | R},
    {CKA_MODULUS_BITS, Default::kRequired, P | R},
    {CKA_PUBLIC_EXPONENT, Default::kRequired, P | R},
};

constexpr DefaultEntry kEcPublic[] = {
    {CKA_SUBJECT, Default::kEmpty, P},
    {CKA_ENCRYPT, Default::kFalse, P},
    {CKA_VERIFY, Default::kTrue, P},
    {CKA_VERIFY_RECOVER, Default::kFalse, P},
    {CKA_WRAP, Default::kFalse, P},
    {CKA_TRUSTED, Default::kFalse, P | R},
    {CKA_EC_PARAMS, Default::kRequired, P | R},
    {CKA_EC_POINT, Default::kRequired, P | R},
};

// Private and secret keys are private, sensitive and kept on their token
// unless the template asks otherwise: a key must never leak by omission.
constexpr DefaultEntry kRsaPrivate[] = {
    {CKA_SUBJECT, Default::kEmpty, P},
    {CKA_SENSITIVE, Default::kTrue, P},
    {CKA_EXTRACTABLE, Default::kFalse, P},
    {CKA_ALWAYS_SENSITIVE, Default::kFalse, P | R},
    {CKA_NEVER_EXTRACTABLE, Default::kFalse, P | R},
    {CKA_DECRYPT, Default::kTrue, P},
    {CKA_SIGN, Default::kTrue, P},
    {CKA_SIGN_RECOVER, Default::kTrue, P},
    {CKA_UNWRAP, Default::kTrue, P},
    {CKA_ALWAYS_AUTHENTICATE, Default::kFalse, P | R},
    {CKA_MODULUS, Default::kRequired, P | R},
    {CKA_PUBLIC_EXPONENT, Default::kRequired, P | R},
    {CKA_PRIVATE_EXPONENT, Default::kRequired, S | R},
    {CKA_PRIME_1, Default::kRequired, S | R},
    {CKA_PRIME_2, Default::kRequired, S | R},
    {CKA_EXPONENT_1, Default::kRequired, S | R},
    {CKA_EXPONENT_2, Default::kRequired, S | R},
    {CKA_COEFFICIENT, Default::kRequired, S | R},
};

constexpr DefaultEntry kEcPrivate[] = {
    {CKA_SUBJECT, Default::kEmpty, P},
    {CKA_SENSITIVE, Default::kTrue, P},
    {CKA_EXTRACTABLE, Default::kFalse, P},
    {CKA_ALWAYS_SENSITIVE, Default::kFalse, P | R},
    {CKA_NEVER_EXTRACTABLE, Default::kFalse, P | R},
    {CKA_DECRYPT, Default::kFalse, P},
    {CKA_SIGN, Default::kTrue, P},
    {CKA_SIGN_RECOVER, Default::kFalse, P},
    {CKA_UNWRAP, Default::kFalse, P},
    {CKA_ALWAYS_AUTHENTICATE, Default::kFalse, P | R},
    {CKA_EC_PARAMS, Default::kRequired, P | R},
    {CKA_EC_POINT, Default::kEmpty, P | R},
    {CKA_VALUE, Default::kRequired, S | R},
};

constexpr DefaultEntry kSecret[] = {
    {CKA_SENSITIVE, Default::kTrue, P},
    {CKA_ENCRYPT, Default::kTrue, P},
    {CKA_DECRYPT, Default::kTrue, P},
    {CKA_SIGN, Default::kTrue, P},
    {CKA_VERIFY, Default::kTrue, P},
    {CKA_WRAP, Default::kTrue, P},
    {CKA_UNWRAP, Default::kTrue, P},
    {CKA_EXTRACTABLE, Default::kFalse, P},
    {CKA_ALWAYS_SENSITIVE, Default::kFalse, P | R},
    {CKA_NEVER_EXTRACTABLE, Default::kFalse, P | R},
    {CKA_ALWAYS_AUTHENTICATE, Default::kFalse, P | R},
    {CKA_VALUE, Default::kRequired, S | R},
    {CKA_VALUE_LEN, Default::kRequired, P | R},
};

struct TablePart {
  const DefaultEntry* entries;
  u32 count;
};

template <size_t N>
constexpr TablePart Part(const DefaultEntry (&entries)[N]) {
  return {entries, static_cast<u32>(N)};
}

const u8 kFalseByte = 0;
const u8 kTrueByte = 1;
const u8 kUnavailableValue[4] = {0xFF, 0xFF, 0xFF, 0xFF};

bool IsLengthSecret(u32 keyType) {
  return keyType == CKK_GENERIC_SECRET || keyType == CKK_RC2 || keyType == CKK_RC4 || keyType == CKK_AES;
}
bool IsDesSecret(u32 keyType) { return keyType == CKK_DES || keyType == CKK_DES2 || keyType == CKK_DES3; }

// The table of a class and its certificate or key type; false when none fits.
bool BuildTable(u32 objectClass, u32 subType, std::vector<AttributeEntry>& table) {
  std::vector<TablePart> parts{Part(kHead)};
  if (objectClass == CKO_DATA) {
    parts.push_back(Part(kData));
  } else if (objectClass == CKO_CERTIFICATE) {
    if (subType != CKC_X_509) return false;
    parts.push_back(Part(kX509));
  } else {
    parts.push_back(Part(kKeyCommon));
    if (objectClass == CKO_PUBLIC_KEY && subType == CKK_RSA) {
      parts.push_back(Part(kRsaPublic));
    } else if (objectClass == CKO_PUBLIC_KEY && subType == CKK_EC) {
      parts.push_back(Part(kEcPublic));
    } else if (objectClass == CKO_PRIVATE_KEY && subType == CKK_RSA) {
      parts.push_back(Part(kRsaPrivate));
    } else if (objectClass == CKO_PRIVATE_KEY && subType == CKK_EC) {
      parts.push_back(Part(kEcPrivate));
    } else if (objectClass == CKO_SECRET_KEY && (IsLengthSecret(subType) || IsDesSecret(subType))) {
      parts.push_back({kSecret, static_cast<u32>(std::size(kSecret)) - (IsDesSecret(subType) ? 1u : 0u)});
    } else {
      return false;
    }
  }
  const bool privateByDefault = objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
  for (const TablePart& part : parts) {
    for (u32 i = 0; i < part.count; ++i) {
      const DefaultEntry& d = part.entries[i];
      AttributeEntry entry{d.type, d.flags, nullptr, 0};
      Default value = d.value;
      if (d.type == CKA_PRIVATE && privateByDefault) value = Default::kTrue;
      if (value == Default::kRequired) entry.value = kAttributePlaceholder;
      if (value == Default::kFalse || value == Default::kTrue) {
        entry.value = const_cast<u8*>(value == Default::kTrue ? &kTrueByte : &kFalseByte);
        entry.length = 1;
      }
      if (value == Default::kUnavailable) {
        entry.value = const_cast<u8*>(kUnavailableValue);
        entry.length = sizeof kUnavailableValue;
      }
      table.push_back(entry);
    }
  }
  return true;
}

// Not every store hands an object out with its entries' flags: the default
// table of its kind tells what it fixes.
bool IsReadOnlyByKind(const CAttributes& object, u32 type) {
  u32 objectClass = 0;
  u32 subType = 0;
  if (object.GetUlong(CKA_CLASS, &objectClass) != CKR_OK) return false;
  if (objectClass == CKO_CERTIFICATE) object.GetUlong(CKA_CERTIFICATE_TYPE, &subType);
  if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) {
    object.GetUlong(CKA_KEY_TYPE, &subType);
  }
  std::vector<AttributeEntry> table;
  if (!BuildTable(objectClass, subType, table)) return false;
  for (const AttributeEntry& entry : table) {
    if (entry.type == type) return (entry.flags & ATTRIBUTE_READ_ONLY) != 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The certificate label template and filter, set once while CryptoKi
// initialises and read while objects are built.

constexpr const char* kDefaultLabelTemplate = "{subject:2.5.4.3} ({issuer:2.5.4.3})";
constexpr size_t kMaxSettingText = 255;
constexpr u32 kMaxLabel = 256;

std::mutex g_textLock;
std::string g_labelTemplate;  // empty until CryptoKi sets it
std::string g_certificateFilter;

std::string LabelTemplate() {
  std::lock_guard<std::mutex> guard(g_textLock);
  return g_labelTemplate;
}

std::string CertificateFilter() {
  std::lock_guard<std::mutex> guard(g_textLock);
  return g_certificateFilter;
}

// ---------------------------------------------------------------------------
// Derived values.

u32 ReadBigEndian(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

CK_RV AppendBigEndian(CBuffer& out, u32 value) {
  const u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16),
                       static_cast<u8>(value >> 8), static_cast<u8>(value)};
  return out.Append(bytes, 4);
}

bool ValueOf(const CAttributes& set, u32 type, const u8** value, u32* length) {
  const void* v = nullptr;
  *length = 0;
  if (set.GetValueRef(type, &v, length) != CKR_OK || !v || v == kAttributePlaceholder || !*length)
    return false;
  *value = static_cast<const u8*>(v);
  return true;
}

u32 LengthOf(const CAttributes& set, u32 type) {
  const u8* value = nullptr;
  u32 length = 0;
  return ValueOf(set, type, &value, &length) ? length : 0;
}

void SetLabelFromCertificate(CAttributes& set, CDerCertificate& certificate) {
  std::string templ = LabelTemplate();
  if (templ.empty()) {
    if (LengthOf(set, CKA_LABEL)) return;
    templ = kDefaultLabelTemplate;
  }
  char label[kMaxLabel] = {};
  if (!certificate.FormatName(templ.c_str(), label, sizeof label) || !label[0]) return;
  set.SetString(CKA_LABEL, label);
}

void DeriveCertificateValues(CAttributes& set) {
  const u8* der = nullptr;
  u32 derLength = 0;
  if (!ValueOf(set, CKA_VALUE, &der, &derLength)) return;
  CDerCertificate certificate;
  if (certificate.Load(der, derLength) != kDerOk) return;
  set.SetValue(CKA_SUBJECT, certificate.subject.data, certificate.subject.length);
  set.SetValue(CKA_ISSUER, certificate.issuer.data, certificate.issuer.length);
  const DerValue& serial = certificate.serialNumber;
  if (serial.length > 2 && serial.data[0] == 0x02 && serial.data[1] == serial.length - 2) {
    set.SetValue(CKA_SERIAL_NUMBER, serial.data + 2, serial.length - 2);
  } else {
    set.SetValue(CKA_SERIAL_NUMBER, serial.data, serial.length);
  }
  if (certificate.IsCa(false)) {
    set.SetBool(CKA_TRUSTED, true);
    set.SetUlong(CKA_CERTIFICATE_CATEGORY, 2);
  } else {
    set.SetUlong(CKA_CERTIFICATE_CATEGORY, 1);
  }
  SetLabelFromCertificate(set, certificate);
  u8 usage = 0;
  set.SetBool(CKA_NONREPUDIATION, certificate.GetKeyUsage(&usage) == kDerOk && (usage & 0x40));
  set.SetBool(CKA_DUPLICATE, false);
  const std::string filter = CertificateFilter();
  if (!filter.empty()) set.SetBool(CKA_DISABLED, !CertificateMatchRuleData(der, derLength, filter.c_str()));
}

// CKA_EC_POINT as the system keeps it: an OCTET STRING of X || Y.
void SetEcPointFromPrivate(CAttributes& set) {
  const u8* params = nullptr;
  const u8* value = nullptr;
  u32 paramsLength = 0, valueLength = 0;
  if (!ValueOf(set, CKA_EC_PARAMS, &params, &paramsLength) ||
      !ValueOf(set, CKA_VALUE, &value, &valueLength)) {
    return;
  }
  EccCurveParams* curve = EccFindCurveByOid(params, paramsLength);
  if (!curve) return;
  const u32 size = curve->bytes;
  if (valueLength <= size) {
    std::vector<u8> scalar(size, 0);
    std::memcpy(scalar.data() + size - valueLength, value, valueLength);
    std::vector<u8> point(2 * size);
    if (EcMultiply(point.data(), curve->g, scalar.data(), curve)) {
      CBuffer encoded;
      const u32 n = 2 * size;
      const u8 header[] = {0x04, 0x81, static_cast<u8>(n)};
      if (n < 0x80) {
        const u8 shortHeader[] = {0x04, static_cast<u8>(n)};
        encoded.Append(shortHeader, 2);
      } else {
        encoded.Append(header, 3);
      }
      encoded.Append(point.data(), n);
      set.SetBuffer(CKA_EC_POINT, encoded);
    }
    std::memset(scalar.data(), 0, scalar.size());
  }
  EccFreeCurve(curve);
}

}  // namespace

// ---------------------------------------------------------------------------

CObject::~CObject() = default;

namespace {

constexpr u32 kRecordHeader = 12;
constexpr u32 kFirstVendorType = 0xFFFF0000;

CK_RV TemplateFailed(CK_RV rv) {
  TraceMessage("Object - Initialize object from attribute list failed");
  return rv;
}

u32 TemplateValueBytes(const CAttributes& templ) {
  u64 sum = 0;
  AttributeEntry* entry = nullptr;
  for (u32 index = 0xFFFFFFFF; templ.Next(&entry, &index) == CKR_OK;) {
    if (entry->value && entry->value != kAttributePlaceholder) sum += entry->length;
  }
  return sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<u32>(sum);
}

}  // namespace

CK_RV CObject::InitializeFromTemplate(const CAttributes& templ) {
  Guard guard(lock_);
  u32 objectClass = 0;
  if (!templ.Has(CKA_CLASS) || templ.GetUlong(CKA_CLASS, &objectClass) != CKR_OK) {
    TraceMessage("Object - CKA_CLASS not specified");
    return TemplateFailed(CKR_TEMPLATE_INCOMPLETE);
  }
  const u32 valueBytes = TemplateValueBytes(templ);
  u32 subType = 0;
  if (objectClass == CKO_CERTIFICATE &&
      (!templ.Has(CKA_CERTIFICATE_TYPE) || templ.GetUlong(CKA_CERTIFICATE_TYPE, &subType) != CKR_OK)) {
    TraceMessage("Object - CKA_CERTIFICATE_TYPE not specified");
    return TemplateFailed(CKR_TEMPLATE_INCOMPLETE);
  }
  const bool isKey =
      objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
  if (isKey && (!templ.Has(CKA_KEY_TYPE) || templ.GetUlong(CKA_KEY_TYPE, &subType) != CKR_OK)) {
    TraceMessage("Object - CKA_KEY_TYPE not specified");
    return TemplateFailed(CKR_TEMPLATE_INCOMPLETE);
  }
  std::vector<AttributeEntry> table;
  if (!BuildTable(objectClass, subType, table)) {
    TraceMessage("Object - Failed to add default values");
    return TemplateFailed(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  CK_RV rv = SetEntries(table.data(), static_cast<u32>(table.size() * sizeof(AttributeEntry)), valueBytes);
  if (rv != CKR_OK) {
    TraceMessage("Object - Failed to add default values");
    return TemplateFailed(rv);
  }
  AttributeEntry* entry = nullptr;
  for (u32 index = 0xFFFFFFFF; templ.Next(&entry, &index) == CKR_OK;) {
    if (!Has(entry->type)) {
      TraceMessage("Object - Type %s not allowed", Pkcs11AttributeName(entry->type));
      return TemplateFailed(CKR_ATTRIBUTE_TYPE_INVALID);
    }
    // Trust is granted by the security officer or the configuration, never by
    // whoever creates the object; a CA certificate still derives it below.
    if (entry->type == CKA_TRUSTED && entry->length == 1 && entry->value != kAttributePlaceholder &&
        entry->value && *static_cast<const u8*>(entry->value) != 0) {
      TraceMessage("Object - Type %s not allowed", Pkcs11AttributeName(entry->type));
      return TemplateFailed(CKR_ATTRIBUTE_READ_ONLY);
    }
    const void* value = entry->value == kAttributePlaceholder ? nullptr : entry->value;
    if (SetValue(entry->type, value, value ? entry->length : 0) != CKR_OK) {
      TraceMessage("Object - Bad value for %s", Pkcs11AttributeName(entry->type));
      return TemplateFailed(CKR_ATTRIBUTE_VALUE_INVALID);
    }
  }
  rv = AddDependingValues();
  if (rv != CKR_OK) {
    TraceMessage("Object - Failed to add depending values");
    return TemplateFailed(rv);
  }
  if (!ValidateKeyAttributes(*this)) {
    TraceMessage("Object - Object not valid");
    return TemplateFailed(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  return CKR_OK;
}

CK_RV CObject::InitializeFromData(u32 count, const u8* data, u32 length) {
  Guard guard(lock_);
  // Every record takes at least its header: a larger count is damage, and
  // must not make us reserve room for it.
  CK_RV rv =
      static_cast<u64>(count) * kRecordHeader > length ? CKR_ATTRIBUTE_VALUE_INVALID : Allocate(count, 0);
  u64 offset = 0;
  for (u32 i = 0; rv == CKR_OK && i < count; ++i) {
    // 64-bit arithmetic: a huge length field cannot wrap past the end.
    if (!data || offset + kRecordHeader > length) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    }
    const u8* record = data + offset;
    const u32 valueLength = ReadBigEndian(record + 8);
    if (offset + kRecordHeader + valueLength > length) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    }
    AttributeEntry entry{ReadBigEndian(record), ReadBigEndian(record + 4),
                         valueLength ? const_cast<u8*>(record + kRecordHeader) : nullptr, valueLength};
    rv = AddEntry(entry);
    if (rv != CKR_OK) TraceMessage("Object - Failed to set attribute");
    offset += kRecordHeader + valueLength;
  }
  if (rv == CKR_OK) {
    rv = AddDependingValues();
    if (rv != CKR_OK) TraceMessage("Object - Failed to add depending values");
  }
  if (rv != CKR_OK) TraceMessage("Object - Initialize object from data failed");
  return rv;
}

CK_RV CObject::AddDependingValues() {
  Guard guard(lock_);
  u8 flag = 0;
  if (!Has(CKA_ALWAYS_SENSITIVE) && Has(CKA_SENSITIVE)) {
    flag = 0;
    GetBool(CKA_SENSITIVE, &flag);
    SetBool(CKA_ALWAYS_SENSITIVE, flag != 0);
  }
  if (!Has(CKA_NEVER_EXTRACTABLE) && Has(CKA_EXTRACTABLE)) {
    flag = 0;
    GetBool(CKA_EXTRACTABLE, &flag);
    SetBool(CKA_NEVER_EXTRACTABLE, flag == 0);
  }
  flag = 0;
  if (LengthOf(*this, CKA_MODIFIABLE) == 1 && GetBool(CKA_MODIFIABLE, &flag) == CKR_OK) {
    SetBool(CKA_COPYABLE, flag != 0);
    SetBool(CKA_DESTROYABLE, flag != 0);
  }
  u32 keyType = 0xFFFFFFFF;
  if (Has(CKA_KEY_TYPE) && GetUlong(CKA_KEY_TYPE, &keyType) != CKR_OK) keyType = 0xFFFFFFFF;
  if (EqualsUlong(CKA_CLASS, CKO_SECRET_KEY) && IsLengthSecret(keyType)) {
    SetUlong(CKA_VALUE_LEN, LengthOf(*this, CKA_VALUE));
  }
  if (EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY) && keyType == CKK_RSA) {
    SetUlong(CKA_MODULUS_BITS, 8 * LengthOf(*this, CKA_MODULUS));
  }
  if (EqualsUlong(CKA_CLASS, CKO_CERTIFICATE)) DeriveCertificateValues(*this);
  if (EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY) && keyType == CKK_EC) {
    const void* point = nullptr;
    u32 pointLength = 0;
    if (GetValueRef(CKA_EC_POINT, &point, &pointLength) == CKR_OK && point != kAttributePlaceholder &&
        pointLength == 0) {
      SetEcPointFromPrivate(*this);
    }
    return CKR_OK;
  }
  if (EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY) && keyType == CKK_RSA) return RsaCompletePrivateKey(*this);
  return CKR_OK;
}

static u32 AccessOf(const CAttributes& object) {
  u32 access = 0;
  if (object.GetUlong(CKA_ACCESS, &access) != CKR_OK) access = 0;
  return access;
}

namespace {
constexpr u32 kAccessKindMask = 0xFF;
constexpr u32 kAccessAllKinds = 0x80;
constexpr u32 kAccessAnyUpdater = 0x0E;
constexpr u32 kAccessAfterLogin = 0x10000;
constexpr u32 kAccessWritable = 0x20000;

bool AnyKind(u8 kinds) { return kinds == 0x00 || kinds == 0xFF; }
}  // namespace

bool CObject::IsVisible(u8 pinKinds, bool loggedIn) const {
  // Every search asks it of every object, from all threads at once.
  CRecursiveSpinMutex::ReadHold guard(lock_);
  u32 access = 0;
  if (HeldGetUlong(CKA_ACCESS, &access) != CKR_OK) access = 0;
  const bool kindMatch = (access & pinKinds & kAccessKindMask) != 0;
  return (AnyKind(pinKinds) || kindMatch) && (loggedIn || !(access & kAccessAfterLogin));
}

bool CObject::IsReadable(u8 pinKinds, bool loggedIn) const {
  Guard guard(lock_);
  const u32 access = AccessOf(*this);
  const bool kindMatch = (access & pinKinds & kAccessKindMask) != 0;
  if ((kindMatch || (access & kAccessAllKinds) || AnyKind(pinKinds)) && loggedIn) return true;
  return !(access & kAccessAfterLogin);
}

bool CObject::IsUpdatable(u8 pinKinds) const {
  Guard guard(lock_);
  if (pinKinds & kAccessAllKinds) return true;
  const u32 access = AccessOf(*this);
  const bool kindMatch = (access & pinKinds & kAccessKindMask) != 0;
  return (kindMatch || (access & kAccessAnyUpdater)) && (access & kAccessWritable);
}

bool CObject::IsIgnoredInMatch(u32 type) const {
  if (type != CKA_NONREPUDIATION && type != CKA_DUPLICATE && type != CKA_DISABLED) return false;
  const u8 certificate[4] = {static_cast<u8>(CKO_CERTIFICATE), 0, 0, 0};
  return !HeldEqualsValue(CKA_CLASS, certificate, sizeof certificate);
}

void CObject::Dump() const {
  if (!TraceIsMessageOn()) return;
  const bool showAll = !IsPrivateObject(*this);
  AttributeEntry* entry = nullptr;
  for (u32 index = 0xFFFFFFFF; Next(&entry, &index) == CKR_OK;) {
    TraceAttribute(index, entry->type, entry->value, entry->length, showAll);
  }
}

CK_RV ObjectEncodeRecords(const CAttributes& attributes, CBuffer& out, u32* count) {
  if (count) *count = 0;
  u32 written = 0;
  AttributeEntry* entry = nullptr;
  for (u32 index = 0xFFFFFFFF; attributes.Next(&entry, &index) == CKR_OK;) {
    if (entry->type >= kFirstVendorType) continue;
    const bool hasBytes = entry->value && entry->value != kAttributePlaceholder && entry->length;
    const u32 length = hasBytes ? entry->length : 0;
    if (AppendBigEndian(out, entry->type) != CKR_OK || AppendBigEndian(out, entry->flags) != CKR_OK ||
        AppendBigEndian(out, length) != CKR_OK || (length && out.Append(entry->value, length) != CKR_OK)) {
      return CKR_HOST_MEMORY;
    }
    ++written;
  }
  if (count) *count = written;
  return CKR_OK;
}

void ObjectSetLabelTemplate(const char* text) {
  if (!ContextGet()) return;
  std::lock_guard<std::mutex> guard(g_textLock);
  if (!text || !*text) {
    g_labelTemplate = kDefaultLabelTemplate;
  } else if (std::strcmp(text, "none") == 0) {
    g_labelTemplate.clear();
  } else if (std::strlen(text) <= kMaxSettingText) {
    g_labelTemplate = text;
  }
}

bool ObjectHasCertificateFilter() { return !CertificateFilter().empty(); }

void ObjectSetCertificateFilter(const char* text) {
  if (!ContextGet()) return;
  std::lock_guard<std::mutex> guard(g_textLock);
  if (!text || std::strlen(text) > kMaxSettingText) {
    g_certificateFilter.clear();
  } else {
    g_certificateFilter = text;
  }
}

bool ObjectCompleteKeyTemplate(u32 objectClass, CAttributes& templ) {
  if (objectClass != CKO_PRIVATE_KEY || !templ.EqualsUlong(CKA_KEY_TYPE, CKK_RSA)) return true;
  return RsaCompletePrivateKey(templ) == CKR_OK;
}

bool ObjectIsReadOnlyAttribute(const CAttributes& object, u32 type) {
  return object.IsReadOnlyType(type) || IsReadOnlyByKind(object, type);
}
