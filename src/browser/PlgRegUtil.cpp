/*
 * Runs certificate enrolment for a page: it makes key pairs, builds and signs requests, stores or
 * deletes certificates, keys and tokens, and moves text to and from configured files. Properties
 * fill the fields first, then a method called by name works from them and leaves any text for the
 * page in result_. Requests take one of two paths, chosen by the CSP name: PKCS#11 on slot_, or a
 * CryptoAPI provider. On both, each key entry gets its own PKCS#10 request, and all of them are
 * packed together at the end. Fields persist between calls until Clear, so one method's slot,
 * password or label also serves the next.
 */
#include "browser/PlgRegUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "browser/PlgAccess.h"
#include "browser/PlgSigner.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Memory.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "pki/Der.h"
#include "pki/DerCMC.h"
#include "pki/DerPkcs10.h"
#include "pki/DerPkcs7.h"
#include "pki/Pkcs12Decode.h"
#include "pki/SignatureAlgorithm.h"
#include "system/OsEnvironment.h"
#include "system/OsModule.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CspCommand.h"
#include "winprov/csp/CspHashes.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kNoMemory = 2;
constexpr u32 kBadParameter = 19;
constexpr u32 kNotCarried = 0x54;
constexpr u32 kMaxTbs = 16384;
constexpr u32 kMaxModulus = 512;
constexpr u32 kIdLength = 8;
constexpr u32 kOptionExportable = 0x80;
constexpr u32 kOptionRemove = 0x20000;
constexpr u32 kOptionTime = 0x40000;
constexpr u32 kOptionSession = 0x400000;

constexpr char kSigningTimeOid[] = "1.2.840.113549.1.9.5";
constexpr char kEnrollmentCspOid[] = "1.3.6.1.4.1.311.13.2.2";
constexpr char kClientInfoOid[] = "1.3.6.1.4.1.311.21.20";
constexpr char kExtensionRequestOid[] = "1.3.6.1.4.1.311.2.1.14";
constexpr char kTemplateNameOid[] = "1.3.6.1.4.1.311.20.2";
constexpr char kSubjectAltNameOid[] = "2.5.29.17";
constexpr char kUpnOid[] = "1.3.6.1.4.1.311.20.2.3";

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

void Wipe(std::string* text) {
  SecureWipe(text->data(), static_cast<u32>(text->size()));
  text->clear();
}

const u8* Bytes(const std::string& text) { return reinterpret_cast<const u8*>(text.data()); }
u32 Length(const std::string& text) { return static_cast<u32>(text.size()); }

// One DER element of the tag around the content; empty on failure.
std::string Element(u8 tag, const std::string& content) {
  // The eight spare bytes cover the tag and the length octets, at most one and five for a 32-bit
  // length. The length goes in as capacity and comes back as the size used.
  std::string out(content.size() + 8, '\0');
  u32 length = Length(out);
  if (DerEncodeBytes(tag, Bytes(content), Length(content), reinterpret_cast<u8*>(out.data()), &length) != 0)
    return {};
  out.resize(length);
  return out;
}

std::string OidElement(const char* text) {
  // The result is a complete DER element with tag and length, so it can be joined into a sequence
  // or used as CKA_EC_PARAMS as it stands. An OID whose encoding exceeds 64 bytes counts as a
  // failure.
  u8 oid[64];
  u32 length = sizeof oid;
  if (DerTextToOid(text, oid, &length) != 0) return {};
  return std::string(reinterpret_cast<char*>(oid), length);
}

// UTF-8 text as the big-endian UTF-16 of a BMPString.
std::string BmpString(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    u32 c = static_cast<u8>(text[i]);
    // The lead byte tells how many bytes follow. For C3 A9 that is one: C3 & 1F is 3, then (3 <<
    // 6) | 29 gives E9, written as 00 E9.
    u32 extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // A BMPString has two bytes per character and no surrogates, so the text ends before the first
    // four-byte character and the part already converted is kept.
    if (c >= 0xF0) break;  // beyond the BMP
    c &= extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
    for (++i; extra && i < text.size(); --extra, ++i) c = (c << 6) | (static_cast<u8>(text[i]) & 0x3F);
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return Element(0x1E, out);
}

std::string HexBytes(const char* text) {
  u8* bytes = nullptr;
  u32 length = 0;
  if (!text || !HexDecodeDup(text, &bytes, &length) || !bytes) return {};
  std::string out(reinterpret_cast<char*>(bytes), length);
  std::free(bytes);
  return out;
}

std::string Base64Bytes(const char* text) {
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, text, static_cast<u32>(std::strlen(text)));
  std::string out(reinterpret_cast<char*>(bytes), bytes && n > 0 ? static_cast<size_t>(n) : 0);
  std::free(bytes);
  return out;
}

std::string UrlBytes(const char* text) {
  char* decoded = nullptr;
  const u32 n = UrlDecode(&decoded, text);
  std::string out(decoded ? decoded : "", decoded ? n : 0);
  std::free(decoded);
  return out;
}

std::string UpperHex(const std::string& bytes) {
  char* hex = HexEncodeDup(Bytes(bytes), Length(bytes));
  std::string out = hex ? hex : "";
  std::free(hex);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The first 8 bytes of the SHA-1 of the value as CKA_ID of both keys.
bool SetDerivedId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                  const std::string& value, std::string* id) {
  u8 digest[kIdLength];
  u32 length = sizeof digest;
  // CKA_ID is what ties the two keys together, so both get the same eight bytes. A failure of
  // either write returns false, and GenerateKeyPair then destroys the pair.
  if (value.empty() || !CertificateGetSha1(Bytes(value), Length(value), digest, &length)) return false;
  CK_ATTRIBUTE attribute{CKA_ID, digest, kIdLength};
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  if (p11.C_SetAttributeValue(session, privateKey, &attribute, 1) != CKR_OK ||
      p11.C_SetAttributeValue(session, publicKey, &attribute, 1) != CKR_OK)
    return false;
  id->assign(reinterpret_cast<char*>(digest), kIdLength);
  return true;
}

// RSA mechanisms a request may be signed with; the rest fall back to SHA-256.
bool IsRequestMechanism(u32 keyType, u32 mechanism) {
  // Mechanism 0, which stands for no algorithm set, lies in neither range, so the caller's default
  // applies. A mechanism of the wrong key type is turned down in the same way.
  if (keyType == CKK_EC) return mechanism >= 0x1042 && mechanism <= 0x1046;
  return mechanism == CKM_SHA1_RSA_PKCS || mechanism == 0x0E || (mechanism >= 0x40 && mechanism <= 0x46);
}

// UTCTime has a two-digit year; its 13 characters and the terminator fit the 16 byte buffer.
std::string UtcTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
  return Element(0x17, text);
}

}  // namespace

