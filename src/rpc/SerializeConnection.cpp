// CSerialize: how an object comes to life and ends (settings, transport,
// Hello and Goodbye), the server's connection records with their idle
// supervision, the call lock and reconnection after a dead transport.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Event.h"
#include "core/GlobalLockTable.h"
#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/NumberText.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "rpc/SerializeProtection.h"
#include "system/OsError.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"

namespace {

// Transmit times from this value up are left as they are: Initialize does not multiply them and
// SendGoodbye does not shorten them. The largest time below it times 30 is about 503 million,
// which still fits 32 bits.
constexpr u32 kUnscaledLimit = 0xFFFFFF;
// Seconds, counted from the end of one reconnection attempt to the earliest start of the next.
constexpr i64 kRemoteCheckInterval = 10;
// Eleven attempts have ten pauses between them, as Reconnect does not sleep after the last.
constexpr u32 kReconnectAttempts = 11;

// An unset setting (0) counts as 256 and the result is held to 4 through 65535. Without a process
// context there is no setting to read, so 255 is answered.
u32 MaxSessions() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return 255;
  u32 value = ctx->settings.pkcs11MaxSessions ? ctx->settings.pkcs11MaxSessions : 256;
  if (value < 4) value = 4;
  if (value > 65535) value = 65535;
  return value;
}

char* DuplicateOrNull(const char* text) { return text ? StrDuplicate(text) : nullptr; }

// The number a per-program list gives the program: entries "number,pattern"
// separated by ";" (the last comma splits), an entry without a comma or
// with the pattern "*" serving every program.
bool ProgramListNumber(const char* list, const char* program, u32* number) {
  // A null or empty list gives false and leaves *number alone, so GetConnectionLimits falls back
  // to the general limit.
  if (!list || !*list) return false;
  const char* entry = list;
  while (*entry) {
    const char* end = std::strchr(entry, ';');
    const size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    char text[256];
    // An entry too long for the buffer is passed over whole rather than cut, as a cut pattern
    // could match other programs.
    if (length < sizeof text) {
      std::memcpy(text, entry, length);
      text[length] = 0;
      // Cutting at the last comma turns "20,app*" into the number text "20" and the pattern
      // "app*".
      char* comma = std::strrchr(text, ',');
      const char* pattern = nullptr;
      if (comma) {
        *comma = 0;
        pattern = comma + 1;
      }
      // The wildcard match is tried both ways round, so either the list's pattern or the program
      // name may carry the wildcards. A null program can match only "*" or an entry without a
      // comma.
      const bool matches =
          !pattern || std::strcmp(pattern, "*") == 0 ||
          (program && (StrMatchWildcard(program, pattern) || StrMatchWildcard(pattern, program)));
      // The first usable match wins, so a "*" entry hides those behind it. A matching entry whose
      // number is empty or longer than seven characters is skipped and the search goes on.
      if (matches && std::strlen(text) < 8 && text[0]) {
        *number = static_cast<u32>(TextToNumber(text));
        return true;
      }
    }
    if (!end) break;
    entry = end + 1;
  }
  return false;
}

// The process-wide call locks of lock kind 2, one per role.
CMutex* SharedCallLock(bool server) {
  // Both locks are made on first use and not deleted here, because objects coming and going in the
  // process share them.
  static CMutex* locks[2] = {nullptr, nullptr};
  static std::mutex guard;
  std::lock_guard<std::mutex> hold(guard);
  CMutex*& lock = locks[server ? 1 : 0];
  if (!lock) lock = new CMutex();
  return lock;
}

// Bridges the plain thread function to the method; the parameter is the object StartIdleThread was
// called on, which must outlive the thread.
u32 IdleThreadEntry(void* parameter) {
  static_cast<CSerialize*>(parameter)->IdleThread();
  return 0;
}

}  // namespace

// ---- lifecycle ----

bool CSerialize::OpenServer(CConfig* config) { return Initialize(config, true, false); }

// Opens the object on first use and after a failure or Unload. It repeats the noTransport_ choice
// of the last start, which is why Reconnect puts that flag back before calling here.
bool CSerialize::EnsureInitialized(bool server) {
  if (connectionId_ && initialized_) return true;
  CConfig* config = GetConfig();
  const bool ok = Initialize(config, server, noTransport_);
  if (config) ReleaseConfig(config);
  return ok;
}

// Only connection mode needs an id, so other objects succeed without one. The argument has no
// effect.
bool CSerialize::MakeConnectionId(bool /*predictable*/) {
  if (!connectionMode_) return true;
  return MakeConnectionId();
}

