#include "winprov/minidriver/MiniDriverContext.h"

#include <cstring>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"

namespace {

constexpr CK_RV kNotInitialized = 0x190;
constexpr u32 kReadWriteSerial = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr u32 kMaxUserName = 32;

const CK_FUNCTION_LIST* Functions() { return HelperPkcs11GetFunctions(); }

bool GetSessionState(u32 session, CK_SESSION_INFO* info) {
  const CK_FUNCTION_LIST* f = Functions();
  return session && f && f->C_GetSessionInfo && f->C_GetSessionInfo(session, info) == CKR_OK;
}

// The two texts are equal and the name ends within the bound.
bool SameName(const char16_t* name, u32 length, const char16_t* known) {
  u32 i = 0;
  for (; i < length && known[i]; ++i) {
    if (name[i] != known[i]) return false;
  }
  return i == length && known[i] == 0;
}

}  // namespace

u32 CMiniDriverContext::RoleOfSlot(u32 slot) const {
  const u32 first = binding.firstSlot;
  const u32 count = binding.slotCount;
  if (slot < first || slot - first >= count) return ROLE_EVERYONE;
  if (slot == first) return ROLE_USER;
  if (dotNetModel && slot == first + count - 1) return ROLE_ADMIN;
  return slot - first + 2;
}

u32 CMiniDriverContext::SlotOfRole(u32 role) const {
  const u32 first = binding.firstSlot;
  const u32 count = binding.slotCount;
  if (role == ROLE_EVERYONE || first == 0 || count == 0) return 0;
  if (role == ROLE_USER) return first;
  // Without its own slot the administrator logs in as security officer on
  // the user's slot.
  if (role == ROLE_ADMIN) return dotNetModel ? first + count - 1 : first;
  u32 slot = 0;
  if (role <= kMaxPinId) {
    if (!dotNetModel && role - 2 < count) slot = first + role - 2;
    if (dotNetModel && role - 1 < count) slot = first + role - 2;
  }
  if (slot != 0) return slot;
  if (!dotNetModel && count > 2) {
    slot = first + count - 2;
  } else if (count > 1) {
    slot = first + count - 1;
  }
  TraceMessage("MD - Unknown role %u, will map to slot %u", role, slot);
  return slot;
}

u32 CMiniDriverContext::GetSession(u32 role, u32* session, u32* userType) {
  TraceMessage("MD - Get session (%u)", role);
  if (session) *session = 0;
  if (userType) *userType = role == ROLE_ADMIN ? CKU_SO : CKU_USER;
  if (role > kMaxPinId) {
    TraceMessage("MD - Unsupported role");
    return SCARD_E_INVALID_PARAMETER;
  }
  const u32 slot = SlotOfRole(role);
  if (slot == 0) {
    TraceMessage("MD - Failed to get slot from role");
    return SCARD_E_INVALID_PARAMETER;
  }
  u32& held = binding.session[role];
  if (held == 0) {
    const CK_FUNCTION_LIST* f = Functions();
    CK_SESSION_HANDLE opened = 0;
    const CK_RV rv = f && f->C_OpenSession
                         ? f->C_OpenSession(slot, kReadWriteSerial, nullptr, nullptr, &opened)
                         : kNotInitialized;
    if (rv != CKR_OK || opened == 0) {
      TraceMessage("MD - Failed to open session for slot %u", slot);
      return SCARD_E_INVALID_PARAMETER;
    }
    held = opened;
  }
  if (session) *session = held;
  return SCARD_S_SUCCESS;
}

u32 CMiniDriverContext::GetSessionForUser(const char16_t* user, u32* session, u32* userType) {
  if (session) *session = 0;
  u32 role = 0;
  const u32 rv = MiniDriverRoleFromName(user, &role);
  if (rv != SCARD_S_SUCCESS) return rv;
  u32 type = 0;
  const u32 result = GetSession(role, session, &type);
  if (userType) *userType = type;
  return result;
}