// Asks for the length first and then for the bytes. A value that is unavailable (length -1) or
// longer than the limit is refused before memory is taken for it, and the output is then left
// unchanged.
bool PlgReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32 limit,
                   std::string* value) {
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (p11.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == static_cast<CK_ULONG>(-1) || attribute.ulValueLen > limit)
    return false;
  value->assign(attribute.ulValueLen, '\0');
  attribute.pValue = value->data();
  if (p11.C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  value->resize(attribute.ulValueLen);
  return true;
}

bool PlgDecodeCertificateText(const char* text, std::string* bytes) {
  bytes->clear();
  if (!text || !*text) return false;
  // The first characters choose the form. A DER sequence starts with 0x30, whose top six bits are
  // 12, the Base64 letter 'M'; '-' starts a PEM header. "0x" means hex, and whatever is left is
  // read as URL-coded bytes.
  if (text[0] == '-' || text[0] == 'M') {
    *bytes = Base64Bytes(text);
  } else if (StartsNoCase(text, "0x")) {
    *bytes = HexBytes(text + 2);
  } else {
    *bytes = UrlBytes(text);
  }
  return !bytes->empty();
}

CPlgRegUtil::~CPlgRegUtil() { Clear(); }

// Overwrites the texts before releasing them, since PINs and key data are among them, and returns
// to the defaults: Base64 results, PKCS#10 requests, slot 0, no key entries. The destructor and
// RegUtilReset both come here.
void CPlgRegUtil::Clear() {
  for (std::string* field :
       {&algorithm_,      &oneTimePassword_, &tokenLabel_,     &tokenType_,   &label_,
        &user_,           &subject_,         &subjectAltName_, &template_,    &password_,
        &importPassword_, &certificate_,     &fileName_,       &fileType_,    &tokenData_,
        &result_,         &policyText_,      &unlockPassword_, &tokenNumber_, &cspName_})
    Wipe(field);
  keys_.clear();
  requestInfo_.clear();
  options_ = kPlgOptionBase64;
  requestType_ = kPlgRequestPkcs10;
  slot_ = 0;
  passwordMin_ = passwordMax_ = policyNumber_ = 0;
}

void CPlgRegUtil::RegUtilReset() { Clear(); }

// Answers success without logging in. GenerateKey asks it for session keys only,
// CreateTokenRequest before any key work.
CK_RV CPlgRegUtil::LoginToken(CK_SLOT_ID, CK_SESSION_HANDLE) { return CKR_OK; }

// Turns the number at the end of a property name into an index: "3" gives 2, an empty text or "0"
// gives 0. The list grows up to that entry, so naming key 3 first also creates entries 1 and 2
// with default values, and key generation runs over those too. Growing may move the entries; a
// reference taken earlier is then no longer valid.
u32 CPlgRegUtil::KeyEntryIndex(const char* number) {
  u32 n = 0;
  PlgParseNumber(number, &n);
  const u32 index = n ? n - 1 : 0;
  // Bounded: a page naming key 4000000000 gets no four billion entries.
  if (index >= 256) return static_cast<u32>(-1);
  if (keys_.size() <= index) keys_.resize(index + 1);
  return index;
}

// A null number appends an empty slot and returns its index; a text counts from 1 and stops at 256
// like the key entries. Slots that stay empty are passed over when the request is built.
u32 CPlgRegUtil::RequestInfoIndex(const char* number) {
  if (!number) {
    requestInfo_.emplace_back();
    return static_cast<u32>(requestInfo_.size() - 1);
  }
  u32 n = 0;
  PlgParseNumber(number, &n);
  const u32 index = n ? n - 1 : 0;
  if (index >= 256) return static_cast<u32>(-1);
  if (requestInfo_.size() <= index) requestInfo_.resize(index + 1);
  return index;
}

// The form is "oid;hex": "1.2.3;0500" gives the OID 1.2.3 and the bytes 05 00. Encoding the OID
// serves as its check. Both outputs may already be filled when the answer is false, so the caller
// must look at the result first.
bool PlgParseRequestInfo(const char* text, std::string* oid, std::string* value) {
  const char* semicolon = text ? std::strchr(text, ';') : nullptr;
  if (!semicolon || semicolon == text) return false;
  *oid = std::string(text, semicolon);
  *value = HexBytes(semicolon + 1);
  return !value->empty() && !OidElement(oid->c_str()).empty();
}

u32 CPlgRegUtil::SetRequestInfoText(u32 index, const char* text) {
  std::string oid, value;
  if (!PlgParseRequestInfo(text, &oid, &value)) {
    TraceMessage("PlgRegUtil - Bad request info '%.64s'", text ? text : "");
    return kFailed;
  }
  return AddRequestInfo(index, oid, value);
}

// The first value for an OID wins. A second one is reported as success and dropped, even when it
// names the same slot, because a request should not carry the attribute twice.
u32 CPlgRegUtil::AddRequestInfo(u32 index, const std::string& oid, const std::string& value) {
  if (index >= requestInfo_.size()) return kFailed;
  for (const PlgRequestInfo& entry : requestInfo_) {
    if (entry.oid == oid) {
      TraceMessage("PlgRegUtil - Request info already present (%s)", oid.c_str());
      return 0;
    }
  }
  requestInfo_[index] = {oid, value};
  return 0;
}

// Whole names are tried first, then names with a special value, then prefixes with a number, and
// last the option words. "Key" is matched in full, so "KeyLabel1" passes it by and reaches the
// prefixes.
void CPlgRegUtil::SetProperty(const char* name, const char* value) {
  if (!name || !value) return;
  struct Field {
    const char* name;
    std::string* field;
    bool text = true;  // held as UTF-8
  };
  // Several names may share a field, such as "Label" and "CertificateLabel"; the one set last
  // counts. Entries marked false are stored exactly as given, the others are converted to UTF-8.
  const Field fields[] = {{"OneTimePassword", &oneTimePassword_},
                          {"TokenLabel", &tokenLabel_},
                          {"TokenNumber", &tokenNumber_},
                          {"TokenType", &tokenType_},
                          {"Label", &label_},
                          {"CertificateLabel", &label_},
                          {"Subject", &subject_},
                          {"SubjectAltName", &subjectAltName_},
                          {"User", &user_},
                          {"Password", &password_},
                          {"ImportPassword", &importPassword_},
                          {"UnlockPassword", &unlockPassword_},
                          {"FileName", &fileName_},
                          {"Location", &fileName_},
                          {"Value", &result_},
                          {"TokenData", &tokenData_, false},
                          {"Data", &tokenData_, false},
                          {"Key", &tokenData_, false},
                          {"Template", &template_, false},
                          {"FileType", &fileType_, false},
                          {"Algorithm", &algorithm_, false},
                          {"CSP", &cspName_}};
  for (const Field& entry : fields) {
    if (!Is(name, entry.name)) continue;
    // The old value is overwritten first, since the field may hold a password that plain
    // assignment would leave in memory.
    Wipe(entry.field);
    char* utf8 = nullptr;
    if (entry.text && AnsiToUtf8Dup(value, &utf8) && utf8) {
      *entry.field = utf8;
      SecureWipe(utf8, static_cast<u32>(std::strlen(utf8)));
      std::free(utf8);
    } else {
      *entry.field = value;
    }
    return;
  }
  if (Is(name, "RequestType")) {
    if (Is(value, "Pkcs10")) requestType_ = kPlgRequestPkcs10;
    if (Is(value, "CMC")) requestType_ = kPlgRequestCmc;
  } else if (Is(name, "RenewMode")) {
    // The words map to 1, 2 and 3. Anything else comes out as 0 here and is then tried as a
    // number.
    renewMode_ = Is(value, "add") ? 1 : Is(value, "backup") ? 2 : Is(value, "remove") ? 3 : 0;
    if (!renewMode_) PlgParseNumber(value, &renewMode_);
  } else if (Is(name, "Certificate")) {
    // Only the part after the last ';' is kept: "a;b" stores "b".
    const char* last = std::strrchr(value, ';');
    Wipe(&certificate_);
    certificate_ = last ? last + 1 : value;
  } else if (Is(name, "PasswordMinLen")) {
    PlgParseNumber(value, &passwordMin_);
  } else if (Is(name, "PasswordMaxLen")) {
    PlgParseNumber(value, &passwordMax_);
  } else if (Is(name, "PasswordPolicy")) {
    // Up to nine characters, "0x" and seven digits, are parsed as a number; a longer "0x" value is
    // kept as text for the token helper. An empty value clears both forms.
    if (std::strlen(value) > 9 && StartsNoCase(value, "0x")) {
      policyText_ = value;
    } else if (!*value) {
      policyText_.clear();
      policyNumber_ = 0;
    } else {
      PlgParseNumber(value, &policyNumber_);
    }
  } else if (StartsNoCase(name, "RequestInfo")) {
    // The prefix has 11 letters. A bare "RequestInfo" counts as number 1, so it shares its slot
    // with "RequestInfo1".
    const u32 index = RequestInfoIndex(name[11] ? name + 11 : "1");
    if (index != static_cast<u32>(-1)) SetRequestInfoText(index, value);
  } else {
    static constexpr const char* kKeyNames[] = {"KeyLabel", "KeySize", "KeyUsage", "KeyReuse",
                                                "KeyCurve", "KeyId",   "PubKey"};
    for (const char* prefix : kKeyNames) {
      if (!StartsNoCase(name, prefix)) continue;
      // What follows the prefix is the entry's number: "KeySize2" sets the size of the second
      // entry.
      const u32 index = KeyEntryIndex(name + std::strlen(prefix));
      if (index == static_cast<u32>(-1)) return;
      PlgKeyEntry& entry = keys_[index];
      u32 number = 0;
      if (Is(prefix, "KeyLabel")) {
        entry.label = value;
      } else if (Is(prefix, "KeySize")) {
        PlgParseNumber(value, &number);
        entry.size = number;
      } else if (Is(prefix, "KeyUsage")) {
        PlgParseNumber(value, &number);
        entry.usage = static_cast<u8>(number);
      } else if (Is(prefix, "KeyReuse")) {
        entry.reuse = Is(value, "1") || Is(value, "true") || Is(value, "yes");
      } else if (Is(prefix, "KeyCurve")) {
        // A stored curve is what makes GenerateKeyPair choose EC. A text that is not an OID leaves
        // it empty, and the entry then stands for an RSA key.
        entry.curve = OidElement(value);
      } else if (Is(prefix, "KeyId")) {
        entry.id = HexBytes(value);
      } else {
        // This is the RSA public exponent; for an entry with a curve it is not used.
        entry.exponent = HexBytes(value);
      }
      return;
    }
    u32 bit = 0;
    bool flag = false;
    if (ParseOption(name, value, &bit, &flag)) options_ = flag ? options_ | bit : options_ & ~bit;
  }
}

const char* CPlgRegUtil::GetProperty(const char*) { return nullptr; }

// "Request" and "Response" both return a copy of result_. "KeyData" with a number codes that
// entry's public key and overwrites result_ with it, so a page must fetch a finished request
// before it asks for key data.
char* CPlgRegUtil::RegUtilReadProperty(const char* name) {
  if (Is(name, "Request") || Is(name, "Response")) return result_.empty() ? nullptr : StrDuplicate(result_.c_str());
  if (StartsNoCase(name, "KeyData")) {
    const u32 index = KeyEntryIndex(name + 7);
    if (index == static_cast<u32>(-1)) return nullptr;
    result_ = EncodeResult(keys_[index].publicKeyInfo);
    return result_.empty() ? nullptr : StrDuplicate(result_.c_str());
  }
  return nullptr;
}

bool CPlgRegUtil::ParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  return PlgParseOption(word, value, bit, flag);
}

