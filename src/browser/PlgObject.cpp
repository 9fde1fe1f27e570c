/*
 * Turns text properties into a PKCS#11 attribute template and runs find, create, update and
 * destroy calls with it on the active slot. A property that starts with "CKA_" is decoded to bytes
 * and put in the template, the others set the login or the coding of values. FindObject keeps its
 * session and object handle open, and later reads and updates use that object until it is closed;
 * without it each call searches by template on a session of its own. The two data lists take a
 * separate path through helper calls, with a cache that serves enumeration. ObjectClear ends all
 * of this state at once.
 */
#include "browser/PlgObject.h"

#include <cstdlib>
#include <cstring>

#include "browser/PlgSigner.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pkcs11/NameTables.h"

namespace {

// These codes leave through the same u32 results as the CK_RV values of the module, which are
// passed on unchanged, so a caller sees one number space with 0 as success.
constexpr u32 kFailed = 6;
constexpr u32 kBadValue = 0x13;
constexpr u32 kNotSupported = 0x54;
// An entry larger than this is not written: a token holds a few kilobytes
// of such data at most.
constexpr u32 kMaxValue = 0x10000;

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

// Types for which a ten character "0x" text is read as a number. The list is wider than that of
// MustBeFourBytes: for 0x133 and 0x134 the number form is understood, but SetAttribute demands no
// size.
bool IsFourBytes(u32 type) {
  return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE || type == CKA_MODULUS_BITS ||
         type == 0x133 || type == 0x134 || type == CKA_VALUE_BITS || type == CKA_VALUE_LEN;
}

bool MustBeFourBytes(u32 type) {
  return type == CKA_CLASS || type == CKA_CERTIFICATE_TYPE || type == CKA_KEY_TYPE || type == CKA_MODULUS_BITS ||
         type == CKA_VALUE_BITS || type == CKA_VALUE_LEN;
}

// SetAttribute holds these types to exactly one byte and stores that byte as 0 or 1.
bool IsBoolean(u32 type) {
  return type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_TRUSTED || (type >= 0x103 && type <= 0x10C) ||
         (type >= 0x162 && type <= 0x165) || type == CKA_MODIFIABLE;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void WipeList(PlgDataList* list) {
  for (auto& entry : *list) SecureWipe(entry.second.data(), static_cast<u32>(entry.second.size()));
  list->clear();
}

}  // namespace

// Three forms are told apart. "0x" and eight digits for a numeric type is a CK_ULONG, other "0x"
// text is a byte string, and the rest is text that the options may have URL or Base64 decoded. So
// "0x00000003" gives the native number 3 for CKA_CLASS, but the bytes 00 00 00 03 for CKA_ID.
bool PlgParseAttributeValue(u32 type, const char* text, u32 options, std::string* value) {
  value->clear();
  if (!text) text = "";
  const size_t n = std::strlen(text);
  const bool hexPrefix = n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (n == 10 && IsFourBytes(type) && hexPrefix) {
    u32 number = 0;
    for (size_t i = 2; i < 10; ++i) {
      const int digit = HexValue(text[i]);
      if (digit < 0) return false;
      number = number * 16 + static_cast<u32>(digit);
    }
    // The module reads the value through a CK_ULONG pointer, so the number takes that type's width
    // and byte order: four bytes on some platforms, eight on others.
    if (sizeof(CK_ULONG) == 4) {
      value->assign(reinterpret_cast<const char*>(&number), 4);
    } else {
      const CK_ULONG wide = number;
      value->assign(reinterpret_cast<const char*>(&wide), sizeof wide);
    }
    return true;
  }
  if (!hexPrefix) {
    std::string decoded = text;
    // URL decoding comes first because a page escapes the Base64 text, not the bytes beneath it.
    if (options & kPlgOptionUrlEncode) {
      char* out = nullptr;
      const u32 length = UrlDecode(&out, text);
      decoded.assign(out ? out : "", out ? length : 0);
      std::free(out);
    }
    if (options & kPlgOptionBase64) {
      u8* out = nullptr;
      const int length = Base64Decode(&out, decoded.c_str(), static_cast<u32>(decoded.size()));
      SecureWipe(decoded.data(), static_cast<u32>(decoded.size()));
      decoded.clear();
      if (length > 0 && out) decoded.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
      std::free(out);
      // Empty input stays a valid empty value; only a text that had characters and decoded to
      // nothing is an error.
      if (length <= 0 && n) return false;
    }
    *value = decoded;
    return true;
  }
  const size_t digits = n - 2;
  // Two digits make a byte. "0x123" has three digits: the first pass gives 0x12, and the second
  // finds no low digit and gives 0x30.
  for (size_t i = 0; i < digits; i += 2) {
    const int high = HexValue(text[2 + i]);
    const int low = i + 1 < digits ? HexValue(text[3 + i]) : 0;
    if (high < 0 || low < 0) {
      value->clear();
      return false;
    }
    // An odd last digit is the high half of its byte.
    *value += static_cast<char>(high * 16 + low);
  }
  return true;
}

CPlgObject::~CPlgObject() { ObjectClear(); }

void CPlgObject::SetProperty(const char* name, const char* value) {
  if (!name) return;
  if (!value) value = "";
  if (Is(name, "Password")) {
    SecureWipe(password_.data(), static_cast<u32>(password_.size()));
    password_ = value;
  } else if (Is(name, "PasswordType")) {
    // These words are compared with their case, unlike property names. A word that matches none of
    // them and does not start with "0x" leaves the login type as it was.
    if (!std::strcmp(value, "CKU_SO") || !std::strcmp(value, "SO")) {
      loginType_ = CKU_SO;
    } else if (!std::strcmp(value, "CKU_USER") || !std::strcmp(value, "USER")) {
      loginType_ = CKU_USER;
    } else if (!std::strcmp(value, "CKU_CONTEXT_SPECIFIC") || !std::strcmp(value, "CKU_PUK") ||
               !std::strcmp(value, "PUK")) {
      loginType_ = CKU_CONTEXT_SPECIFIC;
    } else if (!std::strncmp(value, "0x", 2)) {
      loginType_ = ParseNumber(value);
    }
  } else if (StrCompareNoCaseN(name, "CKA_", 4) == 0) {
    char upper[64] = "";
    const size_t n = std::strlen(name);
    if (n >= sizeof upper) {
      TraceMessage("PlgObject - Unknown attribute '%.40s'", name);
      return;
    }
    // The loop runs to i == n so that the terminator is copied too; the length check above leaves
    // room for it.
    for (size_t i = 0; i <= n; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<u8>(name[i])));
    const u32 type = Pkcs11AttributeType(upper);
    std::string bytes;
    // The bound is 131074 characters, which is "0x" and two digits for each of 65536 bytes. It is
    // tested before decoding, so an oversized text costs no allocation.
    if (std::strlen(value) > 2 * kMaxValue + 2 || !PlgParseAttributeValue(type, value, options_, &bytes)) {
      TraceMessage("PlgObject - Bad attribute value for '%s'", upper);
      return;
    }
    SetAttribute(type, bytes);
    SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  } else {
    u32 bit = 0;
    bool flag = false;
    // Just the two coding options count here; any other option word is dropped, so a shared
    // property name cannot change this object's bits.
    if (PlgParseOption(name, value, &bit, &flag) && (bit & (kPlgOptionBase64 | kPlgOptionUrlEncode)))
      options_ = flag ? options_ | bit : options_ & ~bit;
  }
}

