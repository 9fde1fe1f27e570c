#include "FakeVdpService.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Object;

struct Side {
  const VdpChannelSink* sink = nullptr;
  void* user = nullptr;
  bool channelConnected = false;
  Object* object = nullptr;
};

struct Object {
  int side;
  std::string name;
  const VdpObjectSink* sink;
  void* user;
  int32_t state = kVdpStatePending;
};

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
std::vector<VdpVariant> g_lastReturns[2];
uint32_t g_nextRequest = 0;
thread_local bool t_pumping = false;

void VariantInit(VdpVariant* v) { std::memset(v, 0, sizeof *v); }

void VariantClear(VdpVariant* v) {
  if (!v) return;
  if (v->type == kVdpVariantText) std::free(v->text);
  if (v->type == kVdpVariantBlob) std::free(v->blob.data);
  VariantInit(v);
}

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

void NotifyObjectState(int side) {
  Queue([side] {
    Object* o = g_sides[side].object;
    if (o) o->sink->onChannelObjectStateChanged(o->user);
  });
}

void Poll() { FakeVdpPump(); }

bool RegisterSink(void* instance, const VdpChannelSink* sink, void* user, uint32_t* cookie) {
  const int side = SideOf(instance);
  if (side < 0 || !sink || !cookie || g_sides[side].sink) return false;
  g_sides[side].sink = sink;
  g_sides[side].user = user;
  g_state.side[side].registered = 1;
  *cookie = 0x100 + static_cast<uint32_t>(side);
  return true;
}

bool UnregisterSink(uint32_t cookie) {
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
  if (was && g_sides[1 - side].channelConnected)
    NotifyChannelState(1 - side, kVdpStateConnected, kVdpStateDisconnected);
  return true;
}

int32_t ConnectionState(void* instance) {
  const int side = SideOf(instance);
  return side < 0 ? kVdpStateUninitialized : g_state.side[side].connection;
}

int32_t Protocol() { return g_state.protocol; }

bool CreateObject(void* instance, const char* name, const VdpObjectSink* sink, void* user, uint32_t options,
                  void** object) {
  const int side = SideOf(instance);
  if (side < 0 || !name || !sink || !object || g_sides[side].object) return false;
  auto* o = new Object{side, name, sink, user};
  g_sides[side].object = o;
  g_state.side[side].createOptions = options;
  ++g_state.side[side].objectsCreated;
  *object = o;
  const int peer = 1 - side;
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
  g_sides[o->side].object = nullptr;
  ++g_state.side[o->side].objectsDestroyed;
  delete o;
  if (Object* other = g_sides[peer].object) {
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

void KeepReturns(int side, const Message* m) {
  for (VdpVariant& v : g_lastReturns[side]) VariantClear(&v);
  g_lastReturns[side].clear();
  for (const VdpVariant& v : m->returns) {
    g_lastReturns[side].emplace_back();
    VariantCopy(&g_lastReturns[side].back(), v);
  }
}

bool Invoke(void* object, void* message, const VdpRequestSink* sink, void* user, uint32_t* requestId) {
  auto* o = static_cast<Object*>(object);
  auto* m = static_cast<Message*>(message);
  if (!o || !m || g_state.refuseInvoke || g_sides[o->side].object != o) return false;
  ++g_state.invokes;
  const uint32_t id = ++g_nextRequest;
  if (requestId) *requestId = id;
  const int from = o->side;
  const int to = 1 - from;
  Queue([from, to, m, sink, user, id] {
    Object* target = g_sides[to].object;
    if (target) target->sink->onInvoke(target->user, m);
    KeepReturns(to, m);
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
  Queue([side] {
    if (Object* x = g_sides[side].object) {
      x->state = kVdpStateSideChannelPending;
      x->sink->onChannelObjectStateChanged(x->user);
    }
  });
  Queue([side] {
    if (Object* x = g_sides[side].object) {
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
  if (!message || !name || std::strlen(name) >= 32) return false;
  static_cast<Message*>(message)->named = name;
  return true;
}
int32_t ParamCount(void* message) {
  return message ? static_cast<int32_t>(static_cast<Message*>(message)->params.size()) : 0;
}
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
  return VariantCopy(value, list[static_cast<size_t>(index)]);
}
bool GetParam(void* message, int32_t index, VdpVariant* value) {
  return message && GetAt(static_cast<Message*>(message)->params, index, value);
}
bool GetReturn(void* message, int32_t index, VdpVariant* value) {
  return message && GetAt(static_cast<Message*>(message)->returns, index, value);
}

bool Refused(uint32_t number) {
  for (uint32_t r : g_state.refuse) {
    if (r && r == number + 1) return true;
  }
  return false;
}

bool Query(void*, const char* id, void* table) {
  unsigned number = 0;
  if (!id || !table || std::sscanf(id, "A500A600-00%2X-81E2-88C1-29A7D3A93A62", &number) != 1) return false;
  if (std::strlen(id) != 36 || Refused(number)) return false;
  switch (number) {
    case 0x10:
    case 0x06:
      *static_cast<VdpServiceChannelTable*>(table) = {Poll,       RegisterSink,    UnregisterSink, Connect,
                                                      Disconnect, ConnectionState, Protocol};
      return true;
    case 0x0F:
    case 0x0A:
    case 0x02: {
      VdpChannelObjectTable t = {CreateObject,  DestroyObject,      ObjectState,
                                 CreateMessage, CreateMessageEx,    DestroyMessage,
                                 Invoke,        RequestSideChannel, ObjectOptions};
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
    case 0x0E:
    case 0x0C:
    case 0x0D:
      *static_cast<VdpOpaqueTable*>(table) = {};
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

const bool g_initialised = (DefaultState(), true);

}  // namespace

extern "C" {

bool VDPService_ServerInit2(uint32_t session, const char* name, VdpInterfaceRecord* record, void** instance) {
  (void)g_initialised;
  if (!name || !record || !instance || g_state.failServerInit) return false;
  ++g_state.serverInits;
  g_state.lastSession = session;
  std::snprintf(g_state.lastChannel, sizeof g_state.lastChannel, "%s", name);
  record->context = &g_sides[kFakeVdpServer];
  record->query = Query;
  *instance = &g_sides[kFakeVdpServer];
  return true;
}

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
  {
    std::lock_guard<std::mutex> guard(g_queueLock);
    g_queue.clear();
  }
  for (int side = 0; side < 2; ++side) {
    delete g_sides[side].object;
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

void* FakeVdpInstance(int side) { return &g_sides[side & 1]; }

void FakeVdpSetConnection(int side, int32_t state) {
  side &= 1;
  const int32_t before = g_state.side[side].connection;
  g_state.side[side].connection = state;
  Queue([side, state, before] {
    Side& s = g_sides[side];
    if (s.sink) s.sink->onConnectionStateChanged(s.user, state, before);
  });
}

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

int FakeVdpLastReturns(int side, VdpVariant* values, int capacity) {
  const std::vector<VdpVariant>& list = g_lastReturns[side & 1];
  int n = 0;
  for (; n < capacity && static_cast<size_t>(n) < list.size(); ++n) VariantCopy(&values[n], list[n]);
  return static_cast<int>(list.size());
}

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
    event();
    ++run;
  }
  t_pumping = false;
  return run;
}
}
