// CSerializePKCS11: PKCS#11 calls between processes. A client turns each
// call into items and sends them with Call; the serving process reads the
// items back in ReceiveCommand and runs the call on its own function list.
//
// Sessions cross as extern handles: the index + 1 of an entry in the calling
// connection's session table, which maps it to the serving process's own
// session. Object handles, slot ids and mechanism types cross unchanged.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/Trace.h"
#include "core/Types.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/Serialize.h"

struct CK_FUNCTION_LIST;
class CConfig;

// Call numbers: component 1, function byte as below.
namespace pkcs11call {
constexpr u32 kBase = 0x100;
constexpr u32 kInitialize = 0x101;
constexpr u32 kFinalize = 0x102;
constexpr u32 kReinitialize = 0x103;
constexpr u32 kGetInfo = 0x104;
constexpr u32 kGetSlotList = 0x106;
constexpr u32 kGetSlotInfo = 0x107;
constexpr u32 kGetTokenInfo = 0x108;
constexpr u32 kGetMechanismList = 0x109;
constexpr u32 kGetMechanismInfo = 0x10A;
constexpr u32 kInitToken = 0x10B;
constexpr u32 kResetToken = 0x10C;
constexpr u32 kInitPIN = 0x10D;
constexpr u32 kSetPIN = 0x10E;
constexpr u32 kOpenSession = 0x110;
constexpr u32 kCloseSession = 0x111;
constexpr u32 kCloseAllSessions = 0x112;
constexpr u32 kGetSessionInfo = 0x113;
constexpr u32 kGetOperationState = 0x114;
constexpr u32 kSetOperationState = 0x115;
constexpr u32 kLogin = 0x116;
constexpr u32 kLogout = 0x117;
constexpr u32 kCreateObject = 0x118;
constexpr u32 kCopyObject = 0x119;
constexpr u32 kDestroyObject = 0x11A;
constexpr u32 kGetObjectSize = 0x11B;
constexpr u32 kGetAttributeValue = 0x11C;
constexpr u32 kSetAttributeValue = 0x11D;
constexpr u32 kFindObjectsInit = 0x11E;
constexpr u32 kFindObjects = 0x11F;
constexpr u32 kFindObjectsFinal = 0x120;
constexpr u32 kEncryptInit = 0x121;
constexpr u32 kEncrypt = 0x122;
constexpr u32 kEncryptUpdate = 0x123;
constexpr u32 kEncryptFinal = 0x124;
constexpr u32 kDecryptInit = 0x125;
constexpr u32 kDecrypt = 0x126;
constexpr u32 kDecryptUpdate = 0x127;
constexpr u32 kDecryptFinal = 0x128;
constexpr u32 kDigestInit = 0x129;
constexpr u32 kDigest = 0x12A;
constexpr u32 kDigestUpdate = 0x12B;
constexpr u32 kDigestKey = 0x12C;
constexpr u32 kDigestFinal = 0x12D;
constexpr u32 kSignInit = 0x12E;
constexpr u32 kSign = 0x12F;
constexpr u32 kSignUpdate = 0x130;
constexpr u32 kSignFinal = 0x131;
constexpr u32 kSignRecover = 0x132;
constexpr u32 kSignRecoverInit = 0x133;
constexpr u32 kVerifyInit = 0x134;
constexpr u32 kVerify = 0x135;
constexpr u32 kVerifyUpdate = 0x136;
constexpr u32 kVerifyFinal = 0x137;
constexpr u32 kVerifyRecoverInit = 0x138;
constexpr u32 kVerifyRecover = 0x139;
constexpr u32 kGenerateKey = 0x13E;
constexpr u32 kGenerateKeyPair = 0x13F;
constexpr u32 kWrapKey = 0x140;
constexpr u32 kUnwrapKey = 0x141;
constexpr u32 kDeriveKey = 0x142;
constexpr u32 kSeedRandom = 0x143;
constexpr u32 kGenerateRandom = 0x144;
constexpr u32 kWaitForSlotEvent = 0x145;
constexpr u32 kHasNewEvent = 0x146;
constexpr u32 kUnlockPIN = 0x147;
constexpr u32 kGenerateChallenge = 0x148;
constexpr u32 kSetTokenTimeout = 0x149;
constexpr u32 kSetVariable = 0x14A;
constexpr u32 kGetVariable = 0x14B;
constexpr u32 kSetTraceCallback = 0x14C;
constexpr u32 kApplicationTrace = 0x14D;
constexpr u32 kPingPong = 0x14E;
}  // namespace pkcs11call

