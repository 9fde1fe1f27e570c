// The Gemalto IDPrime .NET card: its files, key containers and PINs live in
// a card-resident service, the card module "MSCM", whose methods are called
// by remote invocation (one command APDU, or a run of chunk APDUs, per
// call). The card answers with the marshalled return value or with an
// exception of the .NET runtime. Every operation of the card object is one
// such call or a short sequence of them.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypeDotNet = 4;

// An input longer than the key.
constexpr CK_RV CKR_DATA_LEN_RANGE_CARD = 0x21;

// Number of CAPI key containers a card holds.
constexpr u32 kDotNetContainers = 15;
// Longest path text a card operation builds.
constexpr u32 kDotNetPathMax = 259;
// Room of a directory listing.
constexpr u32 kDotNetListRoom = 16384;

// Method codes of the card-module service.
enum DotNetMethod : u16 {
  kDotNetExternalAuthenticate = 0x24FE,
  kDotNetForceGarbageCollector = 0x3D38,
  kDotNetGetCapiContainer = 0x9B2E,
  kDotNetGetCardProperty = 0x8187,
  kDotNetGetChallenge = 0xFA3B,
  kDotNetGetRoleChallenge = 0x8F0B,
  kDotNetGetContainerProperty = 0x279C,
  kDotNetGetFiles = 0xE72B,
  kDotNetAuthenticate = 0x5177,
  kDotNetGetTriesRemaining = 0x6D08,
  kDotNetGetVersion = 0xDEEC,
  kDotNetPrivateKeyDecrypt = 0x6144,
  kDotNetQueryFreeSpace = 0x00E5,
  kDotNetQueryKeySizes = 0x5EE4,
  kDotNetReadFile = 0x744C,
  kDotNetChangeAuthenticator = 0x9967,
  kDotNetChangeReferenceData = 0xE08A,
  kDotNetSetCardProperty = 0xB0E4,
  kDotNetSetContainerProperty = 0x98D1,
  kDotNetVerifyPin = 0x506B,
  kDotNetWriteFile = 0xF20E,
  kDotNetCreateCapiContainer = 0x0234,
  kDotNetCreateDirectory = 0xACE9,
  kDotNetCreateFile = 0xBEF1,
  kDotNetDeauthenticate = 0xBD7B,
  kDotNetDeleteCapiContainer = 0xF152,
  kDotNetDeleteDirectory = 0x9135,
  kDotNetDeleteFile = 0x6E2B,
};

// Namespace and type codes of answers.
constexpr u32 kDotNetNamespaceSystem = 0x00D25D1C;
constexpr u32 kDotNetNamespaceFileSystem = 0x00D5E6DB;
constexpr u16 kDotNetTypeByteArray = 0x45A3;
constexpr u16 kDotNetTypeInt32 = 0x61C0;
constexpr u16 kDotNetTypeInt32Array = 0x61C1;
constexpr u16 kDotNetTypeString = 0x1127;
constexpr u16 kDotNetTypeStringArray = 0x1128;

// Exception type codes that make the card collect its garbage.
constexpr u16 kDotNetExceptionIO = 0x3BBE;
constexpr u16 kDotNetExceptionCryptographic = 0x8FEB;
constexpr u16 kDotNetExceptionOutOfMemory = 0xE14E;
constexpr u16 kDotNetExceptionUnauthorizedAccess = 0x4697;

// The exception of a type code: its name (null for an unknown code) and
// its CK_RV.
const char* DotNetExceptionName(u16 type);
CK_RV DotNetExceptionResult(u16 type);

// PIN kinds and the card's role numbers.
u8 DotNetPinKindToRole(u8 kind);
u8 DotNetRoleToPinKind(u8 role);
// The 3 access-rule bytes (administrator, user, everyone) of a file made
// with the three access conditions (PIN kinds).
void DotNetAccessRules(const u8* conditions, u8 rules[3]);

