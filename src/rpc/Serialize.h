// CSerialize: the remote-call layer every interface serializer derives from.
// A client writes its arguments as tagged items into a call buffer and sends
// them through its transport with Call; a server gets frames from its
// transport (or directly, without one), and OnReceive answers them through
// the interface's ReceiveCommand.
//
// An item is [tag u8][length u32 little-endian][value]. A value that is
// absent but whose size matters (a length-only request) is [tag][size |
// 0xF0000000] without bytes. Reads find items by tag and mark the tag byte
// (tag | 0x80), so two reads of one tag return its items in the order
// written; tags from 0x80 up are found again on every read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/Event.h"
#include "core/Mutex.h"
#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/SerializeCallGate.h"

class CCommunication;
struct CommunicationCaller;
class CConfig;
class CSerializeProtection;
struct OsThread;

// Values a remote call returns besides the interface's own results.
constexpr u32 kSerializeFailed = 0x80FFFFFF;
constexpr u32 kSerializeNotReady = 0x81FFFFFF;
constexpr u32 kSerializeMoreParts = 0x82FFFFFF;

// Function bytes the remote-call layer keeps for itself in every component.
constexpr u32 kSerializeHello = 0x00;
constexpr u32 kSerializeStatus = 0xFA;
constexpr u32 kSerializeNextPart = 0xFB;
constexpr u32 kSerializeLastChunk = 0xFC;
constexpr u32 kSerializeChunk = 0xFD;
constexpr u32 kSerializeWorkerResult = 0xFE;
constexpr u32 kSerializeGoodbye = 0xFF;

// Item tags.
constexpr u8 kTagU32First = 1;
constexpr u8 kTagU32Second = 2;
constexpr u8 kTagResult = 3;
constexpr u8 kTagU32Array = 4;
constexpr u8 kTagU32Fifth = 5;
constexpr u8 kTagBool = 6;
constexpr u8 kTagBlob = 7;
constexpr u8 kTagAnsi = 8;
constexpr u8 kTagWide = 9;
constexpr u8 kTagVersion = 10;
constexpr u8 kTagTemplate = 11;
constexpr u8 kTagMechanismBytes = 12;
constexpr u8 kTagMechanismField = 13;
constexpr u8 kTagProcessId = 0xF1;
// The Hello's ticket of the transport's peer link.
constexpr u8 kTagPeerTicket = 0xF2;
constexpr u8 kTagCallCounter = 0xFF;

// Item head: tag and length word. The absent form keeps its size in the low
// 24 bits.
constexpr u32 kItemHeadSize = 5;
constexpr u32 kAbsentMark = 0xF0000000;
constexpr u32 kAbsentSizeMask = 0x00FFFFFF;
// A template record's length word carries no value bytes when any of these
// bits is set (a null value, or CK_UNAVAILABLE_INFORMATION).
constexpr u32 kTemplateNoValueBits = 0xF0000000;

// Request headers: the call number, and in connection mode the client's
// 24-character connection id and a NUL.
constexpr u32 kPlainHeaderSize = 4;
constexpr u32 kConnectionIdLength = 24;
constexpr u32 kConnectionHeaderSize = 4 + kConnectionIdLength + 1;
// Reply head: an unused word (always 0) and the result.
constexpr u32 kReplyHeadSize = 8;

// The structured mechanism parameters as they cross processes: byte-packed,
// 32-bit CK_ULONG fields and 8-byte pointers.
#pragma pack(push, 1)
struct SerializePbkd2Params {
  CK_ULONG saltSource;
  void* pSaltSourceData;
  CK_ULONG ulSaltSourceDataLen;
  CK_ULONG iterations;
  CK_ULONG prf;
  void* pPrfData;
  CK_ULONG ulPrfDataLen;
  u8* pPassword;
  CK_ULONG ulPasswordLen;  // a value beside the pointer, not a pointer
};
struct SerializeOaepParams {
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG source;
  void* pSourceData;
  CK_ULONG ulSourceDataLen;
};
struct SerializeEcdhParams {
  CK_ULONG kdf;
  CK_ULONG ulSharedDataLen;
  u8* pSharedData;
  CK_ULONG ulPublicDataLen;
  u8* pPublicData;
};
#pragma pack(pop)
static_assert(sizeof(SerializePbkd2Params) == 48);
static_assert(sizeof(SerializeOaepParams) == 24);
static_assert(sizeof(SerializeEcdhParams) == 28);