// Starts over from Unload, reads the settings, then opens protection and transport; last, a server
// starts its idle thread and a client sends its Hello. Unload takes the same gate and load lock
// again, so both must allow nesting in one thread.
bool CSerialize::Initialize(CConfig* config, bool server, bool noTransport) {
  // The calls of other threads are out first: the transport and the
  // connection id they use go now.
  CSerializeCallGate::Closed closed(callGate_);
  IndexLock load(kSerializeLoadLock);
  // The window station given for this start outlives the unload of the
  // last one: it names the session's connection.
  char* winStation = winStation_;
  // Unload frees winStation_, so the pointer is taken out of its reach first and put back
  // afterwards.
  winStation_ = nullptr;
  Unload();
  winStation_ = winStation;
  server_ = server;
  noTransport_ = noTransport;
  char* section = GetSectionName();
  bool ok = MakeConnectionId(GetConfigBool(config, section, "PredictableUniqueID", false));
  // The default is scaled once in the object's life: a reconnection must
  // not stretch it again.
  if (!maxTransmitTimeScaled_ && maxTransmitTime_ < kUnscaledLimit) {
    // A default of 3000 becomes 30000 in connection mode, or 90000 for "Generic" outside it. Other
    // components keep 3000.
    if (connectionMode_)
      maxTransmitTime_ *= 10;
    else if (std::strcmp(componentName_, "Generic") == 0)
      maxTransmitTime_ *= 30;
  }
  // Set even when nothing was multiplied, so a value read from the configuration below is not
  // scaled by a later start.
  maxTransmitTimeScaled_ = true;
  debug_ = DiagnosticMode() && GetConfigBool(config, section, "Debug", false);
  lockMode_ = GetConfigNumber(config, section, "LockMode", 1);
  // The scaled time is only the fallback: a configured MaxTransmitTime replaces it and is taken as
  // written.
  maxTransmitTime_ = GetConfigNumber(config, section, "MaxTransmitTime", maxTransmitTime_);
  maxTransmitFail_ = GetConfigNumber(config, section, "MaxTransmitFail", 0);
  maxTransmitSize_ = GetConfigNumber(config, section, "MaxTransmitSize", kSerializeDefaultTransmitSize);
  useWorkerThread_ = GetConfigNumber(config, section, "UseWorkerThread", 0);
  // The upper 16 bits carry the wait and the lower 16 switch workers on: 0x01F40001 means a wait
  // of 500 with workers, and an upper half of 0 gives 1000.
  workerWait_ = useWorkerThread_ >> 16 ? useWorkerThread_ >> 16 : 1000;
  // A gathered request is refused beyond this size (0: the call buffer's),
  // and a client stops polling for a result after this many ms (0: never).
  maxGatherSize_ = GetConfigNumber(config, section, "MaxRequestSize", kSerializeDefaultRequestLimit);
  maxNotReadyTime_ = GetConfigNumber(config, section, "MaxResponseWait", 600000);
  unusedValueRelease_ = config && config->GetBoolDefault("Service", "UnusedValueRelease", false);
  // Whether a server uses workers stays open until the first Hello brings a client's version to
  // CheckVersion. A client starts with them off.
  if (server && (useWorkerThread_ & 0xFFFF)) {
    workerEvent_ = std::make_unique<CEvent>();
    workerMode_ = kWorkerUndecided;
  } else {
    workerMode_ = kWorkerOff;
  }
  // The program lists are copies owned by the object. Unload has already freed the earlier ones,
  // so these assignments lose nothing.
  if (contextLimits_) {
    maxContextsApp_ = DuplicateOrNull(GetConfigString(config, section, "MaxContextsApp", nullptr));
    idleTimeoutApp_ = DuplicateOrNull(GetConfigString(config, section, "IdleTimeoutApp", nullptr));
    // An eighth of the sessions by default: 32 contexts for 256 sessions. GetConnectionLimits
    // still bounds the number for each connection.
    maxContexts_ = GetConfigNumber(config, section, "MaxContexts", MaxSessions() / 8);
    idleTimeout_ = GetConfigNumber(config, section, "IdleTimeout", 604800);
    idleCheck_ = GetConfigNumber(config, section, "IdleCheck", 3600);
    mutexTimeout_ = GetConfigNumber(config, section, "MutexTimeout", 0) * 1000;
    u32 index = 0;
    // The component's index is added so that components with the same setting wait for different
    // times: 5 seconds and index 3 give 5003. A timeout of 0 stays 0.
    if (mutexTimeout_ && CommunicationComponentIndex(componentName_, &index)) mutexTimeout_ += index;
  }
  // A connection-mode object reads its protection; a value it cannot use
  // fails the object.
  protection_->SetServer(server);
  if (ok && connectionMode_) ok = ReadProtectAlgorithm(config, section);
  if (ok && !noTransport) {
    u8* key = nullptr;
    u32 keyLength = 0;
    CCommunication* transport = OpenCommunication(componentName_, config, section, server, maxTransmitSize_,
                                                  winStation_, sendName_, &key, &keyLength, sessionServer_);
    // The transport's key material is ours to wipe and free whether or not it is used. Only
    // connection mode takes it as static protection, and a refusal there fails the start.
    if (key) {
      if (connectionMode_ && !protection_->SetStaticProtection(key, keyLength)) ok = false;
      SecureWipe(key, keyLength);
      std::free(key);
    }
    // The transport is attached even if the start has already failed; the failure branch below
    // then lets it go.
    ok = ok && transport != nullptr;
    AttachTransport(std::unique_ptr<CCommunication>(transport));
  }
  if (ok && server) {
    // A server handed its frames directly is supervised by its owner
    // (IdleCheck).
    if (transport_) StartIdleThread();
  } else if (ok) {
    // A client raises a smaller configured size to the default, while a server keeps it.
    if (maxTransmitSize_ < kSerializeDefaultTransmitSize) maxTransmitSize_ = kSerializeDefaultTransmitSize;
    // Without a transport there is nobody to greet: such a client is
    // handed to its server by the caller.
    if (connectionMode_ && transport_) {
      ok = SendHello() == 0;
      // On a client helloDone_ means that a Goodbye is owed. With CleanupConnection off it stays
      // false and Unload leaves without one.
      if (ok) helloDone_ = GetConfigBool(config, section, "CleanupConnection", true);
    }
  }
  if (ok && transport_ && transport_->GetLabel()) SetSendName(transport_->GetLabel());
  // Undoes a partial start. The idle thread needs no stopping here, because it is started only
  // when everything before it worked and a server has no later step that can fail.
  if (!ok) {
    std::free(connectionId_);
    connectionId_ = nullptr;
    transport_.reset();
    protection_->Unload();
    std::free(maxContextsApp_);
    std::free(idleTimeoutApp_);
    maxContextsApp_ = idleTimeoutApp_ = nullptr;
  }
  std::free(section);
  // Set last and to false on failure, so the next EnsureInitialized tries the whole start again.
  initialized_ = ok;
  return ok;
}

// Ends the session and returns the object to its state before a start. The order matters: Goodbye
// needs transport, id and keys, and removing records needs the call lock, so those go after their
// users.
void CSerialize::Unload() {
  CSerializeCallGate::Closed closed(callGate_);
  IndexLock load(kSerializeLoadLock);
  // Must come first: it is an ordinary call over the transport that is closed below.
  SendGoodbye();
  // A server stops listening first, so no call starts while its records,
  // transfers and workers go; the transport is let go only once closed, as
  // a call still being served reads it.
  if (server_ && transport_) {
    transport_->Close();
    transport_.reset();
  }
  RemoveAllTransfers();
  StopAllWorkers();
  // Reported before the counters are set back to 0 further down.
  TraceStatistics();
  // Removing a record takes the call lock, and GetCallLock would create a new one if this ran
  // after callLock_ is reset.
  RemoveAllConnections();
  StopIdleThread();
  std::free(connectionId_);
  connectionId_ = nullptr;
  std::free(winStation_);
  winStation_ = nullptr;
  // The next call makes a new lock, so a changed LockMode takes effect with the next start.
  callLock_.reset();
  transport_.reset();
  std::free(maxContextsApp_);
  std::free(idleTimeoutApp_);
  maxContextsApp_ = idleTimeoutApp_ = nullptr;
  helloDone_ = false;
  initialized_ = false;
  transmissions_ = 0;
  errors_ = 0;
  bytesSent_ = 0;
  bytesReceived_ = 0;
  maxTransmitFail_ = 0;
  transmitFailures_ = 0;
  // Keys, texts and the private session go; the next Initialize reads the
  // setting and takes the transport's key material again.
  protection_->Unload();
}

