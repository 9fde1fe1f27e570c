// A stand-in PKCS#11 library for the convenience-layer tests: card slots
// that a test fills with tokens and data objects, registered as the
// process's wrapper. It keeps count of open sessions so that a test can show
// that every session is closed again.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

namespace fakecards {

// An object has no stored handle: its handle is its index in State::objects plus one, so removing
// or reordering entries would change what handles already given out refer to. Attribute values are
// kept as raw bytes, which lets one string comparison serve labels, flags and numbers alike.
struct Object {
  CK_SLOT_ID slot;
  std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
};

// PKCS#11 entry points are plain C functions with no context argument, so all of them reach their
// data through this one shared state. There is no locking.
struct State {
  std::vector<CK_SLOT_ID> slots;
  std::set<CK_SLOT_ID> present;
  std::map<CK_SLOT_ID, std::pair<std::string, std::string>> labelModel;
  std::vector<Object> objects;
  std::set<CK_SLOT_ID> loggedIn;
  // Handles a search has yet to deliver. An entry exists from FindObjectsInit until
  // FindObjectsFinal or CloseSession, even once its list is empty.
  std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found;
  int openSessions = 0;
  // Starts at 1 so that 0, the invalid handle in PKCS#11, is never issued first.
  CK_SESSION_HANDLE nextSession = 1;
  std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
};

// The static sits inside an inline function, so every source file that includes this header shares
// the same instance.
inline State& Fake() {
  static State state;
  return state;
}

inline std::string Bool(bool value) { return std::string(1, value ? '\1' : '\0'); }
// Keeps the host's byte order and the width of CK_ULONG, so the result equals the bytes a caller
// supplies by pointing a template at its own CK_ULONG.
inline std::string Ulong(CK_ULONG value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// PKCS#11 text fields are blank-padded and carry no terminator. With n = 16, "Fake" becomes four
// letters and twelve spaces; longer text is cut at n bytes.
inline void Padded(u8* field, size_t n, const std::string& text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text.data(), std::min(n, text.size()));
}

// Supports the usual two calls: a null slots pointer asks for the count only, then the second call
// fills the buffer. A buffer that is too small gets no entries, but *count still reports the size
// needed.
inline CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  std::vector<CK_SLOT_ID> list;
  for (CK_SLOT_ID slot : Fake().slots) {
    if (!tokenPresent || Fake().present.count(slot)) list.push_back(slot);
  }
  if (!slots) {
    *count = static_cast<CK_ULONG>(list.size());
    return CKR_OK;
  }
  if (*count < list.size()) {
    *count = static_cast<CK_ULONG>(list.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(list.begin(), list.end(), slots);
  *count = static_cast<CK_ULONG>(list.size());
  return CKR_OK;
}

inline bool Known(CK_SLOT_ID slot) {
  return std::find(Fake().slots.begin(), Fake().slots.end(), slot) != Fake().slots.end();
}

inline CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (!Known(slot)) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  Padded(info->slotDescription, sizeof info->slotDescription, "Card reader");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (Fake().present.count(slot) ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

inline CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (!Known(slot)) return CKR_SLOT_ID_INVALID;
  if (!Fake().present.count(slot)) return CKR_TOKEN_NOT_PRESENT;
  *info = CK_TOKEN_INFO{};
  // A present slot with no labelModel entry gets an empty pair here, which yields all-blank
  // fields.
  Padded(info->label, sizeof info->label, Fake().labelModel[slot].first);
  Padded(info->model, sizeof info->model, Fake().labelModel[slot].second);
  Padded(info->serialNumber, sizeof info->serialNumber, "");
  Padded(info->manufacturerID, sizeof info->manufacturerID, "Fake");
  return CKR_OK;
}

inline CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  if (!Known(slot)) return CKR_SLOT_ID_INVALID;
  if (!Fake().present.count(slot)) return CKR_TOKEN_NOT_PRESENT;
  *session = Fake().nextSession++;
  Fake().sessions[*session] = slot;
  ++Fake().openSessions;
  return CKR_OK;
}

inline CK_RV CloseSession(CK_SESSION_HANDLE session) {
  // Erasing first means a second close of the same handle fails before openSessions is touched, so
  // the count drops once per session.
  if (!Fake().sessions.erase(session)) return CKR_SESSION_HANDLE_INVALID;
  Fake().found.erase(session);
  --Fake().openSessions;
  return CKR_OK;
}

inline CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  auto it = Fake().sessions.find(session);
  if (it == Fake().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  *info = CK_SESSION_INFO{};
  info->slotID = it->second;
  // Login is recorded per slot, not per session, so all sessions on one token report the same
  // state.
  info->state = Fake().loggedIn.count(it->second) ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  return CKR_OK;
}

// The whole search runs here and its result is stored, so objects added afterwards don't appear in
// it. An object must match every template entry exactly; with count 0 each object in the session's
// slot matches. A repeated call replaces the earlier result.
inline CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  auto it = Fake().sessions.find(session);
  if (it == Fake().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  std::vector<CK_OBJECT_HANDLE> handles;
  for (size_t i = 0; i < Fake().objects.size(); ++i) {
    const Object& object = Fake().objects[i];
    if (object.slot != it->second) continue;
    bool match = true;
    for (CK_ULONG a = 0; a < count && match; ++a) {
      auto value = object.attributes.find(CK_ATTRIBUTE_TYPE{templ[a].type});  // packed: copy first
      match = value != object.attributes.end() &&
              value->second == std::string(static_cast<const char*>(templ[a].pValue), templ[a].ulValueLen);
    }
    if (match) handles.push_back(static_cast<CK_OBJECT_HANDLE>(i + 1));
  }
  Fake().found[session] = handles;
  return CKR_OK;
}

// Takes handles from the front of the stored list. With five matches and maxCount 2, successive
// calls return 2, 2, 1 and then 0, which tells the caller to stop.
inline CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                         CK_ULONG* count) {
  auto it = Fake().found.find(session);
  // Also reached when the session is open but no search has been started on it.
  if (it == Fake().found.end()) return CKR_SESSION_HANDLE_INVALID;
  CK_ULONG n = std::min<CK_ULONG>(maxCount, static_cast<CK_ULONG>(it->second.size()));
  std::copy(it->second.begin(), it->second.begin() + n, objects);
  it->second.erase(it->second.begin(), it->second.begin() + n);
  *count = n;
  return CKR_OK;
}

