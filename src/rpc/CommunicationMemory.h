// The shared-memory transport: a named area guarded by a named mutex and
// signalled by two named events ("work": a request is in the area, "done":
// the response is). A server makes the objects and answers one request at
// a time on its listen thread; clients open them and take the mutex for a
// whole request and response.
//
// The objects are open only to the account they belong to and the system
// account: a client refuses objects owned by any other account, and a
// server refuses names that another account made first, so no other user
// reads a request, takes a name over or poses as the server.
#pragma once

#include <mutex>
#include <vector>

#include "core/Types.h"
#include "rpc/Communication.h"

struct OsThread;

// The four objects and the size of one connection; also an element of the
// service's list of areas it keeps for other processes.
struct SharedArea {
  OsHandle mutex = nullptr;
  OsHandle mapping = nullptr;
  OsHandle workEvent = nullptr;
  OsHandle doneEvent = nullptr;
  // Held by the thread that serves the area for as long as it serves, so
  // that a waiting client learns when the server has gone; null when the
  // area's maker made none.
  OsHandle aliveMutex = nullptr;
  char* name = nullptr;  // owned: the object name
  u32 areaSize = 0;      // the mapping's real size: max transmit size + 8 as made
  u32 ownerId = 0;       // the account the objects belong to
  // One view of the whole area for the record's life: unmapping after each
  // step would flush every processor's address cache on each call.
  u8* view = nullptr;
  SharedArea* next = nullptr;
};

// The area's layout: [u32 request length][u32 response capacity][request],
// answered with [u32 response length][response].
constexpr u32 kMemoryAreaHeaderSize = 8;
constexpr u32 kMemoryNameSize = 256;

class CCommunicationMemory : public CCommunication {
 public:
  // global: "mem" (true) or "usr" (false).
  CCommunicationMemory(const char* name, const char* arguments, bool trace, bool global);
  ~CCommunicationMemory() override;

  bool Connect(CConfig* config, bool listen, u32 size) override;
  void Close() override;
  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override;
  // The area does not say which process wrote a request: each client keeps
  // a local socket to the server open while it is connected, whose peer
  // the kernel names, and its Hello carries the ticket it sent over it.
  // When that socket ends, the server ends the client's records.
  bool GetPeerTicket(u8* ticket, u32* length) override;
  bool FindPeer(const u8* ticket, u32 length, CommunicationCaller* peer) override;
  // A client of the system account then opens objects of the session's
  // user as well, whom the session facade names at each Connect: the agent
  // of a user's session runs as that user. Every other connection of the
  // system account still takes only the system account's objects, so no
  // user takes over the name of a service.
  void SetSessionServer(const char* winStation) override;

  virtual bool Listen(CConfig* config, u32 size);
  virtual bool StartListenThread();
  virtual void StopListenThread();
  virtual void ListenThread();
  virtual bool WaitObject(OsHandle handle, u32 timeout);
  // Waits for the response, giving up early once nobody serves the area.
  virtual bool WaitResponse(u32 timeout);
  virtual void SetArguments(const char* text);
  // Answers the request in an area's view, as its serving thread does
  // ([u32 length][u32 capacity][request] in, [u32 length][response] out);
  // false without a view.
  bool ServeRequest(SharedArea* area, const CommunicationCaller& caller);

  const char* GetConnectionName() const { return connection_; }
  const SharedArea& GetArea() const { return area_; }
  bool IsGlobal() const { return global_ != 0; }
  bool IsServiceAllocated() const { return serviceAllocated_ != 0; }

 private:
  struct UserArea;
  static u32 ListenEntry(void* self);
  static u32 SetupEntry(void* self);
  static u32 UserAreaEntry(void* record);
  u32 AreaLimit(const SharedArea& area);
  void ServeArea(SharedArea* area);
  void SetupThread();
  UserArea* MakeUserArea(u32 userId);
  bool OpenUserArea(const char* name, u32 size);
  void StopUserAreas();
  // The peer links: a server's listener and thread, a client's link.
  struct Peer {
    int socket;
    u32 userId;
    u32 processId;
    u64 channel;
    u8 ticket[kCommunicationTicketSize];
  };
  static u32 PeerEntry(void* self);
  void PeerThread();
  void AcceptPeer();
  void EndPeer(int socket);
  void StopPeers();
  bool OpenPeerLink(const char* objectName);

  u8 global_;
  OsThread* listenThread_ = nullptr;
  SharedArea area_;
  u8 serviceAllocated_ = 0;
  char* connection_ = nullptr;  // owned: the upper-cased connection name
  // A "mem" server of the system account makes an area for each user that
  // asks over its set-up socket; the kernel names the user.
  int setupSocket_ = -1;
  OsThread* setupThread_ = nullptr;
  UserArea* users_ = nullptr;
  // The areas' threads share one handler, which is entered once at a time.
  std::mutex handlerLock_;
  int peerListener_ = -1;
  OsThread* peerThread_ = nullptr;
  std::vector<Peer> peers_;
  std::mutex peerLock_;
  int peerLink_ = -1;
  u8 peerTicket_[kCommunicationTicketSize] = {};
  char* sessionServer_ = nullptr;  // owned: the server's window station
};

// The response in a view after the server's answer: its length when it
// fits both the capacity and the area's limit (copied to response), else 0.
u32 MemoryTakeResponse(const u8* view, u32 limit, const u8* request, u32 length, u8* response, u32 capacity,
                       const char* name);

// The name of a server's peer-link socket for the object name.
bool MemoryPeerName(const char* objectName, char* buffer, u32 size);

// The set-up socket of a "mem" server: where a user asks for an area of
// its own. The name of that area: the object name, "-U" and the user id.
bool MemorySetupName(const char* objectName, char* buffer, u32 size);
bool MemoryUserAreaName(const char* objectName, u32 userId, char* buffer, u32 size);

bool IsSharedMemoryUsable();
bool IsGlobalMemoryProtocol(const char* text);
bool IsUserMemoryProtocol(const char* text);
// The object name of a connection: prefix, "-", connection name and, when
// given, "-" and the extra text; "usr" names have "Local" for "Global".
bool MemoryObjectName(CConfig* config, bool global, const char* connection, const char* extra, char* buffer,
                      u32 size);
bool MemoryConnectionObjectName(CConfig* config, const char* connection, const char* extra, char* buffer,
                                u32 size);

// Who an area is made for when its creator does not say: the creator.
constexpr u32 kSharedAreaCreator = 0xFFFFFFFFu;

// Opens (or, with create, makes) the four objects. A creator makes them
// for the owner account (the system account may make them for a user);
// objects that exist already must belong to that account. An opener takes
// only objects of its own account or the system account, or of the owner
// account when one is given. False leaves the record cleared.
bool SharedAreaOpen(const char* name, u32 maxTransmitSize, bool create, SharedArea* area,
                    u32 ownerId = kSharedAreaCreator);
void SharedAreaClose(SharedArea* area);
// Copies length bytes to or from the start of the area; false when the
// length exceeds the area or no view can be made.
bool SharedAreaAccess(SharedArea* area, bool write, u8* buffer, u32 length);
// The service's "memory-mapping" requests ("alloc <size> <name>", "free
// <name>") for the asking user alone: areas are made for that user and
// only that user's areas are freed. *ok tells whether the request was
// carried out; a refusal is a failure. Returns the new list head.
SharedArea* SharedAreaRequest(SharedArea* list, const char* text, const CommunicationCaller* caller,
                              bool* ok);
void SharedAreaListFree(SharedArea* list);