const char* CPlgObject::GetProperty(const char*) { return nullptr; }

// Reads the attribute from the found object, or from the one the template describes, and codes it
// by the same options as the input. Base64 comes first and URL coding is laid over it; without
// either the bytes come out as hex. An empty attribute gives an empty text, while null means that
// the read failed.
char* CPlgObject::ObjectReadProperty(const char* name) {
  if (!name || StrCompareNoCaseN(name, "CKA_", 4) != 0) return nullptr;
  std::string value;
  if (GetAttributeValue(Pkcs11AttributeType(name), &value) != 0) return nullptr;
  char* text = nullptr;
  if (options_ & kPlgOptionBase64) {
    text = Base64Encode(value.data(), static_cast<u32>(value.size()));
    if (!text) text = StrDuplicate("");
    if (options_ & kPlgOptionUrlEncode) {
      char* url = UrlEncodeDup(text, static_cast<u32>(std::strlen(text)));
      std::free(text);
      text = url;
    }
  } else if (options_ & kPlgOptionUrlEncode) {
    text = UrlEncodeDup(value.data(), static_cast<u32>(value.size()));
  } else {
    text = value.empty() ? StrDuplicate("") : HexEncodeDup(value.data(), static_cast<u32>(value.size()));
  }
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  return text;
}

