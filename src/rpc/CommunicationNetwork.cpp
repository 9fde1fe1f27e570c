// The TCP transport: its endpoint, listen and client threads, the client
// exchange and the TLS sessions of a "-https" connection.
#include "rpc/CommunicationNetwork.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/Thread.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "rpc/SerializePKCS11.h"
#include "system/LoadNetwork.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsPeer.h"
#include "system/Registry.h"

// Carries requests and responses over TCP, as a server, as a client or as a relay between the two.
// For a server, Connect starts a listen thread that gives each accepted socket its own client
// thread; that thread gathers bytes until IsMessageComplete reports a whole message, runs
// ProcessRequest under the internal lock and sends the answer. For a client, Connect leaves a
// connected socket in the endpoint and Transmit does one exchange on it. This flag is per thread
// because IsMessageComplete sets it and ProcessRequest, called next on the same thread, reads it
// to choose the TLS path.
thread_local bool CCommunicationNetwork::tlsRecord_ = false;

namespace {

constexpr i32 kInvalidSocket = -1;
// WSAEINTR: a blocking call cut short by a signal.
constexpr i32 kWsaInterrupted = 10004;

// Takes one to seven characters, decimal or with a 0x prefix, for a value from 1 to 65535: "8080"
// and "0x1F90" both give 8080. The length limit leaves room for the terminating zero in the
// buffer.
bool ParsePort(const char* text, u32 length, u16* port) {
  if (length == 0 || length > 7) return false;
  char buffer[8];
  std::memcpy(buffer, text, length);
  buffer[length] = 0;
  char* end = nullptr;
  // The prefix is recognised by hand so that everything else is read in base 10: "010" is port 10,
  // not octal 8.
  const bool hex = length > 2 && buffer[0] == '0' && (buffer[1] == 'x' || buffer[1] == 'X');
  const unsigned long value = std::strtoul(hex ? buffer + 2 : buffer, &end, hex ? 16 : 10);
  // strtoul also yields 0 when it finds no digits, so refusing 0 covers both cases; a character
  // left over after the number refuses the text.
  if (!end || *end || value == 0 || value > 0xFFFF) return false;
  *port = static_cast<u16>(value);
  return true;
}

// False means the wait itself failed; a time-out is true with ready false, so callers can tell an
// idle socket from a broken one. The socket must be non-negative and below FD_SETSIZE, because
// FD_SET writes into a fixed array.
bool WaitReadable(CLoadNetwork* network, i32 socket, u32 milliseconds, bool* ready) {
  fd_set read;
  FD_ZERO(&read);
  FD_SET(socket, &read);
  // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval timeout{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  const i32 n = network->select(socket + 1, &read, nullptr, nullptr, &timeout);
  *ready = n > 0;
  // A signal that cuts the wait short says nothing about the socket.
  return n >= 0 || network->WSAGetLastError() == kWsaInterrupted;
}

// Writes the length with the highest byte first: 300 (0x12C) becomes 00 00 01 2C.
void PutLength(u8* at, u32 n) {
  at[0] = static_cast<u8>(n >> 24);
  at[1] = static_cast<u8>(n >> 16);
  at[2] = static_cast<u8>(n >> 8);
  at[3] = static_cast<u8>(n);
}

}  // namespace

CCommunicationNetwork::CCommunicationNetwork(const char* name, const char* arguments, bool trace,
                                             CSerializePKCS11* wrapper)
    : CCommunication(name, arguments, trace), wrapper_(wrapper) {
  // Also ends up as the description in the firewall entries that UpdateFirewall writes.
  typeName_ = "Network";
}

CCommunicationNetwork::~CCommunicationNetwork() { Close(); }

// Keeps its own copy of the data and strings, so the caller's list need not outlive the call. It
// has to come before Connect, which passes the copy to TlsCreate.
void CCommunicationNetwork::SetTlsCertificates(const TlsCertificate* list) {
  // Only the first certificate serves a server context.
  if (!list) return;
  TlsCertificate* copy = new (std::nothrow) TlsCertificate{};
  if (!copy) return;
  *copy = *list;
  // The structure copy also took the caller's next pointer, which would lead back into the
  // caller's list.
  copy->next = nullptr;
  // At least one byte is asked for, because malloc(0) may return null and look like a failed
  // allocation.
  copy->certificate = static_cast<u8*>(std::malloc(list->length ? list->length : 1));
  if (copy->certificate && list->length) std::memcpy(copy->certificate, list->certificate, list->length);
  copy->pin = list->pin ? strdup(list->pin) : nullptr;
  copy->access = list->access ? strdup(list->access) : nullptr;
  certificates_ = copy;
}

// The listen thread sets this once bind and listen have both succeeded; Close and the end of Relay
// put it back to 0.
u16 CCommunicationNetwork::GetBoundPort() const { return boundPort_; }

// The ports array stays in host byte order; only the socket address holds the network order.
void CCommunicationNetwork::SetPort(NetworkEndpoint* endpoint, u16 port) { endpoint->address.sin_port = htons(port); }

