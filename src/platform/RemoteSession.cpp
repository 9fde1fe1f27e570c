/*
 * Serves the session queries and virtual channels of three function tables from one shared set of
 * handlers. Session answers are derived from the platform profile, read again for each query. An
 * opened channel either carries a copy of a peer callback registered in this process or owns a
 * socket to a peer in another one. Writes go straight to that callback or socket; reads take from
 * the channel's queue, which peer answers or received frames fill. One shared state lists the live
 * channels, and handles are checked against it before they are used. Where the shared lock and a
 * channel's lock are both held, the shared one is taken first.
 */
#include "platform/RemoteSession.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "platform/PlatformProfile.h"
#include "system/OsError.h"
#include "system/OsLocalSocket.h"

namespace {

constexpr u32 kServicesSession = 0;
constexpr u32 kUserSession = 1;
constexpr u32 kVdpSdkVersion = 0x00010000;
constexpr u32 kPipeNotConnected = 233;

// One open channel; its address is the handle callers hold. The lock guards the queue and the
// broken mark, and the condition variable wakes in-process readers when an answer is queued.
struct Channel {
  std::string name;
  const char* product = "";
  u32 session = 0;
  u32 flags = 0;
  // Atomic because it is set and tested without the channel's lock, so a fault can be switched on
  // while a read is waiting.
  std::atomic<u32> faults{0};
  PlatformChannelPeer peer{};
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::vector<u8>> incoming;
  // A peer in another process: each frame on the socket (a 32-bit length
  // and the bytes) is one write or one answer. A read takes the next frame
  // off the socket itself, under the channel's lock.
  int socket = -1;
  // Separate from the read lock, so a write need not wait for a read that is sitting out its
  // timeout.
  std::mutex sendLock;
  // Set once the stream can no longer be split into frames, and never cleared; the channel has to
  // be closed and opened anew.
  bool broken = false;
};

// The longest pause inside one frame.
constexpr u32 kFrameWait = 5000;
// Tested before the frame buffer is allocated, so a bad length cannot demand up to 4 GiB. Exactly
// 16 MiB still passes.
constexpr u32 kMaxFrame = 16 * 1024 * 1024;

// All of the bytes; false at the end of the stream, on failure or when the
// peer pauses too long.
bool ReceiveAll(int socket, u8* buffer, u32 size) {
  for (u32 have = 0; have < size;) {
    // The wait restarts for each piece, so a slow but steady peer may take longer than kFrameWait
    // in total.
    if (OsLocalWaitAny(&socket, 1, kFrameWait) != 0) return false;
    const i32 n = OsLocalReceive(socket, buffer + have, size - have, kFrameWait);
    if (n <= 0) return false;
    have += static_cast<u32>(n);
  }
  return true;
}

// The next frame of the peer into the queue, waiting for its start up to
// the time; the caller holds the channel's lock. A broken stream marks the
// channel.
void ReceiveFrame(Channel* channel, u32 timeout) {
  // A timeout here has consumed nothing, so the channel stays usable and a later read can try
  // again. Past this point a failure may have taken part of a frame, which loses the frame
  // boundary for good.
  if (channel->broken || OsLocalWaitAny(&channel->socket, 1, timeout) != 0) return;
  u8 header[4];
  if (!ReceiveAll(channel->socket, header, sizeof header)) {
    channel->broken = true;
    return;
  }
  // Little-endian whatever the host's byte order: header bytes 2C 01 00 00 give 0x2C + (0x01 << 8)
  // = 300.
  const u32 length = static_cast<u32>(header[0]) | static_cast<u32>(header[1]) << 8 |
                     static_cast<u32>(header[2]) << 16 | static_cast<u32>(header[3]) << 24;
  if (length > kMaxFrame) {
    channel->broken = true;
    return;
  }
  std::vector<u8> frame(length);
  // An empty frame has no body to wait for; it is queued as an empty vector and later read as
  // success with 0 bytes.
  if (length && !ReceiveAll(channel->socket, frame.data(), length)) {
    channel->broken = true;
    return;
  }
  channel->incoming.push_back(std::move(frame));
}

bool SendFrame(Channel* channel, const u8* data, u32 length) {
  // A length of 70000 (0x11170) goes out as 70 11 01 00, the order ReceiveFrame puts together
  // again.
  const u8 header[4] = {static_cast<u8>(length), static_cast<u8>(length >> 8), static_cast<u8>(length >> 16),
                        static_cast<u8>(length >> 24)};
  // Header and body are two sends; without the lock two writers could interleave them and the peer
  // would take data for a length.
  std::lock_guard<std::mutex> guard(channel->sendLock);
  return OsLocalSend(channel->socket, header, sizeof header) &&
         (!length || OsLocalSend(channel->socket, data, length));
}

// The channel must already be out of the shared set, so that no new lookup finds it. The guard
// sits in the inner block because its mutex is a member and must be released before the delete.
void EndChannel(Channel* channel) {
  if (channel->socket >= 0) {
    // A read in progress ends first.
    std::lock_guard<std::mutex> guard(channel->lock);
    OsLocalClose(channel->socket);
    channel->socket = -1;
  }
  delete channel;
}

// Process-wide state, all of it guarded by the one lock. The channel set decides which handles are
// valid, and the open counts only ever grow.
struct State {
  std::mutex lock;
  std::map<std::string, PlatformChannelPeer> peers;  // lower-case names
  std::set<Channel*> channels;
  std::set<void*> notified;
  std::set<std::string> refusingFlags;    // lower-case names
  std::map<std::string, u32> openCounts;  // lower-case names
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

// Folds A to Z only, independent of the locale, and turns null into the empty text. Names used as
// map keys must all pass through here, or a lookup would miss them.
std::string Lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

PlatformProfile Profile() {
  PlatformProfile profile;
  PlatformReadProfile(&profile);
  return profile;
}

// The comparison is exact: only the station name "Services" selects session 0, any other text
// counts as the user session.
u32 CurrentSession() { return Profile().winStation == "Services" ? kServicesSession : kUserSession; }

// Replaces just the "current session" placeholder; other numbers pass unchanged, so callers still
// have to ask Known.
u32 Resolve(u32 session) { return session == kWtsCurrentSession ? CurrentSession() : session; }

bool Known(u32 session) { return session == kServicesSession || session == kUserSession; }

std::u16string Wide(const std::string& text) {
  std::u16string out;
  // The unsigned type keeps a byte of 0x80 or more from being sign-extended where plain char is
  // signed.
  for (unsigned char c : text) out.push_back(c);  // the names here are ASCII
  return out;
}

// A system-allocated answer the caller frees with the library's FreeMemory.
char16_t* NewWide(const std::u16string& text, u32* bytes) {
  // The size includes the terminator, as does the reported byte count: "abc" takes (3 + 1) * 2 = 8
  // bytes.
  auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  if (bytes) *bytes = static_cast<u32>((text.size() + 1) * sizeof(char16_t));
  return out;
}

std::string UserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry && entry->pw_name ? entry->pw_name : "";
}

std::string HostName() {
  // The zeroed array and the length of one less keep the text terminated even if the host name is
  // cut off.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Sets either the text or the number, depending on the class, and leaves the other as it was;
// QuerySession relies on that to tell them apart. An unknown session or class yields false. For
// the services session the user, domain and client names are empty texts, which still count as
// success.
bool SessionText(u32 session, u32 infoClass, std::u16string* text, u32* number) {
  session = Resolve(session);
  if (!Known(session)) return false;
  const PlatformProfile profile = Profile();
  const bool user = session == kUserSession;
  switch (infoClass) {
    case kWtsSessionId:
      *number = session;
      return true;
    case kWtsConnectState:
      *number = user ? kWtsActive : kWtsDisconnected;
      return true;
    case kWtsClientProtocolType:
      *number = !user || !profile.remoteSession ? 0 : profile.sessionKind == "ica" ? 1 : 2;
      return true;
    case kWtsUserName:
      *text = Wide(user ? UserName() : "");
      return true;
    case kWtsWinStationName:
      *text = Wide(user ? profile.winStation : "Services");
      return true;
    case kWtsDomainName:
      *text = Wide(user ? HostName() : "");
      return true;
    case kWtsClientName:
      *text = Wide(user && profile.remoteSession ? "client" : "");
      return true;
    default:
      return false;
  }
}

i32 QuerySession(void*, u32 session, u32 infoClass, char16_t** buffer, u32* bytes) {
  if (!buffer || !bytes) return 0;
  *buffer = nullptr;
  *bytes = 0;
  std::u16string text;
  // Marks "no number was set". No numeric class can produce this value: session ids are 0 or 1,
  // states 0 or 4, protocols 0 to 2, and the placeholder session has been resolved by then.
  u32 number = 0xFFFFFFFF;
  if (!SessionText(session, infoClass, &text, &number)) return 0;
  if (number != 0xFFFFFFFF) {
    // Numbers get a malloc block of their own too, so the caller releases either kind of answer
    // with the same FreeMemory.
    auto* block = static_cast<u32*>(std::malloc(sizeof(u32)));
    if (!block) return 0;
    *block = number;
    *buffer = reinterpret_cast<char16_t*>(block);
    *bytes = sizeof(u32);
    return 1;
  }
  *buffer = NewWide(text, bytes);
  // If the allocation fails, the byte count keeps the 0 set above and the call answers 0.
  return *buffer != nullptr;
}

i32 EnumerateSessions(void*, u32, u32 version, WtsSessionInfo** info, u32* count) {
  if (!info || !count || version != 1) return 0;
  const std::u16string station = Wide(Profile().winStation);
  const std::u16string services = Wide("Services");
  // One block: the records, then their names.
  const size_t names = (services.size() + 1 + station.size() + 1) * sizeof(char16_t);
  // A single block lets one FreeMemory release records and names together. A station name of 7
  // characters needs (8 + 1 + 7 + 1) * 2 = 34 bytes after the two records.
  auto* block = static_cast<u8*>(std::malloc(2 * sizeof(WtsSessionInfo) + names));
  if (!block) return 0;
  auto* records = reinterpret_cast<WtsSessionInfo*>(block);
  auto* text = reinterpret_cast<char16_t*>(block + 2 * sizeof(WtsSessionInfo));
  std::memcpy(text, services.c_str(), (services.size() + 1) * sizeof(char16_t));
  records[0] = {kServicesSession, text, kWtsDisconnected};
  // Steps over the first name and its terminator, to where the second name starts.
  text += services.size() + 1;
  std::memcpy(text, station.c_str(), (station.size() + 1) * sizeof(char16_t));
  records[1] = {kUserSession, text, kWtsActive};
  *info = records;
  *count = 2;
  return 1;
}

// There is no logon token store: a user token is never handed out.
i32 QueryUserToken(u32, void** token) {
  if (token) *token = nullptr;
  return 0;
}

i32 RegisterNotification(void* window, u32) {
  if (!window) return 0;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // The window is only a key and is never dereferenced. Registering it twice succeeds but keeps
  // one entry, so a single unregister removes it.
  s.notified.insert(window);
  return 1;
}

i32 UnregisterNotification(void* window) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.notified.erase(window) ? 1 : 0;
}

// Common path of all channel opens. The shared lock is held throughout, which keeps the peer
// iterator valid until its entry is copied, and also makes other opens and handle lookups wait
// while a socket connects.
void* OpenChannel(u32 session, const char* name, const char* product, u32 flags = 0) {
  if (!name || !Known(Resolve(session))) return nullptr;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  auto peer = s.peers.find(Lower(name));
  int socket = -1;
  // A peer in this process takes precedence; the socket is tried only when none is registered
  // under the name.
  if (peer == s.peers.end()) {
    char endpoint[64];
    if (!PlatformRemoteChannelEndpoint(name, endpoint, sizeof endpoint)) return nullptr;
    socket = OsLocalConnect(endpoint);
    if (socket < 0) return nullptr;
  }
  // The refusal is tested after connecting, so a socket opened above has to be closed on this way
  // out. Opens with flags 0 are never refused.
  if (flags && s.refusingFlags.count(Lower(name))) {
    if (socket >= 0) OsLocalClose(socket);
    return nullptr;
  }
  auto* channel = new (std::nothrow) Channel;
  if (!channel) {
    if (socket >= 0) OsLocalClose(socket);
    return nullptr;
  }
  channel->name = name;
  channel->product = product;
  channel->session = Resolve(session);
  channel->flags = flags;
  if (socket >= 0) {
    channel->socket = socket;
  } else {
    // A copy, so registering another peer or removing this one affects later opens only.
    channel->peer = peer->second;
  }
  s.channels.insert(channel);
  // Reached only when the open has succeeded, so failed attempts are not counted.
  ++s.openCounts[Lower(name)];
  return channel;
}

// These openers differ only in the product tag and in whether flags are passed; the unnamed server
// argument is ignored.
void* ChannelOpen(void*, u32 session, char* name) { return OpenChannel(session, name, "wts"); }
void* ChannelOpenEx(u32 session, char* name, u32 flags) { return OpenChannel(session, name, "wts", flags); }
void* VdpChannelOpen(void*, u32 session, char* name) { return OpenChannel(session, name, "horizon"); }
void* VdpChannelOpenEx(u32 session, char* name, u32 flags) { return OpenChannel(session, name, "horizon", flags); }

// Compares the handle as a plain pointer and does not follow it, so a null, foreign or already
// closed handle gives null.
Channel* Find(void* handle) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  auto* channel = static_cast<Channel*>(handle);
  return s.channels.count(channel) ? channel : nullptr;
}

