// CMiniDriverContext: what the minidriver keeps for one CARD_DATA of its
// caller. The caller's allocator gives its memory, zero-filled, so the
// record holds only plain values; it lives until the last deletion of the
// records that share it.
//
// A bound card is `slotCount` consecutive PKCS#11 slots from `firstSlot`,
// one per PIN of its profile. The minidriver speaks of roles (PIN ids): 0
// everyone, 1 user, 2 administrator, 3 to 7 further PINs. The context maps
// roles to slots and back, keeps one PKCS#11 session per role and reads the
// texts of its token.
//
// Log tag "MD".
#pragma once

#include <type_traits>

#include "cards/ReaderExtern.h"
#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "platform/CardData.h"
#include "system/OsTime.h"

struct MiniDriverSettings;

constexpr u32 kMiniDriverRoles = 8;
constexpr u32 kMiniDriverTextSize = 33;
constexpr u32 kMiniDriverReaderNameSize = 65;

// What ties a context to its token; cleared as a whole when the token goes.
struct MiniDriverTokenBinding {
  ExternalSlotRecord slotRecord;  // kind 0 and the caller's PC/SC handles
  CK_SLOT_INFO slotInfo;
  CK_TOKEN_INFO tokenInfo;
  u32 slotCount;
  u32 firstSlot;  // 0: no token bound
  char readerName[kMiniDriverReaderNameSize];
  char modelText[kMiniDriverTextSize];
  char tokenLabel[kMiniDriverTextSize];
  char serialNumber[kMiniDriverTextSize];
  u32 session[kMiniDriverRoles];  // 0: none open
  u32 agreement[kMiniDriverRoles];
};

class CMiniDriverContext {
 public:
  // The role of a slot of the card (0 for a slot outside it), and back (0
  // when the card has no slot for it).
  u32 RoleOfSlot(u32 slot) const;
  u32 SlotOfRole(u32 role) const;
  // The role's session, opened on its slot at the first need; the user type
  // of its login (0 security officer for role 2, else 1) when asked. An SCARD
  // code.
  u32 GetSession(u32 role, u32* session, u32* userType);
  // GetSession of the role that the user name names.
  u32 GetSessionForUser(const char16_t* user, u32* session, u32* userType);
  // The administrator's session while it is logged in (or for role 2), else
  // the role's own; 0 when none opens.
  u32 GetWriteSession(u32 role);
  // Whether the administrator, and the user of the element's role, are
  // logged in; true when either is.
  bool LoginState(u32 elementRole, bool* admin, bool* user);
  // Reader name, model, label and serial number of the bound token; a
  // PKCS#11 code.
  CK_RV ReadTokenTexts();
  // Closes the eight role sessions.
  void CloseSessions();

  CARD_DATA* cardData;  // the record last used with the context
  u32 useCount;         // acquisitions minus deletions
  OsTimeRecord lastUse;
  MiniDriverSettings* settings;
  bool cardcfOnToken;  // the cache file is the token's update counter
  bool dotNetModel;    // the model text holds ".NET"
  CARD_CAPABILITIES capabilities;
  CARD_KEY_SIZES keySizes;
  u32 freeSpace;
  u32 readOnlyMode;
  u32 cacheMode;
  u32 x509Enrollment;
  PIN_INFO pinInfo[kMiniDriverRoles];
  PIN_SET pinList;
  u32 pinStrength[kMiniDriverRoles];
  u32 authenticated;  // bit r: role r logged in through this context
  u32 publicLoaded;
  u32 privateLoaded;
  void* parentWindow;
  char* pinContext;  // the caller's allocator
  u32 challengeIssued;
  u32 updateCount;  // 0xFFFFFFFF before the first check
  u32 updateTime;
  u32 releasedMark;  // kMiniDriverReleasedMark while automatically released
  MiniDriverTokenBinding binding;
  void** elements;  // the file system, from the caller's allocator
  u32 elementCount;
  u32 elementCapacity;
};
static_assert(std::is_trivially_default_constructible_v<CMiniDriverContext> &&
                  std::is_trivially_destructible_v<CMiniDriverContext>,
              "the caller's zero-filled memory is the whole record");

// The mark of an automatically released context.
constexpr u32 kMiniDriverReleasedMark = 0x52454C44;

// The role of a user name: "anonymous" 0, "user" 1, "admin" 2, exactly; an
// SCARD code.
u32 MiniDriverRoleFromName(const char16_t* name, u32* role);
// The session's state is a logged-in one (1, 3 or 4); *userState tells
// whether it is a user's (1 or 3).
bool MiniDriverSessionLoggedIn(u32 session, bool* userState);
// C_Login on the session; another user's login is logged out once and the
// login retried, and "already logged in" counts as success.
CK_RV MiniDriverLogin(CMiniDriverContext* context, u32 session, u32 userType, const u8* pin, u32 length);