u32 CPlgRegUtil::RegUtilInvoke(const char* method) {
  // The table maps the names a page may call, in any case, to methods without parameters; a new
  // method needs only a line here. All input comes from the fields, and an unlisted name gives
  // 0x54.
  static constexpr struct {
    const char* name;
    u32 (CPlgRegUtil::*run)();
  } kMethods[] = {{"GenerateKey", &CPlgRegUtil::GenerateKey},           {"CreateRequest", &CPlgRegUtil::CreateRequest},
                  {"WriteCertificate", &CPlgRegUtil::WriteCertificate}, {"DeleteCertificate", &CPlgRegUtil::DeleteCertificate},
                  {"WriteKey", &CPlgRegUtil::WriteKey},                 {"DeleteKey", &CPlgRegUtil::DeleteKey},
                  {"CreateToken", &CPlgRegUtil::CreateToken},           {"DeleteToken", &CPlgRegUtil::DeleteToken},
                  {"SetLocationData", &CPlgRegUtil::SetLocationData},   {"GetLocationData", &CPlgRegUtil::GetLocationData}};
  for (const auto& entry : kMethods) {
    if (Is(method, entry.name)) return (this->*entry.run)();
  }
  return kNotCarried;
}

// Base64 is made first and URL coding is laid over it; with neither option the bytes become
// upper-case hex. The bytes 30 0A give "MAo=" with Base64 and "300A" without options. Empty input,
// like a failed coding, gives an empty text, which callers treat as no result.
std::string CPlgRegUtil::EncodeResult(const std::string& bytes) const {
  if (bytes.empty()) return {};
  std::string text;
  if (options_ & kPlgOptionBase64) {
    char* base64 = Base64Encode(bytes.data(), Length(bytes));
    text = base64 ? base64 : "";
    std::free(base64);
  }
  if (options_ & kPlgOptionUrlEncode) {
    const std::string& source = (options_ & kPlgOptionBase64) ? text : bytes;
    char* encoded = UrlEncodeDup(source.data(), Length(source));
    text = encoded ? encoded : "";
    std::free(encoded);
  }
  if (!(options_ & (kPlgOptionBase64 | kPlgOptionUrlEncode))) text = UpperHex(bytes);
  return text;
}

// The main slot gets every usage bit, any other slot just 0x40, which GenerateKeyPair reads as a
// key for signing only.
u8 CPlgRegUtil::DefaultUsage() const { return GetMainSlotId(slot_) == slot_ ? 255 : 0x40; }

// ---- key pairs ---------------------------------------------------------------