// Reads "host port,port,...": "localhost 8080,0x1F91" gives ports 8080 and 8081 and the address of
// localhost. Only IPv4 is accepted, and just the first address the lookup returns is kept. The
// lookup needs the network loader, so Connect makes that first.
bool CCommunicationNetwork::ParseAddress(NetworkEndpoint* endpoint, const char* text, bool* none) {
  if (none) *none = false;
  std::memset(endpoint, 0, sizeof *endpoint);
  endpoint->socket = kInvalidSocket;
  const char* arguments = text ? text : "";
  const char* blank = std::strchr(arguments, ' ');
  const u32 addressLength = static_cast<u32>(blank ? blank - arguments : std::strlen(arguments));
  char address[256];
  if (addressLength >= sizeof address) return false;
  std::memcpy(address, arguments, addressLength);
  address[addressLength] = 0;
  // A one-character host counts as "none" too. The result is success with no address or port
  // filled in, so a caller has to look at the none flag before using the endpoint.
  if (std::strcmp(address, "none") == 0 || addressLength == 1) {
    if (none) *none = true;
    return true;
  }
  if (blank) {
    // Ports beyond kNetworkMaxPorts are ignored. An empty item between commas fails the whole
    // text, while a trailing comma just ends the list.
    for (const char* at = blank + 1; *at && endpoint->portCount < kNetworkMaxPorts;) {
      const char* comma = std::strchr(at, ',');
      const u32 n = static_cast<u32>(comma ? comma - at : std::strlen(at));
      u16 port = 0;
      if (!ParsePort(at, n, &port)) return false;
      endpoint->ports[endpoint->portCount++] = port;
      if (!comma) break;
      at = comma + 1;
    }
  }
  if (endpoint->portCount == 0) {
    u32 index = 0;
    // Without a port list each known component gets its own default: index 2 gives the base port
    // plus 2, and a name that is not a component gets the base port itself.
    endpoint->ports[0] = static_cast<u16>(kNetworkDefaultPort + (CommunicationComponentIndex(name_, &index) ? index : 0));
    endpoint->portCount = 1;
  }
  // Text that is empty or starts with a blank means this machine: " 8080" is port 8080 on the
  // loopback address.
  const char* host = addressLength ? address : "127.0.0.1";
  hostent* entry = network_ ? network_->gethostbyname(host) : nullptr;
  if (!entry || entry->h_length > 12 || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return false;
  std::memcpy(&endpoint->address.sin_addr, entry->h_addr_list[0], 4);
  endpoint->address.sin_family = AF_INET;
  endpoint->addressLength = sizeof endpoint->address;
  // A client only tries this first port; the listen thread sets the port again for each one it
  // tries.
  SetPort(endpoint, endpoint->ports[0]);
  return true;
}

bool CCommunicationNetwork::Connect(CConfig* config, bool listen, u32 size) {
  if (!CCommunication::Connect(config, listen, size)) return false;
  if (!network_) network_ = new (std::nothrow) CLoadNetwork();
  if (!network_) return false;
  // Startup runs once however often Connect is called, to match the single Cleanup in Close.
  if (!started_) {
    network_->Startup();
    started_ = true;
  }
  // Parsed into a new endpoint, so that a bad address leaves the present one as it was.
  NetworkEndpoint* endpoint = new (std::nothrow) NetworkEndpoint{};
  bool none = false;
  if (!endpoint || !ParseAddress(endpoint, arguments_, &none)) {
    delete endpoint;
    return false;
  }
  // Success without a new endpoint; a socket can still be supplied through AttachSocket.
  if (none) {
    delete endpoint;
    return true;
  }
  delete endpoint_;
  endpoint_ = endpoint;
  if (name_ && std::strstr(name_, "-https")) {
    char settings[256] = {};
    if (config) config->GetMappedString("Service", "CommunicationSecure", name_, settings, sizeof settings, "");
    TlsContext* context = TlsCreate(listen ? kTlsRoleServer : kTlsRoleClient, settings, certificates_, size, wrapper_);
    if (!context) return false;
    // The new context goes to the head of the list, where GetTlsSession takes it as the pattern
    // for each connection's own context.
    context->next = sessions_;
    sessions_ = context;
  }
  // In relay mode no socket is opened here: Relay parses its own two addresses and opens both ends
  // itself.
  if (!relay_ && !(listen ? StartListenThread() : ConnectSocket())) return false;
  // The head context now holds the endpoint's socket number. Whoever closes that socket must set
  // this to 0 first, or RemoveTlsSession closes the same number a second time.
  if (sessions_) sessions_->socket = endpoint_->socket;
  return true;
}

bool CCommunicationNetwork::ConnectSocket() { return ConnectEndpoint(endpoint_); }

// Serves both a client's Connect and the far end of a relay. The endpoint receives the socket only
// after the connection stands, so a failure leaves its socket field untouched.
bool CCommunicationNetwork::ConnectEndpoint(NetworkEndpoint* endpoint) {
  const i32 s = network_->socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // select cannot wait on a descriptor this high, so it is closed and then handled as a failed
  // creation.
  if (s >= FD_SETSIZE) network_->closesocket(s);
  if (s < 0 || s >= FD_SETSIZE) {
    TraceMessage("CommunicationNetwork - Failed to create connect socket (%d)", network_->WSAGetLastError());
    return false;
  }
  if (network_->connect(s, reinterpret_cast<const sockaddr*>(&endpoint->address),
                        static_cast<u16>(endpoint->addressLength)) != 0) {
    TraceMessage("CommunicationNetwork - Failed to connect socket (%d)", network_->WSAGetLastError());
    network_->closesocket(s);
    return false;
  }
  endpoint->socket = s;
  return true;
}

bool CCommunicationNetwork::StartListenThread() {
  // Set before the thread starts, because the thread tries ports only while the state is starting;
  // it then moves the state on to running or stopped.
  state_ = kCommunicationStarting;
  endpoint_->listenThread = StartThread(ListenThread, this);
  if (!endpoint_->listenThread) return false;
  // These growing sleeps add up to 55 ms, so a quick bind is noticed quickly; the next loop waits
  // up to 5 more seconds.
  for (u32 ms = 1; ms <= 10 && state_ == kCommunicationStarting; ++ms) OsSleep(ms);
  // A listener that binds no port is no listener: wait for the thread's
  // verdict (it tries each port once) and fail without one.
  for (u32 waited = 0; waited < 5000 && state_ == kCommunicationStarting; waited += 10) OsSleep(10);
  if (state_ == kCommunicationRunning) return true;
  ThreadWaitExit(endpoint_->listenThread, 1000);
  endpoint_->listenThread = nullptr;
  // The listen thread leaves its socket in the endpoint and does not close it, so a failed start
  // closes it here.
  if (endpoint_->socket >= 0) {
    network_->closesocket(endpoint_->socket);
    endpoint_->socket = kInvalidSocket;
  }
  return false;
}

// Runs on the listen thread until the state leaves running or the wait on the socket fails. The
// thread that stops it closes the listening socket; this one only reports the end through the
// state.
u32 CCommunicationNetwork::ListenThread(void* parameter) {
  CCommunicationNetwork* self = static_cast<CCommunicationNetwork*>(parameter);
  CLoadNetwork* network = self->network_;
  NetworkEndpoint* endpoint = self->endpoint_;
  TraceMessage("CommunicationNetwork - Listen '%s' thread started", self->name_ ? self->name_ : "");
  self->UpdateFirewall(true);
  i32 s = network->socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s >= FD_SETSIZE) {
    network->closesocket(s);
    s = -1;
  }
  if (s < 0) {
    TraceMessage("CommunicationNetwork - Failed to create listen socket (%d)", network->WSAGetLastError());
  } else {
    endpoint->socket = s;
    // Tries the ports in order. With 8080 and 8081 listed and 8080 taken, 8081 is bound and the
    // running state ends the loop. If none works, the state stays at starting, the accept loop is
    // skipped and the thread ends as stopped.
    for (u32 i = 0; i < endpoint->portCount && self->state_ == kCommunicationStarting; ++i) {
      self->SetPort(endpoint, endpoint->ports[i]);
      if (network->bind(s, reinterpret_cast<const sockaddr*>(&endpoint->address),
                        static_cast<u16>(endpoint->addressLength)) != 0) {
        TraceMessage("CommunicationNetwork - Failed to bind socket (%d)", network->WSAGetLastError());
        continue;
      }
      if (network->listen(s, 0) != 0) {
        TraceMessage("CommunicationNetwork - Failed to listen socket (%d)", network->WSAGetLastError());
        continue;
      }
      TraceMessage("CommunicationNetwork - Using port %u", endpoint->ports[i]);
      // Stored before the state changes, so that a caller released by StartListenThread already
      // finds the port.
      self->boundPort_ = endpoint->ports[i];
      self->state_ = kCommunicationRunning;
    }
  }
  while (self->state_ == kCommunicationRunning) {
    bool ready = false;
    // The one-second limit bounds how long a change of state goes unnoticed on an idle port; a
    // socket closed by StopListenThread makes the wait fail and ends the loop.
    if (!WaitReadable(network, s, 1000, &ready)) break;
    // Looked at again after the wait, so that a connection arriving during a stop is not accepted.
    if (self->state_ != kCommunicationRunning) break;
    if (!ready) {
      OsSleep(33);
      continue;
    }
    NetworkClient* client = new (std::nothrow) NetworkClient{};
    if (!client) {
      TraceMessage("CommunicationNetwork - Out of memory");
      break;
    }
    socklen_t length = sizeof client->address;
    client->socket = network->accept(s, reinterpret_cast<sockaddr*>(&client->address), &length);
    client->addressLength = length;
    if (client->socket < 0) {
      TraceMessage("CommunicationNetwork - Failed to accept (%d)", network->WSAGetLastError());
      delete client;
      continue;
    }
    // The waits take descriptors below FD_SETSIZE only: a connection past
    // them is refused rather than overrun the wait's set.
    if (client->socket >= FD_SETSIZE) {
      TraceMessage("CommunicationNetwork - Too many connections");
      network->closesocket(client->socket);
      delete client;
      continue;
    }
    client->owner = self;
    // Listed before its thread exists, because that thread takes the record off the list and
    // deletes it when the connection ends.
    self->AddClient(client);
    // Held across the start so that the thread handle is stored before a very short connection can
    // get through RemoveClient, which needs the same lock. After the unlock the record may be
    // gone, hence the local flag.
    self->LockInternal();
    client->thread = StartThread(ClientThread, client);
    const bool started = client->thread != nullptr;
    self->UnlockInternal();
    if (!started) {
      TraceMessage("CommunicationNetwork - Create thread failed");
      self->RemoveClient(client, true);
    }
  }
  TraceMessage("CommunicationNetwork - Listen '%s' thread stopped", self->name_ ? self->name_ : "");
  self->UpdateFirewall(false);
  // The last store of the thread: StartListenThread and StopListenThread both wait for the state
  // to change.
  self->state_ = kCommunicationStopped;
  return 0;
}

