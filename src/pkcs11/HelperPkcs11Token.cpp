// The data objects and texts that describe a token, read and written through
// the registered wrapper. Each operation opens its own read/write session and
// closes it before it returns.
#include "pkcs11/HelperPkcs11Token.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Language.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"

namespace {

// Finds a token's descriptive data objects by label, reads or replaces their values, and completes
// missing texts from CK_TOKEN_INFO. The usual path is a SessionScope whose status is checked, a
// search template, FindObjects, then ReadAttribute or WriteAttribute on a handle found in that
// same session. Token settings take a second path: one object per privacy level holds a list of
// name and text pairs, which is decoded, changed and written back as a whole. The identity
// functions treat an empty buffer as a request, so buffers have to be cleared before they are
// passed on. No state is kept between calls.
constexpr CK_RV kNotInitialized = 0x190;
// The longest value or application text accepted from a serial object. A caller's buffer needs one
// byte more for the terminator.
constexpr u32 kSerialObjectRoom = 32;
// Both the limit for reading an ATR and the size of the local buffers in HelperPkcs11GetAtrHex and
// HelperPkcs11AtrEquals, so an ATR that could be read fits them.
constexpr u32 kAtrRoom = 32;
constexpr u32 kCounterRoom = 256;
// HelperPkcs11ParseUpdateCounter looks at no more than the first 12 bytes. A stored counter above
// 16 bytes ends in CKR_BUFFER_TOO_SMALL before it is parsed.
constexpr u32 kCounterValuesRoom = 16;
constexpr u32 kMaxCounters = 16;
constexpr u32 kLabelObjectRoom = 256;
constexpr u32 kSerialObjectMinBuffer = 17;  // object serials only for buffers above 16 bytes
constexpr u32 kSettingsBlock = 64;
constexpr u32 kMaxSettingsValue = 0x100000;
// Part of the key by which the settings object is found. With another text here, settings already
// stored on tokens would no longer be found.
constexpr char kSettingsApplication[] = "Vemox";

// A read/write session that is always closed.
class SessionScope {
 public:
  // handle_ has its 0 before this body runs, so the destructor passes on a defined value even when
  // opening failed.
  explicit SessionScope(CK_SLOT_ID slot) : functions_(HelperPkcs11GetFunctions()) {
    rv_ = HelperPkcs11OpenSession(slot, &handle_);
  }
  ~SessionScope() { HelperPkcs11CloseSession(handle_); }
  // A copy would close the same handle a second time.
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

  // Has to be checked before Functions() is used: the helpers below dereference the function list
  // without a null test. An error from opening takes precedence over a missing list.
  CK_RV Status() const { return rv_ != CKR_OK ? rv_ : functions_ ? CKR_OK : kNotInitialized; }
  CK_SESSION_HANDLE Handle() const { return handle_; }
  const CK_FUNCTION_LIST* Functions() const { return functions_; }