inline CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Fake().found.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// A failing attribute doesn't end the loop: the remaining ones are still filled in, and the return
// value is that of the last failure. A null pValue asks for the length only, so callers can size
// their buffer before a second call.
inline CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ,
                               CK_ULONG count) {
  if (!Fake().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
  if (handle == 0 || handle > Fake().objects.size()) return 0x82;  // CKR_OBJECT_HANDLE_INVALID
  const Object& object = Fake().objects[handle - 1];
  CK_RV rv = CKR_OK;
  for (CK_ULONG a = 0; a < count; ++a) {
    auto value = object.attributes.find(CK_ATTRIBUTE_TYPE{templ[a].type});  // packed: copy first
    if (value == object.attributes.end()) {
      templ[a].ulValueLen = 0xFFFFFFFF;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!templ[a].pValue) {
      templ[a].ulValueLen = static_cast<CK_ULONG>(value->second.size());
    } else if (templ[a].ulValueLen < value->second.size()) {
      templ[a].ulValueLen = 0xFFFFFFFF;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(templ[a].pValue, value->second.data(), value->second.size());
      templ[a].ulValueLen = static_cast<CK_ULONG>(value->second.size());
    }
  }
  return rv;
}

// Entries not assigned here stay null. The list is returned by value, so a test can swap single
// functions before handing it to Registration.
inline CK_FUNCTION_LIST List() {
  CK_FUNCTION_LIST list{};
  list.C_GetSlotList = GetSlotList;
  list.C_GetSlotInfo = GetSlotInfo;
  list.C_GetTokenInfo = GetTokenInfo;
  list.C_OpenSession = OpenSession;
  list.C_CloseSession = CloseSession;
  list.C_GetSessionInfo = GetSessionInfo;
  list.C_FindObjectsInit = FindObjectsInit;
  list.C_FindObjects = FindObjects;
  list.C_FindObjectsFinal = FindObjectsFinal;
  list.C_GetAttributeValue = GetAttributeValue;
  return list;
}

// Registers the fake for the test's lifetime, empty at the start.
class Registration {
 public:
  explicit Registration(CK_FUNCTION_LIST list = List()) : list_(list) {
    // Clears slots, objects and sessions left by an earlier test, so AddSlot and AddDataObject
    // must come after construction.
    Fake() = State{};
    HelperPkcs11RegisterWrapper(&calls_);
  }
  ~Registration() { HelperPkcs11RegisterWrapper(nullptr); }
  // A copy's calls_ would still point at the list_ of the original, and its destructor would
  // unregister the wrapper early.
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // With both label and model empty, the slot is known but holds no token, so opening a session on
  // it gives CKR_TOKEN_NOT_PRESENT.
  static void AddSlot(CK_SLOT_ID slot, const std::string& label = "", const std::string& model = "") {
    Fake().slots.push_back(slot);
    if (!label.empty() || !model.empty()) {
      Fake().present.insert(slot);
      Fake().labelModel[slot] = {label, model};
    }
  }
  // Handles follow the order of these calls: the first object added gets 1, the second 2.
  static void AddDataObject(CK_SLOT_ID slot, const std::string& label, const std::string& value,
                            const std::string& application = "", bool modifiable = true) {
    Object object{slot, {}};
    object.attributes[CKA_CLASS] = Ulong(CKO_DATA);
    object.attributes[CKA_TOKEN] = Bool(true);
    object.attributes[CKA_MODIFIABLE] = Bool(modifiable);
    object.attributes[CKA_LABEL] = label;
    object.attributes[CKA_VALUE] = value;
    object.attributes[CKA_APPLICATION] = application;
    Fake().objects.push_back(object);
  }

 private:
  // Must stay declared before calls_, since members are initialised in declaration order and
  // calls_ is built from this one's address.
  CK_FUNCTION_LIST list_;
  Pkcs11WrapperCalls calls_{&list_};
};

}  // namespace fakecards