void CCommunicationNetwork::StopListenThread() {
  if (!endpoint_ || !endpoint_->listenThread) return;
  const i32 s = endpoint_->socket;
  endpoint_->socket = kInvalidSocket;
  // Zero marks the socket as closed elsewhere, so RemoveTlsSession will not close the number
  // again.
  if (sessions_ && sessions_->socket == s) sessions_->socket = 0;
  // Changed before the socket is closed, so that the listen thread finds the stop already
  // announced when its wait returns.
  state_ = kCommunicationStopping;
  if (s >= 0) network_->closesocket(s);
  // Waits up to about ten seconds for the listen thread to answer with the stopped state.
  for (u32 waited = 0; waited < 10000 && state_ == kCommunicationStopping; waited += 33) OsSleep(33);
  ThreadWaitExit(endpoint_->listenThread, 1000);
  endpoint_->listenThread = nullptr;
}

void CCommunicationNetwork::AddClient(NetworkClient* client) {
  LockInternal();
  client->next = clients_;
  clients_ = client;
  UnlockInternal();
}

// Closes the socket and deletes the record, so the caller must not touch the client afterwards.
void CCommunicationNetwork::RemoveClient(NetworkClient* client, bool unlink) {
  LockInternal();
  if (unlink) {
    // Walks the links rather than the records, so the first client is removed in the same way as a
    // later one.
    for (NetworkClient** at = &clients_; *at; at = &(*at)->next)
      if (*at == client) {
        *at = client->next;
        break;
      }
  }
  if (client->socket >= 0) {
    // A TLS context on this socket closes it when it is removed. Closing it here as well could hit
    // a new connection that had been given the same number.
    bool inSession = false;
    for (TlsContext* c = sessions_; c; c = c->next) inSession = inSession || c->socket == client->socket;
    if (inSession)
      RemoveTlsSession(client->socket);
    else
      network_->closesocket(client->socket);
    client->socket = kInvalidSocket;
  }
  UnlockInternal();
  // A client served by ServeConnection has no thread of its own and so no handle to release.
  if (client->thread) ThreadClose(client->thread);
  delete client;
}