constexpr u32 kMechanismScratchSize = 100;
// The PKCS#12 key generation's parameter (CK_PBE_PARAMS) has an output, the
// IV, which the request asks for by its length and the reply brings back.
// Where a rebuilt parameter's output lies in its scratch area, after the
// record.
constexpr u32 kMechanismOutputOffset = 64;
constexpr u32 kMechanismOutputSize = kMechanismScratchSize - kMechanismOutputOffset;
constexpr u32 kSerializeDefaultTransmitSize = 0x20000;
// FreeCallBuffer: every byte of the block.
constexpr u32 kSerializeWipeAll = 0xFFFFFFFF;
// The largest request a server gathers from chunks unless configured.
constexpr u32 kSerializeDefaultRequestLimit = 0x4000000;

// What a client and a server say about themselves in the Hello.
constexpr u32 kSerializeProtocolValue = 0x101;
constexpr u32 kSerializeProtocolVersion = 0x01040035;
constexpr u32 kSerializeWorkerVersion = 0x01010012;
// Worker modes.
constexpr u32 kWorkerUndecided = 0;
constexpr u32 kWorkerOn = 1;
constexpr u32 kWorkerOff = 2;
// Global locks of the process context used by this layer.
constexpr u32 kSerializeLoadLock = 27;
constexpr u32 kSerializeWorkerLock = 28;
constexpr u32 kSerializeTransferLock = 29;
// A server keeps at most this many connection records: a flood of Hellos
// is refused rather than grown without end. One account holds at most a
// share of them, so that a flood of one account leaves room for others.
constexpr u32 kSerializeMaxConnections = 4096;
constexpr u32 kSerializeMaxConnectionsPerUser = kSerializeMaxConnections / 4;
// Likewise for transfers under way (long requests and replies).
constexpr u32 kSerializeMaxTransfers = 1024;

// One entry of a connection's context table; the interface serializer
// decides what it holds (the PKCS#11 one keeps a SessionMapEntry).
struct SerializeContextEntry {
  alignas(8) u8 data[24];
};
static_assert(sizeof(SerializeContextEntry) == 24);

// The payload protection of one connection: the cipher's key and IV, and
// the key of the payload tags. counter is the last one sent or taken.
struct SerializeProtection {
  u32 counter = 0;
  u8* key = nullptr;
  u32 keyLength = 0;
  u32 ivLength = 0;
  u8* iv = nullptr;
  u8 macKey[32] = {};
};

// The server's record of one client connection, made by its Hello. Who the
// client is comes from the transport (the kernel), never from the Hello:
// every later frame with this id must come from the same account (and the
// same process, when the transport can tell), else the id is unknown.
struct SerializeConnection {
  SerializeConnection* next = nullptr;
  char* id = nullptr;          // the client's 24 characters
  char* program = nullptr;     // program file name, as the Hello says
  u32 processId = 0;           // as the transport reported it, 0 when it cannot tell
  char* winStation = nullptr;  // as the Hello says (for the trace only)
  uintptr_t interfaceHandle = 0;
  i64 lastUse = 0;
  u32 idleTimeout = 0;
  u32 contextLimit = 0;
  u32 contextCount = 0;
  SerializeContextEntry* contexts = nullptr;  // contextLimit entries, zeroed
  u8 reserved[32] = {};
  SerializeProtection protection;
  // The sender of the Hello.
  bool callerKnown = false;
  u32 callerUserId = 0;
  u64 callerChannel = 0;   // the transport connection of the Hello, 0 for none
  u32 helloProcessId = 0;  // what the Hello claimed (trace only)
  // What ends the record besides Goodbye and idleness: the end of this
  // channel (the Hello's socket, or the client's peer link), and the end of
  // the client process the kernel named for that link.
  u64 endChannel = 0;
  u32 peerProcessId = 0;
  // Calls running with the record; a removed record is freed by the last.
  u32 users = 0;
  bool removed = false;
};

// One long request being gathered or one long reply being handed out.
struct SerializeTransfer;
// One worker thread of a server.
struct SerializeWorker;