u32 CPlgRegUtil::GenerateKeyPair(CK_SESSION_HANDLE session, bool token, PlgKeyEntry* entry,
                                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  // The defaults are written back into the entry, because StartPkcs10 later reads the usage from
  // it.
  if (!entry->size) entry->size = 2048;
  if (!entry->usage) entry->usage = DefaultUsage();
  const bool ec = !entry->curve.empty();
  CK_BBOOL no = 0;
  // Without the token flag both keys are session objects, and the private key is not marked
  // CKA_PRIVATE either.
  CK_BBOOL tokenFlag = token ? 1 : 0;
  const bool exportable = (options_ & kOptionExportable) != 0;
  CK_BBOOL sensitive = exportable ? 0 : 1, extractable = exportable ? 1 : 0;
  // Either of the two top bits allows signing. 0x40 gives a key that signs only, 0x30 one that
  // wraps and encrypts but does not sign, 255 one that does everything.
  CK_BBOOL sign = entry->usage >= 0x40 ? 1 : 0;
  CK_BBOOL wrap = (entry->usage & 0x20) ? 1 : 0, crypt = (entry->usage & 0x10) ? 1 : 0;
  CK_BBOOL derive = (entry->usage & 0x08) ? 1 : 0;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = ec ? CKK_EC : CKK_RSA;
  CK_ULONG bits = entry->size;
  // The bytes 01 00 01 are 65537, big-endian as PKCS#11 wants it.
  static const u8 kExponent[] = {1, 0, 1};
  const u8* exponent = entry->exponent.empty() ? kExponent : Bytes(entry->exponent);
  const CK_ULONG exponentLength = entry->exponent.empty() ? sizeof kExponent : Length(entry->exponent);
  char* label = const_cast<char*>(entry->label.c_str());
  const CK_ULONG labelLength = Length(entry->label);
  u8* curve = const_cast<u8*>(Bytes(entry->curve));
  // Both templates point at the locals above and into the entry's strings. The entry must not
  // change before C_GenerateKeyPair has returned.
  std::vector<CK_ATTRIBUTE> pub = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                   {CKA_TOKEN, &tokenFlag, 1},
                                   {CKA_VERIFY, &sign, 1},
                                   {CKA_LABEL, label, labelLength}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                    {CKA_SENSITIVE, &sensitive, 1},
                                    {CKA_EXTRACTABLE, &extractable, 1},
                                    {CKA_PRIVATE, &tokenFlag, 1},
                                    {CKA_TOKEN, &tokenFlag, 1},
                                    {CKA_SIGN, &sign, 1},
                                    {CKA_LABEL, label, labelLength}};
  // EC keys have wrapping and encryption switched off whatever the usage says; their bit 0x08
  // allows key derivation instead.
  if (ec) {
    pub.insert(pub.end(), {{CKA_VERIFY_RECOVER, &no, 1},
                           {CKA_WRAP, &no, 1},
                           {CKA_ENCRYPT, &no, 1},
                           {CKA_DERIVE, &derive, 1},
                           {CKA_EC_PARAMS, curve, Length(entry->curve)}});
    priv.insert(priv.end(), {{CKA_SIGN_RECOVER, &no, 1},
                             {CKA_UNWRAP, &no, 1},
                             {CKA_DECRYPT, &no, 1},
                             {CKA_DERIVE, &derive, 1},
                             {CKA_EC_PARAMS, curve, Length(entry->curve)}});
  } else {
    pub.insert(pub.end(), {{CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, const_cast<u8*>(exponent), exponentLength},
                           {CKA_WRAP, &wrap, 1},
                           {CKA_ENCRYPT, &crypt, 1}});
    priv.insert(priv.end(), {{CKA_UNWRAP, &wrap, 1}, {CKA_DECRYPT, &crypt, 1}});
  }
  if (!entry->id.empty()) {
    char* id = const_cast<char*>(entry->id.data());
    pub.push_back({CKA_ID, id, Length(entry->id)});
    priv.push_back({CKA_ID, id, Length(entry->id)});
  }
  CK_MECHANISM mechanism{ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  const CK_RV rv = p11.C_GenerateKeyPair(session, &mechanism, pub.data(), static_cast<CK_ULONG>(pub.size()),
                                         priv.data(), static_cast<CK_ULONG>(priv.size()), publicKey, privateKey);
  if (rv != CKR_OK) return static_cast<u32>(rv);
  std::string id;
  // An id may come from the entry or from the module, so it is read back. Only when none is there
  // is one derived, from the EC point or the RSA modulus.
  if (!PlgReadAttribute(session, *publicKey, CKA_ID, 256, &id)) id.clear();
  if (id.empty()) {
    std::string value;
    const bool read = ec ? PlgReadAttribute(session, *publicKey, CKA_EC_POINT, 1024, &value)
                         : PlgReadAttribute(session, *publicKey, CKA_MODULUS, kMaxModulus, &value);
    // A pair without a common id could not be found again by FindKeyPairById, so both keys are
    // destroyed and not left behind on the token.
    if (!read || !SetDerivedId(session, *publicKey, *privateKey, value, &id)) {
      p11.C_DestroyObject(session, *privateKey);
      p11.C_DestroyObject(session, *publicKey);
      TraceMessage("PlgRegUtil - Failed to set key id");
      return kFailed;
    }
  }
  entry->keyId = id;
  return 0;
}

// Finds the private key by id and then the public key that belongs to it. The search asks for
// CKA_PRIVATE objects, which a module shows only to a logged-in user.
u32 CPlgRegUtil::FindKeyPairById(CK_SESSION_HANDLE session, const std::string& id, CK_OBJECT_HANDLE* publicKey,
                                 CK_OBJECT_HANDLE* privateKey) {
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                           {CKA_PRIVATE, &yes, 1},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_ID, const_cast<char*>(id.data()), Length(id)}};
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  // Room for two handles is enough to tell a unique id from an ambiguous one; two matches are
  // refused like none.
  CK_OBJECT_HANDLE found[2] = {};
  CK_ULONG count = 0;
  if (id.empty() || p11.C_FindObjectsInit(session, search, 4) != CKR_OK) return kFailed;
  const CK_RV rv = p11.C_FindObjects(session, found, 2, &count);
  // The search must end here, as the lookup of the public key may start another one on the same
  // session.
  p11.C_FindObjectsFinal(session);
  if (rv != CKR_OK || count != 1) return kFailed;
  *privateKey = found[0];
  return HelperPkcs11FindKeyForObject(session, found[0], false, publicKey) ? 0 : kFailed;
}

// Refuses an empty key list before it opens anything. The session is read-write because creating
// token objects needs that, and the caller has to close it.
CK_RV CPlgRegUtil::OpenKeySession(CK_SESSION_HANDLE* session) {
  if (keys_.empty()) {
    TraceMessage("PlgRegUtil - Key information not specified");
    return kFailed;
  }
  const CK_RV rv =
      WrapperPkcs11Get().C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
  if (rv != CKR_OK) TraceMessage("PlgRegUtil - Failed to open session");
  return rv;
}

// Keeps the encoded public key for the "KeyData" property. A failure goes unreported, as the key
// pair itself is already usable.
void CPlgRegUtil::KeepPublicKeyInfo(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, PlgKeyEntry* entry) {
  u8* info = nullptr;
  u32 length = 0;
  if (HelperPkcs11EncodePublicKey(session, publicKey, true, &info, &length) && info) {
    entry->publicKeyInfo.assign(reinterpret_cast<char*>(info), length);
    TraceMessage("PlgRegUtil - Public key info %u bytes", length);
  }
  std::free(info);
}

u32 CPlgRegUtil::GenerateKey() {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = OpenKeySession(&session);
  if (rv != CKR_OK) return static_cast<u32>(rv);
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  const bool sessionKeys = (options_ & kOptionSession) != 0;
  u32 result = 0;
  // The session must be logged in before the loop; a failed login sets the result, which makes the
  // loop stop at its first entry.
  if (sessionKeys && (rv = LoginToken(slot_, session)) != CKR_OK) {
    TraceMessage("PlgRegUtil - Failed to login session");
    result = static_cast<u32>(rv);
  }
  for (PlgKeyEntry& entry : keys_) {
    if (result) break;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    result = GenerateKeyPair(session, !sessionKeys, &entry, &publicKey, &privateKey);
    // The first failure ends the run. Pairs already generated for earlier entries are not removed.
    if (result) {
      TraceMessage("PlgRegUtil - Failed to generate key pair");
      break;
    }
    KeepPublicKeyInfo(session, publicKey, &entry);
  }
  // Closing the session destroys session keys, so after this just their public key info remains in
  // the entries.
  p11.C_CloseSession(session);
  return result;
}