// Closes the sockets but leaves the records to their threads, which see the wait or the receive
// fail and then remove themselves. Waits about one second at most (30 times 33 ms) for the list to
// empty.
void CCommunicationNetwork::CloseClients() {
  LockInternal();
  for (NetworkClient* c = clients_; c; c = c->next) {
    if (c->socket < 0) continue;
    // The socket is closed just below, so a context that still held the number would close it
    // twice.
    for (TlsContext* t = sessions_; t; t = t->next)
      if (t->socket == c->socket) t->socket = 0;
    network_->closesocket(c->socket);
    c->socket = kInvalidSocket;
  }
  UnlockInternal();
  for (int i = 0; i < 30; ++i) {
    LockInternal();
    const bool empty = clients_ == nullptr;
    // Released before each sleep, because the client threads need this lock in RemoveClient to
    // leave the list.
    UnlockInternal();
    if (empty) break;
    OsSleep(33);
  }
}

// The order matters: the listener stops first so that no new client appears, then the clients end,
// then the TLS contexts go, and the network loader goes last because the steps before it close
// sockets through it.
void CCommunicationNetwork::Close() {
  if (endpoint_) {
    StopListenThread();
    CloseClients();
    // A listening socket was already taken out by StopListenThread; this one is a client's
    // connection or an attached socket.
    if (endpoint_->socket >= 0) {
      if (sessions_ && sessions_->socket == endpoint_->socket) sessions_->socket = 0;
      network_->closesocket(endpoint_->socket);
    }
    delete endpoint_;
    endpoint_ = nullptr;
  }
  // -1 removes every context, the head included.
  RemoveTlsSession(-1);
  if (certificates_) {
    std::free(certificates_->certificate);
    std::free(certificates_->pin);
    std::free(certificates_->access);
    delete certificates_;
    certificates_ = nullptr;
  }
  if (network_) {
    if (started_) network_->Cleanup();
    started_ = false;
    delete network_;
    network_ = nullptr;
  }
  boundPort_ = 0;
  CCommunication::Close();
}

// Without an endpoint the transport counts as stopped, whatever the state variable still holds.
u32 CCommunicationNetwork::GetState() { return endpoint_ ? state_.load() : kCommunicationStopped; }

// Tells whether the gathered bytes hold a whole message and, through total, how many are needed or
// used. Its side effect is tlsRecord_, so ProcessRequest relies on this having run on the same
// thread for the same bytes.
bool CCommunicationNetwork::IsMessageComplete(const u8* bytes, u32 length, u32* total) {
  // A relay does not interpret the stream: what one read returned is passed on as one message.
  // total is left alone, so callers set it to 0 beforehand.
  if (relay_) return true;
  if (sessions_ && TlsIsRecord(bytes, length)) {
    // Whole records only: a record split across reads is gathered first.
    tlsRecord_ = true;
    // Steps from record to record. With 60 bytes received and a first header announcing 100, total
    // becomes 105 (five header bytes and the body) and the caller reads on.
    for (u32 at = 0;;) {
      if (at == length || !TlsIsRecord(bytes + at, length - at)) {
        // What is no record the engine refuses itself.
        if (total) *total = length;
        return true;
      }
      // The length field has not fully arrived, so just the rest of the header is asked for.
      if (length - at < kTlsRecordHeader) {
        if (total) *total = at + kTlsRecordHeader;
        return false;
      }
      // The record's length is in its fourth and fifth bytes, high byte first: 01 2C is 300.
      const u32 size = static_cast<u32>(bytes[at + 3]) << 8 | bytes[at + 4];
      // Reported as complete so that the bytes go to the TLS engine now instead of being waited
      // for.
      if (size > kTlsMaximumRecord) {
        if (total) *total = length;
        return true;
      }
      if (length - at - kTlsRecordHeader < size) {
        if (total) *total = at + kTlsRecordHeader + size;
        return false;
      }
      at += kTlsRecordHeader + size;
    }
  }
  // Cleared for each message that is not TLS, since an earlier one on this thread may have set it.
  tlsRecord_ = false;
  return CCommunication::IsMessageComplete(bytes, length, total);
}