i32 ChannelClose(void* handle) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  auto* channel = static_cast<Channel*>(handle);
  // Erasing first makes the handle unknown to later calls; closing it a second time answers 0.
  if (!s.channels.erase(channel)) return 0;
  EndChannel(channel);
  return 1;
}

// Delivers at most one queued frame, or the rest of one. Running out of time is success with 0
// bytes, while a failed or broken channel answers 0 with the last error set.
i32 ChannelRead(void* handle, u32 timeout, u8* buffer, u32 size, u32* read) {
  if (read) *read = 0;
  Channel* channel = Find(handle);
  if (!channel || !buffer || !read) return 0;
  if (channel->faults & kPlatformChannelReadFails) {
    OsSetLastError(kPipeNotConnected);
    return 0;
  }
  std::unique_lock<std::mutex> guard(channel->lock);
  // The socket is consulted only when the queue is empty, so the rest of a partly read frame is
  // delivered before newer data.
  if (channel->socket >= 0 && channel->incoming.empty()) ReceiveFrame(channel, timeout);
  // A socket channel has used up its timeout in ReceiveFrame, so here it only checks the outcome.
  // An in-process channel really waits, and the condition variable frees the lock meanwhile so
  // that an answer can be queued.
  if (!channel->ready.wait_for(guard, std::chrono::milliseconds(channel->socket >= 0 ? 0 : timeout),
                               [&] { return !channel->incoming.empty() || channel->broken; })) {
    return 1;  // nothing within the time: success with 0 bytes
  }
  // The wait ended without a timeout, so an empty queue can only mean that the stream is broken.
  if (channel->incoming.empty()) {
    OsSetLastError(kPipeNotConnected);
    return 0;
  }
  std::vector<u8>& front = channel->incoming.front();
  const u32 n = std::min<u32>(size, static_cast<u32>(front.size()));
  std::memcpy(buffer, front.data(), n);
  // Also true for an empty frame (0 of 0 bytes), which must be removed or it would be returned
  // forever.
  if (n == front.size()) {
    channel->incoming.pop_front();
  } else {
    // The rest stays at the front: a 10-byte frame read with a 4-byte buffer arrives as 4, 4 and 2
    // bytes, never joined with the next frame.
    front.erase(front.begin(), front.begin() + n);
  }
  *read = n;
  return 1;
}

