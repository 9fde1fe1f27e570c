// A scripted PKCS#11 layer under the minidriver: cards known by their
// caller's card handle, attached as external slots the way the supervisor
// does it (reader position p owns slots 3p+1 to 3p+3, 30 positions, one
// position per card), each with its "TokenSerialNumber" and "ATR" objects,
// logins per slot and the wrapper's start and end as the minidriver's hook
// sees them. One script is active at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cards/ReaderExtern.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace mdscript {

constexpr u32 kPositions = 30;
constexpr u32 kLoggedOut = 0;
constexpr u32 kUserIn = 1;
constexpr u32 kOfficerIn = 2;

struct Card {
  std::string serial = "0011223344556677";
  std::string model = "Scripted Card";
  std::string label = "Scripted Token";
  std::vector<u8> atr;
  u32 slots = 1;
  bool present = true;
  bool serialObject = true;
};

struct State {
  std::map<u64, Card> cards;      // by the caller's card handle
  u64 attached[kPositions] = {};  // card handle of each reader position, 0 free
  u32 nextPosition = 0;
  std::map<CK_SESSION_HANDLE, u32> sessions;  // session -> slot
  CK_SESSION_HANDLE nextSession = 1;
  std::map<u32, u32> login;  // slot -> kUserIn or kOfficerIn
  std::map<CK_SESSION_HANDLE, std::vector<CK_OBJECT_HANDLE>> found;
  std::map<std::string, int> calls;
  std::string userPin = "1234";
  std::string officerPin = "87654321";
  // The last random block handed out, which a response answers once: each
  // byte exclusive-or responseMask.
  std::string challenge;
  u8 responseMask = 0x5A;
  // The wrapper as the hook shows it.
  u32 initializeCount = 0;
  u32 lastFlags = 0;
  u32 initializeResult = 0;
  bool loadFails = false;
  bool sending = false;
};

inline State& Script() {
  static State state;
  return state;
}

inline u32 PositionOfSlot(u32 slot) { return slot >= 1 ? (slot - 1) / 3 : kPositions; }

// The card behind a slot id, or null.
inline Card* CardOfSlot(u32 slot) {
  const u32 position = PositionOfSlot(slot);
  if (position >= kPositions || !Script().attached[position]) return nullptr;
  auto it = Script().cards.find(Script().attached[position]);
  if (it == Script().cards.end() || slot - 1 - 3 * position >= it->second.slots) return nullptr;
  return &it->second;
}

inline void Padded(u8* field, size_t n, const std::string& text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text.data(), std::min(n, text.size()));
}

inline CK_RV AddExternalSlot(const void* reader, CK_ULONG* first, CK_ULONG* count) {
  ++Script().calls["C_AddExternalSlot"];
  *first = 0;
  *count = 0;
  const auto* record = static_cast<const ExternalSlotRecord*>(reader);
  if (record->kind != kExternalSlotPcsc || !Script().cards.count(record->pcscCard))
    return CKR_FUNCTION_FAILED;
  // The supervisor refuses a reader it holds already.
  for (u64 each : Script().attached) {
    if (each == record->pcscCard) return CKR_FUNCTION_FAILED;
  }
  for (u32 k = 0; k < kPositions; ++k) {
    const u32 p = (Script().nextPosition + k) % kPositions;
    if (Script().attached[p]) continue;
    Script().attached[p] = record->pcscCard;
    Script().nextPosition = p + 1;
    *first = 3 * p + 1;
    *count = Script().cards[record->pcscCard].slots;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

inline CK_RV RemoveExternalSlot(CK_SLOT_ID slot) {
  ++Script().calls["C_RemoveExternalSlot"];
  const u32 position = PositionOfSlot(slot);
  if (position >= kPositions || !Script().attached[position]) return CKR_FUNCTION_FAILED;
  Script().attached[position] = 0;
  for (auto it = Script().sessions.begin(); it != Script().sessions.end();) {
    it = PositionOfSlot(it->second) == position ? Script().sessions.erase(it) : std::next(it);
  }
  for (u32 s = 3 * position + 1; s <= 3 * position + 3; ++s) Script().login.erase(s);
  return CKR_OK;
}

inline CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* slots, CK_ULONG* count) {
  std::vector<CK_SLOT_ID> list;
  for (u32 p = 0; p < kPositions; ++p) {
    if (!Script().attached[p]) continue;
    const Card& card = Script().cards[Script().attached[p]];
    if (!card.present) continue;
    for (u32 i = 0; i < card.slots; ++i) list.push_back(3 * p + 1 + i);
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

inline CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  const Card* card = CardOfSlot(slot);
  if (!card) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  Padded(info->slotDescription, sizeof info->slotDescription, "Scripted Reader " + std::to_string(slot));
  info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  return CKR_OK;
}

inline CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  ++Script().calls["C_GetTokenInfo"];
  const Card* card = CardOfSlot(slot);
  if (!card) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  Padded(info->label, sizeof info->label, card->label);
  Padded(info->manufacturerID, sizeof info->manufacturerID, "Script");
  Padded(info->model, sizeof info->model, card->model);
  Padded(info->serialNumber, sizeof info->serialNumber, card->serial);
  return CKR_OK;
}

inline CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  ++Script().calls["C_OpenSession"];
  if (!CardOfSlot(slot)) return CKR_SLOT_ID_INVALID;
  *session = Script().nextSession++;
  Script().sessions[*session] = static_cast<u32>(slot);
  return CKR_OK;
}