// Finds the context of a connection or clones one from the head at its first TLS message. The head
// itself is never returned, so connections do not share its state. ProcessRequest holds the lock
// around this.
TlsContext* CCommunicationNetwork::GetTlsSession(i32 socket) {
  if (socket < 0 || !sessions_) return nullptr;
  for (TlsContext* c = sessions_->next; c; c = c->next)
    if (c->socket == socket) return c;
  TlsContext* clone = TlsClone(sessions_);
  if (!clone) return nullptr;
  clone->socket = socket;
  // The transport's own context stays first.
  clone->next = sessions_->next;
  sessions_->next = clone;
  return clone;
}

// Removes one connection's context, or all of them for -1. With a real socket number the head is
// kept even if it holds that number, since later connections are cloned from it.
void CCommunicationNetwork::RemoveTlsSession(i32 socket) {
  for (TlsContext** at = &sessions_; *at;) {
    TlsContext* c = *at;
    if (socket == -1 || (c->socket == socket && c != sessions_)) {
      *at = c->next;
      // The context closes the socket it holds.
      if (c->socket > 0 && network_) {
        network_->closesocket(static_cast<i32>(c->socket));
        c->socket = 0;
      }
      TlsFree(c);
    } else {
      at = &c->next;
    }
  }
}

// The callback given to TlsProcess: its request takes the same path as one that came without TLS.
bool CCommunicationNetwork::TlsHandler(void* self, const u8* request, u32 length, u8* response, u32* responseLength) {
  return static_cast<CCommunicationNetwork*>(self)->ProcessPlainRequest(request, length, response, responseLength);
}

bool CCommunicationNetwork::ProcessPlainRequest(const u8* request, u32 length, u8* response, u32* responseLength) {
  // The handler gets a pointer to this copy, so a later change of caller_ does not alter the
  // caller it sees.
  const CommunicationCaller caller = caller_;
  return CallHandler(&caller, request, length, response, responseLength);
}

bool CCommunicationNetwork::ProcessTlsRequest(i32 socket, const u8* request, u32 length, u8* response,
                                              u32* responseLength, bool* more) {
  TlsContext* session = GetTlsSession(socket);
  if (!session) return false;
  return TlsProcess(session, request, length, response, responseLength, more, TlsHandler, this);
}

// The lock is held for the whole request, so requests from different client threads run one after
// another and caller_ belongs to the current one. A null request asks for the next part of a TLS
// answer.
bool CCommunicationNetwork::ProcessRequest(i32 socket, const CommunicationCaller* caller, const u8* request,
                                           u32 length, u8* response, u32* responseLength, bool* more) {
  LockInternal();
  *more = false;
  caller_ = caller ? *caller : CommunicationCaller{};
  // Relay mode comes first, so TLS bytes are forwarded unread. Only the TLS path can set more.
  const bool ok = relay_       ? RelayRequest(request, length, response, responseLength)
                  : tlsRecord_ ? ProcessTlsRequest(socket, request, length, response, responseLength, more)
                               : ProcessPlainRequest(request, length, response, responseLength);
  UnlockInternal();
  return ok;
}

// A socket without a context of its own counts as not closed; the head is skipped because it
// belongs to the endpoint.
bool CCommunicationNetwork::TlsSessionClosed(i32 socket) {
  LockInternal();
  bool closed = false;
  for (TlsContext* c = sessions_ ? sessions_->next : nullptr; c; c = c->next)
    if (c->socket == socket) closed = TlsIsClosed(c);
  UnlockInternal();
  return closed;
}

u32 CCommunicationNetwork::ClientThread(void* parameter) {
  NetworkClient* client = static_cast<NetworkClient*>(parameter);
  client->owner->ServeClient(client);
  return 0;
}

// Serves an already connected socket on the calling thread and returns when the connection ends.
// The network loader must exist by then, as an earlier Connect leaves it.
void CCommunicationNetwork::ServeConnection(i32 socket) {
  if (socket < 0) return;
  if (!network_ || socket >= FD_SETSIZE) {
    if (network_) network_->closesocket(socket);
    return;
  }
  NetworkClient* client = new (std::nothrow) NetworkClient{};
  if (!client) {
    network_->closesocket(socket);
    return;
  }
  client->owner = this;
  client->socket = socket;
  AddClient(client);
  ServeClient(client);
}

// Gives the transport a connected socket for Transmit in place of one from Connect. The endpoint
// owns it from here on: a later AttachSocket or Close closes it.
void CCommunicationNetwork::AttachSocket(i32 socket) {
  if (!endpoint_) endpoint_ = new (std::nothrow) NetworkEndpoint{};
  if (!endpoint_) return;
  if (endpoint_->socket > 0 && network_) network_->closesocket(endpoint_->socket);
  endpoint_->socket = socket;
}