void CPlgObject::Reset() { ObjectClear(); }

// Session and handle are dropped together: GetAttributeValue and UpdateObject take a nonzero
// foundObject_ as proof that foundSession_ is open.
void CPlgObject::CloseFound() {
  if (foundSession_) HelperPkcs11CloseSession(foundSession_);
  foundSession_ = 0;
  foundObject_ = 0;
}

void CPlgObject::ClearTemplate() {
  for (auto& entry : template_) SecureWipe(entry.second.data(), static_cast<u32>(entry.second.size()));
  template_.clear();
}

// Serves the destructor and Reset. Besides the secrets it resets the slot to 0, the options to
// none and the login type to CKU_USER, so a page must set these again before its next call.
void CPlgObject::ObjectClear() {
  CloseFound();
  ClearTemplate();
  for (u32 i = 0; i < 2; ++i) {
    WipeList(&cache_[i]);
    cached_[i] = false;
  }
  SecureWipe(password_.data(), static_cast<u32>(password_.size()));
  password_.clear();
  activeSlot_ = 0;
  options_ = 0;
  loginType_ = CKU_USER;
}

u32 CPlgObject::ObjectInvoke(const char* method) {
  if (Is(method, "CreateObject")) return CreateObject();
  if (Is(method, "DestroyObject")) return DestroyObject();
  if (Is(method, "UpdateObject")) return UpdateObject();
  if (Is(method, "FindObject")) return FindObject();
  return kNotSupported;
}

// A type that is already present has its value replaced in place, so the order of first setting is
// kept. UpdateObject depends on that order: after CKA_LABEL, CKA_VALUE and CKA_LABEL again,
// CKA_VALUE is still the last entry.
u32 CPlgObject::SetAttribute(u32 type, const std::string& value) {
  u32 expected = 0;
  if (MustBeFourBytes(type) && value.size() != sizeof(CK_ULONG)) expected = sizeof(CK_ULONG);
  if (IsBoolean(type) && value.size() != 1) expected = 1;
  if (expected) {
    TraceMessage("PlgObject - Bad attribute value, expected %u bytes", expected);
    return kBadValue;
  }
  std::string stored = value;
  // Only the byte 0x00 is false. Any other byte becomes 1, for example 0xFF, so a search compares
  // equal with the token's own flag.
  if (IsBoolean(type)) stored[0] = stored[0] ? 1 : 0;
  for (auto& entry : template_) {
    if (entry.first == type) {
      SecureWipe(entry.second.data(), static_cast<u32>(entry.second.size()));
      entry.second = stored;
      return 0;
    }
  }
  template_.emplace_back(type, stored);
  return 0;
}

namespace {

// The result points into the strings of the entries and copies nothing. The template must not be
// changed or cleared while the array is in use.
std::vector<CK_ATTRIBUTE> Attributes(std::vector<std::pair<u32, std::string>>& entries, size_t count) {
  std::vector<CK_ATTRIBUTE> out;
  for (size_t i = 0; i < count; ++i)
    out.push_back({entries[i].first, entries[i].second.data(), static_cast<CK_ULONG>(entries[i].second.size())});
  return out;
}

}  // namespace