// Closes the object and opens it again in its former role, trying once or, with retry, up to
// eleven times. It refuses an object that is not remote now and was not remote at an earlier
// Reconnect.
bool CSerialize::Reconnect(bool retry) {
  // No other thread's call is inside the object while it is reopened, and
  // none starts before it is done.
  CSerializeCallGate::Closed closed(callGate_);
  IndexLock load(kSerializeLoadLock);
  if (!sendMode_ && !stayRemote_) return false;
  // Both choices are kept in locals over the attempts and written back at the end, whatever the
  // outcome.
  const bool server = server_;
  const bool noTransport = noTransport_;
  if (sendMode_) {
    TraceMessage("Serialize - Using remote connection type");
    // Remembers that the object was remote, since sendMode_ may come out differently when it is
    // opened again.
    stayRemote_ = true;
  }
  // A tenth of the transmit time, held between 100 and 1000 ms: 3000 gives 300, 500 gives 100 and
  // 30000 gives 1000.
  u32 pause = maxTransmitTime_ / 10;
  if (pause < 100) pause = 100;
  if (pause > 1000) pause = 1000;
  Unload();
  noTransport_ = noTransport;
  bool connected = false;
  const u32 attempts = retry ? kReconnectAttempts : 1;
  for (u32 i = 0; i < attempts && !connected; ++i) {
    if (EnsureInitialized(server)) {
      // The object opened but is no longer remote. That does not count as reconnected: it is
      // closed again and the next attempt follows.
      if (stayRemote_ && !sendMode_) {
        TraceMessage("Serialize - Not remote connection type");
        Unload();
      } else {
        connected = true;
        break;
      }
    }
    if (i + 1 < attempts) OsSleep(pause);
  }
  if (!connected) TraceMessage("Serialize - Failed to reload connection (%s)", componentName_);
  server_ = server;
  noTransport_ = noTransport;
  return connected;
}

// Meant to be given a call's number and result. It acts only for a connection-mode client, when
// the call failed at the transport level or no transport is left.
void CSerialize::CheckRemoteServer(u32 callNumber, u32 result) {
  if (!connectionMode_ || server_) return;
  if (result != kSerializeFailed && transport_) return;
  const u32 function = callNumber & 0xFF;
  // Reconnect itself sends a Goodbye through Unload and a Hello through Initialize; reacting to
  // their failure would start a reconnection inside a reconnection.
  if (function == kSerializeHello || function == kSerializeGoodbye) return;
  const i64 now = OsGetTime(nullptr);
  // One thread checks; the others' calls fail meanwhile.
  i64 due = nextRemoteCheck_.load();
  // The value -1 marks a check in progress. Of several threads that find the check due, the
  // exchange lets one through and the others return at once.
  if (due == -1 || now < due || !nextRemoteCheck_.compare_exchange_strong(due, -1)) return;
  // Reconnect greets the server again through Initialize.
  const bool ok = Reconnect(false);
  if (ok)
    TraceMessage("Serialize%s - Reconnected remote server", componentName_);
  else
    TraceMessage("Serialize%s - Remote server is dead", componentName_);
  // Replaces the -1 and so opens the check again. An attempt ending at second 1000 allows the next
  // one from 1010, however long it took.
  nextRemoteCheck_ = OsGetTime(nullptr) + kRemoteCheckInterval;
}

// ---- Hello, Goodbye, Status (client) ----

u32 CSerialize::SendHello() {
  u32 capacity = 0;
  u8* buffer = GetCallBuffer(&capacity);
  if (!buffer) return CKR_GENERAL_ERROR;
  if (Detail()) TraceMessage("Serialize - Send hello ...");
  u32 used = 0;
  const u32 processId = OsGetCurrentProcessId();
  const char* agreement = "none";
  const char* cipher = "none";
  const u8* point = nullptr;
  u32 pointLength = 0;
  // The chain stops at the first item that does not fit, and then nothing is sent. Protocol and
  // version share one tag, as do the strings, so their order tells them apart; the empty last
  // string holds the place of the window station.
  bool ok = protection_->BeginHello(&agreement, &cipher, &point, &pointLength) &&
            PutU32Tag1(kSerializeProtocolValue, buffer, &used, capacity) &&
            PutU32Tag1(kSerializeProtocolVersion, buffer, &used, capacity) &&
            PutString(OsGetProgramName(), buffer, &used, capacity) &&
            PutU32Value(kTagProcessId, processId, buffer, &used, capacity) &&
            PutString(agreement, buffer, &used, capacity) && PutString(cipher, buffer, &used, capacity) &&
            PutBlob(point, pointLength, buffer, &used, capacity) &&
            PutString(nullptr, buffer, &used, capacity);
  // The ticket of the transport's peer link, by which the server names
  // this process.
  u8 ticket[kCommunicationTicketSize];
  u32 ticketLength = sizeof ticket;
  // The ticket is optional: a transport without one sends the Hello as it is, and only a ticket
  // that does not fit the buffer fails it.
  if (ok && transport_ && transport_->GetPeerTicket(ticket, &ticketLength))
    ok = PutItem(kTagPeerTicket, ticketLength, ticket, buffer, &used, capacity);
  u32 result = CKR_GENERAL_ERROR;
  if (ok) {
    // From here on buffer and used describe the reply, no longer the request.
    result = Call(callBase_ | kSerializeHello, buffer, &used, capacity, maxTransmitTime_);
    if (result == 0) {
      u32 size = 0;
      u8* blob = nullptr;
      u32 blobLength = 0;
      GetBlobRef(&blob, &blobLength, buffer, used);
      u32 version = 0;
      GetU32Tag1(&version, buffer, used);
      // The server's transmit size goes to the transport. A missing or zero size leaves the
      // transport's own in force.
      if (GetU32Tag3(&size, buffer, used) && size && transport_) transport_->SetMaxTransmitSize(size);
      if (!CheckVersion(&version)) result = CKR_GENERAL_ERROR;
      // An agreement offered must be answered: no server turns it down to
      // the clear.
      if (result == 0 && !protection_->FinishHello(blob, blobLength)) result = CKR_GENERAL_ERROR;
    }
  }
  protection_->CancelHello();
  if (Detail()) TraceMessage("Serialize - Send hello ... %s", result == 0 ? "OK" : "FAILED");
  FreeCallBuffer(buffer, capacity);
  return result;
}

