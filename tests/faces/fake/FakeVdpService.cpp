/*
 * Plays both ends of a virtual channel host in memory, so that server and client code can talk
 * through the same function tables. Query hands out the tables; their calls change g_sides and
 * g_state at once, but the notifications go into g_queue and run only when FakeVdpPump is called,
 * directly or through Poll. Stream data bypasses that queue: a reader thread takes frames off a
 * socket and calls the client's sink itself. With a peer socket configured, the two ends live in
 * two processes and packets carry objects, messages and answers between them. FakeVdpReset returns
 * the shared state to its defaults between uses.
 */
#include "FakeVdpService.h"

#include "FakeVdpFrames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Object;

// One end of the channel. The address of its entry in g_sides doubles as the instance handle given
// to callers, and 1 - side is the other end, so the two side constants have to stay 0 and 1.
struct Side {
  const VdpChannelSink* sink = nullptr;
  void* user = nullptr;
  bool channelConnected = false;
  Object* object = nullptr;
};

// A side holds at most one object. It stays pending until the other side has an object of the same
// name. The sink is null for an object that merely represents one living in the other process, so
// it is checked before queued calls.
struct Object {
  int side;
  std::string name;
  const VdpObjectSink* sink;
  void* user;
  int32_t state = kVdpStatePending;
};

// Owns the text and blob memory inside its variants. The vectors do not free that memory, so a
// message has to end in FreeMessage or DropMessage, not in a bare delete.
struct Message {
  uint32_t command = 0;
  std::string named;
  std::vector<VdpVariant> params;
  std::vector<VdpVariant> returns;
};

FakeVdpState g_state;
Side g_sides[2];
std::mutex g_queueLock;
std::deque<std::function<void()>> g_queue;
// Copies of what each side last answered, indexed by the side that answered, because the message
// itself is freed once its request completes.
std::vector<VdpVariant> g_lastReturns[2];
// Raised before use, so the first request id is 1. FakeVdpReset leaves it alone, and ids keep
// rising across resets.
uint32_t g_nextRequest = 0;
// Per thread: it stops a callback from pumping again inside the pump that called it, while another
// thread may still pump.
thread_local bool t_pumping = false;

struct StreamFrame {
  uint32_t sequence;
  uint32_t command;
  std::vector<uint8_t> block;
};

// The lock guards options, fds and manual. The counters and the stop flag are atomic because they
// are touched without it. fds[0] is the end handed to the server side, fds[1] the end the reader
// thread reads and answers on; with two processes each one fills only its own entry.
struct Stream {
  std::mutex lock;
  FakeVdpStreamOptions options{};
  int fds[2] = {-1, -1};
  std::thread reader;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> frames{0};
  std::atomic<uint32_t> lastOptions{0};
  std::deque<StreamFrame> manual;
  std::condition_variable arrived;
};

Stream g_stream;
// Set while the host's reader hands a frame to the client object.
thread_local bool t_inStream = false;
// The number of the frame being handled, which StreamAnswer puts into the answer. It is per thread
// like t_inStream, so an Invoke from another thread is not taken for a stream answer.
thread_local uint32_t t_sequence = 0;

using fakevdp::GetLe;
using fakevdp::MakeFrame;

