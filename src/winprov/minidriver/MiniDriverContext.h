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
struct MiniDriverElement;
struct CertificateRecord;

constexpr u32 kMiniDriverRoles = 8;
constexpr u32 kMiniDriverTextSize = 33;
constexpr u32 kMiniDriverReaderNameSize = 65;
constexpr u32 kMiniDriverMaxPin = 64;

constexpr u32 kMiniDriverAgreements = 8;
constexpr u32 kMiniDriverMaxPoint = 1 + 2 * 66;

// A key agreement in progress: the container whose private key agrees and
// the peer's uncompressed point; free while peerLength is 0. The derivation
// parameters are read again by every derivation, so none are kept.
struct MiniDriverAgreement {
  u32 container;
  u32 peerBits;
  u32 peerLength;
  u8 peerPoint[kMiniDriverMaxPoint];
};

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
  MiniDriverAgreement agreement[kMiniDriverAgreements];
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

  // ---- the element list (MiniDriverContextFiles.cpp) ----
  // A block of the caller's allocator, zero-filled; null when none.
  void* Alloc(u32 size);
  void Free(void* block);
  char* CopyText(const char* text);
  // A new file (file set) or directory (file null) element with a copy of
  // the content; null when a block cannot be had.
  MiniDriverElement* NewFileElement(const char* directory, const char* file, u32 access, const u8* content,
                                    u32 length);
  MiniDriverElement* NewContainerElement(u32 role, u32 index, u32 flags, u32 keySpec, u32 keyBits,
                                         const u8* keyId, u32 keyIdLength, const char* name);
  void FreeElement(MiniDriverElement* element);
  // Replaces an element of the same identity; false when the list cannot grow.
  bool AddElement(MiniDriverElement* element);
  // Takes it out of the list and frees it.
  void RemoveElement(MiniDriverElement* element);
  void FreeElements();
  MiniDriverElement* FindFile(const char* directory, const char* file);
  MiniDriverElement* FindDirectory(const char* directory);
  // Cursors start at 0.
  MiniDriverElement* NextFileInDirectory(const char* directory, u32* cursor);
  MiniDriverElement* NextSubdirectory(const char* directory, u32* cursor);
  MiniDriverElement* NextContainer(u32* cursor);
  // keySpec 0: any.
  MiniDriverElement* FindContainer(u32 index, u32 keySpec);
  MiniDriverElement* FindContainerByKeyId(const u8* keyId, u32 length);
  bool NameExists(const char* directory, const char* file);
  bool MayCreate(const MiniDriverElement* element);
  bool MayModify(const MiniDriverElement* element);
  bool MayRead(const MiniDriverElement* element);
  bool MayUseKey(const MiniDriverElement* element);
  void DumpElements();

  // ---- the stored file system (MiniDriverContextStorage.cpp) ----
  u32 FindStorageObject(u32 session, u32 role, bool isPrivate, bool create);
  // The padded value in a block of the caller's allocator.
  bool EncodeStorage(u32 role, bool isPrivate, u8** value, u32* length);
  // Whether the object's selection holds something the next load would not
  // rebuild by itself.
  bool StorageNeeded(u32 role, bool isPrivate);
  bool DecodeStorage(u32 role, bool isPrivate, const u8* data, u32 length);
  bool StoreFileSystem(u32 role);
  bool LoadFileSystem(u32 role);
  void ReloadFileSystem();
  void AddDefaultFiles();
  bool CardIdentifier(u8 out[16]);
  // An SCARD code; c and p of the counter.
  u32 ReadUpdateCounter(u32* c, u32* p, u32* valueLength);
  void CheckFreshness(bool change);
  // The rules that leave an element out of every stored object.
  bool LeftOutOfStorage(const MiniDriverElement* element, bool log);

  // ---- containers and the map (MiniDriverContextContainers.cpp) ----
  bool BuildContainerMap(MiniDriverElement* map, bool create);
  bool LoadContainerMap(MiniDriverElement* map);
  u32 AddKeyContainers(MiniDriverElement* map);
  MiniDriverElement* AddContainer(const u8* certificate, u32 certificateLength, u32 role, u32 index, u32 keySpec,
                                  u32 keyBits, const char* name);
  bool AddCertificateFile(const u8* certificate, u32 certificateLength, u32 role, u32 index, u32 keySpec,
                          u32 keyBits);
  bool AppendMapRecord(MiniDriverElement* map, u32 record, const char* name, u32 keySpec, u32 keyBits,
                       u8 flags);
  bool KeyIdFromCertificate(MiniDriverElement* container, const u8* certificate, u32 length);
  bool KeyIdFromName(MiniDriverElement* container, const char* name);
  bool KeyIdExists(const u8* keyId, u32 length);
  // Into a 64-byte buffer; *length 0 when none is free.
  void NewKeyId(u32 index, u32 keySpec, u8* keyId, u32* length);
  // The handles of the objects made (0 where unknown) go to created[0..1].
  u32 GenerateKey(MiniDriverElement* container, u32* created);
  u32 ImportKey(MiniDriverElement* container, const u8* data, u32 length, u32* created);
  u32 DeleteKeyObjects(const MiniDriverElement* container);
  u32 FindKeyObject(const MiniDriverElement* container, u32 objectClass, u32* session);
  u32 EncodePublicKey(const MiniDriverElement* container, u8** blob, u32* length);
  bool IsKeySpecSupported(u32 keySpec);
  // A new block of the caller's allocator with the token's certificate.
  bool ReadCertificateFile(const MiniDriverElement* file, u8** data, u32* length);
  bool WriteCertificateFile(MiniDriverElement* file, u32 index, u32 keySpec, const u8* data, u32 length);
  bool DeleteCertificateFile(const char* file, u32 index, u32 keySpec);
  void RegisterCertificates(const u8* only, u32 onlyLength);
  void RenameKeyIds(const MiniDriverElement* map);

  // ---- session PINs (MiniDriverContextPins.cpp) ----
  // A session PIN is the PIN sealed (AES-GCM) under the process's random
  // key: opaque to the caller, valid while the process lives, and a changed
  // byte never opens. The block is the caller's allocator's; SCARD codes.
  u32 EncryptSessionPin(const u8* pin, u32 length, u8** sessionPin, u32* sessionLength);
  // Into pin (kMiniDriverMaxPin bytes).
  u32 DecryptSessionPin(const u8* sessionPin, u32 sessionLength, u8* pin, u32* length);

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