// Does nothing on a server, or on a client that owes no Goodbye. A failure is only reported in the
// result, and Unload carries on regardless.
u32 CSerialize::SendGoodbye() {
  if (server_ || !helloDone_) return 0;
  // Cleared before the call, so the Goodbye is tried once even if it fails or Unload runs again.
  helloDone_ = false;
  u32 capacity = 0;
  u8* buffer = GetCallBuffer(&capacity);
  if (!buffer) return CKR_GENERAL_ERROR;
  // A transport that has died must not be opened again just to say that the connection ends.
  DisableReconnect();
  if (Detail()) TraceMessage("Serialize - Send goodbye ...");
  u32 timeout = maxTransmitTime_;
  // Leaving should not take as long as a real call: 30000 is cut to 3000 and 2000 to 200.
  if (maxTransmitTime_ < kUnscaledLimit) timeout = maxTransmitTime_ >= 3000 ? 3000 : maxTransmitTime_ / 10;
  u32 used = 0;
  // A time below 10 divides to 0, so at least 1 is passed.
  const u32 result = Call(callBase_ | kSerializeGoodbye, buffer, &used, capacity, timeout ? timeout : 1);
  if (Detail()) TraceMessage("Serialize - Send goodbye ... %s", result == 0 ? "OK" : "FAILED");
  FreeCallBuffer(buffer);
  return result;
}

// Asks the server for its totals. Both outputs may be null, and they are written only if the reply
// holds both numbers.
u32 CSerialize::SendStatus(u32* connections, u32* contexts) {
  u32 capacity = 0;
  u8* buffer = GetCallBuffer(&capacity);
  if (!buffer) return CKR_HOST_MEMORY;
  if (Detail()) TraceMessage("Serialize - Send status ...");
  u32 used = 0;
  u32 result = Call(callBase_ | kSerializeStatus, buffer, &used, capacity, 0);
  if (result == 0) {
    u32 a = 0, b = 0;
    // The two numbers share a tag, so they must be read in the order ReceiveStatus writes them:
    // connections, then contexts.
    if (GetU32Tag3(&a, buffer, used) && GetU32Tag3(&b, buffer, used)) {
      if (connections) *connections = a;
      if (contexts) *contexts = b;
    } else {
      result = CKR_FUNCTION_FAILED;
    }
  }
  if (Detail()) TraceMessage("Serialize - Send status ... %s", result == 0 ? "OK" : "FAILED");
  FreeCallBuffer(buffer);
  return result;
}

// Opens the object as a client first if needed, so asking for the status can itself send a Hello.
bool CSerialize::QueryStatus(u32* connections, u32* contexts) {
  return EnsureInitialized(false) && SendStatus(connections, contexts) == 0;
}

// Lowers *version to our own if the other side is newer, so afterwards it holds the version both
// know. It fails only when workers are on and the other side is too old for them.
bool CSerialize::CheckVersion(u32* version) {
  if (*version > kSerializeProtocolVersion) *version = kSerializeProtocolVersion;
  if (*version < kSerializeProtocolVersion) TraceMessage("Serialize - Compability version %.8X", *version);
  // The first version seen settles the worker mode until the next Initialize. If it turns workers
  // on, older clients are refused from then on; if it turns them off, newer clients work without
  // them.
  if (workerMode_ == kWorkerUndecided) {
    workerMode_ = *version >= kSerializeWorkerVersion ? kWorkerOn : kWorkerOff;
    TraceMessage("Serialize - Worker thread %s", workerMode_ == kWorkerOn ? "ON" : "OFF");
  }
  return !(workerMode_ == kWorkerOn && *version < kSerializeWorkerVersion);
}

// ---- Hello, Goodbye, Status (server) ----

u32 CSerialize::ReceiveHello(const char* id, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  if (Detail()) TraceMessage("Serialize - Receive hello ...");
  u32 result = CKR_FUNCTION_FAILED;
  u32 protocol = 0, version = 0, processId = 0;
  char* program = nullptr;
  char *agreement = nullptr, *cipher = nullptr, *station = nullptr;
  u8* blob = nullptr;
  u32 blobLength = 0;
  // Protocol and program are required; the items read after them may be absent.
  if (GetU32Tag1(&protocol, items, length) && GetAnsiRef(&program, items, length) && program) {
    GetU32(kTagProcessId, &processId, items, length);
    // Agreement, cipher and point count only together. If one is absent all three are dropped, and
    // the Hello goes on as one that asked for "none".
    if (!GetAnsiRef(&agreement, items, length) || !GetAnsiRef(&cipher, items, length) ||
        !GetBlobRef(&blob, &blobLength, items, length)) {
      agreement = cipher = nullptr;
      blob = nullptr;
      blobLength = 0;
    }
    if (!GetU32Tag1(&version, items, length)) version = 0;
    if (!GetAnsiRef(&station, items, length)) station = nullptr;
    // The client's peer link, when the transport keeps them and the link
    // is the sender's own.
    CommunicationCaller peer;
    u32 ticketLength = 0;
    u8* ticket = nullptr;
    const CommunicationCaller* sender = GetCaller();
    // A ticket counts only if the sender is known and the peer found belongs to the same user.
    // Otherwise the Hello goes on without a link.
    const bool linked = sender && sender->known && transport_ &&
                        GetItemRef(kTagPeerTicket, &ticketLength, &ticket, items, length) && ticket &&
                        transport_->FindPeer(ticket, ticketLength, &peer) && peer.userId == sender->userId;
    // The protocol is compared before CheckVersion runs, because CheckVersion may settle the
    // worker mode and a client of another protocol must not decide that.
    if (protocol != GetProtocolValue()) {
      TraceMessage("Serialize - Protocol mismatch (%.4X - %.4X)", protocol, GetProtocolValue());
    } else if (!CheckVersion(&version)) {
      TraceMessage("Serialize - Version mismatch (%.8X - %.8X)", version, kSerializeProtocolVersion);
    } else if (CreateConnection(id, program, processId, agreement ? agreement : "none",
                                cipher ? cipher : "none", blob, blobLength, station, linked ? &peer : nullptr)) {
      // The reply overwrites the request: every value read is used above,
      // and the server's point (written over the client's) is copied out.
      u8 point[160];
      const bool agreed = protection_->HasAgreement() && agreement && std::strcmp(agreement, "none") != 0;
      // Without an agreement, or with a point over 160 bytes, the length is 0 and the reply
      // carries an empty blob.
      const u32 pointLength = agreed && blob && blobLength <= sizeof point ? blobLength : 0;
      if (pointLength) std::memcpy(point, blob, pointLength);
      if (PutBlob(pointLength ? point : nullptr, pointLength, items, replyLength, capacity) &&
          PutU32Tag1(version, items, replyLength, capacity) &&
          PutU32Tag3(GetMaxTransmitSize(), items, replyLength, capacity)) {
        result = 0;
        helloDone_ = true;
      } else {
        *replyLength = 0;
      }
    }
  }
  if (Detail()) TraceMessage("Serialize - Receive hello ... %s", result == 0 ? "OK" : "FAILED");
  return result;
}