bool PeerActive();
bool PeerInvoke(Message* m, const VdpRequestSink* sink, void* user, uint32_t id);
void PeerObjectCreated(const std::string& name);
void PeerObjectDestroyed();

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return; without it SIGPIPE would end the process by default.
bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the whole size unless the flag is raised or the peer goes.
bool ReadAll(int fd, uint8_t* into, size_t size, const std::atomic<bool>& stop = g_stream.stop) {
  while (size) {
    if (stop) return false;
    pollfd p{fd, POLLIN, 0};
    // The wait is cut into 100 ms slices so that a raised stop flag is noticed even when no data
    // comes. A thread join after raising the flag relies on this.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void VariantInit(VdpVariant* v) { std::memset(v, 0, sizeof *v); }

// Leaves the variant zeroed, so clearing it twice frees nothing twice. Only text and blob own
// memory.
void VariantClear(VdpVariant* v) {
  if (!v) return;
  if (v->type == kVdpVariantText) std::free(v->text);
  if (v->type == kVdpVariantBlob) std::free(v->blob.data);
  VariantInit(v);
}

// Makes a deep copy and overwrites the target without freeing it, so the target must hold no
// memory of its own; the setters clear theirs first. A null text becomes an empty string, and an
// empty blob still gets a one-byte allocation so that its data is non-null.
bool VariantCopy(VdpVariant* to, const VdpVariant& from) {
  VariantInit(to);
  to->type = from.type;
  if (from.type == kVdpVariantNumber) to->number = from.number;
  if (from.type == kVdpVariantText) {
    to->text = strdup(from.text ? from.text : "");
    return to->text != nullptr;
  }
  if (from.type == kVdpVariantBlob) {
    to->blob.size = from.blob.size;
    to->blob.data = static_cast<uint8_t*>(std::malloc(from.blob.size ? from.blob.size : 1));
    if (!to->blob.data) return false;
    if (from.blob.size) std::memcpy(to->blob.data, from.blob.data, from.blob.size);
  }
  return true;
}

bool SetNumber(VdpVariant* v, uint32_t n) {
  VariantClear(v);
  v->type = kVdpVariantNumber;
  v->number = n;
  return true;
}
// The local variant only borrows the pointer and is never cleared; the copy is what v ends up
// owning. Because v is cleared before the copy is made, text must not point into v itself.
bool SetText(VdpVariant* v, const char* text) {
  VdpVariant from{};
  from.type = kVdpVariantText;
  from.text = const_cast<char*>(text);
  VariantClear(v);
  return VariantCopy(v, from);
}
bool SetBlob(VdpVariant* v, uint32_t size, const uint8_t* data) {
  VdpVariant from{};
  from.type = kVdpVariantBlob;
  from.blob.size = size;
  from.blob.data = const_cast<uint8_t*>(data);
  VariantClear(v);
  return VariantCopy(v, from);
}

// Ends a message that was counted in messagesCreated, which keeps the two counters comparable.
// DropMessage frees the same memory without counting.
void FreeMessage(Message* m) {
  if (!m) return;
  for (VdpVariant& v : m->params) VariantClear(&v);
  for (VdpVariant& v : m->returns) VariantClear(&v);
  delete m;
  ++g_state.messagesDestroyed;
}

void Queue(std::function<void()> event) {
  std::lock_guard<std::mutex> guard(g_queueLock);
  g_queue.push_back(std::move(event));
}

// Handles are compared by address and never dereferenced, so a foreign pointer or null gives -1.
int SideOf(void* instance) {
  if (instance == &g_sides[kFakeVdpServer]) return kFakeVdpServer;
  if (instance == &g_sides[kFakeVdpClient]) return kFakeVdpClient;
  return -1;
}

// The sinks are looked up when the notification runs: a sink that went
// away in between hears nothing.
void NotifyChannelState(int side, int32_t first, int32_t second) {
  Queue([side, first, second] {
    Side& s = g_sides[side];
    if (s.sink) s.sink->onChannelStateChanged(s.user, first, second);
  });
}

// The callback carries no state; the sink has to ask ObjectState. If the state changes twice
// before the pump runs, both callbacks see the later one.
void NotifyObjectState(int side) {
  Queue([side] {
    Object* o = g_sides[side].object;
    if (o && o->sink) o->sink->onChannelObjectStateChanged(o->user);
  });
}

void Poll() { FakeVdpPump(); }

bool RegisterSink(void* instance, const VdpChannelSink* sink, void* user, uint32_t* cookie) {
  const int side = SideOf(instance);
  // One sink per side: a second registration is refused until the first is unregistered.
  if (side < 0 || !sink || !cookie || g_sides[side].sink) return false;
  g_sides[side].sink = sink;
  g_sides[side].user = user;
  g_state.side[side].registered = 1;
  *cookie = 0x100 + static_cast<uint32_t>(side);
  return true;
}

bool UnregisterSink(uint32_t cookie) {
  // Cookies are 0x100 for side 0 and 0x101 for side 1, so a cookie of 0 comes out as -256 and is
  // refused.
  const int side = static_cast<int>(cookie) - 0x100;
  if (side < 0 || side > 1 || !g_sides[side].sink) return false;
  g_sides[side].sink = nullptr;
  g_sides[side].user = nullptr;
  g_state.side[side].registered = 0;
  return true;
}

bool Connect(void* instance) {
  const int side = SideOf(instance);
  if (side < 0) return false;
  g_sides[side].channelConnected = true;
  ++g_state.side[side].connects;
  // Neither side hears anything until both are connected; the later Connect notifies both.
  // Connecting again while both are up notifies both again.
  if (g_sides[0].channelConnected && g_sides[1].channelConnected) {
    NotifyChannelState(0, kVdpStateConnected, kVdpStateConnected);
    NotifyChannelState(1, kVdpStateConnected, kVdpStateConnected);
  }
  return true;
}

bool Disconnect(void* instance) {
  const int side = SideOf(instance);
  if (side < 0) return false;
  const bool was = g_sides[side].channelConnected;
  g_sides[side].channelConnected = false;
  ++g_state.side[side].disconnects;
  // Only the other side is told, and only if this one really was connected. The disconnects
  // counter goes up in either case.
  if (was && g_sides[1 - side].channelConnected)
    NotifyChannelState(1 - side, kVdpStateConnected, kVdpStateDisconnected);
  return true;
}

int32_t ConnectionState(void* instance) {
  const int side = SideOf(instance);
  return side < 0 ? kVdpStateUninitialized : g_state.side[side].connection;
}

int32_t Protocol() { return g_state.protocol; }

// Creates the one object a side may have and links it with the other side's object if the names
// are equal. The state changes at once, but both sinks hear of it in the next pump, after the news
// that the peer's object was created.
bool CreateObject(void* instance, const char* name, const VdpObjectSink* sink, void* user, uint32_t options,
                  void** object) {
  const int side = SideOf(instance);
  if (side < 0 || !name || !sink || !object || g_sides[side].object) return false;
  auto* o = new Object{side, name, sink, user};
  g_sides[side].object = o;
  g_state.side[side].createOptions = options;
  ++g_state.side[side].objectsCreated;
  *object = o;
  if (side == kFakeVdpServer && PeerActive()) PeerObjectCreated(o->name);
  const int peer = 1 - side;
  // The event runs later, when the caller's name pointer may no longer be valid, so it keeps its
  // own copy.
  const std::string created = name;
  Queue([peer, created] {
    Side& s = g_sides[peer];
    if (s.sink) s.sink->onPeerChannelObjectCreated(s.user, created.c_str());
  });
  Object* other = g_sides[peer].object;
  if (other && other->name == o->name) {
    o->state = kVdpStateConnected;
    other->state = kVdpStateConnected;
    NotifyObjectState(side);
    NotifyObjectState(peer);
  }
  return true;
}

bool DestroyObject(void* object) {
  auto* o = static_cast<Object*>(object);
  if (!o || g_sides[o->side].object != o) return false;
  const int peer = 1 - o->side;
  if (o->side == kFakeVdpServer && PeerActive()) PeerObjectDestroyed();
  // Queued events find the object through g_sides, not through a pointer of their own. Clearing
  // the entry before the delete is what makes events still in the queue pass over it.
  g_sides[o->side].object = nullptr;
  ++g_state.side[o->side].objectsDestroyed;
  delete o;
  if (Object* other = g_sides[peer].object) {
    // An object that is already disconnected is not notified again.
    if (other->state != kVdpStateDisconnected) {
      other->state = kVdpStateDisconnected;
      NotifyObjectState(peer);
    }
  }
  return true;
}

int32_t ObjectState(void* object) {
  auto* o = static_cast<Object*>(object);
  return o ? o->state : kVdpStateDisconnected;
}

// The caller owns the message until Invoke returns true or DestroyMessage is called.
bool CreateMessage(void* object, void** message) {
  if (!object || !message) return false;
  *message = new Message;
  ++g_state.messagesCreated;
  return true;
}

bool CreateMessageEx(void* object, uint32_t options, void** message) {
  if (!CreateMessage(object, message)) return false;
  ++g_state.messagesOptioned;
  g_state.lastMessageOptions = options;
  return true;
}

bool DestroyMessage(void* message) {
  if (!message) return false;
  FreeMessage(static_cast<Message*>(message));
  return true;
}

// Replaces the copies of the previous answer. They are cleared first, since dropping the vector
// entries alone would not free their text and blobs.
void KeepReturns(int side, const Message* m) {
  for (VdpVariant& v : g_lastReturns[side]) VariantClear(&v);
  g_lastReturns[side].clear();
  for (const VdpVariant& v : m->returns) {
    g_lastReturns[side].emplace_back();
    VariantCopy(&g_lastReturns[side].back(), v);
  }
}

void StreamAnswer(Message* m);

// Delivers a message to the other side. The work is queued: in the pump the target's onInvoke
// fills in the returns, then the sender's sink gets the same message as completion. A true result
// means the message now belongs to the host, which frees it after that callback, so the sink must
// copy what it wants to keep. On false the caller still owns it.
bool Invoke(void* object, void* message, const VdpRequestSink* sink, void* user, uint32_t* requestId) {
  auto* o = static_cast<Object*>(object);
  auto* m = static_cast<Message*>(message);
  // While the reader thread is inside the client's onInvoke, an Invoke by the client is its answer
  // to the frame. It goes straight back to the socket, gets no request id and has no completion.
  if (o && m && t_inStream && o->side == kFakeVdpClient) {
    StreamAnswer(m);
    return true;
  }
  if (!o || !m || g_state.refuseInvoke || g_sides[o->side].object != o) return false;
  ++g_state.invokes;
  const uint32_t id = ++g_nextRequest;
  if (requestId) *requestId = id;
  // From here the request crosses to the other process, and PeerInvoke takes over the message.
  if (o->side == kFakeVdpServer && PeerActive()) return PeerInvoke(m, sink, user, id);
  const int from = o->side;
  const int to = 1 - from;
  Queue([from, to, m, sink, user, id] {
    Object* target = g_sides[to].object;
    // Without a target the request still completes, with no returns.
    if (target && target->sink) target->sink->onInvoke(target->user, m);
    KeepReturns(to, m);
    // The sender may have destroyed its object, or replaced it with one for another user, since
    // the request was queued. Comparing the user pointer keeps a completion from reaching an owner
    // that is gone.
    if (g_state.dropRequests || !sink || !g_sides[from].object || g_sides[from].object->user != user) {
      FreeMessage(m);
      return;
    }
    if (g_state.abortRequests) {
      sink->onRequestAbort(user, id, false, 7);
    } else {
      sink->onRequestDone(user, id, m);
    }
    FreeMessage(m);
  });
  return true;
}

bool RequestSideChannel(void* object, uint32_t kind, const char* name) {
  auto* o = static_cast<Object*>(object);
  if (!o || g_sides[o->side].object != o) return false;
  const int side = o->side;
  g_state.side[side].sideKind = kind;
  std::snprintf(g_state.side[side].sideName, sizeof g_state.side[side].sideName, "%s", name ? name : "");
  // Two separate events make the sink see the pending state and then the connected one. The state
  // is set inside each event, right before the callback, because the sink reads it through
  // ObjectState; set in advance, both callbacks would see the final state.
  Queue([side] {
    if (Object* x = g_sides[side].object; x && x->sink) {
      x->state = kVdpStateSideChannelPending;
      x->sink->onChannelObjectStateChanged(x->user);
    }
  });
  Queue([side] {
    if (Object* x = g_sides[side].object; x && x->sink) {
      x->state = kVdpStateSideChannelConnected;
      x->sink->onChannelObjectStateChanged(x->user);
    }
  });
  return true;
}

bool ObjectOptions(void* object, uint32_t* options) {
  auto* o = static_cast<Object*>(object);
  if (!o || !options) return false;
  *options = g_state.side[o->side].objectOptions;
  return true;
}

bool GetCommand(void* message, uint32_t* command) {
  if (!message || !command) return false;
  *command = static_cast<Message*>(message)->command;
  return true;
}
bool SetCommand(void* message, uint32_t command) {
  if (!message) return false;
  static_cast<Message*>(message)->command = command;
  return true;
}
bool GetNamedCommand(void* message, char* name, uint32_t size) {
  if (!message || !name || !size) return false;
  std::snprintf(name, size + 1, "%s", static_cast<Message*>(message)->named.c_str());
  return true;
}
bool SetNamedCommand(void* message, const char* name) {
  // A name holds at most 31 characters, which leaves room for the terminator in 32 bytes.
  if (!message || !name || std::strlen(name) >= 32) return false;
  static_cast<Message*>(message)->named = name;
  return true;
}
int32_t ParamCount(void* message) {
  return message ? static_cast<int32_t>(static_cast<Message*>(message)->params.size()) : 0;
}
// The list gets a deep copy, so the caller keeps and clears its own variant.
bool Append(std::vector<VdpVariant>* list, const VdpVariant* value) {
  if (!value) return false;
  list->emplace_back();
  return VariantCopy(&list->back(), *value);
}
bool AppendParam(void* message, const VdpVariant* value) {
  return message && Append(&static_cast<Message*>(message)->params, value);
}
bool AppendReturn(void* message, const VdpVariant* value) {
  return message && Append(&static_cast<Message*>(message)->returns, value);
}
bool GetAt(const std::vector<VdpVariant>& list, int32_t index, VdpVariant* value) {
  if (!value || index < 0 || static_cast<size_t>(index) >= list.size()) return false;
  // The caller receives a copy it has to clear. Its variant is overwritten without being freed, so
  // it should be empty on entry.
  return VariantCopy(value, list[static_cast<size_t>(index)]);
}
bool GetParam(void* message, int32_t index, VdpVariant* value) {
  return message && GetAt(static_cast<Message*>(message)->params, index, value);
}
bool GetReturn(void* message, int32_t index, VdpVariant* value) {
  return message && GetAt(static_cast<Message*>(message)->returns, index, value);
}

void DropMessage(Message* m) {
  for (VdpVariant& v : m->params) VariantClear(&v);
  for (VdpVariant& v : m->returns) VariantClear(&v);
  delete m;
}

// The client's numbered answer, written back as a frame the way the
// options say.
void StreamAnswer(Message* m) {
  FakeVdpStreamOptions options;
  int fd;
  {
    std::lock_guard<std::mutex> guard(g_stream.lock);
    options = g_stream.options;
    fd = g_stream.fds[1];
  }
  std::vector<uint8_t> block;
  // Only the first blob parameter becomes the block; without one the block is empty apart from the
  // padding.
  for (const VdpVariant& v : m->params) {
    if (v.type == kVdpVariantBlob) {
      block.assign(v.blob.data, v.blob.data + v.blob.size);
      break;
    }
  }
  // Zero bytes are added at the end: a blob of 3 bytes with pad 2 gives a block of 5 and a frame
  // of 21 bytes.
  block.resize(block.size() + options.pad, 0);
  const uint32_t command = options.command ? options.command : m->command;
  DropMessage(m);
  // The sleep happens on the reader's thread, so later frames wait as well.
  if (options.delay) std::this_thread::sleep_for(std::chrono::milliseconds(options.delay));
  std::vector<uint8_t> bytes;
  // An answer bearing the preceding sequence number goes out ahead of the real one, so the
  // receiver has to skip it by number.
  if (options.staleFirst) bytes = MakeFrame(t_sequence - 1, command, block.data(), static_cast<uint32_t>(block.size()));
  const std::vector<uint8_t> frame = MakeFrame(t_sequence, command, block.data(), static_cast<uint32_t>(block.size()));
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (!options.chunk) {
    WriteAll(fd, bytes.data(), bytes.size());
    return;
  }
  // Splits the bytes without regard to frame borders, so the receiver must put frames together
  // itself: 21 bytes with chunk 8 go out as 8, 8 and 5.
  for (size_t at = 0; at < bytes.size(); at += options.chunk) {
    const size_t n = std::min<size_t>(options.chunk, bytes.size() - at);
    if (!WriteAll(fd, bytes.data() + at, n)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs on its own thread and plays the client's end of the stream: it reads a header, then the
// block, and hands the frame either to the manual queue or to the client's sink. It ends when the
// stop flag is raised or the connection fails.
void StreamReader(int fd) {
  while (!g_stream.stop) {
    uint8_t header[kFakeVdpStreamHeader];
    if (!ReadAll(fd, header, sizeof header)) break;
    const uint32_t size = GetLe(header + 4);
    // A bad header ends the reader, since a byte stream offers no place to pick up again once the
    // frame borders are lost. The size is checked before it is used for the allocation; the limit
    // is 16 MiB, header included.
    if (std::memcmp(header, fakevdp::kMagic, 4) != 0 || size < kFakeVdpStreamHeader || size > (16u << 20)) break;
    StreamFrame frame{GetLe(header + 8), GetLe(header + 12), std::vector<uint8_t>(size - kFakeVdpStreamHeader)};
    if (!frame.block.empty() && !ReadAll(fd, frame.block.data(), frame.block.size())) break;
    ++g_stream.frames;
    FakeVdpStreamOptions options;
    {
      std::lock_guard<std::mutex> guard(g_stream.lock);
      options = g_stream.options;
      if (options.manual) {
        g_stream.manual.push_back(std::move(frame));
        // Wakes FakeVdpStreamRead, which waits on the same lock for a queued frame.
        g_stream.arrived.notify_all();
        continue;
      }
    }
    // The frame has been counted by now, so a silent client can still be told from frames that
    // never came.
    if (options.silent) continue;
    Object* client = g_sides[kFakeVdpClient].object;
    if (!client) continue;
    auto* m = new Message;
    m->command = frame.command;
    VdpVariant block{};
    SetBlob(&block, static_cast<uint32_t>(frame.block.size()), frame.block.data());
    // The plain copy hands the blob's memory to the message, so the local variant must not be
    // cleared as well.
    m->params.push_back(block);
    // Both values have to be set before the callback: the flag routes the client's Invoke to
    // StreamAnswer, and the number goes into the answer. The client therefore has to answer from
    // within onInvoke, on this thread.
    t_inStream = true;
    t_sequence = frame.sequence;
    client->sink->onInvoke(client->user, m);
    t_inStream = false;
    // This message was made here without raising messagesCreated, so it is freed without raising
    // messagesDestroyed.
    DropMessage(m);
  }
}

int PeerDial(char kind);

// Opens the stream on the first call and returns the same socket on later ones, until
// FakeVdpStreamStop closes it. Only the server's instance may ask.
bool StreamDataMode(void* instance, const char* objectName, int32_t* socket) {
  if (SideOf(instance) != kFakeVdpServer || !objectName || !socket) return false;
  std::lock_guard<std::mutex> guard(g_stream.lock);
  if (g_stream.fds[0] == -1 && PeerActive()) {
    // The stream reaches the client's process on a connection of its own.
    g_stream.fds[0] = PeerDial('S');
    if (g_stream.fds[0] == -1) return false;
  } else if (g_stream.fds[0] == -1) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_stream.fds) != 0) return false;
    // Has to be lowered before the thread starts; a flag left raised by FakeVdpStreamStop would
    // end the reader at once.
    g_stream.stop = false;
    g_stream.reader = std::thread(StreamReader, g_stream.fds[1]);
  }
  *socket = g_stream.fds[0];
  return true;
}


// ---- across processes ----
// The remote session's process (VEMOX_FAKE_VDP_PEER names a socket) has the
// server side only; the client's process serves that socket
// (FakeVdpServePeer) and has the client side only. The server's object,
// its messages and its stream reach the client's process; each side sees
// the other's object as a stand-in without sinks.
struct Peer {
  std::mutex lock;  // one exchange at a time on the message connection
  int fd = -1;      // the session's message connection
  int listener = -1;
  std::thread acceptor;
  std::vector<std::thread> sessions;
  std::atomic<bool> stop{false};
};
Peer g_peer;
// Stands in for a stop flag where the session waits for a reply, since that wait has a time limit
// instead.
const std::atomic<bool> g_never{false};
constexpr uint32_t kPeerReplyWait = 60000;

const char* PeerPath() {
  const char* path = std::getenv("VEMOX_FAKE_VDP_PEER");
  return path && *path ? path : nullptr;
}

bool PeerActive() { return g_peer.fd != -1; }

// Connects to the client's process and sends one byte that says what the connection is for: M for
// messages, S for the stream. PeerAccept reads that byte before anything else.
int PeerDial(char kind) {
  const char* path = PeerPath();
  sockaddr_un address{};
  // A path as long as the field would leave no room for its terminator.
  if (!path || std::strlen(path) >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  const uint8_t byte = static_cast<uint8_t>(kind);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !WriteAll(fd, &byte, 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  fakevdp::PutLe(b, v);
  out->insert(out->end(), b, b + 4);
}
void PutBytes(std::vector<uint8_t>* out, const void* data, uint32_t size) {
  PutU32(out, size);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}
// Writes the count, then for each variant its type and its value. A single text "ab" takes 14
// bytes: 4 for the count, 4 for the type, 4 for the length and 2 for the text. Variants must read
// back in the same order.
void PutVariants(std::vector<uint8_t>* out, const std::vector<VdpVariant>& list) {
  PutU32(out, static_cast<uint32_t>(list.size()));
  for (const VdpVariant& v : list) {
    PutU32(out, v.type);
    if (v.type == kVdpVariantNumber) PutU32(out, v.number);
    if (v.type == kVdpVariantText) PutBytes(out, v.text ? v.text : "", v.text ? std::strlen(v.text) : 0);
    if (v.type == kVdpVariantBlob) PutBytes(out, v.blob.data, v.blob.size);
  }
}

// A reader of a received packet; every read is bounded by what is left.
struct PeerReader {
  const uint8_t* at;
  const uint8_t* end;
  // Stays false after the first short read, and later reads then give 0 or empty without moving
  // on. A caller can read all the fields and check once at the end.
  bool ok = true;
  uint32_t U32() {
    if (end - at < 4) ok = false;
    if (!ok) return 0;
    const uint32_t v = GetLe(at);
    at += 4;
    return v;
  }
  std::string Bytes() {
    const uint32_t n = U32();
    if (!ok || static_cast<size_t>(end - at) < n) {
      ok = false;
      return {};
    }
    std::string text(reinterpret_cast<const char*>(at), n);
    at += n;
    return text;
  }
  void Variants(std::vector<VdpVariant>* list) {
    const uint32_t count = U32();
    // The count comes from the packet, but the loop stops as soon as the data runs out, so a huge
    // count costs nothing.
    for (uint32_t i = 0; ok && i < count; ++i) {
      const uint32_t type = U32();
      VdpVariant v{};
      if (type == kVdpVariantNumber) SetNumber(&v, U32());
      if (type == kVdpVariantText) SetText(&v, Bytes().c_str());
      if (type == kVdpVariantBlob) {
        const std::string b = Bytes();
        SetBlob(&v, static_cast<uint32_t>(b.size()), reinterpret_cast<const uint8_t*>(b.data()));
      }
      if (ok) list->push_back(v);
    }
  }
};

// A packet: its kind, its length, its bytes.
bool PeerSend(int fd, char kind, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> packet(1, static_cast<uint8_t>(kind));
  PutBytes(&packet, body.data(), static_cast<uint32_t>(body.size()));
  return WriteAll(fd, packet.data(), packet.size());
}
bool PeerReceive(int fd, const std::atomic<bool>& stop, char* kind, std::vector<uint8_t>* body) {
  uint8_t head[5];
  if (!ReadAll(fd, head, sizeof head, stop)) return false;
  *kind = static_cast<char>(head[0]);
  const uint32_t size = GetLe(head + 1);
  // Bounds the allocation that follows to 16 MiB.
  if (size > (16u << 20)) return false;
  body->resize(size);
  return size == 0 || ReadAll(fd, body->data(), size, stop);
}

// Session side: the message goes to the client's process and its answer
// comes back as the request's completion.
bool PeerInvoke(Message* m, const VdpRequestSink* sink, void* user, uint32_t id) {
  // The exchange waits for the pump, so the completion arrives from there, as it does within one
  // process, and never from inside Invoke.
  Queue([m, sink, user, id] {
    std::vector<uint8_t> body;
    PutU32(&body, id);
    PutU32(&body, m->command);
    PutBytes(&body, m->named.data(), static_cast<uint32_t>(m->named.size()));
    PutVariants(&body, m->params);
    bool answered = false;
    {
      // Held from sending to reading the reply, so that no other packet gets in between. It is
      // released before the callbacks below, because a sink that creates or destroys an object
      // takes this lock again and would block itself.
      std::lock_guard<std::mutex> guard(g_peer.lock);
      char kind = 0;
      std::vector<uint8_t> reply;
      if (PeerSend(g_peer.fd, 'I', body)) {
        // The limit covers the wait for the first byte of the reply. A timeout, a lost connection
        // or a packet of another kind counts as no answer and ends in an abort.
        pollfd p{g_peer.fd, POLLIN, 0};
        answered = ::poll(&p, 1, kPeerReplyWait) == 1 && PeerReceive(g_peer.fd, g_never, &kind, &reply) &&
                   kind == 'R';
      }
      if (answered) {
        PeerReader in{reply.data(), reply.data() + reply.size()};
        // The reply has to carry the id of this very request.
        answered = in.U32() == id && in.ok;
        if (answered) in.Variants(&m->returns);
        answered = answered && in.ok;
      }
    }
    if (sink && g_sides[kFakeVdpServer].object && g_sides[kFakeVdpServer].object->user == user) {
      if (answered) {
        sink->onRequestDone(user, id, m);
      } else {
        sink->onRequestAbort(user, id, false, 7);
      }
    }
    FreeMessage(m);
  });
  return true;
}

// Session side: the client's object is there under the same name.
void PeerObjectCreated(const std::string& name) {
  std::vector<uint8_t> body;
  PutBytes(&body, name.data(), static_cast<uint32_t>(name.size()));
  {
    std::lock_guard<std::mutex> guard(g_peer.lock);
    PeerSend(g_peer.fd, 'O', body);
  }
  if (!g_sides[kFakeVdpClient].object)
    g_sides[kFakeVdpClient].object = new Object{kFakeVdpClient, name, nullptr, nullptr};
  Queue([name] {
    Side& s = g_sides[kFakeVdpServer];
    if (s.sink) s.sink->onPeerChannelObjectCreated(s.user, name.c_str());
  });
}

void PeerObjectDestroyed() {
  {
    std::lock_guard<std::mutex> guard(g_peer.lock);
    PeerSend(g_peer.fd, 'D', {});
  }
  delete g_sides[kFakeVdpClient].object;
  g_sides[kFakeVdpClient].object = nullptr;
}

// Client side: the session's object comes and goes.
void ServerStandInGone() {
  Object* stand = g_sides[kFakeVdpServer].object;
  if (!stand) return;
  g_sides[kFakeVdpServer].object = nullptr;
  delete stand;
  if (Object* client = g_sides[kFakeVdpClient].object) {
    client->state = kVdpStateDisconnected;
    NotifyObjectState(kFakeVdpClient);
  }
}

// Serves one session on a thread of its own until the connection ends or the peer is stopped. It
// pumps after each packet, so the client's callbacks run on this thread.
void PeerSession(int fd) {
  g_sides[kFakeVdpServer].channelConnected = true;
  if (g_sides[kFakeVdpClient].channelConnected)
    NotifyChannelState(kFakeVdpClient, kVdpStateConnected, kVdpStateConnected);
  FakeVdpPump();
  char kind = 0;
  std::vector<uint8_t> body;
  while (PeerReceive(fd, g_peer.stop, &kind, &body)) {
    PeerReader in{body.data(), body.data() + body.size()};
    if (kind == 'O') {
      const std::string name = in.Bytes();
      // Removes an object that was never taken back, so that the new one does not overwrite its
      // pointer.
      ServerStandInGone();
      g_sides[kFakeVdpServer].object = new Object{kFakeVdpServer, name, nullptr, nullptr};
      Queue([name] {
        Side& s = g_sides[kFakeVdpClient];
        if (s.sink) s.sink->onPeerChannelObjectCreated(s.user, name.c_str());
      });
      Object* client = g_sides[kFakeVdpClient].object;
      if (client && client->name == name) {
        client->state = kVdpStateConnected;
        g_sides[kFakeVdpServer].object->state = kVdpStateConnected;
        NotifyObjectState(kFakeVdpClient);
      }
    } else if (kind == 'D') {
      ServerStandInGone();
    } else if (kind == 'I') {
      auto* m = new Message;
      ++g_state.messagesCreated;
      const uint32_t id = in.U32();
      m->command = in.U32();
      m->named = in.Bytes();
      in.Variants(&m->params);
      // Delivers what is still queued first, so the client knows of the object and its state
      // before the first message arrives.
      FakeVdpPump();
      Object* client = g_sides[kFakeVdpClient].object;
      if (in.ok && client && client->sink) {
        ++g_state.invokes;
        client->sink->onInvoke(client->user, m);
        KeepReturns(kFakeVdpClient, m);
      }
      // A reply goes out even if there was no client to ask, with no returns in it, because the
      // session is waiting for one.
      std::vector<uint8_t> reply;
      PutU32(&reply, id);
      PutVariants(&reply, m->returns);
      FreeMessage(m);
      if (!PeerSend(fd, 'R', reply)) break;
    }
    FakeVdpPump();
  }
  ServerStandInGone();
  g_sides[kFakeVdpServer].channelConnected = false;
  if (g_sides[kFakeVdpClient].channelConnected)
    NotifyChannelState(kFakeVdpClient, kVdpStateConnected, kVdpStateDisconnected);
  FakeVdpPump();
  ::close(fd);
}

// A stream connection replaces the last one: its reader ends first.
void PeerStream(int fd) {
  g_stream.stop = true;
  // The join has to come before the lock, since the reader takes the same lock for each frame and
  // both would wait for ever. The old socket is closed after the join, when no thread reads from
  // it any more.
  if (g_stream.reader.joinable()) g_stream.reader.join();
  std::lock_guard<std::mutex> guard(g_stream.lock);
  if (g_stream.fds[1] != -1) ::close(g_stream.fds[1]);
  g_stream.fds[1] = fd;
  g_stream.stop = false;
  g_stream.reader = std::thread(StreamReader, fd);
}

// Waits for connections in slices of 100 ms so that the stop flag is seen. The first byte decides
// who takes the connection; from then on the session or the stream owns and closes it.
void PeerAccept() {
  while (!g_peer.stop) {
    pollfd p{g_peer.listener, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int fd = ::accept4(g_peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) continue;
    uint8_t kind = 0;
    if (!ReadAll(fd, &kind, 1, g_peer.stop)) {
      ::close(fd);
    } else if (kind == 'S') {
      PeerStream(fd);
    } else if (kind == 'M') {
      // One session at a time, as one client serves one remote session.
      for (std::thread& t : g_peer.sessions) t.join();
      g_peer.sessions.clear();
      g_peer.sessions.emplace_back(PeerSession, fd);
    } else {
      ::close(fd);
    }
  }
}

// Wraps a block into a frame in memory from malloc, which fakevdp::Release frees. The sequence
// number is read but not advanced; the options are only recorded for FakeVdpStreamFrames.
bool StreamBuild(int32_t, uint32_t options, uint32_t* sequence, uint32_t command, const VdpStreamBlock* block,
                 VdpStreamBlock* message) {
  if (!sequence || !block || !message || (block->size && !block->data)) return false;
  g_stream.lastOptions = options;
  const std::vector<uint8_t> frame = MakeFrame(*sequence, command, block->data, block->size);
  message->data = static_cast<uint8_t*>(std::malloc(frame.size()));
  if (!message->data) return false;
  std::memcpy(message->data, frame.data(), frame.size());
  message->size = static_cast<uint32_t>(frame.size());
  return true;
}

// Entries hold the number plus one, so that 0 can mean an unused slot: 0x10 refuses table 0x0F,
// and 1 refuses table 0x00.
bool Refused(uint32_t number) {
  for (uint32_t r : g_state.refuse) {
    if (r && r == number + 1) return true;
  }
  return false;
}

bool Query(void*, const char* id, void* table) {
  unsigned number = 0;
  // The two hex digits after the leading zeros choose the table. The caller must supply a table of
  // the matching type, since only a void pointer is passed.
  if (!id || !table || std::sscanf(id, "A500A600-00%2X-81E2-88C1-29A7D3A93A62", &number) != 1) return false;
  if (std::strlen(id) != 36 || Refused(number)) return false;
  switch (number) {
    // Both numbers fill the same type of table, but 0x06 leaves the stream entry null, as
    // noStreamMode does for 0x10. Callers have to test that entry before using it.
    case 0x10:
    case 0x06:
      *static_cast<VdpServiceChannelTable*>(table) = {
          Poll,     RegisterSink, UnregisterSink, Connect, Disconnect, ConnectionState, Protocol,
          number == 0x10 && !g_state.noStreamMode ? StreamDataMode : nullptr};
      return true;
    case 0x0E:
    case 0x0C:
      *static_cast<VdpStreamDataTable*>(table) = {fakevdp::HeaderSize, fakevdp::MessageSize, StreamBuild,
                                                  fakevdp::Parse,      fakevdp::Release,     {}};
      return true;
    case 0x0F:
    case 0x0A:
    case 0x02: {
      VdpChannelObjectTable t = {CreateObject,  DestroyObject,      ObjectState,
                                 CreateMessage, CreateMessageEx,    DestroyMessage,
                                 Invoke,        RequestSideChannel, ObjectOptions};
      // Only 0x0F offers the options call, and noObjectOptions takes it away there too, so this
      // entry can be null as well.
      if (number != 0x0F || g_state.noObjectOptions) t.objectOptions = nullptr;
      *static_cast<VdpChannelObjectTable*>(table) = t;
      return true;
    }
    case 0x08:
    case 0x03:
      *static_cast<VdpChannelContextTable*>(table) = {GetCommand,      SetCommand, GetNamedCommand,
                                                      SetNamedCommand, ParamCount, AppendParam,
                                                      GetParam,        GetReturn,  AppendReturn};
      return true;
    case 0x00:
      *static_cast<VdpVariantTable*>(table) = {VariantInit, VariantClear, SetNumber, SetText, SetBlob};
      return true;
    case 0x04:
    case 0x07:
    case 0x05:
    case 0x0D:
      *static_cast<VdpOpaqueTable*>(table) = {};
      // The other entries stay null; only the first can be called.
      static_cast<VdpOpaqueTable*>(table)->entries[0] = reinterpret_cast<void*>(Poll);
      return true;
    default:
      return false;
  }
}

void DefaultState() {
  g_state = FakeVdpState{};
  for (FakeVdpSideState& s : g_state.side) {
    s.connection = kVdpStateConnected;
    s.objectOptions = kVdpObjectEncryption | kVdpObjectCompression;
  }
  g_state.protocol = 1;
}

// Applies the defaults during static initialisation, so the state is usable even if FakeVdpReset
// is never called. It has to stand after g_state, which is constructed in order of declaration.
const bool g_initialised = (DefaultState(), true);

}  // namespace

extern "C" {

bool VDPService_ServerInit2(uint32_t session, const char* name, VdpInterfaceRecord* record, void** instance) {
  (void)g_initialised;
  if (!name || !record || !instance || g_state.failServerInit) return false;
  ++g_state.serverInits;
  // The message connection is opened by the first init that finds a path, and later inits reuse
  // it. If it cannot be opened the init fails, though it has already been counted.
  if (PeerPath() && g_peer.fd == -1) {
    g_peer.fd = PeerDial('M');
    if (g_peer.fd == -1) return false;
    // The client connects in its own process, so it counts as connected here; the server's Connect
    // then finds both sides up.
    g_sides[kFakeVdpClient].channelConnected = true;
  }
  g_state.lastSession = session;
  std::snprintf(g_state.lastChannel, sizeof g_state.lastChannel, "%s", name);
  record->context = &g_sides[kFakeVdpServer];
  record->query = Query;
  *instance = &g_sides[kFakeVdpServer];
  return true;
}

// Only counts the call. Sinks, objects and queued events remain until they are removed or
// FakeVdpReset runs.
bool VDPService_ServerExit2(uint32_t session) {
  (void)session;
  ++g_state.serverExits;
  return true;
}

bool VDPService_GetQueryInterface(const char* name, VdpInterfaceRecord* record) {
  (void)name;
  if (!record) return false;
  record->context = &g_sides[kFakeVdpServer];
  record->query = Query;
  return true;
}

FakeVdpState* FakeVdpReset() {
  // The reader thread has to end first, because it calls into the client's object, which is
  // deleted below.
  FakeVdpStreamStop();
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    g_queue.clear();
  }
  for (int side = 0; side < 2; ++side) {
    delete g_sides[side].object;
    // Handles to objects and registered sinks are void from here on, while the instance handles
    // stay valid because they are addresses of g_sides. The message connection to a peer is left
    // open.
    g_sides[side] = Side{};
    for (VdpVariant& v : g_lastReturns[side]) VariantClear(&v);
    g_lastReturns[side].clear();
  }
  DefaultState();
  return &g_state;
}

FakeVdpState* FakeVdpGetState() { return &g_state; }

void FakeVdpClientRecord(VdpInterfaceRecord* record) {
  record->context = &g_sides[kFakeVdpClient];
  record->query = Query;
}

// Masks the side, so an odd number means 1 and an even one 0.
void* FakeVdpInstance(int side) { return &g_sides[side & 1]; }

// ConnectionState returns the new value at once; the sink hears of it in the next pump, with the
// new state first and the former one second.
void FakeVdpSetConnection(int side, int32_t state) {
  side &= 1;
  const int32_t before = g_state.side[side].connection;
  g_state.side[side].connection = state;
  Queue([side, state, before] {
    Side& s = g_sides[side];
    if (s.sink) s.sink->onConnectionStateChanged(s.user, state, before);
  });
}

// Sends a message as if one side had invoked it. Both sides need an object. With no sink there is
// no completion, so after a pump the answer is to be read with FakeVdpLastReturns. The parameters
// are copied and remain the caller's.
bool FakeVdpInject(int from, const char* named, uint32_t numbered, const VdpVariant* params, int count) {
  from &= 1;
  Object* o = g_sides[from].object;
  if (!o || !g_sides[1 - from].object) return false;
  auto* m = new Message;
  ++g_state.messagesCreated;
  m->named = named ? named : "";
  m->command = numbered;
  for (int i = 0; i < count; ++i) Append(&m->params, &params[i]);
  return Invoke(o, m, nullptr, nullptr, nullptr);
}

// Returns how many values there are, not how many were copied: with 3 values and a capacity of 2
// it fills 2 and returns 3. The copies belong to the caller, who has to clear them.
int FakeVdpLastReturns(int side, VdpVariant* values, int capacity) {
  const std::vector<VdpVariant>& list = g_lastReturns[side & 1];
  int n = 0;
  for (; n < capacity && static_cast<size_t>(n) < list.size(); ++n) VariantCopy(&values[n], list[n]);
  return static_cast<int>(list.size());
}

// Starts listening for the session's process. A socket file left at the path is removed first, as
// bind would fail on it. On failure the listener is set back to -1, so another attempt is
// possible.
bool FakeVdpServePeer(const char* path) {
  sockaddr_un address{};
  if (!path || std::strlen(path) >= sizeof address.sun_path || g_peer.listener != -1) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path);
  ::unlink(path);
  g_peer.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_peer.listener == -1 || ::bind(g_peer.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(g_peer.listener, 4) != 0) {
    if (g_peer.listener != -1) ::close(g_peer.listener);
    g_peer.listener = -1;
    return false;
  }
  g_peer.stop = false;
  g_peer.acceptor = std::thread(PeerAccept);
  return true;
}

void FakeVdpStopPeer() {
  if (g_peer.listener == -1) return;
  g_peer.stop = true;
  g_stream.stop = true;
  // The acceptor goes first because it is the one that adds sessions and starts stream readers.
  // After its join the session list no longer changes, and the stream can be stopped last.
  if (g_peer.acceptor.joinable()) g_peer.acceptor.join();
  for (std::thread& t : g_peer.sessions) t.join();
  g_peer.sessions.clear();
  ::close(g_peer.listener);
  g_peer.listener = -1;
  FakeVdpStreamStop();
}

// Ends the reader, closes both sockets and puts the options, queue and counters back to their
// defaults. It must not be called from the client's stream callback, which runs on the very thread
// joined here.
void FakeVdpStreamStop() {
  g_stream.stop = true;
  if (g_stream.reader.joinable()) g_stream.reader.join();
  std::lock_guard<std::mutex> guard(g_stream.lock);
  for (int& fd : g_stream.fds) {
    if (fd != -1) ::close(fd);
    fd = -1;
  }
  g_stream.options = FakeVdpStreamOptions{};
  g_stream.manual.clear();
  g_stream.frames = 0;
  g_stream.lastOptions = 0;
}

// Takes effect without a restart, since the reader and StreamAnswer copy the options anew for each
// frame. Null restores the defaults.
void FakeVdpStreamSetup(const FakeVdpStreamOptions* options) {
  std::lock_guard<std::mutex> guard(g_stream.lock);
  g_stream.options = options ? *options : FakeVdpStreamOptions{};
}

uint32_t FakeVdpStreamFrames(uint32_t* lastOptions) {
  if (lastOptions) *lastOptions = g_stream.lastOptions;
  return g_stream.frames;
}

// Only builds the bytes and sends nothing. It returns 0 if they do not fit: a block of 5 bytes
// needs a capacity of 21.
uint32_t FakeVdpStreamFrame(uint32_t sequence, uint32_t command, const uint8_t* data, uint32_t size, uint8_t* out,
                            uint32_t capacity) {
  const std::vector<uint8_t> frame = MakeFrame(sequence, command, data, size);
  if (!out || frame.size() > capacity) return 0;
  std::memcpy(out, frame.data(), frame.size());
  return static_cast<uint32_t>(frame.size());
}

// Writes raw bytes from the client's end without checking them, so broken or partial frames can be
// sent too. The lock is not held during the write, which may block.
bool FakeVdpStreamWrite(const uint8_t* bytes, uint32_t size) {
  int fd;
  {
    std::lock_guard<std::mutex> guard(g_stream.lock);
    fd = g_stream.fds[1];
  }
  return fd != -1 && WriteAll(fd, bytes, size);
}

int32_t FakeVdpStreamRead(uint32_t timeout, uint32_t* sequence, uint32_t* command, uint8_t* block,
                          uint32_t capacity) {
  std::unique_lock<std::mutex> guard(g_stream.lock);
  // The condition also covers a frame that arrived before the call. Frames get into this queue
  // only while the manual option is set.
  if (!g_stream.arrived.wait_for(guard, std::chrono::milliseconds(timeout),
                                 [] { return !g_stream.manual.empty(); }))
    return -1;
  StreamFrame frame = std::move(g_stream.manual.front());
  g_stream.manual.pop_front();
  if (sequence) *sequence = frame.sequence;
  if (command) *command = frame.command;
  const uint32_t size = static_cast<uint32_t>(frame.block.size());
  // Copies no more than fits but returns the full size, so a result above capacity shows a cut
  // block. The frame has left the queue either way.
  if (block) std::memcpy(block, frame.block.data(), std::min(size, capacity));
  return static_cast<int32_t>(size);
}

// Runs queued events in order until none is left, including those the events add themselves, and
// returns how many ran. A nested call on the same thread returns 0 and leaves the events to the
// outer loop.
int FakeVdpPump() {
  if (t_pumping) return 0;
  t_pumping = true;
  int run = 0;
  for (;;) {
    std::function<void()> event;
    {
      std::lock_guard<std::mutex> guard(g_queueLock);
      if (g_queue.empty()) break;
      event = std::move(g_queue.front());
      g_queue.pop_front();
    }
    // Runs without the queue lock, because callbacks queue further events and would otherwise
    // block on it.
    event();
    ++run;
  }
  t_pumping = false;
  return run;
}
}
