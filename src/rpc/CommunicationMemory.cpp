/*
 * Moves request and response frames between processes through a named shared memory area guarded
 * by a mutex and two events. A client takes the mutex, writes its request into the view, signals
 * the work event and waits for the done event; the serving thread runs the request handler on the
 * view itself and leaves the answer there. A server under the system account also makes one area
 * per user, asked for over a local socket, and a second socket ties a random ticket to the process
 * the kernel names. Connect starts the threads, state_ tells them when to end, and Close joins
 * them before it unmaps the area they read.
 */
#include "rpc/CommunicationMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Expand.h"
#include "core/ServiceClient.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadKernel32.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsKernelObject.h"
#include "system/OsLocalSocket.h"
#include "system/OsPeer.h"

namespace {

constexpr u32 kMutexAllAccess = 0x1F0001;
constexpr u32 kSectionAllAccess = 0xF001F;
constexpr u32 kEventAllAccess = 0x1F0003;
// Bounds how long a serving, setup or peer thread sleeps before it looks at state_ again, and so
// how long a stop may go unnoticed.
constexpr u32 kListenWaitMs = 330;
constexpr u32 kPollMs = 33;
constexpr u32 kWaitSliceMs = 1000;
// Timeouts from this value up, in milliseconds, mean waiting without a limit.
constexpr u32 kUnlimitedWait = 0xFFFFFF;
// Caps the prefix read from the configuration, whatever size MemoryPrefix was given, so its buffer
// must hold at least this many bytes.
constexpr u32 kPrefixSize = 65;
constexpr u32 kSystemAccount = 0;

bool StartsWith(const char* text, const char* word) {
  return text && std::strncmp(text, word, std::strlen(word)) == 0;
}

// The header words are little-endian and read byte by byte, so the address needs no alignment: 10
// 04 00 00 gives 0x410, which is 1040.
u32 ReadWord(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

void WriteWord(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

void TraceFirstBytes(const char* message, const u8* bytes, u32 length) {
  TraceHex(message, bytes, length < 8 ? length : 8);
}

// "name[,size]": a decimal or "0x" hexadecimal size.
bool ParseSize(const char* text, u32* size) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // The two characters of "0x" are skipped before the base 16 conversion, so "0x400" and "1024"
  // give the same size.
  unsigned long long value = StartsWith(text, "0x") || StartsWith(text, "0X")
                                 ? std::strtoull(text + 2, &end, 16)
                                 : std::strtoull(text, &end, 10);
  // The number must reach the end of the text: "4096k" is refused. A value above 32 bits is then
  // clamped instead of wrapped, so a caller's range test still sees it as too large.
  if (!end || *end || end == text) return false;
  *size = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(value);
  return true;
}

// Uses the caller's configuration, or borrows the global one and releases it again. The result is
// the configured prefix or the default, with its variables expanded; false means an empty prefix,
// and no object name may be built from that.
bool MemoryPrefix(CConfig* config, char* prefix, u32 size) {
  prefix[0] = 0;
  CConfig* own = config ? nullptr : GetConfig();
  CConfig* source = config ? config : own;
  bool configured = source && source->GetStringCopy("Service", "SharedPrefix", prefix, kPrefixSize, nullptr);
  if (own) ReleaseConfig(own);
  if (!configured || !*prefix) std::snprintf(prefix, size, "Global\\%s{version-number}", ContextGetKey());
  if (!ExpandVariables(prefix, size)) prefix[0] = 0;
  return prefix[0] != 0;
}

void LogOpenFailure(const char* what, const char* name) {
  if (DiagnosticMode()) {
    TraceMessage("CommunicationMemory - Unable to open %s '%s', %s", what, name,
                 OsGetErrorText(OsGetLastError()));
  }
}

// The account an object belongs to must be one the caller accepts.
bool OwnedBy(OsHandle handle, u32 first, u32 second) {
  // An owner that cannot be read counts as a wrong one.
  u32 owner = 0;
  return OsGetKernelObjectOwner(handle, &owner) && (owner == first || owner == second);
}

enum class Kind { kMutex, kMapping, kEvent };

// Tries to open the object first and creates it only when that fails, so both ends may come in any
// order. The suffix tells the five objects of one area apart, as in "X-Mutex" and "X-FileMap". An
// object that exists keeps its own size and owner, which SharedAreaOpen therefore checks
// afterwards.
OsHandle OpenOrCreate(Kind kind, const char* baseName, const char* suffix, bool create, u32 areaSize,
                      WinSecurityAttributes* security) {
  char name[kMemoryNameSize + 16];
  std::snprintf(name, sizeof(name), "%s-%s", baseName, suffix);
  CLoadKernel32& k = LoadKernel32();
  OsHandle handle = nullptr;
  switch (kind) {
    case Kind::kMutex:
      handle = k.OpenMutexW(kMutexAllAccess, 0, name);
      // Created without initial ownership: nobody holds the mutex until a thread waits for it.
      if (!handle && create) handle = k.CreateMutexW(security, 0, name);
      if (!handle) LogOpenFailure("mutex", name);
      break;
    case Kind::kMapping:
      handle = k.OpenFileMappingW(kSectionAllAccess, 0, name);
      if (!handle && create)
        handle = k.CreateFileMappingW(kWinInvalidHandle, security, kWinPageReadWrite, 0, areaSize, name);
      if (!handle) LogOpenFailure("area", name);
      break;
    case Kind::kEvent: {
      handle = k.OpenEventW(kEventAllAccess, 0, name);
      if (handle && create) {
        // An event that already existed may still be signalled from an earlier server; a new one
        // must not take that for a request.
        k.ResetEvent(handle);
      } else if (!handle && create) {
        // Auto-reset and initially unsignalled: one wait uses up one signal.
        handle = k.CreateEventW(security, 0, 0, name);
      }
      if (!handle) LogOpenFailure("event", name);
      break;
    }
  }
  return handle;
}

}  // namespace

// ---- free functions ----

bool IsSharedMemoryUsable() { return LoadKernel32().IsFileMappingAvailable(); }

bool IsGlobalMemoryProtocol(const char* text) { return StartsWith(text, "mem"); }

bool IsUserMemoryProtocol(const char* text) { return StartsWith(text, "usr"); }

// Builds "prefix-connection" or "prefix-connection-extra". Both ends must arrive at the same text
// to meet, so a name that does not fit is refused, never cut short; the buffer is left empty then.
bool MemoryObjectName(CConfig* config, bool global, const char* connection, const char* extra, char* buffer,
                      u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char prefix[kMemoryNameSize];
  if (!connection || !*connection || !MemoryPrefix(config, prefix, sizeof(prefix))) return false;
  char name[kMemoryNameSize];
  int n = extra && *extra ? std::snprintf(name, sizeof(name), "%s-%s-%s", prefix, connection, extra)
                          : std::snprintf(name, sizeof(name), "%s-%s", prefix, connection);
  if (n < 0 || static_cast<u32>(n) >= sizeof(name)) return false;
  // Session-local objects differ from global ones only in this word: "Global\P-A" becomes
  // "Local\P-A". The replacement covers the whole name, the connection part included.
  if (!global && !StrReplaceAll(name, sizeof(name), "Global", "Local")) return false;
  if (std::strlen(name) >= size) return false;
  std::snprintf(buffer, size, "%s", name);
  return true;
}

bool MemoryConnectionObjectName(CConfig* config, const char* connection, const char* extra, char* buffer,
                                u32 size) {
  if (!IsGlobalMemoryProtocol(connection) && !IsUserMemoryProtocol(connection)) return false;
  // Keeps connection + 4 inside the text. "mem PKCS11" gives "PKCS11"; "mem " gives an empty
  // connection, which MemoryObjectName refuses.
  if (std::strlen(connection) < 4) return false;
  return MemoryObjectName(config, IsGlobalMemoryProtocol(connection), connection + 4, extra, buffer, size);
}

// Opens or creates the objects of an area, checks who owns them and how large the mapping is, and
// maps it. The result is all or nothing: on failure the handles opened so far are closed and *area
// stays empty. It also clears *area on entry without closing it, so an area still open must go
// through SharedAreaClose first.
bool SharedAreaOpen(const char* name, u32 maxTransmitSize, bool create, SharedArea* area, u32 ownerId) {
  if (!area) return false;
  *area = SharedArea{};
  if (!name || std::strlen(name) >= kMemoryNameSize || !IsSharedMemoryUsable()) return false;
  u32 self = OsGetUserId();
  // The account that is to own new objects: this process's own, unless the caller names another,
  // as for the area of a user.
  u32 owner = ownerId == kSharedAreaCreator ? self : ownerId;
  u32 areaSize = maxTransmitSize + kMemoryAreaHeaderSize;
  WinSecurityAttributes* security = create ? CreateOwnerOnlySecurityAttributes(owner) : nullptr;
  if (create && !security) return false;

  SharedArea opened;
  // Each step runs only when the one before it succeeded, so a non-null doneEvent proves that all
  // four required objects are there.
  opened.mutex = OpenOrCreate(Kind::kMutex, name, "Mutex", create, areaSize, security);
  opened.mapping =
      opened.mutex ? OpenOrCreate(Kind::kMapping, name, "FileMap", create, areaSize, security) : nullptr;
  opened.workEvent =
      opened.mapping ? OpenOrCreate(Kind::kEvent, name, "EventWork", create, areaSize, security) : nullptr;
  opened.doneEvent =
      opened.workEvent ? OpenOrCreate(Kind::kEvent, name, "EventDone", create, areaSize, security) : nullptr;
  // Optional: areas whose maker made none are served without it.
  if (opened.doneEvent)
    opened.aliveMutex = OpenOrCreate(Kind::kMutex, name, "Alive", create, areaSize, security);
  FreeObjectSecurityAttributes(security);

  bool ok = opened.doneEvent != nullptr;
  // A creator takes only objects of the account they are for (another
  // account may have made the name first); an opener only those of its own
  // account, of the service or of the account it expects.
  const u32 first = create ? owner : self;
  const u32 second = create ? owner : kSystemAccount;
  for (OsHandle handle :
       {opened.mutex, opened.mapping, opened.workEvent, opened.doneEvent, opened.aliveMutex}) {
    // A creator for user 1000 accepts only objects of 1000. An opener running as 1000 with no
    // other account expected accepts those of 1000 and of account 0. The alive mutex may be
    // missing and is skipped then.
    if (ok && handle && !OwnedBy(handle, first, second) && (create || !OwnedBy(handle, owner, owner))) {
      TraceMessage("CommunicationMemory - Objects of '%s' belong to another account", name);
      ok = false;
    }
  }
  u64 realSize = 0;
  // The mapping may have existed with another size than the one asked for, so its real size is
  // what counts from here on. It must hold at least the header and stay within the largest
  // transmit size.
  if (ok && (!OsGetMappingSize(opened.mapping, &realSize) || realSize < kMemoryAreaHeaderSize ||
             realSize > kCommunicationMaxTransmit + kMemoryAreaHeaderSize)) {
    ok = false;
  }
  if (ok) {
    u32 actualOwner = 0;
    OsGetKernelObjectOwner(opened.mapping, &actualOwner);
    opened.name = StrDuplicate(name);
    opened.areaSize = static_cast<u32>(realSize);
    // Records the owner the kernel reports, not the expected one: an opener may have got an area
    // of the system account. OpenPeerLink, ServeArea and SharedAreaRequest decide by this field.
    opened.ownerId = actualOwner;
    opened.view = static_cast<u8*>(
        LoadKernel32().MapViewOfFile(opened.mapping, kWinFileMapWrite, 0, 0, opened.areaSize));
    if (!opened.view) TraceMessage("CommunicationMemory - Failed to map view of file for '%s'", name);
    ok = opened.name != nullptr && opened.view != nullptr;
  }
  if (!ok) {
    SharedAreaClose(&opened);
    return false;
  }
  *area = opened;
  return true;
}

// Also takes a partly opened area, and a second call finds nothing left to do. The link to the
// next record survives, so a record can be closed while it is still in a list.
void SharedAreaClose(SharedArea* area) {
  if (!area) return;
  if (area->view) LoadKernel32().UnmapViewOfFile(area->view);
  for (OsHandle handle : {area->mutex, area->mapping, area->workEvent, area->doneEvent, area->aliveMutex}) {
    if (handle) OsCloseHandle(handle);
  }
  std::free(area->name);
  SharedArea* next = area->next;
  *area = SharedArea{};
  area->next = next;
}

// Copies from the very start of the area, header included, and takes no mutex itself: the caller
// has to keep other users of the area away.
bool SharedAreaAccess(SharedArea* area, bool write, u8* buffer, u32 length) {
  if (!area || !area->view || !buffer || length > area->areaSize) return false;
  if (write) {
    std::memcpy(area->view, buffer, length);
  } else {
    std::memcpy(buffer, area->view, length);
  }
  return true;
}

namespace {

SharedArea* FindArea(SharedArea* list, const char* name) {
  for (SharedArea* a = list; a; a = a->next) {
    if (a->name && std::strcmp(a->name, name) == 0) return a;
  }
  return nullptr;
}

}  // namespace

// Carries out "alloc <size> <name>" and "free <name>" on a list of areas held for other processes.
// The return value is the head of the list, which a new or a removed record may change, so the
// caller must store it; whether the request worked is told through ok only.
SharedArea* SharedAreaRequest(SharedArea* list, const char* text, const CommunicationCaller* caller,
                              bool* ok) {
  if (ok) *ok = false;
  // Only the kernel's word on the asking user counts.
  if (!text || !caller || !caller->known) return list;
  if (StartsWith(text, "alloc ")) {
    const char* sizeText = text + 6;
    const char* blank = std::strchr(sizeText, ' ');
    // At most 15 characters fit into number with its ending zero; an empty size, as in "alloc  X",
    // is refused too.
    if (!blank || blank == sizeText || blank - sizeText > 15) return list;
    char number[16];
    std::memcpy(number, sizeText, static_cast<size_t>(blank - sizeText));
    number[blank - sizeText] = 0;
    u32 size = 0;
    const char* name = blank + 1;
    if (!ParseSize(number, &size) || size < kCommunicationMinTransmit || size > kCommunicationMaxTransmit ||
        !*name || std::strlen(name) >= kMemoryNameSize) {
      return list;
    }
    if (SharedArea* existing = FindArea(list, name)) {
      // The first record stays; it serves only the user it was made for.
      if (ok) *ok = existing->ownerId == caller->userId;
      return list;
    }
    auto* record = static_cast<SharedArea*>(std::calloc(1, sizeof(SharedArea)));
    if (!record) return list;
    // The objects are made for the asking user, not for this process, so that the user's own
    // SharedAreaOpen accepts their owner.
    if (!SharedAreaOpen(name, size, true, record, caller->userId)) {
      std::free(record);
      return list;
    }
    record->next = list;
    if (ok) *ok = true;
    return record;
  }
  if (StartsWith(text, "free ")) {
    const char* name = text + 5;
    if (!*name || std::strlen(name) >= kMemoryNameSize) return list;
    // Walking by the address of each link lets the head be removed like any other record: list
    // itself then moves on to the next one.
    for (SharedArea** link = &list; *link; link = &(*link)->next) {
      SharedArea* a = *link;
      if (a->name && std::strcmp(a->name, name) == 0) {
        // A name held for another user is left alone, and ok stays false.
        if (a->ownerId != caller->userId) return list;
        *link = a->next;
        SharedAreaClose(a);
        std::free(a);
        if (ok) *ok = true;
        return list;
      }
    }
  }
  return list;
}

void SharedAreaListFree(SharedArea* list) {
  while (list) {
    SharedArea* next = list->next;
    SharedAreaClose(list);
    std::free(list);
    list = next;
  }
}

// ---- the transport ----

CCommunicationMemory::CCommunicationMemory(const char* name, const char* arguments, bool trace, bool global)
    : CCommunication(name, arguments, trace), global_(global ? 1 : 0) {
  typeName_ = "Memory";
  SetArguments(arguments);
}

CCommunicationMemory::~CCommunicationMemory() {
  // Must run here, while the members that the threads use still exist; the base destructor would
  // come too late for them.
  CCommunicationMemory::Close();
  std::free(connection_);
  connection_ = nullptr;
  std::free(sessionServer_);
}

void CCommunicationMemory::SetSessionServer(const char* winStation) {
  std::free(sessionServer_);
  sessionServer_ = winStation && winStation[0] ? StrDuplicate(winStation) : nullptr;
}

// Splits "name[,size]": "pkcs11,0x10000" gives the connection "PKCS11" and a transmit limit of
// 65536. A size that cannot be read leaves the limit as it was.
void CCommunicationMemory::SetArguments(const char* text) {
  std::free(connection_);
  connection_ = nullptr;
  if (!text) return;
  const char* comma = std::strchr(text, ',');
  connection_ = comma ? StrDuplicateN(text, static_cast<u32>(comma - text)) : StrDuplicate(text);
  if (connection_) {
    // Only ASCII letters are raised, independent of the locale, so that client and server derive
    // the same object name from differently written settings.
    for (char* c = connection_; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  u32 size = 0;
  if (comma && ParseSize(comma + 1, &size)) SetMaxTransmitSize(size);
}

// The fixed part takes 11 bytes, so an object name of more than 96 gets no socket. False also
// means that the buffer was too small; a shortened name could meet another area's socket.
bool MemorySetupName(const char* objectName, char* buffer, u32 size) {
  if (!objectName || !buffer) return false;
  int n = std::snprintf(buffer, size, "vemox.area.%s", objectName);
  // An abstract socket name holds at most 107 bytes.
  return n > 0 && static_cast<u32>(n) < size && n <= 107;
}

bool MemoryPeerName(const char* objectName, char* buffer, u32 size) {
  if (!objectName || !buffer) return false;
  int n = std::snprintf(buffer, size, "vemox.peer.%s", objectName);
  return n > 0 && static_cast<u32>(n) < size && n <= 107;
}

// Server and client each derive this name from the account number: user 1000 of area "X" gets
// "X-U1000".
bool MemoryUserAreaName(const char* objectName, u32 userId, char* buffer, u32 size) {
  if (!objectName || !buffer) return false;
  int n = std::snprintf(buffer, size, "%s-U%u", objectName, userId);
  return n > 0 && static_cast<u32>(n) < size && n < static_cast<int>(kMemoryNameSize);
}

// One user's area together with the thread that serves it. The thread holds a pointer into the
// record, so the record may be deleted only once that thread has ended.
struct CCommunicationMemory::UserArea {
  CCommunicationMemory* owner = nullptr;
  SharedArea area;
  OsThread* thread = nullptr;
  UserArea* next = nullptr;
};

// The largest request or response for an area: the smaller of its real room and the own limit.
// With room for 4096 bytes and a limit of 65536 it is 4096. Both ends use it to keep lengths
// inside the view.
u32 CCommunicationMemory::AreaLimit(const SharedArea& area) {
  u32 n = area.areaSize > kMemoryAreaHeaderSize ? area.areaSize - kMemoryAreaHeaderSize : 0;
  u32 maximum = GetMaxTransmitSize(false);
  return maximum < n ? maximum : n;
}

// A server creates the area, opens its sockets and starts its threads. A client opens the area, or
// asks for one of its own when that fails, and then tries for a peer link, without which it is
// connected all the same.
bool CCommunicationMemory::Connect(CConfig* config, bool listen, u32 size) {
  if (!CCommunication::Connect(config, listen, size)) return false;
  u32 m = GetMaxTransmitSize(false);
  char name[kMemoryNameSize];
  if (!MemoryObjectName(config, global_ != 0, connection_, nullptr, name, sizeof(name))) return false;
  // Such a server asks the service to make the global objects for it first. A refusal does not end
  // the attempt: SharedAreaOpen below still tries, and serviceAllocated_ only records whether
  // Close has something to give back.
  if (global_ && listen && !OsIsAdministrator()) {
    char text[kMemoryNameSize + 32];
    std::snprintf(text, sizeof(text), "alloc %u %s", m, name);
    serviceAllocated_ = SendServiceRequest("memory-mapping", text, nullptr) == 0 ? 1 : 0;
  }
  u32 expected = kSharedAreaCreator;
  // Only a client under the system account looks for the session user's objects; when that user
  // cannot be found, the usual owners apply.
  if (!listen && sessionServer_ && OsGetUserId() == kSystemAccount &&
      !OsGetSessionUserId(sessionServer_, &expected)) {
    expected = kSharedAreaCreator;
  }
  if (SharedAreaOpen(name, m, listen, &area_, expected)) {
    if (!listen) {
      OpenPeerLink(name);
      return true;
    }
    // Only a global server under the system account offers areas to other users, since only it
    // makes objects in their names.
    if (global_ && OsGetUserId() == kSystemAccount) {
      char setup[128];
      if (MemorySetupName(name, setup, sizeof(setup))) setupSocket_ = OsLocalListen(setup);
    }
    char peers[128];
    if (MemoryPeerName(name, peers, sizeof peers)) peerListener_ = OsLocalListen(peers);
    // Taken by someone else: clients are served, but their records end only
    // when idle.
    if (peerListener_ < 0) TraceMessage("CommunicationMemory - No peer links for '%s'", name);
    return StartListenThread();
  }
  // A client of another account than the server's asks for an area of
  // its own.
  if (listen || !global_ || OsGetUserId() == kSystemAccount || !OpenUserArea(name, m)) return false;
  // Uses the name of the main area, not the user's own: the server listens for peers under that
  // one name for all its areas.
  OpenPeerLink(name);
  return true;
}

// Registers a fresh random ticket with the server and keeps the socket open, because the end of
// this socket is what tells the server that the client has gone. The server's identity is checked
// before the ticket is sent, and the members change only after its 'Y'.
bool CCommunicationMemory::OpenPeerLink(const char* objectName) {
  char name[128];
  if (!MemoryPeerName(objectName, name, sizeof name)) return false;
  const int s = OsLocalConnect(name);
  if (s < 0) return false;
  OsPeerIdentity server;
  u8 ticket[kCommunicationTicketSize];
  RandomBytes(ticket, sizeof ticket);
  char answer = 0;
  // The ticket goes only to the server of the area: its owner or the
  // system account.
  const bool ok = OsGetPeerIdentity(s, &server) &&
                  (server.userId == area_.ownerId || server.userId == kSystemAccount) &&
                  OsLocalSend(s, ticket, sizeof ticket) && OsLocalReceive(s, &answer, 1, 5000) == 1 &&
                  answer == 'Y';
  if (!ok) {
    OsLocalClose(s);
    return false;
  }
  OsLocalClose(peerLink_);
  peerLink_ = s;
  std::memcpy(peerTicket_, ticket, sizeof ticket);
  return true;
}

bool CCommunicationMemory::GetPeerTicket(u8* ticket, u32* length) {
  if (!ticket || !length || *length < kCommunicationTicketSize || peerLink_ < 0) return false;
  std::memcpy(ticket, peerTicket_, kCommunicationTicketSize);
  *length = kCommunicationTicketSize;
  return true;
}

bool CCommunicationMemory::FindPeer(const u8* ticket, u32 length, CommunicationCaller* peer) {
  if (!ticket || length != kCommunicationTicketSize || !peer) return false;
  // Requests are handled on other threads than the one that adds and removes peers.
  std::lock_guard<std::mutex> hold(peerLock_);
  for (const Peer& p : peers_) {
    u8 difference = 0;
    // Gathers the differences of all bytes before deciding, so the number of steps does not depend
    // on where two tickets first differ.
    for (u32 i = 0; i < kCommunicationTicketSize; ++i) difference |= static_cast<u8>(p.ticket[i] ^ ticket[i]);
    if (difference) continue;
    peer->known = true;
    peer->userId = p.userId;
    peer->processId = p.processId;
    peer->channel = p.channel;
    return true;
  }
  return false;
}

u32 CCommunicationMemory::PeerEntry(void* self) {
  static_cast<CCommunicationMemory*>(self)->PeerThread();
  return 0;
}

// Waits on the listener and all links at once. Index 0 is the listener, so any higher index is a
// client's link. The set is rebuilt each round, which is how a newly accepted link comes to be
// watched.
void CCommunicationMemory::PeerThread() {
  std::vector<int> sockets;
  while (state_ == kCommunicationRunning && !ThreadShouldStop()) {
    sockets.assign(1, peerListener_);
    {
      std::lock_guard<std::mutex> hold(peerLock_);
      // The sockets are copied so that peerLock_ is free during the wait and FindPeer is not held
      // up. The copy stays valid, as only this thread accepts and ends peers while it runs.
      for (const Peer& p : peers_) sockets.push_back(p.socket);
    }
    const i32 ready = OsLocalWaitAny(sockets.data(), static_cast<u32>(sockets.size()), kListenWaitMs);
    if (ready < 0 || state_ != kCommunicationRunning) continue;
    if (ready == 0) {
      AcceptPeer();
    } else {
      // A client sends nothing after its ticket: whatever wakes its link,
      // its end or a breach, ends it.
      EndPeer(sockets[ready]);
    }
  }
}

void CCommunicationMemory::AcceptPeer() {
  // Each account links at most this many clients, and all together at most
  // four times as many: no account takes the server's descriptors.
  constexpr u32 kPeersPerUser = 128;
  constexpr u32 kPeers = 4 * kPeersPerUser;
  const int s = OsLocalAccept(peerListener_, 0);
  if (s < 0) return;
  OsPeerIdentity who;
  Peer peer{};
  peer.socket = s;
  u32 got = 0;
  bool ok = OsGetPeerIdentity(s, &who);
  // A stream may deliver the ticket in pieces, say 10 bytes and then 6; the loop goes on until it
  // is complete or a receive fails.
  while (ok && got < sizeof peer.ticket) {
    const i32 n = OsLocalReceive(s, peer.ticket + got, sizeof peer.ticket - got, 1000);
    ok = n > 0;
    if (ok) got += static_cast<u32>(n);
  }
  // Only the owner of the area may link to a server of its own account; a
  // server of the system account makes areas for every user.
  const bool forAnyone = global_ && OsGetUserId() == kSystemAccount;
  ok = ok && (forAnyone || who.userId == area_.ownerId || who.userId == kSystemAccount);
  if (ok) {
    std::lock_guard<std::mutex> hold(peerLock_);
    u32 own = 0;
    for (const Peer& p : peers_) {
      if (p.userId == who.userId) ++own;
      // FindPeer returns the first match, so a ticket must name one peer only.
      if (std::memcmp(p.ticket, peer.ticket, sizeof peer.ticket) == 0) ok = false;
    }
    // With 127 links of its own an account gets one more, with 128 none; the total stops at 512.
    ok = ok && own < kPeersPerUser && peers_.size() < kPeers;
    if (ok) {
      peer.userId = who.userId;
      peer.processId = who.processId;
      peer.channel = CommunicationNewChannel();
      // Entered before the 'Y' is sent, so a client that has its answer can use the ticket at
      // once. From here on the list owns the socket.
      peers_.push_back(peer);
    }
  }
  const char answer = ok ? 'Y' : 'N';
  OsLocalSend(s, &answer, 1);
  if (!ok) OsLocalClose(s);
}

// The record goes first, then the socket, then the notice: when the handler learns of the end,
// FindPeer no longer gives out this channel. The lock is released before the call, so a handler
// may come back into FindPeer without blocking itself.
void CCommunicationMemory::EndPeer(int socket) {
  u64 channel = 0;
  {
    std::lock_guard<std::mutex> hold(peerLock_);
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->socket != socket) continue;
      channel = it->channel;
      peers_.erase(it);
      break;
    }
  }
  OsLocalClose(socket);
  NotifyChannelEnd(channel);
}

// Expects state_ to have left running already, or the thread would not end by itself. Links still
// open are closed without a channel-end notice.
void CCommunicationMemory::StopPeers() {
  // ThreadWaitExit closes the handle when it sees the end, so only a thread that had to be
  // terminated needs ThreadClose.
  if (peerThread_ && !ThreadWaitExit(peerThread_, 2000)) {
    ThreadTerminate(peerThread_, 0);
    ThreadClose(peerThread_);
  }
  peerThread_ = nullptr;
  OsLocalClose(peerListener_);
  peerListener_ = -1;
  std::lock_guard<std::mutex> hold(peerLock_);
  for (const Peer& p : peers_) OsLocalClose(p.socket);
  peers_.clear();
}

// Asks the system-account server for an area of this user. It sends no name: the server takes the
// account from the kernel, and both sides build the area name from it. The 'Y' comes after the
// area was made, so the open that follows finds it.
bool CCommunicationMemory::OpenUserArea(const char* name, u32 size) {
  char setup[128];
  char userName[kMemoryNameSize];
  if (!MemorySetupName(name, setup, sizeof(setup)) ||
      !MemoryUserAreaName(name, OsGetUserId(), userName, sizeof(userName))) {
    return false;
  }
  int s = OsLocalConnect(setup);
  if (s < 0) return false;
  OsPeerIdentity server;
  char answer = 0;
  // Only the system account makes areas for other users.
  bool ok = OsGetPeerIdentity(s, &server) && server.userId == kSystemAccount && OsLocalSend(s, "A", 1) &&
            OsLocalReceive(s, &answer, 1, 5000) == 1 && answer == 'Y';
  OsLocalClose(s);
  return ok && SharedAreaOpen(userName, size, false, &area_);
}

CCommunicationMemory::UserArea* CCommunicationMemory::MakeUserArea(u32 userId) {
  // Further clients of the same user share the area and its thread. While the server runs only the
  // setup thread touches this list, and StopUserAreas reads it after that thread is gone, so it
  // needs no lock.
  for (UserArea* u = users_; u; u = u->next) {
    if (u->area.ownerId == userId) return u;
  }
  char name[kMemoryNameSize];
  if (!area_.name || !MemoryUserAreaName(area_.name, userId, name, sizeof(name))) return nullptr;
  auto* record = new UserArea;
  record->owner = this;
  if (!SharedAreaOpen(name, AreaLimit(area_), true, &record->area, userId)) {
    delete record;
    return nullptr;
  }
  // The record is linked only once its thread runs; if the start fails, nothing else refers to it
  // and it can be freed here.
  record->thread = StartThread(&CCommunicationMemory::UserAreaEntry, record);
  if (!record->thread) {
    SharedAreaClose(&record->area);
    delete record;
    return nullptr;
  }
  record->next = users_;
  users_ = record;
  return record;
}

u32 CCommunicationMemory::UserAreaEntry(void* record) {
  auto* user = static_cast<UserArea*>(record);
  user->owner->ServeArea(&user->area);
  return 0;
}

u32 CCommunicationMemory::SetupEntry(void* self) {
  static_cast<CCommunicationMemory*>(self)->SetupThread();
  return 0;
}

void CCommunicationMemory::SetupThread() {
  while (state_ == kCommunicationRunning && !ThreadShouldStop()) {
    int s = OsLocalAccept(setupSocket_, kListenWaitMs);
    if (s < 0) continue;
    OsPeerIdentity peer;
    char request = 0;
    char answer = 'N';
    // The system account is turned away, as it can open the main area itself. Any failure, a
    // missing or wrong byte included, leaves the answer at 'N'.
    if (OsGetPeerIdentity(s, &peer) && OsLocalReceive(s, &request, 1, 1000) == 1 && request == 'A' &&
        peer.userId != kSystemAccount && MakeUserArea(peer.userId)) {
      answer = 'Y';
    }
    OsLocalSend(s, &answer, 1);
    OsLocalClose(s);
  }
}

void CCommunicationMemory::StopUserAreas() {
  // The setup thread ends first, so that no new user area appears while the list is being emptied.
  if (setupThread_ && !ThreadWaitExit(setupThread_, 2000)) {
    ThreadTerminate(setupThread_, 0);
    ThreadClose(setupThread_);
  }
  setupThread_ = nullptr;
  OsLocalClose(setupSocket_);
  setupSocket_ = -1;
  while (UserArea* u = users_) {
    users_ = u->next;
    // Wakes the thread from its wait, so that it sees the changed state without sitting out the
    // interval.
    if (u->area.workEvent) LoadKernel32().SetEvent(u->area.workEvent);
    if (!ThreadWaitExit(u->thread, 2000)) {
      // Still inside the handler: its area must outlive it.
      ThreadTerminate(u->thread, 0);
      ThreadClose(u->thread);
      continue;
    }
    SharedAreaClose(&u->area);
    delete u;
  }
}

bool CCommunicationMemory::Listen(CConfig* config, u32 size) { return Connect(config, true, size); }

void CCommunicationMemory::Close() {
  // Sent before the area is closed, because SharedAreaClose frees the name that the request needs.
  if (serviceAllocated_ && area_.name) {
    char text[kMemoryNameSize + 8];
    std::snprintf(text, sizeof(text), "free %s", area_.name);
    SendServiceRequest("memory-mapping", text, nullptr);
  }
  serviceAllocated_ = 0;
  // The threads read area_ and its view, so they must have ended before SharedAreaClose below
  // unmaps it.
  StopListenThread();
  OsLocalClose(peerLink_);
  peerLink_ = -1;
  SharedAreaClose(&area_);
  CCommunication::Close();
}

// Returns true when the object was obtained; a timeout and a failed wait both give false.
bool CCommunicationMemory::WaitObject(OsHandle handle, u32 timeout) {
  CLoadKernel32& k = LoadKernel32();
  u32 result = kWinWaitTimeout;
  if (timeout >= kUnlimitedWait) {
    result = k.WaitForSingleObject(handle, kWinInfinite);
  } else {
    for (u32 waited = 0;;) {
      // A timeout of 2500 is waited in slices of 1000, 1000 and 500; a timeout of 0 makes one
      // check without waiting.
      u32 slice = timeout - waited < kWaitSliceMs ? timeout - waited : kWaitSliceMs;
      result = k.WaitForSingleObject(handle, slice);
      waited += slice;
      if (result != kWinWaitTimeout || waited >= timeout) break;
    }
  }
  if (result == kWinWaitObject0) return true;
  if (result == kWinWaitTimeout) return false;
  // The last holder of the mutex died with it, and the wait has now given it to this thread.
  // Events left over from the broken exchange are cleared, so the next request starts from a clean
  // state.
  if (result == kWinWaitAbandoned) {
    TraceMessage("CommunicationMemory - Wait object abandoned for '%s' (will continue)", area_.name);
    TraceMessage("CommunicationMemory - Resetting eventWork for '%s'", area_.name);
    k.ResetEvent(area_.workEvent);
    TraceMessage("CommunicationMemory - Resetting eventDone for '%s'", area_.name);
    k.ResetEvent(area_.doneEvent);
    return true;
  }
  TraceMessage("CommunicationMemory - Wait object failed for '%s' (will abort)", area_.name);
  return false;
}

// Waits for the answer but gives up early when the server has gone. The serving thread holds the
// alive mutex as long as it serves, so being able to take it shows that nobody does. With a
// timeout of 2500 this is tried after 1000 and 2000; a timeout of up to 1000 ends before the first
// try.
bool CCommunicationMemory::WaitResponse(u32 timeout) {
  if (!area_.aliveMutex) return WaitObject(area_.doneEvent, timeout);
  CLoadKernel32& k = LoadKernel32();
  for (u32 waited = 0;;) {
    u32 slice =
        timeout >= kUnlimitedWait || timeout - waited > kWaitSliceMs ? kWaitSliceMs : timeout - waited;
    if (WaitObject(area_.doneEvent, slice)) return true;
    waited += slice;
    if (timeout < kUnlimitedWait && waited >= timeout) return false;
    // Free or abandoned: the serving thread has stopped or its process died.
    const u32 alive = k.WaitForSingleObject(area_.aliveMutex, 0);
    if (alive == kWinWaitObject0 || alive == kWinWaitAbandoned) {
      // Given back at once, or a server starting next could not take it and would serve without.
      k.ReleaseMutex(area_.aliveMutex);
      TraceMessage("CommunicationMemory - Server of '%s' is gone", area_.name);
      return false;
    }
  }
}

bool CCommunicationMemory::Transmit(const u8* request, u32 length, u8* response, u32* responseLength,
                                    u32 timeout) {
  if (!CCommunication::Transmit(request, length, response, responseLength, timeout)) return false;
  u32 n = AreaLimit(area_);
  if (!area_.mutex || !area_.mapping || !area_.workEvent || !area_.doneEvent) {
    TraceMessage("CommunicationMemory - Connection closed for '%s'", area_.name);
    return false;
  }
  if (length > n) {
    TraceMessage("CommunicationMemory - Data %u bytes is too big for '%s' (max %u bytes)", length, area_.name,
                 n);
    return false;
  }
  // Held from writing the request until the response is copied out: the area has room for one
  // exchange, whichever process the clients live in.
  if (!WaitObject(area_.mutex, timeout)) {
    TraceMessage("CommunicationMemory - Failed to lock send mutex for '%s'", area_.name);
    return false;
  }
  CLoadKernel32& k = LoadKernel32();
  if (trace_) TraceFirstBytes("CommunicationMemory - Data", request, length);
  // The server refuses a request whose capacity exceeds the area, so a larger caller's buffer is
  // declared only up to the limit.
  if (*responseLength > n) *responseLength = n;
  u32 capacity = *responseLength;
  u32 received = 0;
  bool ok = false;
  // A late answer to an earlier request that timed out may have left this signalled; it would pass
  // for the answer to this one.
  k.ResetEvent(area_.doneEvent);
  // The view covers the real area and n is within it, so whatever size
  // this end assumes, nothing is written past what the creator made.
  u8* view = area_.view;
  if (view) {
    WriteWord(view, length);
    WriteWord(view + 4, capacity);
    std::memcpy(view + kMemoryAreaHeaderSize, request, length);
    ok = true;
  } else {
    TraceMessage("CommunicationMemory - Failed to map view of file for '%s' (write)", area_.name);
  }
  if (ok) {
    // Comes only after both words and the data are in place, as the server reads them as soon as
    // it wakes.
    k.SetEvent(area_.workEvent);
    ok = WaitResponse(timeout);
    if (!ok) TraceMessage("CommunicationMemory - Failed to get response for '%s'", area_.name);
  }
  if (ok) {
    received = MemoryTakeResponse(view, n, request, length, response, capacity, area_.name);
    if (trace_ && received) TraceFirstBytes("CommunicationMemory - Response", response, received);
  }
  k.ReleaseMutex(area_.mutex);
  *responseLength = received;
  // An empty answer is how the server reports a refused or failed request, so it counts as a
  // failure here.
  return received > 0;
}

u32 CCommunicationMemory::ListenEntry(void* self) {
  static_cast<CCommunicationMemory*>(self)->ListenThread();
  return 0;
}

bool CCommunicationMemory::StartListenThread() {
  // Set before the thread starts; set later, it could overwrite the running state the new thread
  // reports.
  state_ = kCommunicationStarting;
  listenThread_ = StartThread(&CCommunicationMemory::ListenEntry, this);
  if (!listenThread_) return false;
  // Waits up to 90 times 33 ms, about 3 seconds, for the thread to report. The helper threads
  // start only after that, since their loops end at once in any state but running.
  for (u32 i = 0; i < 90 && state_ == kCommunicationStarting; ++i) OsSleep(kPollMs);
  if (state_ == kCommunicationRunning && setupSocket_ >= 0) {
    setupThread_ = StartThread(&CCommunicationMemory::SetupEntry, this);
  }
  if (state_ == kCommunicationRunning && peerListener_ >= 0) {
    peerThread_ = StartThread(&CCommunicationMemory::PeerEntry, this);
  }
  return state_ == kCommunicationRunning;
}

void CCommunicationMemory::StopListenThread() {
  // Connect may have opened its sockets without getting a listen thread, so they are still closed
  // here.
  if (!listenThread_) {
    StopUserAreas();
    StopPeers();
    return;
  }
  // A listen thread that a stop request ended already is only waited for.
  u32 running = kCommunicationRunning;
  // A failed exchange leaves the actual state in running. If that is stopped it must stay so: no
  // thread would change it from stopping again, and the loop below would wait its full 10 seconds.
  if (!state_.compare_exchange_strong(running, kCommunicationStopping) && running != kCommunicationStopped)
    state_ = kCommunicationStopping;
  if (area_.workEvent) LoadKernel32().SetEvent(area_.workEvent);
  for (u32 waited = 0; state_ == kCommunicationStopping && waited < 10000; waited += kPollMs)
    OsSleep(kPollMs);
  bool closed = false;
  if (state_ == kCommunicationStopping) {
    ThreadTerminate(listenThread_, 0);
    TraceMessage("CommunicationMemory - Listen thread '%s' at '%s' terminated", name_, arguments_);
  } else {
    closed = ThreadWaitExit(listenThread_, 1000);  // closes the handle when it saw the end
  }
  if (!closed) ThreadClose(listenThread_);
  listenThread_ = nullptr;
  StopUserAreas();
  StopPeers();
}

void CCommunicationMemory::ListenThread() {
  TraceMessage("CommunicationMemory - Listen thread '%s' for '%s' started (%u bytes)", name_, arguments_,
               AreaLimit(area_));
  // Releases StartListenThread from its wait; the stopped state at the end does the same for
  // StopListenThread, and the thread does not touch the object after it.
  state_ = kCommunicationRunning;
  ServeArea(&area_);
  TraceMessage("CommunicationMemory - Listen thread '%s' for '%s' stopped", name_, arguments_);
  state_ = kCommunicationStopped;
}

// Runs one request in place. False means only that the area has no view; a refused or failed
// request still returns true and leaves a response length of 0 for the client.
bool CCommunicationMemory::ServeRequest(SharedArea* area, const CommunicationCaller& caller) {
  u8* view = area ? area->view : nullptr;
  if (!view) return false;
  // The words come from the client: both must stay inside the area.
  const u32 n = AreaLimit(*area);
  // Each word is read once into a local: the value tested is the value used, even if the shared
  // bytes change meanwhile, and the response will overwrite the capacity word.
  const u32 length = ReadWord(view);
  const u32 capacity = ReadWord(view + 4);
  u32 answer = 0;
  if (length <= n && capacity <= n) {
    answer = capacity;
    bool ok;
    {
      // The main area and each user area have their own thread, but the handler sees one request
      // at a time.
      std::lock_guard<std::mutex> guard(handlerLock_);
      // The response starts right after the first word and so overlaps the request; this relies on
      // the handler having read the whole request before it writes.
      ok = CallHandler(&caller, view + kMemoryAreaHeaderSize, length, view + 4, &answer);
    }
    if (!ok || answer > capacity) answer = 0;
  }
  // Written last, over the request length: an answer of 100 bytes leaves 100 in the first word and
  // the data in bytes 4 to 103.
  WriteWord(view, answer);
  return true;
}

// Copies the answer out of the view and returns its length, 0 for none or an unacceptable one. The
// response buffer must have room for capacity bytes.
u32 MemoryTakeResponse(const u8* view, u32 limit, const u8* request, u32 length, u8* response, u32 capacity,
                       const char* name) {
  const u32 r = ReadWord(view);
  u32 received = 0;
  // If the first word and the request bytes are still as the client wrote them, nobody has
  // answered, and the own request must not be handed back as a response.
  if (r == length && length <= limit && std::memcmp(view + kMemoryAreaHeaderSize, request, length) == 0) {
    TraceMessage("CommunicationMemory - Bad response for '%s' (same as data sent)", name);
  } else if (r > capacity || r > limit) {
    TraceMessage("CommunicationMemory - Response data %u bytes is too big for '%s' (max %u bytes)", r, name,
                 capacity);
  } else {
    received = r;
    if (r == 0) TraceMessage("CommunicationMemory - No response for '%s'", name);
  }
  std::memcpy(response, view + 4, received);
  return received;
}

// Serves one area until the state changes; the listen thread and each user's thread run it on
// their own area. The alive mutex is taken and released within this call because a mutex belongs
// to the thread that took it.
void CCommunicationMemory::ServeArea(SharedArea* area) {
  // Only the owner of the area (and the system account) can open it, so
  // the owner is who the kernel says sent the request.
  CommunicationCaller caller;
  caller.known = true;
  caller.userId = area->ownerId;
  CLoadKernel32& k = LoadKernel32();
  // Another server may hold it already: this one then serves without.
  bool holdsAlive = false;
  if (area->aliveMutex) {
    const u32 taken = k.WaitForSingleObject(area->aliveMutex, 0);
    // An abandoned mutex is owned after the wait just like a free one.
    holdsAlive = taken == kWinWaitObject0 || taken == kWinWaitAbandoned;
    // The server before this one died, perhaps while a client waited for
    // its answer: that client gets an empty one instead of waiting on.
    if (taken == kWinWaitAbandoned && area->view) {
      TraceMessage("CommunicationMemory - Previous server of '%s' ended", area->name);
      // The length must be 0 before the event is set, or the waiting client would read its own
      // request length as that of an answer.
      WriteWord(area->view, 0);
      k.SetEvent(area->doneEvent);
    }
  }
  while (state_ == kCommunicationRunning && !ThreadShouldStop()) {
    u32 result = k.WaitForSingleObject(area->workEvent, kListenWaitMs);
    if (result == kWinWaitTimeout) continue;
    // StopListenThread and StopUserAreas set the work event without a request, only to wake this
    // thread.
    if (state_ != kCommunicationRunning) break;
    if (result != kWinWaitObject0) {
      // A wait that fails returns at once; the pause keeps the loop from spinning.
      OsSleep(kPollMs);
      continue;
    }
    if (!ServeRequest(area, caller))
      TraceMessage("CommunicationMemory - Failed to map view of file for '%s'", area->name);
    // Set after a failure too, so that the client does not wait for an answer that will not come.
    k.SetEvent(area->doneEvent);
  }
  // Tells clients in WaitResponse that this server has stopped, and lets the next one take the
  // mutex.
  if (holdsAlive) k.ReleaseMutex(area->aliveMutex);
}