// Answers 0 even when no record is found, so a client whose record is already gone still leaves
// normally.
u32 CSerialize::ReceiveGoodbye(const char* id, u8*, u32, u32* replyLength) {
  *replyLength = 0;
  if (Detail()) TraceMessage("Serialize - Receive goodbye ...");
  void* record = nullptr;
  // Only the client that owns the id may end it.
  if (FindConnection(id, &record)) {
    // FindConnection took a hold, which is given back first. The pointer is not used after that,
    // as another thread may free the record; the removal looks the id up again.
    ReleaseConnection(record);
    RemoveConnectionById(id);
  } else if (Detail()) {
    TraceMessage("Serialize - Connection not found");
  }
  if (Detail()) TraceMessage("Serialize - Receive goodbye ... OK");
  return 0;
}

// The totals come from TraceConnections, so a status request also writes each record to the trace.
u32 CSerialize::ReceiveStatus(void*, u8* items, u32, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  if (Detail()) TraceMessage("Serialize - Receive status ...");
  u32 connections = 0;
  const u32 contexts = TraceConnections(&connections);
  u32 result = 0;
  if (!PutU32Tag3(connections, items, replyLength, capacity) ||
      !PutU32Tag3(contexts, items, replyLength, capacity)) {
    *replyLength = 0;
    result = CKR_FUNCTION_FAILED;
  }
  if (Detail()) TraceMessage("Serialize - Receive status ... %s", result == 0 ? "OK" : "FAILED");
  return result;
}

// ---- connection records ----

namespace {

// A copy of the current call's sender as the transport knows it. For an unknown sender the other
// fields are 0 and say nothing.
struct CallerIdentity {
  bool known;
  u32 userId;
  u32 processId;
  u64 channel;
};

CallerIdentity CurrentCallerIdentity() {
  const CommunicationCaller* caller = CSerialize::GetCaller();
  if (!caller || !caller->known) return {false, 0, 0, 0};
  return {true, caller->userId, caller->processId, caller->channel};
}

// The same account, process and transport connection as the Hello's.
bool CallerOwns(const SerializeConnection& record, const CallerIdentity& caller) {
  // A known and an unknown sender do not match. Two unknown ones do, and then only the connection
  // id tells them apart.
  if (record.callerKnown != caller.known) return false;
  if (!caller.known) return true;
  return record.callerUserId == caller.userId && record.processId == caller.processId &&
         record.callerChannel == caller.channel;
}

}  // namespace

// Restores the record if id exists and belongs to the caller, otherwise adds a new one within the
// limits. The optional peer only sets whose end closes the record; ownership rests on the direct
// sender.
bool CSerialize::CreateConnection(const char* id, const char* program, u32 processId, const char* agreement,
                                  const char* cipher, const u8* blob, u32 blobLength, const char* winStation,
                                  const CommunicationCaller* peer) {
  if (!id || !program) return false;
  const CallerIdentity caller = CurrentCallerIdentity();
  // The keys come first, outside the records' lock: an agreement takes a
  // while. The server's point goes back over the client's in the items.
  SerializeProtection keys;
  if (!protection_->SetupProtection(agreement, cipher, const_cast<u8*>(blob), blobLength, &keys))
    return false;
  std::unique_lock<std::recursive_mutex> guard(connectionGuard_);
  for (SerializeConnection* r = connections_; r; r = r->next) {
    if (std::strcmp(r->id, id) != 0) continue;
    // An id is its first sender's: nobody else can take it over.
    if (!CallerOwns(*r, caller) || std::strcmp(r->program, program) != 0) {
      CSerializeProtection::ClearRecord(&keys);
      return false;
    }
    OsGetTime(&r->lastUse);
    // The hold keeps the record from being freed once the guard is dropped.
    ++r->users;
    // The guard must be free before the call lock is waited for: UnlockCall goes through
    // GetCallLock, which takes this guard, so a holder of the call lock could not give it back
    // while we waited with the guard held.
    guard.unlock();
    const bool locked = LockCall();
    // Contexts opened under the former keys are closed before the new keys go in. The record's
    // limits, process ids and channels stay as its first Hello set them.
    CloseConnectionContexts(r);
    // A restored record starts over with the keys of this Hello.
    protection_->InstallRecord(&keys, &r->protection);
    if (locked) UnlockCall();
    TraceConnection(r, "restore");
    // If the record was removed meanwhile, this was its last hold or one of them, and the last one
    // frees it.
    ReleaseConnection(r);
    return true;
  }
  // The limit on all connections of this object. A restored record has returned above and is not
  // held against it.
  if (connectionCount_ >= kSerializeMaxConnections) {
    TraceMessage("Serialize - Connection '%s' refused: %u connections", componentName_, connectionCount_);
    CSerializeProtection::ClearRecord(&keys);
    return false;
  }
  // Senders the kernel could not name count as one account.
  u32 own = 0;
  for (SerializeConnection* r = connections_; r; r = r->next)
    if (r->callerKnown == caller.known && (!caller.known || r->callerUserId == caller.userId)) ++own;
  if (own >= kSerializeMaxConnectionsPerUser) {
    TraceMessage("Serialize - Connection '%s' refused: user %u holds %u connections", componentName_,
                 caller.userId, own);
    CSerializeProtection::ClearRecord(&keys);
    return false;
  }
  auto* record = new (std::nothrow) SerializeConnection();
  if (!record) {
    CSerializeProtection::ClearRecord(&keys);
    return false;
  }
  CSerializeProtection::MoveRecord(&keys, &record->protection);
  // Must precede the allocation below, which makes the context table as long as contextLimit.
  GetConnectionLimits(program, &record->idleTimeout, &record->contextLimit);
  record->id = StrDuplicate(id);
  record->program = StrDuplicate(program);
  record->winStation = DuplicateOrNull(winStation);
  // The process id the client states about itself; it serves only as a last resort in the trace.
  // processId below comes from the transport and is the one compared.
  record->helloProcessId = processId;
  record->callerKnown = caller.known;
  record->callerUserId = caller.userId;
  record->callerChannel = caller.channel;
  record->processId = caller.processId;
  // The channel whose end removes this record in RemoveChannelConnections: the linked peer's if
  // there is one, otherwise the sender's.
  record->endChannel = peer ? peer->channel : caller.channel;
  record->peerProcessId = peer ? peer->processId : 0;
  record->contexts = static_cast<SerializeContextEntry*>(
      std::calloc(record->contextLimit ? record->contextLimit : 1, sizeof(SerializeContextEntry)));
  OsGetTime(&record->lastUse);
  // One check covers all the allocations. The keys are already in the record, so freeing it clears
  // them as well.
  if (!record->id || !record->program || !record->contexts || (winStation && !record->winStation)) {
    FreeFreshConnection(record);
    return false;
  }
  // Linked only when complete, so a walk over the list does not meet a half-filled record.
  record->next = connections_;
  connections_ = record;
  ++connectionCount_;
  TraceConnection(record, "create");
  return true;
}