 private:
  const CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE handle_ = 0;
  CK_RV rv_;
};

// The entries point at this object's own members and at the caller's label, so a template must not
// be copied and the label has to outlive it. There is room for six entries, of which the
// constructors fill two or four.
struct Template {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1;
  CK_BBOOL no = 0;
  CK_ATTRIBUTE entries[6];
  u32 count = 0;
  void Add(CK_ATTRIBUTE_TYPE type, const void* value, u32 length) {
    entries[count++] = CK_ATTRIBUTE{type, const_cast<void*>(value), length};
  }
  // A data object by its label.
  explicit Template(const char* label) {
    Add(CKA_CLASS, &dataClass, sizeof dataClass);
    Add(CKA_LABEL, label, static_cast<u32>(std::strlen(label)));
  }
  // CKA_MODIFIABLE is part of the search, so an object with the right label but the other setting
  // is not found.
  Template(const char* label, bool modifiable) : Template(label) {
    Add(CKA_TOKEN, &yes, 1);
    Add(CKA_MODIFIABLE, modifiable ? &yes : &no, 1);
  }
};

// Up to `room` handles of the objects matching the template.
CK_RV FindObjects(const SessionScope& session, Template& search, CK_OBJECT_HANDLE* handles, u32 room,
                  u32* found) {
  *found = 0;
  const CK_FUNCTION_LIST* f = session.Functions();
  // All three functions are checked before the search begins, so that a search once started can
  // also be ended.
  if (!f->C_FindObjectsInit || !f->C_FindObjects || !f->C_FindObjectsFinal) return CKR_FUNCTION_FAILED;
  CK_RV rv = f->C_FindObjectsInit(session.Handle(), search.entries, search.count);
  if (rv != CKR_OK) return rv;
  CK_ULONG count = 0;
  rv = f->C_FindObjects(session.Handle(), handles, room, &count);
  // Called whether or not the search succeeded: a session allows one active search, and one left
  // open would make the next C_FindObjectsInit on it fail.
  f->C_FindObjectsFinal(session.Handle());
  if (rv == CKR_OK) *found = std::min<u32>(count, room);
  return rv;
}

// One attribute's value, at most `room` bytes.
CK_RV ReadAttribute(const SessionScope& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, u32 room,
                    std::string* value) {
  value->clear();
  const CK_FUNCTION_LIST* f = session.Functions();
  if (!f->C_GetAttributeValue) return CKR_FUNCTION_FAILED;
  // With a null pValue the first call only reports the length. The value is fetched by a second
  // call, after the length has been checked.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(session.Handle(), object, &attribute, 1);
  if (rv != CKR_OK) return rv;
  // Checked before the resize, so a length reported by the token cannot cause a large allocation.
  // With a room of 32, a value of 40 bytes is refused, not cut.
  if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > room) {
    return CKR_BUFFER_TOO_SMALL;
  }
  value->resize(attribute.ulValueLen);
  attribute.pValue = value->data();
  rv = f->C_GetAttributeValue(session.Handle(), object, &attribute, 1);
  if (rv != CKR_OK) {
    value->clear();
    return rv;
  }
  // The second call may report fewer bytes than the first; the text then shrinks to what was
  // really written.
  value->resize(std::min<size_t>(attribute.ulValueLen, value->size()));
  return CKR_OK;
}

CK_RV WriteAttribute(const SessionScope& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                     const void* value, u32 length) {
  const CK_FUNCTION_LIST* f = session.Functions();
  if (!f->C_SetAttributeValue) return CKR_FUNCTION_FAILED;
  CK_ATTRIBUTE attribute{type, const_cast<void*>(value), length};
  return f->C_SetAttributeValue(session.Handle(), object, &attribute, 1);
}

// The value of the first object matching the template; 6 when none.
CK_RV ReadFirstValue(CK_SLOT_ID slot, Template& search, u32 room, std::string* value) {
  value->clear();
  SessionScope session(slot);
  CK_RV rv = session.Status();
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE object = 0;
  u32 found = 0;
  rv = FindObjects(session, search, &object, 1, &found);
  if (rv != CKR_OK) return rv;
  if (found == 0) return CKR_FUNCTION_FAILED;
  return ReadAttribute(session, object, CKA_VALUE, room, value);
}