i32 ChannelWrite(void* handle, const u8* data, u32 length, u32* written) {
  if (written) *written = 0;
  Channel* channel = Find(handle);
  if (!channel || (!data && length)) return 0;
  // Read once, so both tests below see the same set of faults.
  const u32 faults = channel->faults;
  if (faults & kPlatformChannelWriteFails) {
    OsSetLastError(kPipeNotConnected);
    return 0;
  }
  // Simulates a short write by report alone: for 10 bytes it reports 9 with success, and neither
  // socket nor callback receives anything. An empty write cannot be shortened and goes on
  // normally.
  if ((faults & kPlatformChannelShortWrite) && length) {
    if (written) *written = length - 1;
    return 1;
  }
  if (channel->socket >= 0 && !SendFrame(channel, data, length)) {
    OsSetLastError(kPipeNotConnected);
    return 0;
  }
  // Runs on the writer's thread with no lock taken here, so the callback may queue an answer on
  // this same channel. A socket channel has a null callback and skips this.
  if (channel->peer.onWrite) channel->peer.onWrite(channel->peer.context, channel, data, length);
  if (written) *written = length;
  return 1;
}

// Counterpart of the malloc calls in the session queries; null is accepted.
void FreeMemory(void* block) { std::free(block); }

u32 VdpSdkVersion() { return kVdpSdkVersion; }
i32 VdpIsViewSession(u32 session) { return Known(Resolve(session)) && Profile().sessionKind == "vdp"; }