// ---- requests ----------------------------------------------------------------

void CPlgRegUtil::AddRequestAttributes() {
  // Adds a default attribute unless the page has set that OID itself. It also keeps the attributes
  // single when several keys are requested, as this method runs once per key and finds them
  // present the second time.
  const auto add = [&](const char* oid, const std::string& value) {
    if (value.empty()) return;
    for (const PlgRequestInfo& entry : requestInfo_) {
      if (entry.oid == oid) return;
    }
    requestInfo_.push_back({oid, value});
  };
  if (!user_.empty()) {
    char provider[256] = "";
    u32 type = 0;
    // The value is a sequence of the integer 1, the provider name as a BMPString and an empty bit
    // string. The length 3 is given explicitly because those bytes include a zero that would end a
    // C string.
    if (CspGetProviderName(provider, sizeof provider, &type))
      add(kEnrollmentCspOid, Element(0x30, Element(0x02, std::string(1, '\x01')) + BmpString(provider) +
                                               std::string("\x03\x01\x00", 3)));
    char computer[256] = "", program[kMaxPath] = "";
    OsGetComputerName(computer, sizeof computer);
    OsGetProgramPath(program, sizeof program);
    // The program name starts after the last separator of either kind: "C:\a/b.exe" gives "b.exe".
    // A path without a separator is used whole.
    const char* base = std::strrchr(program, '/');
    if (const char* back = std::strrchr(program, '\\'); back && (!base || back > base)) base = back;
    add(kClientInfoOid, Element(0x30, Element(0x02, std::string(1, '\0')) + Element(0x0C, computer) +
                                          Element(0x0C, user_) + Element(0x0C, base ? base + 1 : program)));
  }
  if (!template_.empty() || !subjectAltName_.empty()) {
    std::string extensions;
    if (!template_.empty())
      extensions += Element(0x30, OidElement(kTemplateNameOid) + Element(0x04, BmpString(template_)));
    if (!subjectAltName_.empty()) {
      // The part before ';' becomes the user principal name, an otherName under tag 0xA0. The part
      // after it gets tag 0x81, an e-mail name. So "u@d;m@d" gives two names, and without ';' the
      // whole text is the principal name.
      const size_t semicolon = subjectAltName_.find(';');
      const std::string upn = subjectAltName_.substr(0, semicolon);
      std::string names = Element(0xA0, OidElement(kUpnOid) + Element(0xA0, Element(0x0C, upn)));
      if (semicolon != std::string::npos) names += Element(0x81, subjectAltName_.substr(semicolon + 1));
      extensions += Element(0x30, OidElement(kSubjectAltNameOid) + Element(0x04, Element(0x30, names)));
    }
    add(kExtensionRequestOid, Element(0x30, extensions));
  }
}

// Puts the parts that do not depend on the key's values into the request. It must run before
// GetTbs, because everything added here is covered by the signature.
u32 CPlgRegUtil::StartPkcs10(const PlgKeyEntry& entry, CDerPkcs10* request) {
  AddRequestAttributes();
  // 255 stands for every use, and then no key usage is set in the request.
  if (entry.usage != 255) request->keyUsage = entry.usage;
  for (const PlgRequestInfo& info : requestInfo_) {
    if (info.oid.empty()) continue;
    if (request->AddAttribute(info.oid.c_str(), Bytes(info.value), Length(info.value)) != 0) return kFailed;
  }
  if (options_ & kOptionTime) {
    bool given = false;
    // A signing time set by the page takes precedence over the clock, so the attribute does not
    // appear twice.
    for (const PlgRequestInfo& info : requestInfo_) given = given || info.oid == kSigningTimeOid;
    const std::string time = UtcTime();
    if (!given && request->AddAttribute(kSigningTimeOid, Bytes(time), Length(time)) != 0) return kFailed;
  }
  return 0;
}

u32 CPlgRegUtil::FinishPkcs10(CDerPkcs10* request, const char* oid, const u8* signature, u32 signatureLength,
                              u32 tbsLength, PlgKeyEntry* entry) {
  // The caller may pass the OID straight from a lookup that can fail; null ends here.
  if (!oid || request->SetSignatureAlgorithm(oid, signature, signatureLength) != 0) return kFailed;
  // The 2048 extra bytes hold the signature, at most 1024 bytes in both callers, with the
  // algorithm and the outer headers.
  std::string der(tbsLength + 2048, '\0');
  u32 derLength = Length(der);
  if (request->Encode(reinterpret_cast<u8*>(der.data()), &derLength) != 0) return kFailed;
  der.resize(derLength);
  entry->request = der;
  return 0;
}

// The steps are bound to this order: attributes, public key and name first, then the part to be
// signed, then the signature over exactly those bytes, and last the final encoding. A field
// changed after GetTbs would make the signature wrong.
u32 CPlgRegUtil::CreateTokenPkcs10(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey,
                                   CK_OBJECT_HANDLE privateKey, PlgKeyEntry* entry) {
  CDerPkcs10 request;
  if (StartPkcs10(*entry, &request) != 0) return kFailed;
  std::string keyType;
  // The type is read from the key object and not taken from the entry, since a reused EC key may
  // come without a curve in its entry.
  if (!PlgReadAttribute(session, publicKey, CKA_KEY_TYPE, sizeof(CK_KEY_TYPE), &keyType) ||
      keyType.size() != sizeof(CK_KEY_TYPE))
    return kBadParameter;
  CK_KEY_TYPE type = 0;
  std::memcpy(&type, keyType.data(), sizeof type);
  if (type != CKK_RSA && type != CKK_EC) return kBadParameter;
  u8* info = nullptr;
  u32 infoLength = 0;
  if (!HelperPkcs11EncodePublicKey(session, publicKey, true, &info, &infoLength) || !info) return kBadParameter;
  const int set = request.SetPublicKey(info, infoLength);
  std::free(info);
  if (set != 0 || request.SetName(true, subject_.c_str()) != 0) return kBadParameter;
  // An algorithm that is unset or does not suit the key type is no error; the request is then
  // signed with SHA-256 for that type.
  u32 mechanismType = algorithm_.empty() ? 0 : CertificateOidToMechanism(algorithm_.c_str());
  if (!IsRequestMechanism(static_cast<u32>(type), mechanismType))
    mechanismType = type == CKK_EC ? CKM_ECDSA_SHA256 : CKM_SHA256_RSA_PKCS;
  std::string tbs(kMaxTbs, '\0');
  u32 tbsLength = kMaxTbs;
  if (request.GetTbs(reinterpret_cast<u8*>(tbs.data()), &tbsLength) != 0) return kFailed;
  u8 signature[1024];
  u32 signatureLength = sizeof signature;
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  if (HelperPkcs11SignData(session, privateKey, &mechanism, Bytes(tbs), tbsLength, signature, &signatureLength) !=
      CKR_OK)
    return kFailed;
  const char* oid = CertificateMechanismToOid(mechanismType);
  // PKCS#11 delivers an ECDSA signature as r and s side by side, while a request carries them as a
  // DER sequence. The signature can grow in this step, which is why the buffer size is passed
  // along.
  if (!oid || request.GetEcdsaSignatureDer(oid, signature, &signatureLength, sizeof signature) != 0)
    return kFailed;
  return FinishPkcs10(&request, oid, signature, signatureLength, tbsLength, entry);
}