// Serves records that were never linked as well as removed ones, so texts and table may be null.
// It does not unlink: a record still in the list must go through RemoveConnection.
void CSerialize::FreeFreshConnection(SerializeConnection* record) {
  std::free(record->id);
  std::free(record->program);
  std::free(record->winStation);
  if (record->contexts) {
    // Wiped at the size it was allocated with, including the one entry a limit of 0 gets.
    SecureWipe(record->contexts,
               (record->contextLimit ? record->contextLimit : 1) * sizeof(SerializeContextEntry));
    std::free(record->contexts);
  }
  CSerializeProtection::ClearRecord(&record->protection);
  delete record;
}

void CSerialize::FreeConnection(SerializeConnection* record) {
  if (record) FreeFreshConnection(record);
}

// Finds the record by id for its owner and counts the caller as a user. Each success must be
// matched by one ReleaseConnection.
bool CSerialize::FindConnection(const char* id, void** connection) {
  *connection = nullptr;
  if (!id) return false;
  const CallerIdentity caller = CurrentCallerIdentity();
  std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
  for (SerializeConnection* r = connections_; r; r = r->next) {
    if (std::strcmp(r->id, id) != 0) continue;
    // An id occurs once in the list, so a record with another owner ends the search.
    if (!CallerOwns(*r, caller)) {
      TraceMessage("Serialize - Connection '%s' used by another caller", componentName_);
      return false;
    }
    // Puts off the idle removal, which counts from the last use.
    OsGetTime(&r->lastUse);
    ++r->users;
    *connection = r;
    return true;
  }
  return false;
}

// Gives back one hold. The record is freed when it has been removed and this was the last user;
// until then a running call can go on using it.
void CSerialize::ReleaseConnection(void* connection) {
  if (!connection) return;
  auto* record = static_cast<SerializeConnection*>(connection);
  {
    std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
    if (record->users) --record->users;
    if (record->users || !record->removed) return;
  }
  // The last call of a removed record closes what it held.
  const bool locked = LockCall();
  CloseConnectionContexts(record);
  if (locked) UnlockCall();
  TraceConnection(record, "remove");
  FreeConnection(record);
}

// Takes the record out of the list at once and leaves the freeing to the last user. With two calls
// running the count goes from 2 to 3, back to 2 here, and the second call to finish frees the
// record.
void CSerialize::RemoveConnection(SerializeConnection* record) {
  if (!record) return;
  {
    std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
    // Walking the links rather than the records lets the first record be taken out like any other.
    SerializeConnection** link = &connections_;
    while (*link && *link != record) link = &(*link)->next;
    // Another thread removed it first. The pointer has only been compared so far, not followed, so
    // a record already freed does no harm here.
    if (!*link) return;
    *link = record->next;
    record->next = nullptr;
    --connectionCount_;
    record->removed = true;
    // The hold of this removal; running calls keep theirs.
    ++record->users;
  }
  ReleaseConnection(record);
}

bool CSerialize::RemoveConnectionById(const char* id) {
  SerializeConnection* found = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
    for (SerializeConnection* r = connections_; r && !found; r = r->next)
      if (id && std::strcmp(r->id, id) == 0) found = r;
  }
  if (found) RemoveConnection(found);
  return found != nullptr;
}

// Fetches the head anew each time, because the guard is released during a removal and the list may
// change. Records still in use leave the list here and are freed by their last call.
void CSerialize::RemoveAllConnections() {
  for (;;) {
    SerializeConnection* first = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
      first = connections_;
    }
    if (!first) return;
    RemoveConnection(first);
  }
}

// Removes one record per pass and starts again at the head, since the list may have changed while
// the guard was released.
void CSerialize::RemoveIdleConnections() {
  const i64 now = OsGetTime(nullptr);
  for (bool again = true; again;) {
    again = false;
    SerializeConnection* idle = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
      for (SerializeConnection* r = connections_; r; r = r->next) {
        // A timeout of 0 keeps the record from expiring. With a last use at 1000 and a timeout of
        // 3600 the record goes from 4601 on.
        if (r->idleTimeout && r->lastUse + r->idleTimeout < now) {
          idle = r;
          break;
        }
        TraceConnection(r, "active");
      }
    }
    if (idle) {
      RemoveConnection(idle);
      again = true;
    }
  }
}

// Removes records whose client process has gone, without waiting for their idle timeout. Like the
// idle removal, it rescans from the head after each one.
void CSerialize::RemoveEndedConnections() {
  for (bool again = true; again;) {
    again = false;
    SerializeConnection* ended = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
      for (SerializeConnection* r = connections_; r && !ended; r = r->next) {
        // The linked peer is the real client and comes before the direct sender. If neither is
        // known the record is left to the idle timeout; the id from the Hello is not relied on.
        const u32 process = r->peerProcessId ? r->peerProcessId : r->processId;
        if (process && !OsIsProcessRunning(process)) ended = r;
      }
    }
    if (ended) {
      TraceConnection(ended, "ended");
      RemoveConnection(ended);
      again = true;
    }
  }
}

void CSerialize::RemoveChannelConnections(u64 channel) {
  // Records of unknown senders without a peer carry channel 0, so a 0 here would remove all of
  // them.
  if (!channel) return;
  for (bool again = true; again;) {
    again = false;
    SerializeConnection* ended = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
      for (SerializeConnection* r = connections_; r && !ended; r = r->next)
        if (r->endChannel == channel) ended = r;
    }
    if (ended) {
      TraceConnection(ended, "ended");
      RemoveConnection(ended);
      again = true;
    }
  }
}