// The whole life of one connection: gather a message, process it, send the answer, and keep any
// surplus bytes for the next round. On the way out it reports the end of the channel and frees the
// client record.
void CCommunicationNetwork::ServeClient(NetworkClient* client) {
  CCommunicationNetwork* self = this;
  CLoadNetwork* network = self->network_;
  const char* name = self->name_ ? self->name_ : "";
  const u32 m = self->GetMaxTransmitSize(false);
  TraceMessage("CommunicationNetwork - Connection '%s' started", name);
  // A caller on this machine is known by the kernel's socket table, never
  // by what it sends.
  CommunicationCaller caller{};
  u32 peerUser = 0;
  if (client->socket >= 0 && OsGetLoopbackPeerUser(client->socket, &peerUser)) {
    caller.known = true;
    caller.userId = peerUser;
  }
  // What the client opened over this socket ends with it.
  caller.channel = CommunicationNewChannel();
  // The extra byte takes the zero written behind the received bytes, even when they fill all m.
  u8* request = static_cast<u8*>(std::malloc(m + 1));
  u8* response = static_cast<u8*>(std::malloc(m + 1));
  bool running = request && response;
  // Bytes received beyond the last message: the start of the next one.
  u32 received = 0;
  while (running) {
    const i32 s = client->socket;
    u32 total = 0;
    bool complete = false;
    // The surplus may already be a whole message. Waiting on the socket first could then block for
    // bytes the client has no reason to send.
    if (received) {
      request[received] = 0;
      complete = self->IsMessageComplete(request, received, &total);
    }
    while (!complete) {
      // Refused as soon as the announced size is known, rather than after the buffer has filled.
      if (total > m) {
        TraceMessage("CommunicationNetwork - Data too big (%u > %u)", total, m);
        running = false;
        break;
      }
      // The buffer is full and the message still incomplete; a further receive would have no room.
      if (received >= m) {
        running = false;
        break;
      }
      bool ready = false;
      if (s < 0 || !WaitReadable(network, s, 1000, &ready)) {
        running = false;
        break;
      }
      // A quiet connection stays open: only a failed wait, a failed receive or the peer's close
      // ends it.
      if (!ready) continue;
      const i32 n = network->recv(s, reinterpret_cast<char*>(request + received), static_cast<i32>(m - received), 0);
      if (n <= 0) {
        running = false;
        break;
      }
      received += static_cast<u32>(n);
      request[received] = 0;
      complete = self->IsMessageComplete(request, received, &total);
    }
    if (!running) break;
    // Read before the handler runs, because a Transmit on this thread, even by another transport
    // object, sets the flag anew.
    const bool tls = tlsRecord_;
    const bool framed = !tls && self->UsesLengthPrefix();
    // A frame is its announced length; a TLS block or a text ends with the bytes.
    const u32 consumed = framed && total >= 4 && total <= received ? total : received;
    const bool prefixed = framed && consumed > 4;
    const u32 skip = prefixed ? 4 : 0;
    const u32 length = consumed - skip;
    u32 responseLength = m - skip;
    bool more = false;
    // The answer is written four bytes into the buffer when a prefix is due, so that prefix and
    // answer leave in one send.
    if (!self->ProcessRequest(s, &caller, request + skip, length, response + skip, &responseLength, &more)) {
      TraceMessage("CommunicationNetwork - Unable to process request");
      // Nothing is sent for a failed request, but the connection stays open for the next one.
      responseLength = 0;
      more = false;
    }
    // Sends the first answer and then, while more is set, the further parts. Those occur only with
    // TLS, where no prefix is reserved.
    for (bool first = true;; first = false) {
      u32 reserved = first ? skip : 0;
      if (responseLength > 0) {
        if (reserved) PutLength(response, responseLength);
        const i32 sent = network->send(s, reinterpret_cast<const char*>(response), static_cast<i32>(responseLength + reserved), 0);
        // A partial send counts as a failure, since the peer could no longer tell where the next
        // answer begins.
        if (sent != static_cast<i32>(responseLength + reserved)) {
          TraceMessage("CommunicationNetwork - Unable to send response (%d)", network->WSAGetLastError());
          running = false;
          break;
        }
      }
      if (!more) break;
      responseLength = m;
      if (!self->ProcessRequest(s, &caller, nullptr, 0, response, &responseLength, &more)) break;
    }
    // A fatal alert, sent or received, ends the connection.
    if (tls && self->TlsSessionClosed(s)) running = false;
    // The ranges may overlap, so memmove is needed: bytes 20 to 29 of the example move to the
    // front.
    if (consumed < received) std::memmove(request, request + consumed, received - consumed);
    received -= consumed;
  }
  std::free(request);
  std::free(response);
  // Comes before RemoveClient, so CloseClients still finds this client in its list while the
  // channel's end is handled.
  self->NotifyChannelEnd(caller.channel);
  self->RemoveClient(client, true);
  TraceMessage("CommunicationNetwork - Connection '%s' stopped", name);
}