u32 CPlgRegUtil::CspSignatureHash(u32* combined) const {
  // A CryptoAPI provider signs PKCS#1 v1.5 with one of its hashes only.
  u32 digest = 0, raw = 0;
  // Returns 0 for an empty algorithm too. Unlike the token path there is no default here, so the
  // page must name an RSA PKCS#1 v1.5 algorithm when it uses a provider. The combined mechanism
  // may be null when only the check is wanted.
  if (algorithm_.empty() || !CertificateSplitMechanism(algorithm_.c_str(), &digest, &raw, combined) ||
      raw != CKM_RSA_PKCS)
    return 0;
  return CspHashAlgIdOfDigest(digest);
}

u32 CPlgRegUtil::CreateCspPkcs10(const char* container, u32 keySpec, PlgKeyEntry* entry) {
  CDerPkcs10 request;
  if (StartPkcs10(*entry, &request) != 0) return kFailed;
  u32 combined = 0;
  // The hash goes to the provider for signing, and the combined mechanism gives the OID written
  // into the request; both come from the same algorithm text, so they agree.
  const u32 hash = CspSignatureHash(&combined);
  if (!hash) return kFailed;
  std::string info(4096, '\0');
  u32 infoLength = Length(info);
  if (CspExportPublicKeyDer(cspName_.c_str(), 0, keySpec, container, reinterpret_cast<u8*>(info.data()),
                            &infoLength) != 0)
    return kFailed;
  info.resize(infoLength);
  // Kept for the "KeyData" property, as KeepPublicKeyInfo does on the token path.
  entry->publicKeyInfo = info;
  if (request.SetPublicKey(Bytes(info), infoLength) != 0 || request.SetName(true, subject_.c_str()) != 0)
    return kBadParameter;
  std::string tbs(kMaxTbs, '\0');
  u32 tbsLength = kMaxTbs;
  if (request.GetTbs(reinterpret_cast<u8*>(tbs.data()), &tbsLength) != 0) return kFailed;
  u8 signature[1024];
  u32 signatureLength = sizeof signature;
  if (CspSignHash(cspName_.c_str(), password_.empty() ? nullptr : password_.c_str(), keySpec, container, hash,
                  Bytes(tbs), tbsLength, signature, &signatureLength) != 0)
    return kFailed;
  // CryptoAPI gives the signature little-endian.
  std::reverse(signature, signature + signatureLength);
  return FinishPkcs10(&request, CertificateMechanismToOid(combined), signature, signatureLength, tbsLength,
                      entry);
}

u32 CPlgRegUtil::CreateRequestPackage() {
  std::string bytes;
  if (requestType_ == kPlgRequestPkcs10) {
    // Several requests are simply set one after the other. Each is a DER element with its own
    // length, so a reader can split them again.
    for (const PlgKeyEntry& entry : keys_) bytes += entry.request;
  } else if (requestType_ == kPlgRequestCmc) {
    // The one-time password goes into the CMC message, so this form cannot be built without it.
    if (oneTimePassword_.empty()) {
      TraceMessage("PlgRegUtil - One time password missing");
      return kFailed;
    }
    CDerCMC cmc;
    // The buffer is sized from its parts and 256 bytes for the wrapping: requests of 900 and 1000
    // bytes with a 10 character password give 2166. Encode then returns the real length.
    u32 total = 256;
    for (const PlgKeyEntry& entry : keys_) {
      total += Length(entry.request);
      if (cmc.AddRequest(Bytes(entry.request), Length(entry.request)) != 0) return kFailed;
    }
    total += Length(oneTimePassword_);
    if (cmc.SetOneTimePassword(Bytes(oneTimePassword_), Length(oneTimePassword_)) != 0) return kFailed;
    bytes.assign(total, '\0');
    u32 length = total;
    if (cmc.Encode(reinterpret_cast<u8*>(bytes.data()), &length) != 0) {
      TraceMessage("PlgRegUtil - Failed to encode CMC");
      return kFailed;
    }
    bytes.resize(length);
  } else {
    TraceMessage("PlgRegUtil - Unknown request type (%u)", requestType_);
    return kFailed;
  }
  TraceDumpData("req.bin", bytes.data(), Length(bytes));
  result_ = EncodeResult(bytes);
  return result_.empty() ? kNoMemory : 0;
}

// A CSP name sends the request to a CryptoAPI provider, and the token label, slot and login are
// not used on that path.
u32 CPlgRegUtil::CreateRequest() { return cspName_.empty() ? CreateTokenRequest() : CreateCspRequest(); }

u32 CPlgRegUtil::CreateCspRequest() {
  // Nothing to request is no success.
  if (keys_.empty()) {
    TraceMessage("PlgRegUtil - Key information not specified");
    return kFailed;
  }
  // Checked before any key pair is made, so that none is left unused.
  if (!CspSignatureHash(nullptr)) {
    TraceMessage("PlgRegUtil - Signature algorithm not supported by the provider");
    return kFailed;
  }
  for (PlgKeyEntry& entry : keys_) {
    if (!entry.size) entry.size = 2048;
    // The default here is every use, without the slot test of DefaultUsage, as no slot is
    // involved.
    if (!entry.usage) entry.usage = 255;
    // Just the exact value 0x40 makes a signature key. Any further bit, as in 0xC0, gives an
    // exchange key.
    const u32 keySpec = entry.usage == 0x40 ? kCapiAtSignature : kCapiAtKeyExchange;
    char container[64] = {};
    const u32 rv = CspCreateKeyContainer(cspName_.c_str(), password_.empty() ? nullptr : password_.c_str(),
                                         keySpec, entry.size, container, sizeof container);
    if (rv) {
      TraceMessage("PlgRegUtil - Failed to generate key pair");
      return rv;
    }
    TraceMessage("PlgRegUtil - Container '%s'", container);
    // On this path the key id is the name of the container, while the token path stores the raw
    // CKA_ID bytes.
    entry.keyId = container;
    if (CreateCspPkcs10(container, keySpec, &entry) != 0) {
      TraceMessage("PlgRegUtil - Failed to create request");
      return kFailed;
    }
  }
  const u32 result = CreateRequestPackage();
  if (result) TraceMessage("PlgRegUtil - Failed to create request package");
  return result;
}

