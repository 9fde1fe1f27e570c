// The service's "proxy" requests: the process-wide list of relays that carry
// the calls of a session to another endpoint, shared by the requesters that
// started them, and the time-bounded proxy command thread.
//
// Who asks is the connection's peer, never a word of the request: a caller
// that is not the system account may start and stop relays only for its own
// session and only for its own account, and only the system account may
// drop every relay or make the service wait.
//
// The relay object lives with the remote endpoints; until that subsystem
// registers its functions here, no relay can be made.
//
// Configuration read here:
//   [Service] ProxyMaxTime  milliseconds a proxy command may take; 0 runs it
//                           in the caller's thread
#pragma once

#include "core/Types.h"

class CConfig;
struct OsPeerIdentity;

// The relay object, as the remote endpoints provide it.
struct ProxyRelayFunctions {
  // A new empty relay, null on failure.
  void* (*create)() = nullptr;
  void (*destroy)(void* relay) = nullptr;
  // Sets up the relay's server and sending sides for the type and name;
  // with an out pointer, the reply for the account (not strict).
  bool (*start)(void* relay, CConfig* config, const char* type, const char* name, const char* extra,
                const char* account, char** reply) = nullptr;
  // New reply text for the account; null on failure in strict mode.
  char* (*getReply)(void* relay, const char* account, bool strict) = nullptr;
  // New status text: start time, "active" or "dead", connection names.
  char* (*getStatusText)(void* relay) = nullptr;
  bool (*isDead)(void* relay) = nullptr;
  // The relay serves the type and name; "any" matches every relay.
  bool (*matches)(void* relay, const char* type, const char* name) = nullptr;
  // The tool command "-proxy process ..." of the relay process.
  u32 (*processCommand)(const char* text) = nullptr;
};

// Registers the relay functions (null removes them). Relays that exist keep
// the functions they were made with.
void ProxyRegisterRelay(const ProxyRelayFunctions* functions);

// The "proxy" request of a peer: runs HelperProxyCommand directly or on the
// proxy command thread, at most "ProxyMaxTime" ms. 0 with the reply (new
// text or null) or 6; 5 when the peer may not do what it asks (also for a
// null peer).
u32 HelperProxyRequest(const char* request, char** reply, const OsPeerIdentity* peer);
// One proxy command: "start type name[,extra#] [account]", "stop type name
// [force]", "stop-all", "check", "status", "wait milliseconds".
u32 HelperProxyCommand(const char* request, char** reply, const OsPeerIdentity* peer);

// Starts or shares a relay; 0 with the reply, or 6.
u32 ProxyAdd(const char* type, const char* name, const char* extra, const char* account, char** reply);
// Drops one reference, or the relay when forced or it was the last; 0.
u32 ProxyRemove(const char* type, const char* name, bool force);
void ProxyRemoveAll();
// Destroys every relay whose connections are gone.
void ProxyCheck();
// Logs every relay; the reply is their number in decimal.
u32 ProxyStatus(char** reply);

// The tool command "-proxy ": "process ..." goes to the relay process,
// anything else to the service as a "proxy" request. Always 0.
u32 ProxyToolCommand(const char* rest);