// On entry responseLength is the room in response, on success the length of the answer. The lock
// is held for the whole exchange, so two threads cannot mix their requests on the one socket.
bool CCommunicationNetwork::Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) {
  if (!CCommunication::Transmit(request, length, response, responseLength, timeout)) return false;
  if (!endpoint_ || endpoint_->socket < 0) return false;
  LockInternal();
  const bool prefixed = UsesLengthPrefix();
  // Prefix and request are joined in one buffer so that they go out in a single send.
  u8* frame = static_cast<u8*>(std::malloc(length + 4));
  bool ok = frame != nullptr;
  if (ok) {
    u32 n = length;
    if (prefixed) {
      PutLength(frame, length);
      std::memcpy(frame + 4, request, length);
      n += 4;
    } else {
      std::memcpy(frame, request, length);
    }
    if (network_->send(endpoint_->socket, reinterpret_cast<const char*>(frame), static_cast<i32>(n), 0) !=
        static_cast<i32>(n)) {
      TraceMessage("CommunicationNetwork - Unable to send data (%d)", network_->WSAGetLastError());
      ok = false;
    }
    std::free(frame);
  }
  u32 received = 0;
  const u32 capacity = *responseLength;
  // A server whose handler failed sends nothing: the wait is bounded by the
  // time-out (30 seconds when none is given).
  const u32 wait = timeout ? timeout : 30000;
  // Only a whole response counts: one the server cut short by closing the
  // connection is no answer.
  bool complete = false;
  u32 total = 0;
  while (ok) {
    bool ready = false;
    // The limit applies to each wait, so it bounds the server's silence and not the whole
    // exchange.
    if (!WaitReadable(network_, endpoint_->socket, wait, &ready) || !ready) break;
    const i32 got = network_->recv(endpoint_->socket, reinterpret_cast<char*>(response + received),
                                   static_cast<i32>(capacity - received), 0);
    if (got <= 0) break;
    received += static_cast<u32>(got);
    // Reset on each round, because IsMessageComplete does not set it on every path.
    total = 0;
    if (IsMessageComplete(response, received, &total)) {
      complete = true;
      break;
    }
    // Given up once the announced size or the bytes already received leave no room for the rest.
    if (total > capacity || received >= capacity) {
      TraceMessage("CommunicationNetwork - Response too big (%u > %u)", total, capacity);
      ok = false;
      break;
    }
    OsSleep(33);
  }
  // A prefixed response is its announced length; bytes past it are not.
  if (complete && prefixed && total >= 4 && total <= received) received = total;
  // A prefixed answer needs its four bytes and at least one more; a bare prefix counts as no
  // response.
  if (ok && complete && ((prefixed && received >= 5) || (!prefixed && received >= 1))) {
    if (prefixed) {
      // Takes the prefix off in place: 20 bytes received become an answer of 16.
      std::memmove(response, response + 4, received - 4);
      received -= 4;
    }
    *responseLength = received;
  } else if (ok) {
    TraceMessage("CommunicationNetwork - No response");
    ok = false;
  }
  UnlockInternal();
  return ok;
}

// ---- Relay mode, firewall entries and traffic files --------------------------

namespace {

// Empty text becomes null as well, so RelayRequest needs only a null check to know whether a host
// replacement was given. Relay frees the copies.
char* CopyText(const char* text) {
  if (!text || !text[0]) return nullptr;
  return strdup(text);
}

constexpr char kFirewallKey[] = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";

}  // namespace

// Blocks the calling thread until StopRelay is called or the listener ends, then takes both ends
// down. The result tells whether both ends could be set up.
bool CCommunicationNetwork::Relay(const char* listenAddress, const char* connectAddress, const char* dumpDirectory,
                                  const char* hostReplacement) {
  // Set before Connect, which would otherwise open a socket of its own.
  relay_ = 1;
  relayStop_ = false;
  requestCounter_ = 0;
  // With relay mode on this only starts the socket library.
  bool ok = Connect(nullptr, false, 131072) && network_;
  // Connect may have made an endpoint from the transport's own arguments; a relay uses only the
  // two addresses given here.
  delete endpoint_;
  endpoint_ = nullptr;
  NetworkEndpoint* listen = new (std::nothrow) NetworkEndpoint{};
  NetworkEndpoint* target = new (std::nothrow) NetworkEndpoint{};
  bool none = false, targetNone = false;
  ok = ok && listen && target && ParseAddress(listen, listenAddress, &none) && !none &&
       ParseAddress(target, connectAddress, &targetNone) && !targetNone;
  if (ok) {
    hostReplacement_ = CopyText(hostReplacement);
    dumpDirectory_ = CopyText(dumpDirectory);
    // The far end first: a caller the listener let in before it was
    // reached had its request dropped and waited for an answer forever.
    LockInternal();
    relayTarget_ = target;
    // relayTarget_ owns the endpoint now; the null keeps the delete at the end from freeing it
    // twice.
    target = nullptr;
    ok = ConnectEndpoint(relayTarget_);
    UnlockInternal();
  }
  if (ok) {
    // Has to be in place before the start, because the listen thread takes its ports from
    // endpoint_.
    endpoint_ = listen;
    listen = nullptr;
    ok = StartListenThread();
  }
  while (ok && state_ == kCommunicationRunning && !relayStop_) OsSleep(999);
  // Listener and clients go first, since the client threads use the far end in RelayRequest.
  if (endpoint_) {
    StopListenThread();
    CloseClients();
  }
  boundPort_ = 0;
  // A client thread that outlasted the wait in CloseClients may still be in RelayRequest under
  // this lock. Once it is free, such a thread finds no target and its request fails.
  LockInternal();
  if (relayTarget_) {
    if (relayTarget_->socket >= 0) network_->closesocket(relayTarget_->socket);
    delete relayTarget_;
    relayTarget_ = nullptr;
  }
  std::free(hostReplacement_);
  std::free(dumpDirectory_);
  hostReplacement_ = dumpDirectory_ = nullptr;
  UnlockInternal();
  delete endpoint_;
  endpoint_ = nullptr;
  delete listen;
  delete target;
  relay_ = 0;
  return ok;
}

// Only sets a flag: Relay sees it after its current sleep, within about a second, and does the
// cleaning up itself.
void CCommunicationNetwork::StopRelay() { relayStop_ = true; }