u32 CSerialize::CountConnections() {
  std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
  return connectionCount_;
}

// A program's own entry comes before the general setting. Only the context limit is bounded
// afterwards; an idle timeout of 0 is kept and turns expiry off for that connection.
void CSerialize::GetConnectionLimits(const char* program, u32* idleTimeout, u32* contextLimit) {
  if (!ProgramListNumber(idleTimeoutApp_, program, idleTimeout)) *idleTimeout = idleTimeout_;
  if (!ProgramListNumber(maxContextsApp_, program, contextLimit)) *contextLimit = maxContexts_;
  const u32 sessions = MaxSessions();
  // With 256 sessions the limit lies between 8 and 256. MaxSessions answers at least 4, so the
  // floor cannot exceed the ceiling.
  const u32 floor = sessions / 32 > 4 ? sessions / 32 : 4;
  if (*contextLimit < floor) *contextLimit = floor;
  if (*contextLimit > sessions) *contextLimit = sessions;
}

// Has nothing to close here. It is called before a record gets new keys and before it is freed,
// under the call lock if that could be had.
void CSerialize::CloseConnectionContexts(void*) {}

// Answers false for each entry, which TraceConnectionContexts takes as an unused one and leaves
// out of its count.
bool CSerialize::GetContextInfo(const SerializeContextEntry*, u32*, u32*) { return false; }

void CSerialize::TraceConnection(const SerializeConnection* record, const char* action) {
  if (!record) return;
  const char* program = HelperGetFileName(record->program);
  // Shows the best known process: the linked peer, then the sender the transport named, then the
  // id the client stated.
  const u32 process = record->peerProcessId   ? record->peerProcessId
                      : record->processId ? record->processId
                                          : record->helloProcessId;
  char when[64] = {};
  OsFormatDateTime(record->lastUse, true, when, sizeof when);
  // The connection id is written to the trace only in diagnostic mode.
  if (DiagnosticMode()) {
    TraceMessage("Serialize - Connection '%s' %s '%s' '%s' '%s|%u' (timeout %u)", componentName_, action,
                 record->id, when, program ? program : "", process, record->idleTimeout);
  } else {
    TraceMessage("Serialize - Connection '%s' %s '%s' '%s|%u' (timeout %u)", componentName_, action, when,
                 program ? program : "", process, record->idleTimeout);
  }
}

// Returns the number of entries in use and traces them by slot: slots 1, 2, 1 give slot 1 with
// count 2, slot 2 with count 1 and a total of 3.
u32 CSerialize::TraceConnectionContexts(const SerializeContextEntry* contexts, u32 count) {
  if (!contexts) return 0;
  u32 total = 0;
  // Distinct slots with their counts, in the order first seen.
  u32 slots[64], counts[64], distinct = 0;
  for (u32 i = 0; i < count; ++i) {
    u32 slot = 0, value = 0;
    if (!GetContextInfo(&contexts[i], &slot, &value)) continue;
    ++total;
    u32 k = 0;
    while (k < distinct && slots[k] != slot) ++k;
    // From the 65th distinct slot on, entries still count in the total but get no line of their
    // own.
    if (k == distinct && distinct < 64) {
      slots[distinct] = slot;
      counts[distinct++] = 0;
    }
    if (k < distinct) ++counts[k];
  }
  for (u32 k = 0; k < distinct; ++k) TraceMessage("Serialize -    Slot %u (count %u)", slots[k], counts[k]);
  return total;
}

// Traces all records under one hold of the guard, so the totals belong to the same moment. It
// returns the contexts and hands out the connections if asked.
u32 CSerialize::TraceConnections(u32* connections) {
  std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
  u32 records = 0, contexts = 0;
  for (SerializeConnection* r = connections_; r; r = r->next) {
    ++records;
    TraceConnection(r, "active");
    contexts += TraceConnectionContexts(r->contexts, r->contextLimit);
  }
  if (records) TraceMessage("Serialize - Total %u connections (%u contexts)", records, contexts);
  if (connections) *connections = records;
  return contexts;
}

// ---- idle supervision ----

void CSerialize::StartIdleThread() {
  // An idleCheck_ of 0 turns the supervision off, and a thread already running is not doubled.
  if (idleThread_ || idleCheck_ == 0) return;
  // The event must exist before the thread starts, as IdleThread ends at once without it.
  idleStop_ = std::make_unique<CEvent>();
  idleThread_ = StartThread(IdleThreadEntry, this);
}

void CSerialize::StopIdleThread() {
  if (!idleStop_) return;
  // Closing the event wakes the thread and tells it to end. The event object is freed only after
  // the thread has cleared idleThread_, because the thread still reads it. Called from the idle
  // thread itself, this would wait for ever.
  idleStop_->Close();
  while (idleThread_) OsSleep(99);
  idleStop_.reset();
}

void CSerialize::IdleThread() {
  TraceMessage("Serialize - Idle check '%s' every %u seconds (timeout %u seconds)", componentName_,
               idleCheck_, idleTimeout_);
  // A stopped wait answers false as does a time-out: the stop event's
  // existence decides.
  while (idleStop_ && idleStop_->IsCreated()) {
    // The setting is in seconds and the wait in milliseconds.
    idleStop_->Wait(idleCheck_ * 1000, false);
    // Looks again after the wait, so that closing the event does not set off one more check.
    if (!idleStop_->IsCreated()) break;
    IdleCheck();
  }
  // Clearing idleThread_ lets StopIdleThread return, after which the object may go away. From here
  // on the thread uses only its local copy.
  OsThread* self = idleThread_.exchange(nullptr);
  ThreadClose(self);
}

// One round of supervision, run by the idle thread or by the owner of a server without transport.
// Only a server has connection records to go through; workers and transfers are cleared in either
// role.
void CSerialize::IdleCheck() {
  if (server_) {
    TraceMessage("Serialize - Server detected, removing idle connection");
    RemoveEndedConnections();
    RemoveIdleConnections();
  }
  ClearIdleWorkers();
  RemoveIdleTransfers();
  TraceStatistics();
}

// ---- call lock ----

