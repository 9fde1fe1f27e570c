// The base of every transport of the remote calls: one object moves one
// request frame from a client to a server and one response frame back,
// and a listening one hands each request it receives to its request
// handler. Also the connection strings ("mem PKCS11;net 127.0.0.1") and
// the factory that turns them into a connected transport.
#pragma once

#include <atomic>
#include <mutex>

#include "core/Mutex.h"
#include "core/Types.h"

class CConfig;

// Who sent a request, as the kernel reports it: the owner of an area that
// only that user can open, or the peer credentials of a local socket. Never
// taken from a field of the frame, so a handler may trust it.
struct CommunicationCaller {
  bool known = false;  // false: the transport could not ask the kernel
  u32 userId = 0;      // the sender's account
  u32 processId = 0;   // 0 when the transport cannot tell
  // The transport connection the request came over (an accepted socket),
  // 0 when the transport has none; see CommunicationChannelEnd.
  u64 channel = 0;
};

// A number for a new transport connection, never 0 and never given twice
// in the process.
u64 CommunicationNewChannel();

// Called by a listening transport when a channel has ended: its client
// closed the connection, or the client process the kernel named for it
// has ended.
using CommunicationChannelEnd = void (*)(void* context, u64 channel);

// The longest ticket a client's Hello carries for its transport's peer
// link.
constexpr u32 kCommunicationTicketSize = 16;

// The caller record of a request made inside this process.
CommunicationCaller CommunicationSelfCaller();

// Called for each request a listening transport receives: the response
// length is the capacity on entry and the bytes written on return; true
// when a response was produced. The response buffer may overlap the
// request: a handler reads all of the request before it writes.
using CommunicationRequestHandler = bool (*)(void* context, const CommunicationCaller* caller,
                                             const u8* request, u32 length, u8* response,
                                             u32* responseLength);
// Replaces the length-prefix test: true when the message is complete, with
// its total length.
using CommunicationCompletionTest = bool (*)(void* context, const u8* bytes, u32 length, u32* total);

// Transport states.
enum CommunicationState : u32 {
  kCommunicationStarting = 0,
  kCommunicationRunning = 1,
  kCommunicationStopping = 2,
  kCommunicationStopped = 3,
};

// The largest connection list of a setting, and of one alternative.
constexpr u32 kCommunicationListSize = 2560;
constexpr u32 kCommunicationAlternativeSize = 256;
constexpr u32 kCommunicationMinTransmit = 1024;
constexpr u32 kCommunicationMaxTransmit = 0x8000000;

class CCommunication {
 public:
  CCommunication(const char* name, const char* arguments, bool trace);
  virtual ~CCommunication();
  CCommunication(const CCommunication&) = delete;
  CCommunication& operator=(const CCommunication&) = delete;