class CSerialize {
 public:
  CSerialize();
  virtual ~CSerialize();
  CSerialize(const CSerialize&) = delete;
  CSerialize& operator=(const CSerialize&) = delete;

  // Transport pass-through.
  virtual bool IsConnected();
  virtual void SetSendName(const char* text);
  virtual u32 GetMaxTransmitSize();
  // Before a client's Initialize: its server is the agent of the window
  // station's session, running as the session's user (OpenCommunication).
  void SetSessionServer(bool on) { sessionServer_ = on; }

  // One exchange through the transport, the reply head taken off.
  virtual u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32 timeout);
  // A frame of `headerSize` header bytes (chunked transfers come later).
  virtual u32 Transmit(u32 headerSize, const u8* frame, u32 length, u8* reply, u32* replyLength, u32 timeout);

  // Server side: the handler a server installs on its transport. False, or
  // true with a reply length of 0, is an empty reply.
  virtual bool OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength);
  virtual bool HandleCall(const u8* frame, u32 length, u8* out, u32* outLength);
  virtual bool HandleConnectionCall(const u8* frame, u32 length, u8* out, u32* outLength);
  virtual bool HandlePlainCall(const u8* frame, u32 length, u8* out, u32* outLength);

  // Long messages: a request longer than one transmission goes in chunks,
  // a reply longer than the reply capacity comes back in parts; a server
  // with workers answers "not ready" to a call that takes longer than the
  // worker wait and the client fetches the result later.
  virtual bool ReceiveRequestChunk(bool last, const u8* frame, u32 length, u8* reply, u32* replyLength);
  virtual bool SendResponsePart(bool first, const u8* data, u32 length, u8* reply, u32* replyLength);
  SerializeTransfer* GetTransfer(const u8* id, bool create);
  void RemoveTransfer(const u8* id);
  void RemoveAllTransfers();
  void RemoveIdleTransfers();
  SerializeWorker* GetWorker(u32 number);
  SerializeWorker* StartWorker(const u8* request, u32 length, u32 capacity);
  void WorkerLoop(SerializeWorker* worker);
  // False with *length above the capacity: the result is kept and needs that
  // many bytes.
  bool CollectWorkerResult(SerializeWorker* worker, u8* out, u32* length);
  // A result fetch: answered only for the right worker number and ticket
  // and the caller that made the call.
  bool ReceiveWorkerFetch(const u8* frame, u32 length, u8* buffer, u32* bufferLength);
  void ResetWorker(SerializeWorker* worker);
  // A worker's call has taken its request: the receiving thread may answer
  // and receive the next frame. WaitAdmitted waits for that.
  static void AdmitRequest();
  static void WaitAdmitted(SerializeWorker* worker);
  void ClearIdleWorkers();
  void StopWorker(SerializeWorker* worker);
  void StopAllWorkers();
  u32 CountTransfers();
  u32 CountWorkers();

  // Client call: the buffer holds the request items (used bytes of
  // capacity); on return it holds the reply items and used their length.
  virtual u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout);
  // A protected request under way on this thread has been delivered: the
  // next one may go.
  static void ReleaseSendOrder();
  // The interface's dispatcher; the base has no calls.
  virtual u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength);

  // Opens the transport (a server listens and answers through OnReceive);
  // without transport a server is handed its frames directly. A
  // connection-mode client with a transport opens its connection with a
  // Hello.
  virtual bool Initialize(CConfig* config, bool server, bool noTransport);
  virtual bool OpenServer(CConfig* config);
  virtual bool EnsureInitialized(bool server);
  virtual bool IsInitialized() const { return initialized_; }
  virtual void Unload();
  // Unloads and opens again (up to 11 attempts with retry); false leaves
  // the object unloaded.
  virtual bool Reconnect(bool retry);
  // The calls of the object: Initialize, Unload and Reconnect wait for the
  // calls of other threads and hold new ones back until they are done.
  CSerializeCallGate& GetCallGate() { return callGate_; }
  // After a client call: a dead connection is reopened, at most every 10 s.
  virtual void CheckRemoteServer(u32 callNumber, u32 result);

  // Connection lifecycle (client side).
  virtual u32 SendHello();
  virtual u32 SendGoodbye();
  virtual u32 SendStatus(u32* connections, u32* contexts);
  virtual bool QueryStatus(u32* connections, u32* contexts);
  virtual bool CheckVersion(u32* version);
  virtual u32 GetProtocolValue() { return kSerializeProtocolValue; }

  // The call lock chosen by "LockMode"; true when a lock is held.
  virtual bool LockCall();
  virtual void UnlockCall();
  // Idle supervision.
  void StartIdleThread();
  void StopIdleThread();
  void IdleThread();
  virtual void IdleCheck();
  virtual void TraceStatistics();

  // Send decision of a face object: a send name, or a component of the
  // client mask that does not run in this process (never for a server).
  virtual bool ShouldSend(CConfig* config, bool server, u32 componentIndex);
  // The client mask: "ActiveClient" of section "Service", else the union
  // of "ActiveUser" and "ActiveSystem", else the default components.
  static u32 ClientMask(CConfig* config);
  // The service host tells which components run in this process; without
  // it none does.
  static void SetComponentRunningHook(bool (*running)(u32 componentIndex));
  // The service host's client mask of this process; without it the
  // mask is read from the configuration as above.
  static void SetClientComponentHook(bool (*client)(u32 componentIndex));
  virtual bool AllowLocal(CConfig* config, const char* section, bool defaultValue);

  // More transport pass-through (false or 0 without a transport).
  virtual bool GetAutoRelease();
  virtual void ShutdownTransport();
  virtual void DisableReconnect();
  virtual void SetTransportMaxTransmitSize(u32 size);
  virtual bool UsesProtocol(const char* list);
  virtual const char* GetConnectionInfo();
  virtual bool IsRemote(bool channel);
  void SetCallIdBase(u32 base) {
    if (callBase_ == 0) callBase_ = base & 0xFF00;
  }
  void SetSendMode(bool on) { sendMode_ = on; }
  bool IsSendMode() const { return sendMode_; }
  virtual bool SetRelay(CSerialize* relay);

  // Put operations: append one item at *used of a buffer of `capacity`
  // bytes; on false nothing is appended.
  virtual bool PutU32Field(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutItem(u8 tag, u32 length, const void* value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Value(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Tag1(u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Tag2(u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32(u8 tag, u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Tag3(u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Array(const u32* values, u32 count, u8* buffer, u32* used, u32 capacity);
  virtual bool PutU32Tag5(u32 value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutBool(bool value, u8* buffer, u32* used, u32 capacity);
  virtual bool PutMechanism(const CK_MECHANISM* mechanism, u8* buffer, u32* used, u32 capacity);
  virtual bool PutTemplate(const CK_ATTRIBUTE* attributes, u32 count, u8* buffer, u32* used, u32 capacity);
  virtual bool PutVersion(const CK_VERSION* version, u8* buffer, u32* used, u32 capacity);
  virtual bool PutBlob(const void* bytes, u32 length, u8* buffer, u32* used, u32 capacity);
  virtual bool PutAnsi(const char* text, u32 length, u8* buffer, u32* used, u32 capacity);
  virtual bool PutWide(const char16_t* text, u8* buffer, u32* used, u32 capacity);
  virtual bool PutString(const char* text, u8* buffer, u32* used, u32 capacity);
  virtual bool PutUlong(u32 value, u8* buffer, u32* used, u32 capacity);

  // Get operations over the received item area (area, total). Every read
  // consumes the item it finds, also when a later check of it fails.
  virtual bool GetU32Exact(u8 tag, u32* value, u8* area, u32 total);
  virtual bool GetFixed(u8 tag, u32 n, void* destination, u8* area, u32 total);
  virtual bool GetItemRef(u8 tag, u32* length, u8** pointer, u8* area, u32 total);
  virtual bool FindItem(u8 tag, u32* length, u8** pointer, u8* area, u32 total);
  virtual bool GetU32(u8 tag, u32* value, u8* area, u32 total);
  virtual bool GetU32Tag1(u32* value, u8* area, u32 total);
  virtual bool GetU32Tag2(u32* value, u8* area, u32 total);
  virtual bool GetU32Tag3(u32* value, u8* area, u32 total);
  virtual bool GetU32ArrayCopy(u32** array, u32* count, u8* area, u32 total);
  virtual bool GetU32Array(u32* array, u32* count, u8* area, u32 total);
  virtual bool GetU32Tag5(u32* value, u8* area, u32 total);
  virtual bool GetBool(bool* value, u8* area, u32 total);
  virtual bool GetMechanism(CK_MECHANISM* mechanism, u8* area, u32 total);
  // The output a mechanism's parameter carries back to its caller (the IV of
  // the PKCS#12 key generation): its area and length; false for a parameter
  // without one, or whose caller asked for none.
  static bool MechanismOutput(const CK_MECHANISM& mechanism, u8** area, u32* length);
  // A parameter GetMechanism rebuilt, moved into a scratch area of the
  // caller's (kMechanismScratchSize bytes) with the output inside it.
  void MoveMechanism(CK_MECHANISM* mechanism, u8* scratch);
  virtual bool GetTemplateValues(CK_ATTRIBUTE* attributes, u32 count, u8* area, u32 total);
  virtual bool GetTemplate(CK_ATTRIBUTE* attributes, u32* count, u8* area, u32 total);
  virtual bool GetVersion(CK_VERSION* version, u8* area, u32 total);
  virtual bool GetBlobItem(u32* length, u8** pointer, u8* area, u32 total);
  virtual bool GetBlobCopyU32(void* destination, u32* length, u8* area, u32 total);
  virtual bool GetBlobFixed(u32 n, void* destination, u8* area, u32 total);
  virtual bool GetBlobRef(u8** pointer, u32* length, u8* area, u32 total);
  virtual bool GetBlobCopy(void* destination, u32* length, u8* area, u32 total);
  virtual bool GetBlobExact(u32 n, void* destination, u8* area, u32 total);
  virtual bool GetBlobRef64(u8** pointer, u64* length, u8* area, u32 total);
  virtual bool GetBlobCopy64(void* destination, u64* length, u8* area, u32 total);
  virtual bool GetDataFixed(u32 n, void* destination, u8* area, u32 total);
  virtual bool GetTextFixed(u32 n, char* destination, u8* area, u32 total);
  virtual bool GetWideRef(char16_t** text, u8* area, u32 total);
  virtual bool GetAnsiDup(char** text, u8* area, u32 total);
  virtual bool GetAnsiRef(char** text, u8* area, u32 total);
  virtual bool GetU32Tag1As64(u64* value, u8* area, u32 total);

  // Attribute templates inside a tag-11 item: [type u32][length word u32]
  // [value], value bytes only for a length word without its top four bits.
  virtual bool ParseTemplate(u8* area, u32 length, CK_ATTRIBUTE* attributes, u32* count);
  virtual bool ReadTemplateValues(const u8* area, u32 length, CK_ATTRIBUTE* attributes, u32 count);
  virtual bool WriteTemplate(const CK_ATTRIBUTE* attributes, u32 count, u8* destination, u32* room);

  // Settings: the component's section ("Service <name>") first, key by key
  // section "Service" after it.
  virtual char* GetSectionName();
  virtual u32 GetConfigNumber(CConfig* config, const char* section, const char* key, u32 defaultValue);
  virtual bool GetConfigBool(CConfig* config, const char* section, const char* key, bool defaultValue);
  virtual const char* GetConfigString(CConfig* config, const char* section, const char* key,
                                      const char* defaultValue);

  // A zero-filled block of MaxTransmitSize bytes, null when that is 0.
  virtual u8* GetCallBuffer(u32* capacity);
  // Gives a block back, wiped over the bytes a call touched: all of a block
  // this thread keeps by default; a block of its own that its caller wiped
  // takes the default.
  virtual void FreeCallBuffer(u8* buffer, u32 touched = kSerializeWipeAll);
  // Whether the block is the one this thread keeps, which is wiped at least
  // as far as the calls made in it reached.
  static bool IsThreadCallBuffer(const u8* buffer);
  virtual void CountStatistics(u32 sent, u32 received, bool error);
  virtual const char* GetCallName(u32 callNumber);

  // Reads that tests and the lifecycle look at.
  const char* GetComponentName() const { return componentName_; }
  u32 GetCallIdBase() const { return callBase_; }
  bool IsServer() const { return server_; }
  const char* GetConnectionId() const { return connectionId_; }
  bool UsesConnectionMode() const { return connectionMode_; }
  CCommunication* GetTransport() const { return transport_.get(); }
  u32 GetTransmissions() const { return transmissions_; }
  u32 GetErrors() const { return errors_; }
  void SetMaxTransmitTime(u32 milliseconds) { maxTransmitTime_ = milliseconds; }
  void SetMaxTransmitFail(u32 count) { maxTransmitFail_ = count; }
  void SetMaxTransmitSize(u32 bytes) { maxTransmitSize_ = bytes; }
  void SetDebug(bool on) { debug_ = on; }
  u32 GetMaxTransmitTime() const { return maxTransmitTime_; }
  u32 GetLockMode() const { return lockMode_; }
  u32 GetWorkerMode() const { return workerMode_; }
  u32 GetIdleTimeout() const { return idleTimeout_; }
  u32 GetMaxContexts() const { return maxContexts_; }
  bool IsHelloDone() const { return helloDone_; }
  u32 GetBytesSent() const { return bytesSent_; }
  u32 GetBytesReceived() const { return bytesReceived_; }
  // The payload protection of this object (its own record, its texts).
  CSerializeProtection* GetProtection() const { return protection_.get(); }
  // "ProtectAlgorithm" of the component's section, else of "Service".
  virtual bool ReadProtectAlgorithm(CConfig* config, const char* section);
  // The number of connection records a server holds.
  u32 CountConnections();
  // The transport says that a channel ended: the records it ends go.
  virtual void RemoveChannelConnections(u64 channel);
  // The sender of the request the calling thread is answering, as the
  // kernel reported it to the transport; null outside a received request
  // and for frames handed over directly.
  static const CommunicationCaller* GetCaller();
  // Sets the caller the current thread answers for (a worker takes over
  // the receiving thread's); answers the one it replaces.
  static const CommunicationCaller* SetCaller(const CommunicationCaller* caller);
  // A transport made by the caller (tests, a host program); owned from now on.
  void AttachTransport(std::unique_ptr<CCommunication> transport);

 protected:
  // The hooks the connection records fill in; the base knows no
  // connection and answers Hello, Goodbye and Status with a failure.
  virtual u32 ReceiveHello(const char* id, u8* items, u32 length, u32* replyLength);
  virtual u32 ReceiveGoodbye(const char* id, u8* items, u32 length, u32* replyLength);
  virtual u32 ReceiveStatus(void* connection, u8* items, u32 length, u32* replyLength);
  // Finds the record of the id sent by the current caller and holds it for
  // the call; ReleaseConnection ends the hold.
  virtual bool FindConnection(const char* id, void** connection);
  // A Goodbye for a protected record must pass its check.
  bool CheckProtectedGoodbye(const u8* head, const char* id, u8* items, u32 itemsLength);
  virtual void ReleaseConnection(void* connection);

  // Connection records of a server.
  // peer: the client's peer link the Hello's ticket named, when the
  // transport has one.
  virtual bool CreateConnection(const char* id, const char* program, u32 processId, const char* agreement,
                                const char* cipher, const u8* blob, u32 blobLength, const char* winStation,
                                const CommunicationCaller* peer = nullptr);
  virtual void RemoveConnection(SerializeConnection* record);
  virtual bool RemoveConnectionById(const char* id);
  virtual void RemoveAllConnections();
  virtual void RemoveIdleConnections();
  // A record whose client process the kernel named has ended is removed at
  // the idle check rather than after IdleTimeout (what the Hello says of
  // its process is not taken for it).
  virtual void RemoveEndedConnections();
  virtual void GetConnectionLimits(const char* program, u32* idleTimeout, u32* contextLimit);
  virtual void FreeConnection(SerializeConnection* record);
  // Hooks of the interface serializers. CloseConnectionContexts gets the
  // record (as ReceiveCommand does) when a repeated Hello restores it and
  // when it is removed (Goodbye, idle, Unload), after its last call: what
  // it holds must go then, as a later record may have the same address.
  virtual void CloseConnectionContexts(void* connection);
  virtual bool GetContextInfo(const SerializeContextEntry* entry, u32* slot, u32* value);
  void TraceConnection(const SerializeConnection* record, const char* action);
  virtual u32 TraceConnectionContexts(const SerializeContextEntry* contexts, u32 count);
  u32 TraceConnections(u32* connections);

  // Detail lines of this layer are written only with "Debug" set.
  bool Detail() const { return debug_; }
  void SetIdentity(const char* componentName, u32 callBase, bool connectionMode, bool contextLimits);
  bool MakeConnectionId();
  // Ids are random whatever is asked: a derived id would let two
  // instances of one program share a connection.
  bool MakeConnectionId(bool predictable);
  CMutex* GetCallLock();
  void FreeFreshConnection(SerializeConnection* record);
  bool SetConnectionId(const char* id);
  u8* TakeReceiveBuffer(u32* capacity);
  void ReleaseReceiveBuffer(u8* buffer, u32 used);
  bool PutParameter(const CK_MECHANISM& mechanism, u8* buffer, u32* used, u32 capacity);

  const char* componentName_ = "Generic";
  char* connectionId_ = nullptr;  // 24 characters and a NUL
  char* winStation_ = nullptr;
  bool sessionServer_ = false;
  // Read by a listening transport's threads, which may serve before
  // Initialize has finished.
  std::atomic<bool> initialized_{false};
  bool server_ = false;
  bool sendMode_ = false;
  bool stayRemote_ = false;
  bool noTransport_ = false;
  u32 lockMode_ = 0;
  u32 callBase_ = 0;
  bool helloDone_ = false;
  bool connectionMode_ = false;
  bool contextLimits_ = false;
  std::unique_ptr<CCommunication> transport_;
  char* sendName_ = nullptr;
  u32 maxTransmitTime_ = 3000;
  u32 maxTransmitFail_ = 0;
  std::atomic<u32> transmitFailures_{0};
  // An unload asked for inside a call runs once the call is out of the
  // object.
  std::atomic<bool> unloadPending_{false};
  void RunPendingUnload();
  u32 CallInside(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout);
  CSerializeCallGate callGate_;
  // Protected requests leave in the order of their counters: a request
  // takes its counter and goes out under this lock.
  std::mutex sendOrder_;
  bool debug_ = false;
  // Counted by the transport's threads and a server's workers at once.
  std::atomic<u32> transmissions_{0};
  std::atomic<u32> errors_{0};
  std::atomic<u32> bytesSent_{0};
  std::atomic<u32> bytesReceived_{0};
  CSerialize* relay_ = nullptr;
  alignas(8) u8 mechanismScratch_[kMechanismScratchSize] = {};
  // Read by calls whose buffers are made before they reach the call gate.
  std::atomic<u32> maxTransmitSize_{0};
  bool unusedValueRelease_ = false;

  // Lifecycle settings.
  bool maxTransmitTimeScaled_ = false;
  u32 useWorkerThread_ = 0;
  u32 workerMode_ = kWorkerOff;
  u32 workerWait_ = 1000;
  char* maxContextsApp_ = nullptr;
  char* idleTimeoutApp_ = nullptr;
  u32 maxContexts_ = 32;
  u32 idleTimeout_ = 604800;
  u32 idleCheck_ = 3600;
  u32 mutexTimeout_ = 0;
  u32 maxGatherSize_ = 0;
  u32 maxNotReadyTime_ = 0;
  std::unique_ptr<CMutex> callLock_;
  // Connection records (server), guarded by their own lock: the idle
  // thread and the transport's threads reach them.
  SerializeConnection* connections_ = nullptr;
  u32 connectionCount_ = 0;
  std::recursive_mutex connectionGuard_;
  // Idle thread.
  std::unique_ptr<CEvent> idleStop_;
  std::atomic<OsThread*> idleThread_{nullptr};
  // Reconnection checks of a client: the earliest time of the next, -1
  // while one runs.
  std::atomic<i64> nextRemoteCheck_{0};
  // Transfers and workers.
  SerializeTransfer* transfers_ = nullptr;
  SerializeWorker* workers_ = nullptr;
  u32 workerCounter_ = 0;
  std::unique_ptr<CEvent> workerEvent_;
  std::unique_ptr<CSerializeProtection> protection_;
};