// Succeeds only with exactly one match; none or several give 6. On success the session is left
// open and belongs to the caller, on a failed search it is closed and zeroed. With withoutLast the
// newest template entry is kept out of the search, as it holds the new value and not a property of
// the stored object.
u32 CPlgObject::FindSingleObject(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool withoutLast) {
  *session = 0;
  *object = 0;
  const CK_RV rv = HelperPkcs11OpenSession(activeSlot_, session);
  if (rv != CKR_OK) {
    TraceMessage("PlgObject - Failed to open session");
    return static_cast<u32>(rv);
  }
  std::vector<CK_OBJECT_HANDLE> found;
  // One attribute alone is too vague to name an object, so nothing is searched and the empty
  // result fails below. The size counts the entry that withoutLast drops: two entries then search
  // by one.
  if (template_.size() >= 2) {
    std::vector<CK_ATTRIBUTE> search = Attributes(template_, template_.size() - (withoutLast ? 1 : 0));
    found = HelperPkcs11FindObjects(*session, search.data(), static_cast<CK_ULONG>(search.size()));
  }
  if (found.size() != 1) {
    TraceMessage("PlgObject - Failed to find object");
    HelperPkcs11CloseSession(*session);
    *session = 0;
    return kFailed;
  }
  *object = found[0];
  return 0;
}

u32 CPlgObject::FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  // The count is the capacity of the handle array on entry and the number found on return, so it
  // must be saved before it is zeroed.
  const CK_ULONG limit = *count;
  *count = 0;
  *session = 0;
  CK_RV rv = HelperPkcs11OpenSession(activeSlot_, session);
  if (rv != CKR_OK) {
    TraceMessage("PlgObject - Failed to open session");
    return static_cast<u32>(rv);
  }
  std::vector<CK_ATTRIBUTE> search = Attributes(template_, template_.size());
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  // An empty template passes null and 0, which in PKCS#11 matches every object the session can
  // see.
  rv = functions ? functions->C_FindObjectsInit(*session, search.empty() ? nullptr : search.data(),
                                                static_cast<CK_ULONG>(search.size()))
                 : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    TraceMessage("PlgObject - Failed to init find");
  } else {
    rv = functions->C_FindObjects(*session, handles, limit, count);
    // Needed after every successful init, also when the find failed, because a session carries one
    // search at a time.
    functions->C_FindObjectsFinal(*session);
    if (rv != CKR_OK) TraceMessage("PlgObject - Failed to find");
  }
  if (rv == CKR_OK && *count > 0) return 0;
  *count = 0;
  HelperPkcs11CloseSession(*session);
  *session = 0;
  return rv != CKR_OK ? static_cast<u32>(rv) : kFailed;
}

u32 CPlgObject::FindObject() {
  CloseFound();
  const u32 rv = FindSingleObject(&foundSession_, &foundObject_, false);
  TraceMessage(rv == 0 ? "PlgObject - Object found" : "PlgObject - Object not found");
  // The template is emptied even when nothing was found. The properties set next are then the new
  // values for UpdateObject and not old search terms.
  ClearTemplate();
  return rv;
}