class CCardDotNet : public CCard {
 public:
  explicit CCardDotNet(CReader* reader);
  ~CCardDotNet() override;

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  // The ATR row is applied and the card's version read.
  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  void SetPinTries(const PinRef* pin, u32 tries) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV ExternalAuthenticateRecord(const ByteString* cryptogram) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  CK_RV CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                        CardPath* path) override;
  CK_RV CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV DeleteFile(const CardPath* path, PinRef* pin) override;
  CK_RV EraseCard(PinRef* pin) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV WriteFile(CardPath* path, const ByteString* data, PinRef* pin) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  CK_RV GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) override;
  CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                ByteString* output) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;

  // ---- the family's own operations ----
  virtual CK_RV RefreshCardInfo(bool querySpace);
  virtual CK_RV WriteCardId(const char* text, u32 length, PinRef* pin);
  virtual CK_RV GenerateSoftwareKey(CardKeyPair* key);
  virtual bool FileExists(const char* path);
  // The CK_RV of an exception's type code; *name (may be null) gets its
  // name or null.
  virtual CK_RV MapException(u16 type, const char** name);

  // One method call: the header and the arguments go out, the answer (cut
  // to *answerLength, its room on entry) comes back.
  CK_RV Invoke(u16 method, const u8* arguments, u32 length, u8* answer, u32* answerLength);
  CK_RV ForceGarbageCollection();
  CK_RV QueryFreeSpace(u32* numbers, u32 count);
  CK_RV QueryKeySizes(u32* numbers, u32 count);

  // ---- one wrapper per card-module method ----
  CK_RV ModuleExternalAuthenticate(const u8* response, u32 length);
  CK_RV GetCapiContainer(u8 container, u8* value, u32* length);
  CK_RV GetCardProperty(u8 property, u8 flags, u8* value, u32* length);
  CK_RV ModuleGetChallenge(u8* challenge, u32 wanted);
  CK_RV GetRoleChallenge(u8 role, u8* challenge, u32 wanted);
  CK_RV GetContainerProperty(u8 container, u8 property, u8 flags, u8* value, u32* length);
  // The names of a directory, each followed by a zero byte, in a
  // zero-filled list of `room` bytes.
  CK_RV GetFiles(const char* directory, char* list, u32 room);
  // Without an answer buffer the answer's value is not wanted.
  CK_RV Authenticate(u8 mode, u8 role, const u8* data, u32 length, u8* value, u32* valueLength);
  CK_RV GetTriesRemaining(u8 role, u32* tries);
  CK_RV ModuleGetVersion(char* text, u32 room);
  CK_RV PrivateKeyDecrypt(u8 container, u8 keySpec, const u8* data, u32 length, u8* out, u32* outLength);
  CK_RV ReadCardFile(const char* path, u8* buffer, u32* length);
  CK_RV ChangeAuthenticator(u8 mode, u8 role, const u8* oldValue, u32 oldLength, u8 target,
                            const u8* newValue, u32 newLength, i32 maxTries);
  CK_RV ChangeReferenceData(u8 mode, u8 role, const u8* oldValue, u32 oldLength, const u8* newValue,
                            u32 newLength);
  // A byte-array answer is copied back into the value, cut to *answerRoom
  // (null: none wanted), which receives its length.
  CK_RV SetCardProperty(u8 property, u8* value, u32 length, u8 flags, u32* answerRoom);
  CK_RV SetContainerProperty(u8 container, u8 property, u8* value, u32 length, u8 flags, u32* answerRoom);
  CK_RV ModuleVerifyPin(u8 role, const u8* pin, u32 length);
  CK_RV WriteCardFile(const char* path, const u8* data, u32 length);
  CK_RV CreateCapiContainer(u8 container, bool import, u8 keySpec, u32 bits, const u8* blob, u32 length);
  CK_RV ModuleCreateDirectory(const char* path, const u8* rules, u32 length);
  CK_RV ModuleCreateFile(const char* path, const u8* rules, u32 length, u32 initialSize);
  CK_RV Deauthenticate(u8 role);
  CK_RV DeleteCapiContainer(u8 container);
  CK_RV ModuleDeleteDirectory(const char* path);
  CK_RV ModuleDeleteFile(const char* path);

  // ---- helpers of the .NET card profile ----
  void ClearContainerCache();
  static void GetDirectoryPath(char* buffer, u32 room);
  // "mscp\vmqNN" (the index's last two digits), "mscp\vmqinfo" for -1;
  // empty when the room is not larger than 13.
  static void GetDataFilePath(i32 index, char* buffer, u32 room);
  static u32 GetContainerIndex(const CardPath* path) { return path ? (path->reference >> 8) & 0xFF : 0; }
  static u8 RoleToPinKind(u8 role) { return DotNetRoleToPinKind(role); }
  static bool PathEquals(const CardPath* path, const char* text);
  // The path text of a CardPath; empty when it does not fit.
  static void PathText(const CardPath* path, char (&text)[kDotNetPathMax + 1]);

  // The names the .NET card profile calls them by: files by path text
  // (certificate and data files compressed when that pays), directory
  // listings (null: the root), a card property, the card identifier, the
  // data file names (false when the buffer is short).
  CK_RV ReadFile(const char* path, u8* buffer, u32* length);
  CK_RV WriteFile(const char* path, const u8* data, u32 size);
  CK_RV ListDirectory(const char* folder, char* buffer, u32 capacity) {
    return GetFiles(folder ? folder : "", buffer, capacity);
  }
  CK_RV SetProperty(u8 property, u8* data, u32 length, u8 flags, u32* answerRoom) {
    return SetCardProperty(property, data, length, flags, answerRoom);
  }
  using CCard::SetSerialNumber;
  CK_RV SetSerialNumber(const u8* data, u32 length, PinRef* pin) {
    return WriteCardId(reinterpret_cast<const char*>(data), length, pin);
  }
  // The card keeps no file contents between calls: nothing to empty.
  void ClearFileCache() {}
  static bool GetCustomFileName(i32 index, char* buffer, u32 capacity) {
    GetDataFilePath(index, buffer, capacity);
    return buffer && capacity && buffer[0];
  }

  u32 KeySizeMinimum() const { return keyMin_; }
  u32 KeySizeMaximum() const { return keyMax_; }

 private:
  struct KeyCache {
    u8 flag;
    u32 bits;
    u8 modulus[kKeyValueLarge];
    u32 exponentLength;
    u8 exponent[4];
  };
  struct ContainerCache {
    u8 loaded;
    u8 role;
    KeyCache keys[2];  // exchange (1), signature (2)
  };

  // Answer checks shared by the wrappers.
  CK_RV CheckNoValue(const u8* answer, u32 length, u32 exceptionNamespace, const char* bad);
  CK_RV ByteArrayCall(u16 method, const u8* arguments, u32 argLength, u8* value, u32* valueLength,
                      const char* failed, const char* bad, u32 exceptionNamespace, bool mapOthers);
  CK_RV NoValueCall(u16 method, const u8* arguments, u32 argLength, u32 exceptionNamespace,
                    const char* failed, const char* bad);
  CK_RV NumberArray(u16 method, u32* numbers, u32 count, u32 room, bool fillUnknown, const char* failed,
                    const char* bad);
  CK_RV SetPropertyCall(u16 method, const u8* head, u32 headLength, u8* value, u32 length, u8 flags,
                        u32* answerRoom, bool card);
  // PIN presentation before an operation that needs it.
  CK_RV PresentPin(PinRef* pin, const char* failed);
  CK_RV LoadContainer(u8 container);
  void TriesAfterFailure(PinRef* pin, CK_RV* rv);

  u32 keyMin_ = 0;
  u32 keyMax_ = 0;
  u32 keyIncrement_ = 0;
  u32 keyDefault_ = 0;
  ContainerCache* containers_;
  // Exceptions raised while the card collects garbage or refreshes its
  // information do not start another collection.
  bool recovering_ = false;
};