  virtual bool GetAutoRelease();
  virtual void ReleaseProxy();
  virtual bool StopProxyService();
  virtual void StopProxyProcess();
  virtual bool HasProtocol(const char* word);
  virtual void AddInfo(const char* text, bool withArguments);
  virtual const char* GetInfo();
  virtual void SetLabel(const char* text);
  virtual const char* GetLabel();
  virtual void SetProxyKey(const char* identity, const char* info);
  virtual void SetTrace(bool on);
  virtual void ReadConfig(CConfig* config, const char* word);
  virtual u32 SetHeaderSize(u32 size);
  virtual u32 SetMaxTransmitSize(u32 size);
  virtual u32 GetMaxTransmitSize(bool excludeHeader);
  virtual void SetRequestHandler(CommunicationRequestHandler handler, void* context);
  virtual void SetCompletionCallback(CommunicationCompletionTest test, void* context);
  virtual bool Connect(CConfig* config, bool listen, u32 size);
  virtual bool ConnectWithRetry(CConfig* config, bool listen, u32 size, u32 attempts);
  virtual void Close();
  virtual u32 GetState();
  virtual void SetState(u32 state);
  virtual void SetReconnectAttempts(u32 attempts);
  virtual bool Reserved();
  virtual void Shutdown();
  virtual bool IsConnected();
  // The response length is the capacity on entry and the bytes received on
  // return.
  virtual bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout);
  virtual bool CallHandler(const CommunicationCaller* caller, const u8* request, u32 length, u8* response,
                           u32* responseLength);
  virtual bool UsesLengthPrefix();
  // A transport whose requests do not name their sender's process (shared
  // memory) keeps a peer link per client instead, whose peer the kernel
  // names. Client: the ticket by which the server finds this client's
  // link; false without one. Server: the process, account and channel of
  // the link a ticket names; false for an unknown ticket.
  virtual bool GetPeerTicket(u8* ticket, u32* length);
  virtual bool FindPeer(const u8* ticket, u32 length, CommunicationCaller* peer);
  // Client, before Connect: the server is the agent of that session,
  // running as the session's user. A transport that checks which account
  // made what it opens then takes that user's too, for a system-account
  // client only; the others ignore it.
  virtual void SetSessionServer(const char* winStation);
  // Server: who learns that a channel ended (none: nobody).
  void SetChannelEndHandler(CommunicationChannelEnd handler, void* context);
  virtual bool IsMessageComplete(const u8* bytes, u32 length, u32* total);
  virtual void LockInternal();
  virtual void UnlockInternal();
  virtual bool LockSend();
  virtual void UnlockSend();

  const char* GetTypeName() const { return typeName_; }
  const char* GetName() const { return name_; }
  const char* GetArguments() const { return arguments_; }
  bool GetTrace() const { return trace_ != 0; }
  u32 GetDelay() const { return delay_; }
  u32 GetHeaderSize() const { return headerSize_; }
  const char* GetProxyIdentity() const { return proxyIdentity_; }
  bool IsSending() const { return sending_ != 0; }

 protected:
  const char* typeName_;
  char* name_ = nullptr;
  char* arguments_ = nullptr;
  u8 trace_ = 0;
  char* info_ = nullptr;
  char* label_ = nullptr;
  char* proxyIdentity_ = nullptr;
  u32 delay_ = 0;
  u8 sending_ = 0;
  CMutex* sendLock_ = nullptr;
  // Lives as long as the object: a listener's threads and its owner take it
  // from the first call on.
  CMutex internalLock_;
  u32 maxTransmitSize_ = 0;
  u32 headerSize_ = 4;
  // Read by the waiting threads without a lock.
  std::atomic<u32> state_{kCommunicationStarting};
  // A listening transport runs before its serializer installs the
  // handler, so the pair is read and written under its own lock.
  std::mutex handlerGuard_;
  CommunicationRequestHandler handler_ = nullptr;
  void* handlerContext_ = nullptr;
  // Tells the channel-end handler, while the transport runs: a transport
  // that stops takes its records down with its owner.
  void NotifyChannelEnd(u64 channel);
  CommunicationChannelEnd channelEnd_ = nullptr;
  void* channelEndContext_ = nullptr;
  CommunicationCompletionTest completion_ = nullptr;
  void* completionContext_ = nullptr;
  u8 autoRelease_ = 0;
  u8 relay_ = 0;
};

// A new, unconnected transport for the protocol word, or null ("none" and
// the words whose transport this build lacks give null).
CCommunication* CreateCommunication(CConfig* config, const char* word, const char* name,
                                    const char* arguments, bool trace, u8** key, u32* keyLength);
// A connected (or listening) transport of the first alternative that works.
// With sessionServer, a client's server is the agent of the session named
// by sessionName (SetSessionServer).
CCommunication* OpenCommunication(const char* name, CConfig* config, const char* section, bool listen,
                                  u32 maxTransmitSize, const char* sessionName, const char* connections,
                                  u8** key, u32* keyLength, bool sessionServer = false);
bool CommunicationDefaultConnection(const char* component, char* buffer, u32 size);
bool CommunicationIsProtocolUsable(const char* text);
bool CommunicationTestConnection(const char* text);
bool CommunicationProxyRequest(const char* verb, const char* name, const char* arguments, char** reply);

// The start of a proxy process of the user ("ProxyListen" beginning
// "usr"): the proxy wrapper above registers it. The reply is a new text
// "word arguments[|info]"; false when no proxy could be started.
using CommunicationProxyStarter = bool (*)(CConfig* config, const char* connection, const char* name,
                                           char** reply);
void CommunicationSetProxyStarter(CommunicationProxyStarter starter);

// The service-component index of a component name (case-insensitive).
bool CommunicationComponentIndex(const char* component, u32* index);