// Uses the kept object if there is one, otherwise a search by template whose session is closed
// again before returning. The first module call asks for the length with a null pointer, the
// second fetches the bytes.
u32 CPlgObject::GetAttributeValue(u32 type, std::string* value) {
  CK_SESSION_HANDLE session = foundSession_;
  CK_OBJECT_HANDLE object = foundObject_;
  bool own = false;
  if (!object) {
    const u32 rv = FindSingleObject(&session, &object, false);
    if (rv != 0) {
      TraceMessage("PlgObject - Object not found");
      return rv;
    }
    own = true;
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = functions ? functions->C_GetAttributeValue(session, object, &attribute, 1) : CKR_FUNCTION_FAILED;
  // A length of -1 is how PKCS#11 marks a value it will not reveal; it must not reach assign as a
  // size.
  if (rv == CKR_OK && attribute.ulValueLen != static_cast<CK_ULONG>(-1)) {
    value->assign(attribute.ulValueLen, '\0');
    attribute.pValue = value->data();
    rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    value->resize(rv == CKR_OK ? attribute.ulValueLen : 0);
  } else if (rv == CKR_OK) {
    rv = CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (rv != CKR_OK) TraceMessage("PlgObject - Failed to get attribute value");
  if (own) HelperPkcs11CloseSession(session);
  return static_cast<u32>(rv);
}

// With a found object the whole template is written to it. Otherwise the last entry is left out of
// the search, and just CKA_VALUE is written to the object found. For CKA_CLASS, CKA_LABEL,
// CKA_VALUE the first two find the object and the third is stored. If that search fails for any
// reason, CreateObject takes over with the full template.
u32 CPlgObject::UpdateObject() {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return kFailed;
  if (foundObject_) {
    std::vector<CK_ATTRIBUTE> all = Attributes(template_, template_.size());
    const CK_RV rv =
        functions->C_SetAttributeValue(foundSession_, foundObject_, all.data(), static_cast<CK_ULONG>(all.size()));
    if (rv != CKR_OK) TraceMessage("PlgObject - Failed to set attribute values");
    return static_cast<u32>(rv);
  }
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  if (FindSingleObject(&session, &object, true) != 0) {
    TraceMessage("PlgObject - Object not found, will try to create");
    return CreateObject();
  }
  // Stays at failure unless the template holds a CKA_VALUE, so an update that changes nothing does
  // not report success.
  u32 result = kFailed;
  bool hasValue = false;
  for (auto& entry : template_) {
    if (entry.first != CKA_VALUE) continue;
    hasValue = true;
    CK_ATTRIBUTE value{CKA_VALUE, entry.second.data(), static_cast<CK_ULONG>(entry.second.size())};
    result = static_cast<u32>(functions->C_SetAttributeValue(session, object, &value, 1));
    if (result != 0) TraceMessage("PlgObject - Failed to set attribute value");
  }
  if (!hasValue) TraceMessage("PlgObject - No value specified");
  HelperPkcs11CloseSession(session);
  return result;
}

u32 CPlgObject::CreateObject() {
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  // An object that already matches the full template is not made twice. The check needs two
  // attributes, as FindSingleObject does not search with fewer.
  if (template_.size() >= 2 && FindSingleObject(&session, &object, false) == 0) {
    HelperPkcs11CloseSession(session);
    TraceMessage("PlgObject - Object already exist");
    return kFailed;
  }
  CK_RV rv = HelperPkcs11OpenSession(activeSlot_, &session);
  if (rv != CKR_OK) {
    TraceMessage("PlgObject - Failed to open session");
    return static_cast<u32>(rv);
  }
  std::vector<CK_ATTRIBUTE> all = Attributes(template_, template_.size());
  rv = HelperPkcs11GetFunctions()->C_CreateObject(session, all.data(), static_cast<CK_ULONG>(all.size()), &object);
  if (rv != CKR_OK) TraceMessage("PlgObject - Failed to create object");
  HelperPkcs11CloseSession(session);
  return static_cast<u32>(rv);
}

// Picks its object by the template, not by the handle FindObject kept, and FindObject empties the
// template. The properties must therefore be set again before this call.
u32 CPlgObject::DestroyObject() {
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  const u32 found = FindSingleObject(&session, &object, false);
  if (found != 0) {
    TraceMessage("PlgObject - Object not found");
    return found;
  }
  const CK_RV rv = HelperPkcs11GetFunctions()->C_DestroyObject(session, object);
  if (rv != CKR_OK) TraceMessage("PlgObject - Failed to destroy object");
  HelperPkcs11CloseSession(session);
  // If the kept object is the one addressed here, its handle is given up, so no later read or
  // update goes to an object that is gone.
  if (object == foundObject_) CloseFound();
  return static_cast<u32>(rv);
}

CK_RV CPlgObject::LoginSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const u8* certificate,
                               u32 certificateLength, bool pinPad) {
  Pkcs11LoginRecord record{slot, certificate, certificateLength, 0};
  // With a PIN pad, or without a password, no PIN is passed on, and the last argument tells the
  // login helper the same.
  const char* pin = password_.empty() || pinPad ? nullptr : password_.c_str();
  return HelperPkcs11LoginSession(nullptr, session, loginType_, pin, &record, pin != nullptr);
}

// ---- the data lists ------------------------------------------------------------

bool CPlgObject::LogInForList(bool isPrivate, CK_SESSION_HANDLE* session) {
  *session = 0;
  if (!isPrivate || password_.empty() || HelperPkcs11OpenSession(activeSlot_, session) != CKR_OK) return false;
  // The login lasts while this session is open: the list's own session
  // sees the private object through it.
  CK_SESSION_INFO info{};
  // PKCS#11 shares the login among all sessions of the application on a token. If the user is
  // already logged in, a second login would only return an error.
  if (HelperPkcs11GetFunctions()->C_GetSessionInfo(*session, &info) == CKR_OK &&
      (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RO_USER_FUNCTIONS))
    return true;
  Pkcs11LoginRecord record{activeSlot_, nullptr, 0, 0};
  HelperPkcs11LoginSession(nullptr, *session, CKU_USER, password_.c_str(), &record, true);
  return true;
}

// The helper delivers names and values in turn in one flat list; a last name without a value is
// dropped, so five texts give two entries. The login session must stay open until the read is
// done.
bool CPlgObject::ReadList(bool isPrivate, PlgDataList* list) {
  list->clear();
  CK_SESSION_HANDLE login = 0;
  LogInForList(isPrivate, &login);
  std::vector<std::string> pairs;
  const bool read = HelperPkcs11ReadTokenSettings(activeSlot_, isPrivate, &pairs);
  if (login) HelperPkcs11CloseSession(login);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) list->emplace_back(pairs[i], pairs[i + 1]);
  for (std::string& text : pairs) SecureWipe(text.data(), static_cast<u32>(text.size()));
  return read;
}