i32 WfQuerySession(void* server, u32 session, u32 infoClass, char16_t** buffer, u32* bytes) {
  return QuerySession(server, session, infoClass, buffer, bytes);
}
void* WfChannelOpen(void*, u32 session, char* name) { return OpenChannel(session, name, "citrix"); }
// Reports only whether the handle is live. Success still comes with a null buffer and 0 bytes, so
// callers must not expect data.
i32 WfChannelQuery(void* handle, u32, void** buffer, u32* bytes) {
  if (buffer) *buffer = nullptr;
  if (bytes) *bytes = 0;
  return Find(handle) != nullptr;
}
i32 WfGetActiveProtocol(u32 session) {
  // -1 lies outside the protocol values 0 to 2, so an unknown session cannot be mistaken for the
  // console.
  if (!Known(Resolve(session))) return -1;
  const PlatformProfile profile = Profile();
  if (!profile.remoteSession || Resolve(session) == kServicesSession) return kWfProtocolConsole;
  return profile.sessionKind == "ica" ? kWfProtocolIca : kWfProtocolRdp;
}
// There is no message window: the message is answered as timed out.
i32 WfSendMessage(void*, u32, char16_t*, u32, char16_t*, u32, u32, u32, u32* response, i32) {
  // The call itself succeeds; only the response tells the caller that nobody answered.
  if (response) *response = 32000;  // IDTIMEOUT
  return 1;
}