u32 CMiniDriverContext::GetWriteSession(u32 role) {
  u32 admin = 0;
  const bool opened = GetSession(ROLE_ADMIN, &admin, nullptr) == SCARD_S_SUCCESS;
  if (role == ROLE_ADMIN) return opened ? admin : 0;
  if (opened && MiniDriverSessionLoggedIn(admin, nullptr)) return admin;
  u32 own = 0;
  return GetSession(role, &own, nullptr) == SCARD_S_SUCCESS ? own : 0;
}

bool CMiniDriverContext::LoginState(u32 elementRole, bool* admin, bool* user) {
  CK_SESSION_INFO info{};
  u32 session = 0;
  const bool adminIn = GetSession(ROLE_ADMIN, &session, nullptr) == SCARD_S_SUCCESS &&
                       GetSessionState(session, &info) && info.state == CKS_RW_SO_FUNCTIONS;
  const u32 userRole = elementRole == ROLE_ADMIN ? ROLE_USER : elementRole;
  session = 0;
  const bool userIn = GetSession(userRole, &session, nullptr) == SCARD_S_SUCCESS &&
                      GetSessionState(session, &info) && info.state == CKS_RW_USER_FUNCTIONS;
  if (admin) *admin = adminIn;
  if (user) *user = userIn;
  return adminIn || userIn;
}

CK_RV CMiniDriverContext::ReadTokenTexts() {
  const u32 slot = binding.firstSlot;
  const CK_RV rv = HelperPkcs11ReadSerialObject(slot, binding.serialNumber, sizeof binding.serialNumber,
                                                binding.modelText, sizeof binding.modelText);
  if (rv != CKR_OK) return rv;
  HelperPkcs11GetSlotDescription(slot, binding.readerName, sizeof binding.readerName);
  HelperPkcs11GetTokenLabel(slot, binding.tokenLabel, sizeof binding.tokenLabel, true);
  return CKR_OK;
}

void CMiniDriverContext::CloseSessions() {
  const CK_FUNCTION_LIST* f = Functions();
  for (u32& session : binding.session) {
    if (session && f && f->C_CloseSession) f->C_CloseSession(session);
    session = 0;
  }
}

u32 MiniDriverRoleFromName(const char16_t* name, u32* role) {
  if (role) *role = 0;
  if (!name || !role) return SCARD_E_INVALID_PARAMETER;
  // Never read beyond one character past the longest name allowed.
  u32 length = 0;
  while (length <= kMaxUserName && name[length]) ++length;
  if (length > kMaxUserName) return SCARD_E_INVALID_PARAMETER;
  char shown[4 * kMaxUserName + 1] = {};
  WideToUtf8Buffer(name, shown, sizeof shown);
  TraceMessage("MD - User '%s'", shown);
  if (SameName(name, length, kCardUserEveryone)) {
    *role = ROLE_EVERYONE;
  } else if (SameName(name, length, kCardUserAdmin)) {
    *role = ROLE_ADMIN;
  } else if (SameName(name, length, kCardUserUser)) {
    *role = ROLE_USER;
  } else {
    return SCARD_E_INVALID_PARAMETER;
  }
  return SCARD_S_SUCCESS;
}

bool MiniDriverSessionLoggedIn(u32 session, bool* userState) {
  if (userState) *userState = false;
  CK_SESSION_INFO info{};
  if (!GetSessionState(session, &info)) return false;
  const u32 state = info.state;
  if (userState) *userState = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

CK_RV MiniDriverLogin(CMiniDriverContext* /*context*/, u32 session, u32 userType, const u8* pin, u32 length) {
  const CK_FUNCTION_LIST* f = Functions();
  if (!f || !f->C_Login) return kNotInitialized;
  u8* data = const_cast<u8*>(pin);
  CK_RV rv = f->C_Login(session, userType, data, length);
  if (rv == CKR_USER_ANOTHER_ALREADY_LOGGED_IN) {
    TraceMessage("MD - Another user logged in, so automatic logout and retry");
    if (f->C_Logout) f->C_Logout(session);
    rv = f->C_Login(session, userType, data, length);
  }
  if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
  if (rv == CKR_OK) {
    CK_SESSION_INFO info{};
    GetSessionState(session, &info);
    TraceMessage("MD - Slot %u logged in", static_cast<u32>(info.slotID));
  }
  return rv;
}