u32 CPlgRegUtil::CreateTokenRequest() {
  // The token comes first because CreateToken sets slot_, and the session below has to be opened
  // on the new token.
  if (!tokenLabel_.empty()) {
    const u32 created = CreateToken();
    if (created) {
      TraceMessage("PlgRegUtil - Failed to create token");
      return created;
    }
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = OpenKeySession(&session);
  if (rv != CKR_OK) return static_cast<u32>(rv);
  CWrapperPKCS11& p11 = WrapperPkcs11Get();
  u32 result = 0;
  if ((rv = LoginToken(slot_, session)) != CKR_OK) {
    TraceMessage("PlgRegUtil - Failed to login session");
    result = static_cast<u32>(rv);
  }
  const bool sessionKeys = (options_ & kOptionSession) != 0;
  for (PlgKeyEntry& entry : keys_) {
    if (result) break;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // For a reused key nothing is generated: the pair is found by its id, and when the page gave
    // no usage it is rebuilt from the public key's flags. Verify and encrypt, for example, give
    // 0x80 | 0x10 = 0x90.
    if (entry.reuse) {
      result = FindKeyPairById(session, entry.id, &publicKey, &privateKey);
      if (!result) entry.keyId = entry.id;
      if (!result && !entry.usage) {
        static constexpr struct {
          CK_ATTRIBUTE_TYPE type;
          u8 bit;
        } kUses[] = {{CKA_VERIFY, 0x80}, {CKA_WRAP, 0x20}, {CKA_ENCRYPT, 0x10}, {CKA_DERIVE, 0x08}};
        for (const auto& use : kUses) {
          if (HelperPkcs11GetBoolAttribute(session, publicKey, use.type)) entry.usage |= use.bit;
        }
      }
    } else {
      result = GenerateKeyPair(session, !sessionKeys, &entry, &publicKey, &privateKey);
      if (!result) KeepPublicKeyInfo(session, publicKey, &entry);
    }
    if (result) {
      TraceMessage("PlgRegUtil - Failed to get key pair");
      break;
    }
    // Whatever code the request step returns, the page gets 6; the trace tells the steps apart.
    if (CreateTokenPkcs10(session, publicKey, privateKey, &entry) != 0) {
      TraceMessage("PlgRegUtil - Failed to create request");
      result = kFailed;
    }
  }
  if (!result) {
    result = CreateRequestPackage();
    if (result) TraceMessage("PlgRegUtil - Failed to create request package");
  }
  // Closed only after all requests are signed, since session keys live no longer than the session.
  p11.C_CloseSession(session);
  return result;
}

// ---- certificates and keys ---------------------------------------------------------

bool CPlgRegUtil::GetCertificateBytes(std::string* bytes) {
  bytes->clear();
  const std::string& text = certificate_;
  if (text.empty()) return false;
  // Forty characters is the length of a SHA-1 fingerprint in hex, so the text is looked up among
  // the known certificates first. If none matches, it is still decoded as a certificate below.
  if (text.size() == 40) {
    CertificateRecord* record = nullptr;
    if (CertificateFindCached(text.c_str(), nullptr, 0, &record, nullptr) && record) {
      u8* der = nullptr;
      u32 length = 0;
      if (record->cert.GetData(&der, &length) == 0 && der) bytes->assign(reinterpret_cast<char*>(der), length);
      CertificateFree(record);
      return !bytes->empty();
    }
  }
  if (StartsNoCase(text.c_str(), "file:///")) {
    // Only a trusted host program may have a file of the machine read.
    if (!MayReadFiles()) {
      TraceMessage("PlgRegUtil - Certificate file refused for this caller");
      return false;
    }
    u8* data = nullptr;
    const u32 n = HelperReadFile(&data, text.c_str() + 7);
    if (data) bytes->assign(reinterpret_cast<char*>(data), n);
    std::free(data);
    return !bytes->empty();
  }
  return PlgDecodeCertificateText(text.c_str(), bytes);
}

u32 CPlgRegUtil::WriteCertificateObject(const std::string& der) {
  // With a CSP name the certificate goes to the provider, and the label is not used; otherwise it
  // goes to slot_. An empty password or label is passed as null, so that it reads as not given.
  if (!cspName_.empty())
    return CspStoreCertificate(cspName_.c_str(), password_.empty() ? nullptr : password_.c_str(), Bytes(der),
                               Length(der));
  return static_cast<u32>(HelperPkcs11WriteCertificate(nullptr, password_.empty() ? nullptr : password_.c_str(), slot_,
                                                       Bytes(der), Length(der), label_.empty() ? nullptr : label_.c_str()));
}

u32 CPlgRegUtil::WriteCertificate() {
  std::string bytes;
  if (!GetCertificateBytes(&bytes)) {
    // A write that writes nothing is no success.
    TraceMessage("PlgRegUtil - No certificate value");
    return kFailed;
  }
  // '0' is 0x30, the tag of a DER sequence. PKCS#12, PKCS#7 and a plain certificate all start with
  // it, so nothing else needs to be tried.
  if (bytes[0] != '0') {
    TraceMessage("PlgRegUtil - Bad certificate value");
    return kFailed;
  }
  TraceDumpData("data.cer", bytes.data(), Length(bytes));
  // The three forms are tried from the most specific to the plainest: PKCS#12 with its own import
  // password, then a PKCS#7 message that holds certificates, then a single certificate.
  if (Pkcs12IsPfx(Bytes(bytes), Length(bytes))) {
    const CK_RV rv = HelperPkcs11ImportPkcs12(slot_, (options_ & kOptionExportable) != 0, true,
                                              password_.empty() ? nullptr : password_.c_str(),
                                              importPassword_.c_str(), label_.empty() ? nullptr : label_.c_str(),
                                              Bytes(bytes), Length(bytes));
    if (rv != CKR_OK) TraceMessage("PlgRegUtil - Failed to import PKCS#12 file (0x%X)", static_cast<u32>(rv));
    // Code 19 from the import is handed to the page as a wrong PIN; other codes pass unchanged.
    return rv == kBadParameter ? static_cast<u32>(CKR_PIN_INCORRECT) : static_cast<u32>(rv);
  }
  CDerPkcs7 message;
  if (message.Load(Bytes(bytes), Length(bytes)) == 0 && message.certificateCount) {
    for (u32 i = 0; i < message.certificateCount; ++i) {
      u8* der = nullptr;
      u32 length = 0;
      if (message.certificates[i].GetData(&der, &length) != 0 || !der) continue;
      const u32 rv = WriteCertificateObject(std::string(reinterpret_cast<char*>(der), length));
      if (!rv) continue;
      TraceMessage("PlgRegUtil - Failed to write certificate (%u)", i);
      // The certificate is parsed only to learn whether it belongs to a CA. A CA certificate that
      // could not be written is passed over and the rest still go in, whereas a failed user
      // certificate, or code 1 for either kind, ends the run with that code.
      CertificateRecord* record = CertificateCreate(der, length);
      const bool isCa = record && CertificateIsCa(record);
      CertificateFree(record);
      if (isCa && rv != 1) continue;
      return rv;
    }
    return 0;
  }
  // The record is built just to prove that the bytes parse as a certificate, and freed at once;
  // the original bytes are what gets stored.
  CertificateRecord* record = CertificateCreate(Bytes(bytes), Length(bytes));
  if (!record) {
    TraceMessage("PlgRegUtil - Bad certificate content");
    return kBadParameter;
  }
  CertificateFree(record);
  const u32 rv = WriteCertificateObject(bytes);
  if (rv) TraceMessage("PlgRegUtil - Failed to write certificate");
  return rv;
}

// Works on slot_ alone, also when a CSP name is set. The certificate may be given in any form
// GetCertificateBytes takes, a fingerprint included.
u32 CPlgRegUtil::DeleteCertificate() {
  std::string bytes;
  if (!GetCertificateBytes(&bytes)) {
    TraceMessage("PlgRegUtil - No certificate");
    return kFailed;
  }
  const CK_RV rv = HelperPkcs11DeleteCertificate(nullptr, password_.empty() ? nullptr : password_.c_str(), slot_,
                                                 Bytes(bytes), Length(bytes));
  if (rv != CKR_OK) TraceMessage("PlgRegUtil - Failed to delete certificate");
  return static_cast<u32>(rv);
}

u32 CPlgRegUtil::WriteKey() {
  if (tokenData_.empty()) {
    TraceMessage("PlgRegUtil - No key data specified");
    return kFailed;
  }
  // '-' starts a PEM header and 'M' the Base64 of a DER sequence; other text is taken as URL-coded
  // bytes. There is no "0x" form here, unlike with certificates.
  std::string der = tokenData_[0] == '-' || tokenData_[0] == 'M' ? Base64Bytes(tokenData_.c_str())
                                                                  : UrlBytes(tokenData_.c_str());
  if (der.empty()) {
    TraceMessage("PlgRegUtil - Bad key");
    return kFailed;
  }
  const CK_RV rv = HelperPkcs11ImportRsaKeyPair(nullptr, password_.empty() ? nullptr : password_.c_str(), slot_,
                                                (options_ & kOptionSession) == 0, Bytes(der), Length(der),
                                                label_.empty() ? nullptr : label_.c_str());
  // The buffer held a private key, so it is overwritten before the result is looked at.
  Wipe(&der);
  if (rv != CKR_OK) TraceMessage("PlgRegUtil - Failed to write key");
  return static_cast<u32>(rv);
}

// Goes through all entries even after a failure, so one missing key does not keep the others.
// Entries without an id are skipped, and a list with none to delete gives 0.
u32 CPlgRegUtil::DeleteKey() {
  u32 first = 0;
  for (const PlgKeyEntry& entry : keys_) {
    const std::string& id = entry.id;
    if (id.empty()) continue;
    const CK_RV rv = HelperPkcs11DeleteKeyPairById(nullptr, password_.empty() ? nullptr : password_.c_str(), slot_,
                                                   Bytes(id), Length(id));
    // The first failure tells the page what went wrong; later ones follow from it.
    if (rv != CKR_OK && !first) first = static_cast<u32>(rv);
  }
  return first;
}

u32 CPlgRegUtil::CreateToken() {
  if (tokenLabel_.empty()) {
    TraceMessage("PlgRegUtil - No token label specified");
    return kFailed;
  }
  CK_SLOT_ID slot = 0;
  const CK_RV rv = HelperPkcs11CreateToken(
      tokenType_.empty() ? nullptr : tokenType_.c_str(), renewMode_, tokenLabel_.c_str(), passwordMin_, passwordMax_,
      policyNumber_, policyText_.empty() ? nullptr : policyText_.c_str(),
      unlockPassword_.empty() ? nullptr : unlockPassword_.c_str(), tokenData_.empty() ? nullptr : tokenData_.c_str(),
      &slot);
  if (rv != CKR_OK) {
    TraceMessage("PlgRegUtil - Failed to create token");
    return static_cast<u32>(rv);
  }
  // From here on every method that uses slot_ works on the new token. When creation fails the old
  // slot stays selected.
  slot_ = static_cast<u32>(slot);
  return 0;
}

// slot_ keeps its number afterwards, so a page that goes on must choose or create another token
// first.
u32 CPlgRegUtil::DeleteToken() { return static_cast<u32>(HelperPkcs11DeleteToken(slot_)); }

// ---- location data -------------------------------------------------------------

bool PlgReadFileAsText(const char* path, std::string* text) {
  text->clear();
  u8* data = nullptr;
  const u32 n = HelperReadFile(&data, path);
  if (!data) return false;
  std::string content(reinterpret_cast<char*>(data), n);
  SecureWipe(data, n);
  std::free(data);
  // A zero among the first four bytes of a file of five or more marks UTF-16: "AB" is stored as 41
  // 00 42 00 in little-endian. Such content is converted to UTF-8, and an odd last byte is
  // dropped.
  if (content.size() >= 5 && std::memchr(content.data(), 0, 4)) {
    std::u16string wide(content.size() / 2, u'\0');
    std::memcpy(wide.data(), content.data(), wide.size() * 2);
    char* utf8 = nullptr;
    WideToUtf8(wide.c_str(), &utf8);
    SecureWipe(wide.data(), static_cast<u32>(wide.size() * 2));
    if (utf8) {
      SecureWipe(content.data(), static_cast<u32>(content.size()));
      content = utf8;
      SecureWipe(utf8, static_cast<u32>(std::strlen(utf8)));
      std::free(utf8);
    }
  }
  // The page receives a C string, which would end at the first zero. Content that still holds one
  // is binary and goes out as Base64.
  if (content.find('\0') != std::string::npos) {
    char* base64 = Base64Encode(content.data(), static_cast<u32>(content.size()));
    SecureWipe(content.data(), static_cast<u32>(content.size()));
    if (!base64) return false;
    content = base64;
    std::free(base64);
  }
  *text = std::move(content);
  return true;
}

// The file named by the configuration value that the file name property
// names as "section;key", for the user of the enrolment.
bool CPlgRegUtil::GetLocation(std::string* path) {
  const size_t semicolon = fileName_.find(';');
  // Both halves must be there: "Paths;Card" reads the key "Card" of the section "Paths", while
  // ";Card" and "Paths;" are refused.
  if (semicolon == std::string::npos || semicolon == 0 || semicolon + 1 == fileName_.size()) return false;
  // A user name stays one folder entry: the path must not leave the
  // configured folder.
  if (user_.find_first_of("/\\") != std::string::npos || user_.find("..") != std::string::npos) {
    TraceMessage("PlgRegUtil - Location user name refused");
    return false;
  }
  char value[256] = "";
  if (!GetConfigString(fileName_.substr(0, semicolon).c_str(), fileName_.c_str() + semicolon + 1, value,
                       sizeof value, false) ||
      !value[0])
    return false;
  char location[kMaxPath] = "";
  const char* skipped = HelperSkipFileUrl(value, nullptr);
  // The text and its terminator must fit 260 bytes. The same bound is given to the two
  // replacements below, and a result too long for it is refused instead of being cut.
  if (std::strlen(skipped) >= 260) return false;
  std::memcpy(location, skipped, std::strlen(skipped) + 1);
  if (!StrReplaceAll(location, 260, "{name}", user_.c_str()) || !HelperExpandPath(location, 260)) return false;
  TraceMessage("PlgRegUtil - Location '%s'", location);
  *path = location;
  return true;
}

u32 CPlgRegUtil::SetLocationData() {
  std::string bytes;
  // "-" stands for no data, "0x" starts hex and the rest is Base64. A text under three characters
  // cannot hold a hex digit after "0x", so it goes to Base64 as well.
  if (tokenData_ != "-") bytes = tokenData_.size() < 3 || !StartsNoCase(tokenData_.c_str(), "0x")
                                     ? Base64Bytes(tokenData_.c_str())
                                     : HexBytes(tokenData_.c_str() + 2);
  std::string path;
  u32 rv = kFailed;
  if (GetLocation(&path)) {
    if (HelperPathExists(path.c_str())) HelperDeleteFile(path.c_str());
    // Empty bytes write no file. The old one has just been deleted, so "-" serves to remove the
    // file and still returns 0.
    rv = bytes.empty() || HelperWriteFile(Bytes(bytes), Length(bytes), path.c_str()) ? 0 : kFailed;
  }
  Wipe(&bytes);
  return rv;
}

// The text lands in result_ as it was read, without the coding options, and the page fetches it
// through the "Response" property.
u32 CPlgRegUtil::GetLocationData() {
  std::string path;
  if (!GetLocation(&path) || !HelperPathExists(path.c_str())) return kFailed;
  Wipe(&result_);
  if (!PlgReadFileAsText(path.c_str(), &result_)) return kFailed;
  // The file is removed only once its content is held in result_; after a failed read it stays.
  if (options_ & kOptionRemove) HelperDeleteFile(path.c_str());
  return 0;
}