// Read, write, close and free are the same functions in all three tables, so a change to one of
// them reaches every product.
const PlatformFunction kWtsapi[] = {
    {"WTSEnumerateSessionsW", PlatformAddress(EnumerateSessions)},
    {"WTSQuerySessionInformationW", PlatformAddress(QuerySession)},
    {"WTSQueryUserToken", PlatformAddress(QueryUserToken)},
    {"WTSRegisterSessionNotification", PlatformAddress(RegisterNotification)},
    {"WTSUnRegisterSessionNotification", PlatformAddress(UnregisterNotification)},
    {"WTSVirtualChannelOpen", PlatformAddress(ChannelOpen)},
    {"WTSVirtualChannelOpenEx", PlatformAddress(ChannelOpenEx)},
    {"WTSVirtualChannelClose", PlatformAddress(ChannelClose)},
    {"WTSVirtualChannelRead", PlatformAddress(ChannelRead)},
    {"WTSVirtualChannelWrite", PlatformAddress(ChannelWrite)},
    {"WTSFreeMemory", PlatformAddress(FreeMemory)},
};

// Has its own open functions only so that channels carry a different product tag; queries and
// notifications share code and state with the table above.
const PlatformFunction kVdpBridge[] = {
    {"VDP_GetSDKVersion", PlatformAddress(VdpSdkVersion)},
    {"VDP_IsViewSession", PlatformAddress(VdpIsViewSession)},
    {"VDP_QuerySessionInformationW", PlatformAddress(QuerySession)},
    {"VDP_RegisterSessionNotification", PlatformAddress(RegisterNotification)},
    {"VDP_UnRegisterSessionNotification", PlatformAddress(UnregisterNotification)},
    {"VDP_VirtualChannelOpen", PlatformAddress(VdpChannelOpen)},
    {"VDP_VirtualChannelOpenEx", PlatformAddress(VdpChannelOpenEx)},
    {"VDP_VirtualChannelClose", PlatformAddress(ChannelClose)},
    {"VDP_VirtualChannelRead", PlatformAddress(ChannelRead)},
    {"VDP_VirtualChannelWrite", PlatformAddress(ChannelWrite)},
    {"VDP_FreeMemory", PlatformAddress(FreeMemory)},
};

// Offers no open with flags, so channels opened through this table have flags 0 and are not
// subject to refusal.
const PlatformFunction kWfapi[] = {
    {"WFQuerySessionInformationW", PlatformAddress(WfQuerySession)},
    {"WFVirtualChannelOpen", PlatformAddress(WfChannelOpen)},
    {"WFVirtualChannelClose", PlatformAddress(ChannelClose)},
    {"WFVirtualChannelQuery", PlatformAddress(WfChannelQuery)},
    {"WFVirtualChannelWrite", PlatformAddress(ChannelWrite)},
    {"WFVirtualChannelRead", PlatformAddress(ChannelRead)},
    {"WFGetActiveProtocol", PlatformAddress(WfGetActiveProtocol)},
    {"WFFreeMemory", PlatformAddress(FreeMemory)},
    {"WFSendMessageW", PlatformAddress(WfSendMessage)},
};

}  // namespace