// Forwards one request to the far end and returns its answer. All callers share one far socket, so
// the lock held by ProcessRequest is what keeps each answer with its request.
bool CCommunicationNetwork::RelayRequest(const u8* request, u32 length, u8* response, u32* responseLength) {
  if (!relayTarget_ || relayTarget_->socket < 0) return false;
  // The same number goes into the names of the "send" and "recv" files, which pairs them.
  const u32 number = ++requestCounter_;
  // Declared at this level because out may point into it until the send below is done.
  std::string rewritten;
  const u8* out = request;
  u32 outLength = length;
  const std::string text(reinterpret_cast<const char*>(request), length);
  const size_t host = hostReplacement_ ? text.find("Host: ") : std::string::npos;
  const size_t end = host == std::string::npos ? host : text.find("\r\n", host + 6);
  // An empty host value is left alone: a search for empty text matches at every position and the
  // loop below would never advance.
  if (end != std::string::npos && end > host + 6) {
    const std::string value = text.substr(host + 6, end - host - 6);
    const std::string replacement = hostReplacement_;
    std::string result;
    // Replaces the host value wherever it occurs, not just in the header. If it has 6 characters
    // and the replacement 9, each match adds 3, so up to three matches fit the limit of 9 extra
    // bytes; with a fourth the request goes out unchanged.
    for (size_t at = 0;;) {
      const size_t next = text.find(value, at);
      result.append(text, at, next == std::string::npos ? std::string::npos : next - at);
      if (next == std::string::npos) break;
      result += replacement;
      at = next + value.size();
    }
    // Room for the request and one replacement; beyond that it goes as it came.
    if (result.size() <= static_cast<size_t>(length) + replacement.size()) {
      rewritten = std::move(result);
      out = reinterpret_cast<const u8*>(rewritten.data());
      outLength = static_cast<u32>(rewritten.size());
    }
  }
  if (dumpDirectory_ && dumpDirectory_[0]) {
    // No PIN a client sends goes into the record.
    std::string recorded(reinterpret_cast<const char*>(out), outLength);
    // Done on a copy, so the far end still receives the bytes as they were sent.
    SerializePkcs11MaskPins(reinterpret_cast<u8*>(recorded.data()), outLength);
    DumpTraffic(dumpDirectory_, "send", number, reinterpret_cast<const u8*>(recorded.data()), outLength);
    SecureWipe(recorded.data(), outLength);
  }
  const i32 s = relayTarget_->socket;
  if (network_->send(s, reinterpret_cast<const char*>(out), static_cast<i32>(outLength), 0) !=
      static_cast<i32>(outLength)) {
    TraceMessage("CommunicationNetwork - Unable to send data (%d)", network_->WSAGetLastError());
    return false;
  }
  // One receive, bounded so that a silent peer does not hold the lock.
  fd_set read;
  FD_ZERO(&read);
  FD_SET(s, &read);
  timeval timeout{30, 0};
  const i32 ready = network_->select(s + 1, &read, nullptr, nullptr, &timeout);
  const i32 got = ready > 0 ? network_->recv(s, reinterpret_cast<char*>(response), static_cast<i32>(*responseLength), 0)
                            : -1;
  if (got <= 0) {
    TraceMessage("CommunicationNetwork - Unable to receive data (%d)", network_->WSAGetLastError());
    return false;
  }
  *responseLength = static_cast<u32>(got);
  // Needs no check of its own: DumpTraffic does nothing without a directory.
  DumpTraffic(dumpDirectory_, "recv", number, response, *responseLength);
  return true;
}

// Writes one message to its own file, for example "7_send.bin" and "7_recv.bin" for the seventh
// request.
bool CCommunicationNetwork::DumpTraffic(const char* directory, const char* direction, u32 number, const u8* bytes,
                                        u32 length) {
  if (!directory || !directory[0]) return false;
  // The folders up to the last separator: the directory itself as well.
  if (!HelperPathExists(directory)) HelperCreatePath((std::string(directory) + "/").c_str());
  const std::string path = std::string(directory) + "/" + std::to_string(number) + "_" + direction + ".bin";
  // Recorded traffic may carry anything a client sent: owner only.
  return OsWritePrivateFile(path.c_str(), bytes, length);
}

// Covers every listed port and not just the bound one, because the listen thread opens the entries
// before it knows which port it will get.
void CCommunicationNetwork::UpdateFirewall(bool enable) {
  NetworkEndpoint* endpoint = endpoint_;
  if (!endpoint) return;
  for (u32 i = 0; i < endpoint->portCount; ++i) SetFirewallPort(enable, endpoint->ports[i], "TCP", typeName_);
}

// For port 8080 the entry is named "8080:TCP" and its value is that name, ":*:Enabled:", the
// product name, " - " and the description.
void CCommunicationNetwork::SetFirewallPort(bool enable, u16 port, const char* protocol, const char* description) {
  OsHandle root = RegistryParseRoot("HKEY_LOCAL_MACHINE");
  const std::string name = std::to_string(port) + ":" + (protocol ? protocol : "TCP");
  const std::string value = name + ":*:Enabled:" + ContextText(&ProcessContext::productName) + " - " +
                            (description ? description : "");
  for (const char* profile : {"DomainProfile", "StandardProfile"}) {
    const std::string key = std::string(kFirewallKey) + profile + "\\GloballyOpenPorts\\List";
    if (enable) {
      // Read first so that an entry already there keeps its value; a new one is written only when
      // the read fails.
      char existing[512];
      u32 size = sizeof existing;
      if (RegistryGetString(root, key.c_str(), name.c_str(), existing, &size) != 0)
        RegistrySetTypedValue(root, key.c_str(), name.c_str(), value.c_str());
    } else {
      RegistryDelete(root, key.c_str(), name.c_str());
    }
  }
}