u32 CPlgObject::SetData(bool isPrivate, const char* name, const char* value) {
  if (!name || !*name || std::strlen(name) > kMaxValue || (value && std::strlen(value) > kMaxValue)) {
    TraceMessage("PlgObject - Data entry not valid");
    return kFailed;
  }
  CK_SESSION_HANDLE login = 0;
  LogInForList(isPrivate, &login);
  // A list that cannot be read is left as it is.
  const bool written = HelperPkcs11SetTokenSetting(activeSlot_, isPrivate, name, value);
  if (login) HelperPkcs11CloseSession(login);
  if (!written) TraceMessage("PlgObject - Failed to write data list");
  // The cache is dropped whether or not the write succeeded, so the next EnumData reads the token
  // again.
  WipeList(&cache_[isPrivate ? 1 : 0]);
  cached_[isPrivate ? 1 : 0] = false;
  return written ? 0 : kFailed;
}

// Reads the token each time and leaves the EnumData cache alone. An entry with an empty value
// gives null, just like a missing one.
char* CPlgObject::GetData(bool isPrivate, const char* name) {
  if (!name) return nullptr;
  PlgDataList list;
  if (!ReadList(isPrivate, &list)) return nullptr;
  char* value = nullptr;
  for (const auto& entry : list) {
    if (entry.first == name && !entry.second.empty()) value = StrDuplicate(entry.second.c_str());
  }
  WipeList(&list);
  return value;
}

char* CPlgObject::EnumData(bool isPrivate, u32 index) {
  const u32 kind = isPrivate ? 1 : 0;
  // Index 0 starts a new walk and reads the token, higher indexes come from the cache, so a page
  // counting up from 0 sees one unchanging list. A failed read is cached as an empty list: the
  // following indexes give null until index 0 or SetData.
  if (index == 0 || !cached_[kind]) {
    WipeList(&cache_[kind]);
    ReadList(isPrivate, &cache_[kind]);
    cached_[kind] = true;
  }
  if (index >= cache_[kind].size()) return nullptr;
  return StrDuplicate((cache_[kind][index].first + "|" + cache_[kind][index].second).c_str());
}