// A recorded request as a client sent it (with or without the TCP length
// prefix, plain or connection header): when it is a call that carries PINs
// (login, PIN and token initialisation, PIN change), its blob and text
// values are overwritten with '*', the whole rest of it when its items do
// not read. Other bytes stay as they are.
void SerializePkcs11MaskPins(u8* bytes, u32 length);

// One entry of a connection's session table; a local session of 0 is free.
struct SessionMapEntry {
  u32 localSession = 0;
  u32 slotId = 0;
};

class CSerializePKCS11 : public CSerialize {
 public:
  CSerializePKCS11();
  ~CSerializePKCS11() override;

  // CSerialize::Initialize, then the function list (serving side) and the
  // client's "PKCS11" options.
  bool InitializePkcs11(CConfig* config, bool server, bool noTransport, const CK_FUNCTION_LIST* functions);
  // The list the serving side calls (a test may bind one without Initialize).
  void SetFunctionList(const CK_FUNCTION_LIST* functions) { functions_ = functions; }
  const CK_FUNCTION_LIST* GetFunctionList() const { return functions_; }

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  // After a failed call the reopened connection is also greeted and
  // initialised before other calls go through it.
  bool Reconnect(bool retry) override;
  const char* GetCallName(u32 callNumber) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;

  // ---- client operations ----
  virtual CK_RV C_Initialize(void* initArgs);
  virtual CK_RV C_Finalize(void* reserved);
  virtual CK_RV C_Reinitialize(CK_SLOT_ID slotId);
  virtual CK_RV C_GetInfo(CK_INFO* info);
  virtual CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count);
  virtual CK_RV C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
  virtual CK_RV C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info);
  virtual CK_RV C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count);
  virtual CK_RV C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  virtual CK_RV C_InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label);
  virtual CK_RV C_ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength);
  virtual CK_RV C_InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength);
  virtual CK_RV C_SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin,
                         CK_ULONG newLength);
  virtual CK_RV C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                              CK_SESSION_HANDLE* session);
  virtual CK_RV C_CloseSession(CK_SESSION_HANDLE session);
  virtual CK_RV C_CloseAllSessions(CK_SLOT_ID slotId);
  virtual CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
  virtual CK_RV C_GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength);
  virtual CK_RV C_SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                                    CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);
  virtual CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength);
  virtual CK_RV C_Logout(CK_SESSION_HANDLE session);
  virtual CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                               CK_OBJECT_HANDLE* object);
  virtual CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                             CK_ULONG count, CK_OBJECT_HANDLE* newObject);
  virtual CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  virtual CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);
  virtual CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                    CK_ULONG count);
  virtual CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                    CK_ULONG count);
  virtual CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count);
  virtual CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                              CK_ULONG* count);
  virtual CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session);
  virtual CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_Encrypt(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted,
                          CK_ULONG* encryptedLength);
  virtual CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                                CK_ULONG* encryptedLength);
  virtual CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength);
  virtual CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_Decrypt(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data,
                          CK_ULONG* dataLength);
  virtual CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                                CK_ULONG* partLength);
  virtual CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength);
  virtual CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism);
  virtual CK_RV C_Digest(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest,
                         CK_ULONG* digestLength);
  virtual CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  virtual CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
  virtual CK_RV C_DigestFinal(CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength);
  virtual CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_Sign(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                       CK_ULONG* signatureLength);
  virtual CK_RV C_SignUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  virtual CK_RV C_SignFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength);
  virtual CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_SignRecover(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                              CK_ULONG* signatureLength);
  virtual CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                         CK_ULONG signatureLength);
  virtual CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  virtual CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength);
  virtual CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data,
                                CK_ULONG* dataLength);
  virtual CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                              CK_ULONG count, CK_OBJECT_HANDLE* key);
  virtual CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                  CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                  CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                  CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  virtual CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                          CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength);
  virtual CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                            CK_OBJECT_HANDLE unwrappingKey, u8* wrapped, CK_ULONG wrappedLength,
                            CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key);
  virtual CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                            CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key);
  virtual CK_RV C_SeedRandom(CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength);
  virtual CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength);
  virtual CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
  virtual CK_RV C_HasNewEvent(u32* counter);
  virtual CK_RV C_UnlockPIN(CK_SESSION_HANDLE session, u8* first, CK_ULONG firstLength, u8* second,
                            CK_ULONG secondLength);
  virtual CK_RV C_AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount);
  virtual CK_RV C_RemoveExternalSlot(CK_SLOT_ID slotId);
  virtual CK_RV C_GenerateChallenge(CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength);
  virtual CK_RV C_SetTokenTimeout(CK_SLOT_ID slotId, u32 value);
  virtual CK_RV C_SetVariable(const char* name, const char* value);
  virtual CK_RV C_GetVariable(const char* name, char* buffer, u32 size);
  virtual CK_RV C_SetTraceCallback(TraceOutputCallback callback);
  virtual CK_RV C_ApplicationTrace(const char* source, const char* text);
  virtual CK_RV PingPong(u8* block, CK_ULONG* length);

  // ---- the session table of a connection (serving side) ----
  // The table is the record's context array: entry i (extern handle i + 1)
  // holds a SessionMapEntry in its first 8 bytes; the record's context
  // count is the rotating start.
  // The local session that the first tag-3 item names for this connection;
  // 0 when it names none.
  u32 MapExternSession(void* connection, u8* items, u32 length);
  u32 AddExternSession(u32 localSession, u32 slotId, void* connection);
  void RemoveExternSession(u32 localSession, void* connection);
  void CloseConnectionSessions(u32 slotId, void* connection);
  bool CloseSlotSessions(u32 slotId, void* connection);
  bool GetContextInfo(const SerializeContextEntry* entry, u32* slotId, u32* localSession) override;
  // Closes every session the connection still holds; called when its
  // record ends or is restored.
  void CloseConnectionContexts(void* connection) override;
  // Entries of a connection's table (tests and the status lines).
  std::vector<SessionMapEntry> GetSessionTable(void* connection);

  // The reply of a connection's C_GetVariable of "vemox-system-info" gets
  // this machine's description in front. Both work on the plain items, as
  // a protected payload is deciphered only on its way to the dispatcher.
  bool IsSystemInfoRequest(u32 callNumber, const u8* items, u32 length);
  void UpdateSystemInfoReply(u8* items, u32* replyLength, u32 capacity);
  // This machine's description, "|" and the text, unless the text begins
  // with it or the result would not fit size.
  static void PrependSystemInfo(char* text, u32 size);

  // The slot filter of a client's C_GetSlotList.
  void FilterSlotList(CK_SLOT_ID* slots, CK_ULONG* count);
  // The next-reconnect rule after a failed call (client side).
  void ReconnectAfterFailure(u32 callNumber, u32 result);

  // The client options (tests set them without a configuration).
  struct Options {
    bool singlePin = false;
    bool disableNonRepudiation = false;
    bool disableDuplicates = false;
    bool ignoreLogout = false;
    bool hideSessionToken = false;
    bool updateSystemInfo = true;
  };
  Options& GetOptions() { return options_; }

 protected:
  // Reopens a dead connection with its Hello; the wrapper reloads its own.
  virtual bool ReconnectTransport();

 private:
  u32 Serve(u32 callNumber, void* connection, u8* items, u32 length, u32* replyLength);
  void ReleaseOwner(u32 localSession, void* connection);
  CK_RV CloseLocal(u32 localSession);
  // Logs the connection out of the slot before its last session there ends.
  void EndLogin(void* connection, u32 slotId, u32 localSession);
  bool HoldsLogin(void* connection, u32 slotId);
  bool ReadMechanism(CK_MECHANISM* mechanism, u8* scratch, u8* items, u32 length);

  // A connection sees a token as logged in only through its own login: one
  // that another connection (or the serving process) made leaves it the
  // public view, as another process would have. True when the session's
  // token is logged in by someone else.
  bool ForeignLogin(void* connection, u32 localSession);
  // Whether another connection holds the login on the slot.
  bool OtherHoldsLogin(void* connection, u32 slotId);
  // 0 when the connection may use the object: not another connection's
  // session object, and not private in the public view; else `invalid`.
  CK_RV CheckObject(void* connection, u32 localSession, u32 object, bool foreign, CK_RV invalid);
  // After an object was made: a session object becomes the connection's
  // own; in the public view a private one is destroyed again and the
  // result becomes 0x101.
  CK_RV TakeCreated(void* connection, u32 localSession, CK_RV rv, u32 count, const u32* objects,
                    bool foreign);
  // C_FindObjects without the objects the connection may not see.
  CK_RV FindVisible(void* connection, u32 localSession, u32* list, u32 capacity, u32* count);

  const CK_FUNCTION_LIST* functions_ = nullptr;
  Options options_;
  std::atomic<i64> nextReconnect_{0};
  std::recursive_mutex tableMutex_;
  // The connection that opened each local session: a handle the serving
  // process gave out again after it ended a session by itself must not
  // reach the new owner's session through a stale entry.
  std::unordered_map<u32, void*> owners_;
  // What a connection holds in the serving process besides its sessions:
  // its initialisations of the list (its logins are in ConnectionLogins).
  // They end with the connection, as they would with a client process.
  std::unordered_map<void*, u32> initializations_;
  // The connection that made each session object.
  std::unordered_map<u32, void*> sessionObjects_;
  std::mutex mechanismMutex_;
};