// The peer record is copied, so the caller's struct may go away after the call. Its context
// pointer is kept by each channel opened with it and must stay valid as long as those are written
// to.
void PlatformRemoteRegisterChannel(const char* name, const PlatformChannelPeer* peer) {
  if (!name) return;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  if (peer) {
    s.peers[Lower(name)] = *peer;
  } else {
    s.peers.erase(Lower(name));
  }
}

bool PlatformRemoteChannelEndpoint(const char* name, char* buffer, u32 size) {
  if (!name || !*name || !buffer) return false;
  const std::string endpoint = PlatformEndpointName("vemox-vc-", Lower(name));
  // Leaves room for the terminator: a 64-byte buffer holds at most 63 characters. A longer name
  // fails instead of being cut, since a shortened one would name another socket.
  if (endpoint.empty() || endpoint.size() >= size) return false;
  std::memcpy(buffer, endpoint.c_str(), endpoint.size() + 1);
  return true;
}

// Copies the bytes, so the caller may reuse its buffer at once. A length of 0 queues an empty
// answer, which a read returns as success with 0 bytes. Unknown handles are ignored.
void PlatformRemoteChannelAnswer(void* handle, const u8* data, u32 length) {
  Channel* channel = Find(handle);
  if (!channel || (!data && length)) return;
  {
    std::lock_guard<std::mutex> guard(channel->lock);
    channel->incoming.emplace_back(data, data + length);
  }
  // Signalled after the lock is released, so a woken reader can take it right away.
  channel->ready.notify_all();
}

// Takes effect for later opens only; channels already open keep their flags.
void PlatformRemoteRefuseChannelFlags(const char* name, bool refuse) {
  if (!name) return;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  if (refuse) {
    s.refusingFlags.insert(Lower(name));
  } else {
    s.refusingFlags.erase(Lower(name));
  }
}

// 0 stands both for a channel opened without flags and for an unknown handle.
u32 PlatformRemoteChannelFlags(void* handle) {
  Channel* channel = Find(handle);
  return channel ? channel->flags : 0;
}

u32 PlatformRemoteChannelOpenCount(const char* name) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // Looks up without inserting, so asking for a name that was never opened leaves no entry behind.
  auto found = s.openCounts.find(Lower(name));
  return found == s.openCounts.end() ? 0 : found->second;
}

// Replaces the whole mask: 0x5 makes writes and reads fail, and 0 restores normal working.
void PlatformRemoteChannelFault(void* handle, u32 faults) {
  if (Channel* channel = Find(handle)) channel->faults = faults;
}

// Points to a string literal, so the text remains valid after the channel is closed.
const char* PlatformRemoteChannelProduct(void* handle) {
  Channel* channel = Find(handle);
  return channel ? channel->product : nullptr;
}

u32 PlatformRemoteNotificationCount() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return static_cast<u32>(s.notified.size());
}

// A list in the profile decides alone; the session kind counts only when the list is empty. Case
// is ignored, but entries are not trimmed, so a space after a ';' belongs to the name.
bool PlatformRemoteProductInstalled(const char* product) {
  const PlatformProfile profile = Profile();
  const std::string wanted = Lower(product);
  if (!profile.remoteProducts.empty()) {
    std::string list = Lower(profile.remoteProducts.c_str());
    size_t at = 0;
    // For "a;bc" (size 4) the entries are [0,1) and [2,4); then at becomes 5 and the loop ends.
    while (at <= list.size()) {
      size_t end = list.find(';', at);
      if (end == std::string::npos) end = list.size();
      if (list.substr(at, end - at) == wanted) return true;
      at = end + 1;
    }
    return false;
  }
  return (wanted == "horizon" && profile.sessionKind == "vdp") || (wanted == "citrix" && profile.sessionKind == "ica");
}

// The count pointer must not be null in any of these three getters. The tables are static, so the
// caller does not free them.
const PlatformFunction* PlatformWtsapiFunctions(u32* count) {
  *count = sizeof kWtsapi / sizeof kWtsapi[0];
  return kWtsapi;
}

const PlatformFunction* PlatformVdpBridgeFunctions(u32* count) {
  *count = sizeof kVdpBridge / sizeof kVdpBridge[0];
  return kVdpBridge;
}

const PlatformFunction* PlatformWfapiFunctions(u32* count) {
  *count = sizeof kWfapi / sizeof kWfapi[0];
  return kWfapi;
}
