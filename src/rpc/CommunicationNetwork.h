// The TCP transport ("net"): length-prefixed frames over stream sockets, one
// listen thread and one thread per accepted client; a name with "-https"
// wraps every client in a TLS context of the system's own engine.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "rpc/Communication.h"
#include "rpc/TlsContext.h"

class CLoadNetwork;
class CSerializePKCS11;
struct OsThread;

constexpr u32 kNetworkDefaultPort = 26948;
constexpr u32 kNetworkMaxPorts = 10;

struct NetworkEndpoint {
  OsThread* listenThread;
  sockaddr_in address;
  u32 addressLength;
  u16 ports[kNetworkMaxPorts];
  u32 portCount;
  i32 socket;
};

class CCommunicationNetwork;

struct NetworkClient {
  CCommunicationNetwork* owner;
  OsThread* thread;
  sockaddr_in address;
  u32 addressLength;
  i32 socket;
  NetworkClient* next;
};

class CCommunicationNetwork : public CCommunication {
 public:
  CCommunicationNetwork(const char* name, const char* arguments, bool trace, CSerializePKCS11* wrapper = nullptr);
  ~CCommunicationNetwork() override;

  bool Connect(CConfig* config, bool listen, u32 size) override;
  void Close() override;
  u32 GetState() override;
  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override;
  bool IsMessageComplete(const u8* bytes, u32 length, u32* total) override;

  bool Listen(CConfig* config, u32 size) { return Connect(config, true, size); }
  // Serves one connected socket on the calling thread until it ends, as a
  // listener's client thread does (tests and the framing fuzz target); the
  // socket is closed at the end.
  void ServeConnection(i32 socket);
  // Exchanges over a socket connected by the caller from now on (tests);
  // the transport closes it.
  void AttachSocket(i32 socket);
  // The certificate a server context is given; copied, before Connect.
  void SetTlsCertificates(const TlsCertificate* list);
  // The port a listener bound (0 before or without one).
  u16 GetBoundPort() const;

  // The argument rules of a "net" connection; *none for "none" or a
  // one-character address.
  bool ParseAddress(NetworkEndpoint* endpoint, const char* text, bool* none);

  // Relay mode, for traffic recording: each block a client sends to the
  // listen address goes to the connect address (with the "Host: " value
  // rewritten when a replacement is given) and its answer comes back; both
  // are written to the dump directory when one is given. Blocks until
  // StopRelay or until the listener ends; false when it cannot start.
  bool Relay(const char* listenAddress, const char* connectAddress, const char* dumpDirectory,
             const char* hostReplacement);
  void StopRelay();

  // The firewall's globally open ports of both profiles, in the registry.
  void UpdateFirewall(bool enable);
  static void SetFirewallPort(bool enable, u16 port, const char* protocol, const char* description);
  // <directory>/<number>_<direction>.bin, private to the owner; nothing
  // without a directory.
  static bool DumpTraffic(const char* directory, const char* direction, u32 number, const u8* bytes, u32 length);

 private:
  static u32 ListenThread(void* self);
  static u32 ClientThread(void* client);
  void ServeClient(NetworkClient* client);
  bool StartListenThread();
  void StopListenThread();
  bool ConnectSocket();
  bool ConnectEndpoint(NetworkEndpoint* endpoint);
  bool RelayRequest(const u8* request, u32 length, u8* response, u32* responseLength);
  void AddClient(NetworkClient* client);
  void RemoveClient(NetworkClient* client, bool unlink);
  void CloseClients();
  bool ProcessRequest(i32 socket, const CommunicationCaller* caller, const u8* request, u32 length, u8* response,
                      u32* responseLength, bool* more);
  bool ProcessPlainRequest(const u8* request, u32 length, u8* response, u32* responseLength);
  bool ProcessTlsRequest(i32 socket, const u8* request, u32 length, u8* response, u32* responseLength, bool* more);
  TlsContext* GetTlsSession(i32 socket);
  bool TlsSessionClosed(i32 socket);
  void RemoveTlsSession(i32 socket);
  static bool TlsHandler(void* self, const u8* request, u32 length, u8* response, u32* responseLength);
  void SetPort(NetworkEndpoint* endpoint, u16 port);

  CLoadNetwork* network_ = nullptr;
  bool started_ = false;
  NetworkEndpoint* endpoint_ = nullptr;
  NetworkClient* clients_ = nullptr;
  CSerializePKCS11* wrapper_;
  TlsCertificate* certificates_ = nullptr;
  TlsContext* sessions_ = nullptr;
  // Set by IsMessageComplete for the block at hand, per client thread.
  static thread_local bool tlsRecord_;
  // Written by the listen thread, read by the owner.
  std::atomic<u16> boundPort_{0};
  // The sender of the request at hand (requests are handled one at a time).
  CommunicationCaller caller_{};
  // Relay mode: the address requests are passed on to, the texts given to
  // Relay and the number of the last request.
  NetworkEndpoint* relayTarget_ = nullptr;
  char* hostReplacement_ = nullptr;
  char* dumpDirectory_ = nullptr;
  u32 requestCounter_ = 0;
  std::atomic<bool> relayStop_{false};
};