inline CK_RV CloseSession(CK_SESSION_HANDLE session) {
  ++Script().calls["C_CloseSession"];
  Script().found.erase(session);
  return Script().sessions.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

inline CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  auto it = Script().sessions.find(session);
  if (it == Script().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  *info = CK_SESSION_INFO{};
  info->slotID = it->second;
  const u32 state = Script().login.count(it->second) ? Script().login[it->second] : kLoggedOut;
  info->state = state == kUserIn      ? CKS_RW_USER_FUNCTIONS
                : state == kOfficerIn ? CKS_RW_SO_FUNCTIONS
                                      : CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  return CKR_OK;
}

inline CK_RV GenerateRandom(CK_SESSION_HANDLE session, u8* out, CK_ULONG length) {
  ++Script().calls["C_GenerateRandom"];
  if (!Script().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
  static u8 next = 0x10;
  Script().challenge.clear();
  for (CK_ULONG i = 0; i < length; ++i) Script().challenge += static_cast<char>(out[i] = next++);
  return CKR_OK;
}

// With 0x80000000 in the user type the PIN data is the response to the
// last challenge.
inline CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG length) {
  ++Script().calls["C_Login"];
  auto it = Script().sessions.find(session);
  if (it == Script().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (userType & 0x80000000u) {
    ++Script().calls["C_Login response"];
    std::string expected = Script().challenge;
    Script().challenge.clear();
    for (char& c : expected) c = static_cast<char>(c ^ Script().responseMask);
    if (expected.empty() || std::string(reinterpret_cast<const char*>(pin), length) != expected)
      return CKR_PIN_INCORRECT;
    Script().login[it->second] = (userType & 0xFFFF) == CKU_SO ? kOfficerIn : kUserIn;
    return CKR_OK;
  }
  const u32 wanted = userType == CKU_SO ? kOfficerIn : kUserIn;
  if (Script().login.count(it->second)) {
    return Script().login[it->second] == wanted ? CKR_USER_ALREADY_LOGGED_IN
                                                : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  }
  const std::string& expected = userType == CKU_SO ? Script().officerPin : Script().userPin;
  if (std::string(reinterpret_cast<const char*>(pin), length) != expected) return CKR_PIN_INCORRECT;
  Script().login[it->second] = wanted;
  return CKR_OK;
}

inline CK_RV Logout(CK_SESSION_HANDLE session) {
  ++Script().calls["C_Logout"];
  auto it = Script().sessions.find(session);
  if (it == Script().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Script().login.erase(it->second);
  return CKR_OK;
}

inline CK_RV Reinitialize(CK_SLOT_ID slot) {
  ++Script().calls["C_Reinitialize"];
  return CardOfSlot(slot) ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// Object handles: slot * 10 + 1 the serial object, + 2 the ATR object.
inline CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  auto it = Script().sessions.find(session);
  if (it == Script().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  const Card* card = CardOfSlot(it->second);
  std::string label;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (CK_ATTRIBUTE_TYPE{templ[i].type} == CKA_LABEL)
      label.assign(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
  }
  std::vector<CK_OBJECT_HANDLE> handles;
  if (card && label == "TokenSerialNumber" && card->serialObject) handles.push_back(it->second * 10 + 1);
  if (card && label == "ATR" && !card->atr.empty()) handles.push_back(it->second * 10 + 2);
  Script().found[session] = handles;
  return CKR_OK;
}

inline CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG room,
                         CK_ULONG* count) {
  auto it = Script().found.find(session);
  if (it == Script().found.end()) return CKR_SESSION_HANDLE_INVALID;
  const CK_ULONG n = std::min<CK_ULONG>(room, static_cast<CK_ULONG>(it->second.size()));
  std::copy(it->second.begin(), it->second.begin() + n, objects);
  it->second.erase(it->second.begin(), it->second.begin() + n);
  *count = n;
  return CKR_OK;
}

inline CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Script().found.erase(session) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

inline CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                               CK_ULONG count) {
  if (!Script().sessions.count(session)) return CKR_SESSION_HANDLE_INVALID;
  const Card* card = CardOfSlot(object / 10);
  if (!card) return 0x82;  // CKR_OBJECT_HANDLE_INVALID
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    std::string value;
    const CK_ATTRIBUTE_TYPE type = templ[i].type;
    if (type == CKA_VALUE) {
      value = object % 10 == 1 ? card->serial : std::string(card->atr.begin(), card->atr.end());
    } else if (type == CKA_APPLICATION) {
      value = card->model;
    } else {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (templ[i].pValue && templ[i].ulValueLen < value.size()) {
      templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
      continue;
    }
    if (templ[i].pValue) std::memcpy(templ[i].pValue, value.data(), value.size());
    templ[i].ulValueLen = static_cast<CK_ULONG>(value.size());
  }
  return rv;
}

inline const CK_FUNCTION_LIST* List() {
  static const CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l;
    std::memset(&l, 0, sizeof l);
    l.version = {2, 11};
    l.C_GetSlotList = GetSlotList;
    l.C_GetSlotInfo = GetSlotInfo;
    l.C_GetTokenInfo = GetTokenInfo;
    l.C_OpenSession = OpenSession;
    l.C_CloseSession = CloseSession;
    l.C_GetSessionInfo = GetSessionInfo;
    l.C_Login = Login;
    l.C_GenerateRandom = GenerateRandom;
    l.C_Logout = Logout;
    l.C_FindObjectsInit = FindObjectsInit;
    l.C_FindObjects = FindObjects;
    l.C_FindObjectsFinal = FindObjectsFinal;
    l.C_GetAttributeValue = GetAttributeValue;
    l.C_Reinitialize = Reinitialize;
    l.C_AddExternalSlot = AddExternalSlot;
    l.C_RemoveExternalSlot = RemoveExternalSlot;
    return l;
  }();
  return &list;
}

inline void Register(bool on) {
  static Pkcs11WrapperCalls calls{List()};
  HelperPkcs11RegisterWrapper(on ? &calls : nullptr);
}

// The wrapper's start and end as the minidriver's hook reaches them.
inline const MiniDriverPkcs11Calls* Hook() {
  static const MiniDriverPkcs11Calls calls{[]() -> u32 { return Script().initializeCount; },
                                           []() -> bool { return !Script().loadFails; },
                                           [](u32 flags) -> u32 {
                                             ++Script().calls["C_Initialize"];
                                             Script().lastFlags = flags;
                                             if (Script().initializeResult != 0)
                                               return Script().initializeResult;
                                             if (Script().initializeCount++ == 0) Register(true);
                                             return CKR_OK;
                                           },
                                           []() -> u32 {
                                             ++Script().calls["C_Finalize"];
                                             if (Script().initializeCount == 0)
                                               return CKR_CRYPTOKI_NOT_INITIALIZED;
                                             if (--Script().initializeCount == 0) Register(false);
                                             return CKR_OK;
                                           },
                                           []() -> bool { return Script().sending; }};
  return &calls;
}

// Installs an empty script for a test's lifetime.
class Installation {
 public:
  Installation() {
    Script() = State{};
    MiniDriverRegisterPkcs11Calls(Hook());
  }
  ~Installation() {
    MiniDriverRegisterPkcs11Calls(nullptr);
    Register(false);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // A card for the caller's card handle; its ATR is the record's.
  static Card& AddCard(u64 handle, const std::vector<u8>& atr) {
    Card& card = Script().cards[handle];
    card.atr = atr;
    return card;
  }
  static int Calls(const std::string& name) {
    auto it = Script().calls.find(name);
    return it == Script().calls.end() ? 0 : it->second;
  }
  static u32 AttachedCards() {
    u32 count = 0;
    for (u64 each : Script().attached) count += each != 0;
    return count;
  }
};

}  // namespace mdscript