CMutex* CSerialize::GetCallLock() {
  const char* role = server_ ? "Server" : "Client";
  // Two first calls at once must not make two locks.
  std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
  switch (lockMode_ & 0xF) {
    case 1:
      if (!callLock_) callLock_ = std::make_unique<CMutex>();
      break;
    case 2:
      // Returns before the timeout is set below, so mutexTimeout_ does not touch the lock shared
      // with other objects.
      return SharedCallLock(server_);
    case 3: {
      if (!callLock_) {
        // The name depends on the role alone, so all components share it: "Serialize-Server". Mode
        // 4 puts the component in its place, as in "Generic-Server".
        std::string name = std::string("Serialize-") + role;
        callLock_ = std::make_unique<CMutex>(name.c_str());
      }
      break;
    }
    case 4: {
      if (!callLock_) {
        std::string name = std::string(componentName_) + "-" + role;
        callLock_ = std::make_unique<CMutex>(name.c_str());
      }
      break;
    }
    default:
      return nullptr;
  }
  if (callLock_ && mutexTimeout_ && callLock_->GetTimeout() != mutexTimeout_)
    callLock_->SetTimeout(mutexTimeout_);
  return callLock_.get();
}

// False means that no lock is held, be it that none is configured or that the wait failed. Callers
// here go on without it and call UnlockCall only after a true.
bool CSerialize::LockCall() {
  if (!ContextGet()) return false;
  CMutex* lock = GetCallLock();
  if (!lock) return false;
  // Bit 0x40 has locking and unlocking logged and bit 0x80 has the lock made anew after a failed
  // wait. A LockMode of 0xC1 is thus the object's own lock with both.
  const bool log = (lockMode_ & 0x40) != 0;
  if (lock->Lock(log) == 0) return true;
  if (lockMode_ & 0x80) lock->Recreate();
  return false;
}

// Looks the lock up again instead of remembering it, so lockMode_ and callLock_ must not change
// between LockCall and this.
void CSerialize::UnlockCall() {
  if (!ContextGet()) return;
  CMutex* lock = GetCallLock();
  if (lock) lock->Unlock((lockMode_ & 0x40) != 0);
}

// ---- statistics and send decision ----

void CSerialize::TraceStatistics() {
  // Silent when nothing was transmitted, and for the component "Trace" itself.
  if (transmissions_ == 0 || std::strcmp(componentName_, "Trace") == 0) return;
  TraceMessage("Serialize - Statistics %s '%s': count %u, transmit %u/%u, error %u",
               server_ ? "server" : "client", componentName_, transmissions_.load(), bytesSent_.load(),
               bytesReceived_.load(), errors_.load());
}

namespace {

// Bit n stands for component index n. Set here are 0, 1, 8 to 12 and 16.
constexpr u32 kDefaultClientMask = 0x11F00 | 3;
// Both hooks are optional; null means not installed, and ShouldSend then decides without them.
std::atomic<bool (*)(u32)> gComponentRunning{nullptr};
std::atomic<bool (*)(u32)> gClientComponent{nullptr};

}  // namespace

void CSerialize::SetComponentRunningHook(bool (*running)(u32)) { gComponentRunning.store(running); }
void CSerialize::SetClientComponentHook(bool (*client)(u32)) { gClientComponent.store(client); }

// ActiveClient alone decides if present, even with the value 0. Otherwise ActiveUser and
// ActiveSystem are joined, so 0x3 and 0x100 give 0x103, and the default serves when neither is
// there.
u32 CSerialize::ClientMask(CConfig* config) {
  if (!config) return kDefaultClientMask;
  u32 mask = 0;
  if (config->GetDword("Service", "ActiveClient", &mask, nullptr)) return mask;
  u32 user = 0;
  u32 system = 0;
  const bool hasUser = config->GetDword("Service", "ActiveUser", &user, nullptr);
  const bool hasSystem = config->GetDword("Service", "ActiveSystem", &system, nullptr);
  if (!hasUser && !hasSystem) return kDefaultClientMask;
  return user | system;
}

// Decides whether a component's calls go to a server. A send name settles it; otherwise the
// component must be marked as a client and not be running here.
bool CSerialize::ShouldSend(CConfig* config, bool server, u32 componentIndex) {
  if (sendName_ && *sendName_) return true;
  // The mask has 32 bits, and a shift by 32 or more would be undefined.
  if (server || !config || componentIndex >= 32) return false;
  bool (*client)(u32) = gClientComponent.load();
  // An installed hook replaces the configured mask altogether. The pointer is loaded once, so the
  // test and the call use the same function.
  if (client ? !client(componentIndex) : !(ClientMask(config) & (1u << componentIndex))) return false;
  bool (*running)(u32) = gComponentRunning.load();
  return !(running && running(componentIndex));
}

bool CSerialize::AllowLocal(CConfig* config, const char* section, bool defaultValue) {
  // A send name names the remote side and rules out local work before the setting is read. Even an
  // empty name counts here, unlike in ShouldSend.
  if (sendName_) return false;
  return GetConfigBool(config, section, "AllowLocal", defaultValue);
}

// ---- transport pass-through ----

bool CSerialize::GetAutoRelease() { return transport_ && transport_->GetAutoRelease(); }

void CSerialize::ShutdownTransport() {
  if (transport_) transport_->Shutdown();
}

// Affects only the transport's own attempts; CSerialize::Reconnect is not held back by it.
void CSerialize::DisableReconnect() {
  if (transport_) transport_->SetReconnectAttempts(0);
}

void CSerialize::SetTransportMaxTransmitSize(u32 size) {
  if (transport_) transport_->SetMaxTransmitSize(size);
}

// True if the transport has at least one protocol of the ";" separated list. Without a transport
// or a list the answer is false.
bool CSerialize::UsesProtocol(const char* list) {
  if (!transport_ || !list) return false;
  const char* word = list;
  while (*word) {
    const char* end = std::strchr(word, ';');
    const size_t length = end ? static_cast<size_t>(end - word) : std::strlen(word);
    // The buffer holds seven characters and the end mark, so longer words are skipped, as are
    // empty ones.
    if (length && length <= 7) {
      char text[8];
      std::memcpy(text, word, length);
      text[length] = 0;
      if (transport_->HasProtocol(text)) return true;
    }
    if (!end) break;
    word = end + 1;
  }
  return false;
}

const char* CSerialize::GetConnectionInfo() { return transport_ ? transport_->GetInfo() : nullptr; }

// With channel set the question is whether the transport runs over one of the listed protocols;
// otherwise, whether an opened object sends its calls away.
bool CSerialize::IsRemote(bool channel) {
  if (channel) return UsesProtocol("wts;wfapi;vdp;vvc");
  return initialized_ && sendMode_;
}