// Copies a text with its terminator when it fits.
bool CopyText(std::string_view text, char* buffer, u32 size) {
  // A text is never shortened: "AB" needs a size of at least 3, and with less the buffer is left
  // untouched.
  if (!buffer || text.size() >= size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

// An empty first character means "still to be filled". A text the caller already has, or one an
// earlier source supplied, is thus never overwritten.
bool Wanted(const char* buffer, u32 size) { return buffer && size && buffer[0] == 0; }

// The name's prefix picks the form. Major 3 and minor 25 give "3.5" for "VSC" and "Virtual",
// "3.25" for "CardOS" and "GemXpresso", and "3.2.5" otherwise. The view points into `room`, which
// must live as long as the view is used.
std::string_view VersionText(const char* model, CK_VERSION version, char* room, u32 size) {
  const u32 tens = version.minor / 10 % 10;
  const u32 units = version.minor % 10;
  const std::string_view name = model ? model : "";
  auto starts = [&name](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
  int length;
  if (starts("VSC") || starts("Virtual")) {
    length = std::snprintf(room, size, "%u.%u", version.major, units);
  } else if (starts("CardOS") || starts("GemXpresso")) {
    length = std::snprintf(room, size, "%u.%u%u", version.major, tens, units);
  } else {
    length = std::snprintf(room, size, "%u.%u.%u", version.major, tens, units);
  }
  return std::string_view(room, length > 0 ? static_cast<size_t>(length) : 0);
}

void FillPinRecord(CK_SLOT_ID slot, const CK_TOKEN_INFO& info, Pkcs11PinRecord* pin) {
  pin->minLength = info.ulMinPinLen;
  pin->maxLength = info.ulMaxPinLen;
  // The defaults are set first because an unknown slot kind returns early. They also remain when
  // the configuration has no "PinType" or "PinPolicy" for the kind.
  pin->pinType = 0xFFFFFFFF;
  pin->pinPolicy[0] = 0;
  u32 kind = kSlotKindNone;
  if (!HelperPkcs11GetSlotKind(slot, &kind)) return;
  const char* section = HelperPkcs11GetTokenKindName(kind);
  u32 type = 0;
  if (GetConfigNumber(section, "PinType", &type, false)) pin->pinType = type;
  if (!GetConfigString(section, "PinPolicy", pin->pinPolicy, sizeof pin->pinPolicy, false)) {
    pin->pinPolicy[0] = 0;
  }
}

void FillFromTokenInfo(const CK_TOKEN_INFO& info, char* label, u32 labelSize, char* serial, u32 serialSize,
                       char* manufacturer, u32 manufacturerSize, char* model, u32 modelSize) {
  if (Wanted(serial, serialSize)) {
    CopyPaddedText(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber, serial,
                   serialSize);
  }
  if (Wanted(label, labelSize)) {
    CopyPaddedTextEx(reinterpret_cast<const char*>(info.label), sizeof info.label, label, labelSize, true);
  }
  if (Wanted(manufacturer, manufacturerSize)) {
    CopyPaddedText(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID,
                   manufacturer, manufacturerSize);
  }
  if (Wanted(model, modelSize)) {
    CopyPaddedText(reinterpret_cast<const char*>(info.model), sizeof info.model, model, modelSize);
    // The model must already be in the buffer, as its prefix decides the form: "CardOS" with
    // hardware version 4 and 20 becomes "CardOS 4.20". Without enough room the model stays as it
    // is.
    HelperPkcs11AppendVersionText(model, modelSize, " ", info.hardwareVersion);
  }
}

// ---- Token settings object ----

}  // namespace

// The value is a zero byte, then for each pair a zero byte, the name, a zero byte, the text and a
// zero byte, then zero padding. 00 00 'A' 00 '1' 00 gives the list "A", "1". An empty value and a
// single zero byte are valid empty lists.
bool HelperPkcs11DecodeTokenSettings(const u8* bytes, u32 length, std::vector<std::string>* list) {
  list->clear();
  if (length == 0) return true;
  if (!bytes || bytes[0] != 0) return false;
  const char* at = reinterpret_cast<const char*>(bytes) + 1;
  const char* end = reinterpret_cast<const char*>(bytes) + length;
  // Up to the next zero byte, trailing blanks dropped; false without one.
  const auto field = [&](std::string* text) {
    const void* zero = std::memchr(at, 0, static_cast<size_t>(end - at));
    if (!zero) return false;
    text->assign(at, static_cast<const char*>(zero));
    text->erase(text->find_last_not_of(' ') + 1);
    // Moves past the terminator, so the next field, or the opening zero byte of the next pair,
    // starts here.
    at = static_cast<const char*>(zero) + 1;
    return true;
  };
  bool ok = true;
  // Each pair starts with a zero byte; an empty name begins the padding.
  while (ok && end - at >= 2 && at[0] == 0 && at[1] != 0) {
    ++at;
    std::string name, text;
    ok = field(&name) && at < end && field(&text);
    // A name of blanks alone cannot be named again: it is dropped, so that
    // the list stays one that reads back.
    if (ok && !name.empty()) {
      list->push_back(std::move(name));
      list->push_back(std::move(text));
    }
  }
  // Nothing but the zero padding may follow the last pair.
  for (const char* p = at; ok && p < end; ++p) ok = *p == 0;
  // All or nothing: pairs read before the damage are not handed out, since a caller could write
  // them back as the complete list.
  if (!ok) list->clear();
  return ok;
}

// Names and texts must not contain zero bytes, and names must not be empty, because an empty name
// looks like the start of the padding. A last name without a text is left out.
std::string HelperPkcs11EncodeTokenSettings(const std::vector<std::string>& list) {
  std::string value(1, '\0');
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    value.push_back('\0');
    value.append(list[i]);
    value.push_back('\0');
    value.append(list[i + 1]);
    value.push_back('\0');
  }
  // Rounds up to full blocks: 6 bytes become (6 + 63) / 64 * 64 = 64, and 64 stay 64. An empty
  // list gives 64 zero bytes.
  value.resize((value.size() + kSettingsBlock - 1) / kSettingsBlock * kSettingsBlock, '\0');
  return value;
}

namespace {

// Like Template, it points at its own members and must not be copied. A search uses the first five
// entries; the sixth is kept for the value that CreateSettingsObject adds. PKCS#11 shows private
// objects only to a logged-in user, so without a login the private settings look absent.
struct SettingsSearch {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1;
  CK_BBOOL isPrivate;
  CK_ATTRIBUTE entries[6];
  explicit SettingsSearch(bool privateObject) : isPrivate(privateObject ? 1 : 0) {
    entries[0] = {CKA_CLASS, &dataClass, sizeof dataClass};
    entries[1] = {CKA_TOKEN, &yes, 1};
    entries[2] = {CKA_PRIVATE, &isPrivate, 1};
    entries[3] = {CKA_APPLICATION, const_cast<char*>(kSettingsApplication), sizeof kSettingsApplication - 1};
    entries[4] = {CKA_LABEL, nullptr, 0};
  }
  static constexpr u32 kCount = 5;
};

// An absent object is no error here: the result is CKR_OK with a null handle. Callers must test
// both to tell "none" from a failed search.
CK_RV FindSettingsObject(const SessionScope& session, bool isPrivate, CK_OBJECT_HANDLE* object) {
  *object = 0;
  const CK_FUNCTION_LIST* f = session.Functions();
  if (!f->C_FindObjectsInit || !f->C_FindObjects || !f->C_FindObjectsFinal) return CKR_FUNCTION_FAILED;
  SettingsSearch search(isPrivate);
  CK_RV rv = f->C_FindObjectsInit(session.Handle(), search.entries, SettingsSearch::kCount);
  if (rv != CKR_OK) return rv;
  CK_ULONG count = 0;
  rv = f->C_FindObjects(session.Handle(), object, 1, &count);
  f->C_FindObjectsFinal(session.Handle());
  if (rv != CKR_OK || count == 0) *object = 0;
  return rv;
}

// The list of the settings object, empty with a null handle when the object
// does not exist; a failing call's code otherwise.
CK_RV ReadSettings(const SessionScope& session, bool isPrivate, std::vector<std::string>* list,
                   CK_OBJECT_HANDLE* object) {
  list->clear();
  CK_RV rv = FindSettingsObject(session, isPrivate, object);
  if (rv != CKR_OK || *object == 0) return rv;
  std::string value;
  rv = ReadAttribute(session, *object, CKA_VALUE, kMaxSettingsValue, &value);
  if (rv != CKR_OK) return rv;
  if (!HelperPkcs11DecodeTokenSettings(reinterpret_cast<const u8*>(value.data()), static_cast<u32>(value.size()),
                                       list)) {
    // Kept as it is: a write would lose what could not be read.
    TraceMessage("Helper - Token settings not valid (%u bytes)", static_cast<u32>(value.size()));
    return CKR_DATA_INVALID;
  }
  return CKR_OK;
}

CK_RV CreateSettingsObject(const SessionScope& session, bool isPrivate, CK_OBJECT_HANDLE* object) {
  const CK_FUNCTION_LIST* f = session.Functions();
  if (!f->C_CreateObject) return CKR_FUNCTION_FAILED;
  SettingsSearch templ(isPrivate);
  // A single zero byte decodes as an empty list. If the write that follows the creation fails, the
  // new object still reads as valid.
  u8 empty = 0;
  templ.entries[5] = {CKA_VALUE, &empty, 1};
  return f->C_CreateObject(session.Handle(), templ.entries, 6, object);
}

// Replaces the complete value, so the list must hold everything that is to remain. An empty list
// clears the object but does not delete it.
CK_RV WriteSettings(const SessionScope& session, bool isPrivate, const std::vector<std::string>& list,
                    CK_OBJECT_HANDLE object) {
  if (object == 0) {
    const CK_RV rv = CreateSettingsObject(session, isPrivate, &object);
    if (rv != CKR_OK) return rv;
  }
  const std::string value = HelperPkcs11EncodeTokenSettings(list);
  return WriteAttribute(session, object, CKA_VALUE, value.data(), static_cast<u32>(value.size()));
}

// Names of blanks alone are refused because decoding drops trailing blanks and would leave nothing
// of them.
bool ValidSettingName(const char* name) { return name && name[std::strspn(name, " ")] != '\0'; }

}  // namespace

// Sources are tried in order: the label and serial objects first, then CK_TOKEN_INFO for what is
// still empty. Flags and PIN data come only from the latter, so asking for either always needs
// that call. When it fails the result is false, although texts from the objects may already be in
// place.
bool HelperPkcs11GetTokenIdentity(CK_SLOT_ID slot, char* label, u32 labelSize, char* serial, u32 serialSize,
                                  char* manufacturer, u32 manufacturerSize, char* model, u32 modelSize,
                                  CK_FLAGS* flags, Pkcs11PinRecord* pin) {
  if (Wanted(label, labelSize)) {
    Template search("TokenLabel");
    std::string value;
    if (ReadFirstValue(slot, search, kLabelObjectRoom, &value) == CKR_OK) CopyText(value, label, labelSize);
  }
  if (Wanted(serial, serialSize) && serialSize >= kSerialObjectMinBuffer && !HelperPkcs11IsVscSlot(slot)) {
    // A failure is not reported: the serial stays empty, and CK_TOKEN_INFO supplies it below.
    if (HelperPkcs11ReadSerialObject(slot, serial, serialSize, nullptr, 0) != CKR_OK) serial[0] = 0;
  }
  // Evaluated anew, because the objects above may have filled label and serial in the meantime.
  const bool missing = Wanted(label, labelSize) || Wanted(serial, serialSize) ||
                       Wanted(manufacturer, manufacturerSize) || Wanted(model, modelSize) || flags || pin;
  if (!missing) return true;
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info;
  if (!f || !f->C_GetTokenInfo || f->C_GetTokenInfo(slot, &info) != CKR_OK) return false;
  FillFromTokenInfo(info, label, labelSize, serial, serialSize, manufacturer, manufacturerSize, model,
                    modelSize);
  if (flags) *flags = info.flags;
  if (pin) FillPinRecord(slot, info, pin);
  return true;
}

bool HelperPkcs11GetTokenLabel(CK_SLOT_ID slot, char* buffer, u32 size, bool raw) {
  if (!buffer || size == 0) return false;
  // Without this HelperPkcs11GetTokenIdentity would take old buffer content for a label it need
  // not read.
  buffer[0] = 0;
  if (!HelperPkcs11GetTokenIdentity(slot, buffer, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                    nullptr)) {
    return false;
  }
  if (!raw) {
    char* suffix = std::strstr(buffer, " (");
    if (suffix) *suffix = 0;
  }
  // Tested after the cut: a label that begins with " (" leaves nothing and gives false.
  return buffer[0] != 0;
}

// With a buffer below 17 bytes the serial object is passed over, and the serial comes from
// CK_TOKEN_INFO.
bool HelperPkcs11GetTokenSerial(CK_SLOT_ID slot, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  return HelperPkcs11GetTokenIdentity(slot, nullptr, 0, buffer, size, nullptr, 0, nullptr, 0, nullptr,
                                      nullptr) &&
         buffer[0] != 0;
}

CK_RV HelperPkcs11ReadSerialObject(CK_SLOT_ID slot, char* serial, u32 serialSize, char* application,
                                   u32 applicationSize) {
  if (serial && serialSize) serial[0] = 0;
  if (application && applicationSize) application[0] = 0;
  SessionScope session(slot);
  CK_RV rv = session.Status();
  if (rv != CKR_OK) return rv;
  Template search("TokenSerialNumber");
  // Room for two handles, although one is used, so that a duplicate shows up. With two objects it
  // would be unclear which serial holds, and the read fails.
  CK_OBJECT_HANDLE objects[2];
  u32 found = 0;
  rv = FindObjects(session, search, objects, 2, &found);
  if (rv != CKR_OK) return rv;
  if (found != 1) return CKR_FUNCTION_FAILED;
  const struct {
    CK_ATTRIBUTE_TYPE type;
    char* buffer;
    u32 size;
  } wanted[] = {{CKA_VALUE, serial, serialSize}, {CKA_APPLICATION, application, applicationSize}};
  for (const auto& item : wanted) {
    // Either buffer may be null. The serial is copied first and remains in its buffer when the
    // application text then fails.
    if (!item.buffer) continue;
    std::string value;
    rv = ReadAttribute(session, objects[0], item.type, kSerialObjectRoom, &value);
    if (rv != CKR_OK) return rv;
    value.resize(std::strlen(value.c_str()));  // a stored terminator is not part of the text
    if (!CopyText(value, item.buffer, item.size)) return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

bool HelperPkcs11FormatVersion(const char* model, CK_VERSION version, const char* separator, char* buffer,
                               u32 size) {
  if (!buffer) return false;
  const std::string_view before = separator ? separator : "";
  // Asks for room for six characters such as "25.2.5" whatever the real length, so with a
  // separator of one character the size must be at least 8. The later check covers longer texts
  // such as "255.9.9".
  if (before.size() + 6 >= size) return false;
  char room[16];
  const std::string_view text = VersionText(model, version, room, sizeof room);
  if (before.size() + text.size() >= size) return false;
  std::memcpy(buffer, before.data(), before.size());
  std::memcpy(buffer + before.size(), text.data(), text.size());
  buffer[before.size() + text.size()] = 0;
  return true;
}

// The text in the buffer is also the model name that selects the form of the version. `size` is
// that of the whole buffer, and on failure the text is unchanged.
bool HelperPkcs11AppendVersionText(char* text, u32 size, const char* separator, CK_VERSION version) {
  if (!text || size == 0) return false;
  const size_t length = strnlen(text, size);
  if (length >= size) return false;
  const std::string model(text, length);
  return HelperPkcs11FormatVersion(model.c_str(), version, separator, text + length,
                                   static_cast<u32>(size - length));
}

// *length is the buffer's room on entry and the ATR's size on success; after any failure it is 0.
// Only an object marked as not modifiable is accepted.
CK_RV HelperPkcs11GetAtr(CK_SLOT_ID slot, u8* buffer, u32* length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  const u32 room = *length;
  *length = 0;
  Template search("ATR", false);
  std::string value;
  const CK_RV rv = ReadFirstValue(slot, search, kAtrRoom, &value);
  if (rv != CKR_OK) return rv;
  if (!buffer || value.size() > room) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.data(), value.size());
  *length = static_cast<u32>(value.size());
  return CKR_OK;
}

// The caller owns the text and releases it with std::free, as ReadTokenTexts does.
char* HelperPkcs11GetAtrHex(CK_SLOT_ID slot) {
  u8 atr[kAtrRoom];
  u32 length = sizeof atr;
  if (HelperPkcs11GetAtr(slot, atr, &length) != CKR_OK) return nullptr;
  return HexEncodeDup(atr, length);
}

bool HelperPkcs11AtrEquals(CK_SLOT_ID slot, const u8* bytes, u32 length) {
  u8 atr[kAtrRoom];
  u32 stored = sizeof atr;
  // An ATR that cannot be read counts as equal. False therefore means that one was read and
  // differs in length or content.
  if (HelperPkcs11GetAtr(slot, atr, &stored) != CKR_OK) return true;
  return stored == length && (length == 0 || (bytes && std::memcmp(atr, bytes, length) == 0));
}

// Reports at most kMaxCounters objects. When a read fails midway the error is returned, and the
// counters read before it stay in the list.
CK_RV HelperPkcs11ReadUpdateCounters(CK_SLOT_ID slot, std::vector<std::string>* counters) {
  if (!counters) return CKR_ARGUMENTS_BAD;
  counters->clear();
  SessionScope session(slot);
  CK_RV rv = session.Status();
  if (rv != CKR_OK) return rv;
  Template search("UpdateCount", true);
  CK_OBJECT_HANDLE objects[kMaxCounters];
  u32 found = 0;
  rv = FindObjects(session, search, objects, kMaxCounters, &found);
  if (rv != CKR_OK) return rv;
  if (found == 0) return CKR_FUNCTION_FAILED;
  for (u32 i = 0; i < found; ++i) {
    std::string value;
    rv = ReadAttribute(session, objects[i], CKA_VALUE, kCounterRoom, &value);
    if (rv != CKR_OK) return rv;
    // Two digits for each byte: a counter of 6 bytes gives 12 characters.
    std::string hex(value.size() * 2, '\0');
    HexEncode(value.data(), static_cast<u32>(value.size()), hex.data(), static_cast<u32>(hex.size()));
    counters->push_back(std::move(hex));
  }
  return CKR_OK;
}

// Uses *length in the same way as HelperPkcs11GetAtr and takes the first counter object found.
CK_RV HelperPkcs11GetUpdateCounter(CK_SLOT_ID slot, u8* buffer, u32* length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  const u32 room = *length;
  *length = 0;
  Template search("UpdateCount", true);
  std::string value;
  const CK_RV rv = ReadFirstValue(slot, search, kCounterRoom, &value);
  if (rv != CKR_OK) return rv;
  if (!buffer || value.size() > room) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value.data(), value.size());
  *length = static_cast<u32>(value.size());
  return CKR_OK;
}

CK_RV HelperPkcs11SetUpdateCounter(CK_SLOT_ID slot, const u8* value, u32 length) {
  if (!value && length) return CKR_ARGUMENTS_BAD;
  SessionScope session(slot);
  CK_RV rv = session.Status();
  if (rv != CKR_OK) return rv;
  Template search("UpdateCount", true);
  CK_OBJECT_HANDLE object = 0;
  u32 found = 0;
  rv = FindObjects(session, search, &object, 1, &found);
  if (rv != CKR_OK) return rv;
  if (found == 0) return CKR_FUNCTION_FAILED;
  std::string stored;
  rv = ReadAttribute(session, object, CKA_VALUE, kCounterRoom, &stored);
  if (rv != CKR_OK) return rv;
  // The old value is read only for its size. The parser tells the layouts apart by length, so a
  // value of another size could change how the counter is understood.
  if (stored.size() != length) {
    TraceMessage("Helper - Bad size of update counter");
    return CKR_FUNCTION_FAILED;
  }
  return WriteAttribute(session, object, CKA_VALUE, value, length);
}

CK_RV HelperPkcs11ParseUpdateCounter(const u8* value, u32 length, u32* first, u32* second) {
  if (first) *first = 0;
  if (second) *second = 0;
  if (!value) return CKR_FUNCTION_FAILED;
  auto bigEndian = [value](u32 at) {
    // Each byte is widened before the shift; otherwise it would be promoted to a signed int, and
    // 0x80 or more shifted by 24 would not fit.
    return static_cast<u32>(value[at]) << 24 | static_cast<u32>(value[at + 1]) << 16 |
           static_cast<u32>(value[at + 2]) << 8 | value[at + 3];
  };
  u32 a = 0, b = 0;
  if (length == 6) {
    // The short layout has its first number in bytes 4 and 5, low byte first: 00 07 00 00 2C 01
    // gives 0x012C = 300, and 7 as the second.
    a = static_cast<u32>(value[4]) | static_cast<u32>(value[5]) << 8;
    b = value[1];
  } else if (length >= 12 && value[0] == 0x02 && value[1] == 0x04) {
    // Each number follows the bytes 02 04, high byte first: 02 04 00 00 01 2C 02 04 00 00 00 05
    // gives 300 and 5. Without the second 02 04 the second number is 0 and the result is still
    // CKR_OK.
    a = bigEndian(2);
    if (value[6] == 0x02 && value[7] == 0x04) b = bigEndian(8);
  } else {
    return CKR_FUNCTION_FAILED;
  }
  if (first) *first = a;
  if (second) *second = b;
  return CKR_OK;
}

CK_RV HelperPkcs11GetUpdateCounterValues(CK_SLOT_ID slot, u32* first, u32* second) {
  // Cleared here as well, because a failed read returns before the parser could do it.
  if (first) *first = 0;
  if (second) *second = 0;
  u8 value[kCounterValuesRoom];
  u32 length = sizeof value;
  const CK_RV rv = HelperPkcs11GetUpdateCounter(slot, value, &length);
  if (rv != CKR_OK) return rv;
  return HelperPkcs11ParseUpdateCounter(value, length, first, second);
}

bool HelperPkcs11ReadTokenSettings(CK_SLOT_ID slot, bool isPrivate, std::vector<std::string>* list) {
  if (!list) return false;
  list->clear();
  try {
    SessionScope session(slot);
    if (session.Status() != CKR_OK) return false;
    CK_OBJECT_HANDLE object = 0;
    // An absent object gives false just as an error does; callers cannot tell the two apart.
    return ReadSettings(session, isPrivate, list, &object) == CKR_OK && object != 0;
  } catch (...) {
    list->clear();
    return false;
  }
}

// The old value is not decoded, so this also replaces settings that are not valid, which
// HelperPkcs11SetTokenSetting refuses to touch.
bool HelperPkcs11WriteTokenSettings(CK_SLOT_ID slot, bool isPrivate, const std::vector<std::string>& list) {
  try {
    SessionScope session(slot);
    if (session.Status() != CKR_OK) return false;
    CK_OBJECT_HANDLE object = 0;
    if (FindSettingsObject(session, isPrivate, &object) != CKR_OK) return false;
    return WriteSettings(session, isPrivate, list, object) == CKR_OK;
  } catch (...) {
    return false;
  }
}

bool HelperPkcs11GetTokenSetting(CK_SLOT_ID slot, bool isPrivate, const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ValidSettingName(name) || !buffer || size == 0) return false;
  std::vector<std::string> list;
  if (!HelperPkcs11ReadTokenSettings(slot, isPrivate, &list)) return false;
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    // Names are compared exactly, with case, and the first match decides. If its text does not
    // fit, the result is false and the buffer stays empty.
    if (list[i] == name) return CopyText(list[i + 1], buffer, size);
  }
  return false;
}

// Reads, changes and writes the list within one session, so the handle found by the read is still
// good for the write.
bool HelperPkcs11SetTokenSetting(CK_SLOT_ID slot, bool isPrivate, const char* name, const char* value) {
  if (!ValidSettingName(name)) return false;
  try {
    SessionScope session(slot);
    if (session.Status() != CKR_OK) return false;
    std::vector<std::string> list;
    CK_OBJECT_HANDLE object = 0;
    // Only an absent object counts as an empty list: a failed read must not
    // overwrite settings that merely could not be read.
    if (ReadSettings(session, isPrivate, &list, &object) != CKR_OK) return false;
    std::vector<std::string> kept;
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      // Drops every pair of this name; the new one goes to the end. Setting A to 3 in A=1, B=2
      // gives B=2, A=3.
      if (list[i] == name) continue;
      kept.push_back(std::move(list[i]));
      kept.push_back(std::move(list[i + 1]));
    }
    // A null or empty value removes the setting. The list is written even if the name was not in
    // it, which creates the object when there was none.
    if (value && *value) {
      kept.emplace_back(name);
      kept.emplace_back(value);
    }
    return WriteSettings(session, isPrivate, kept, object) == CKR_OK;
  } catch (...) {
    return false;
  }
}
