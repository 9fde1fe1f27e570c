// CServiceHost: one run of the service ("-service system") or of the
// per-user agent ("-service user"). It starts the components of its mask in
// index order, drives them with update rounds and with session and power
// events while the main loop runs, and stops and frees them in reverse
// order when the loop ends.
//
// Global lock 7 guards start, stop, rounds and the event dispatch; lock 6
// the token state.
//
// Configuration read here:
//   [Service]  ActiveUser, ActiveSystem (agent/service/ServiceMask.h),
//              Debug (read with detail tracing only), Preload
#pragma once

#include <atomic>

#include "agent/service/ServiceMask.h"
#include "core/Types.h"

class CConfig;
class CServiceHost;
class CServiceTokenEvent;
struct CertListEntry;
struct TokenListEntry;

// How a component that comes from another floor is made and freed: create
// answers the object or null; stop (may be null) ends its transport, free
// deletes it. The round and event hooks (may be null) get the update
// rounds and the power and session events; hasSessionAction (may be null)
// answers whether the component acts on that session event. Unregistered
// indexes do not run.
struct ServiceComponentCalls {
  void* (*create)(CServiceHost* host, CConfig* config);
  void (*stop)(void* object);
  void (*free)(void* object);
  void (*round)(void* object, bool complete) = nullptr;
  void (*event)(void* object, u32 code, const char* name, const char* winStation) = nullptr;
  bool (*hasSessionAction)(u32 code) = nullptr;
};
// Null withdraws; the calls must stay valid while registered.
void ServiceRegisterComponent(u32 index, const ServiceComponentCalls* calls);

class CServiceHost {
 public:
  CServiceHost() = default;
  CServiceHost(const CServiceHost&) = delete;
  CServiceHost& operator=(const CServiceHost&) = delete;

  u32 componentMask = 0;
  bool debug = false;
  bool user = false;
  bool tokenEventsOff = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> roundRunning{false};
  char monitorId[17] = {};  // empty: not registered
  void* components[kServiceComponentCount] = {};

  // The token state: the entries of the last round (under lock 6).
  TokenListEntry* tokenEntries = nullptr;
  u32 tokenCount = 0;
  bool detailsFilled = false;
  // The certificate list the certificate propagation stored (under lock 6).
  CertListEntry* certificates = nullptr;
};

// The components of the mask in index order, each marked running when made.
void ServiceStart(CServiceHost* host, CConfig* config);
// The stop hooks, index 16 down to 0.
void ServiceStop(CServiceHost* host);
// The cleanup of every component, index 16 down to 0.
void ServiceCleanup(CServiceHost* host);
void* ServiceCreateComponent(u32 index, CServiceHost* host, CConfig* config);
void ServiceDestroyComponent(u32 index, void* object);

// One update round under lock 7: false starts one, true completes it.
// Without a Certificate component, which completes the rounds, the host
// completes each round itself.
void ServiceUpdateRound(CServiceHost* host, bool complete);
// Runs one start round on a thread of its own.
void ServiceStartRoundThread(CServiceHost* host);
void ServicePowerEvent(CServiceHost* host, u32 code);
void ServiceSessionEvent(CServiceHost* host, u32 code, const char* winStation);

// The user agent's answer to the end of the session: for the end itself
// (not a query) it leaves the process monitor, asks the service to watch
// for an abort of the end, passes the event on and stops the agent.
void ServiceEndSession(CServiceHost* host, bool query);
// Has the Event component of another process (of the send name's window
// station, else this session's) run the action; true when it answered 0.
bool ServiceSendEvent(const char* action, const TokenListEntry* entry, const u8* certificate,
                      u32 certificateLength, const char* text, const char* sendName);
// The same waiting at most the milliseconds (0: the connection's own
// limit): true when the Event component answered, with the action's result
// and, when asked, a new copy of its output (std::free) or null. With
// toSessionUser the Event component may be that of the session's agent
// running as the session's user (CSerialize::SetSessionServer).
bool ServiceSendEventEx(const char* action, const TokenListEntry* entry, const u8* certificate,
                        u32 certificateLength, const char* text, const char* sendName, u32 timeoutMs,
                        u32* result, char** output, bool toSessionUser = false);

// The token state of the host.
void ServiceSetTokenEntries(CServiceHost* host, const TokenListEntry* entries, u32 count);
// A copy (free with std::free) and its count; null when none. With
// fillDetails the token details of present tokens are completed first (once
// per stored list); with refreshFlags their token flags are read again.
TokenListEntry* ServiceGetTokenEntries(CServiceHost* host, bool fillDetails, bool refreshFlags, u32* count);
// The non-zero slot ids of the entries with a token present (free with
// std::free).
u32* ServiceGetSlotIds(CServiceHost* host, u32* count);
// The entry of the node's slot, or whose slot description is the node's
// reader name; false when none.
bool ServiceFindTokenEntry(CServiceHost* host, const CertListEntry* node, TokenListEntry* entry);
// Flag 1: a certificate list is held; flag 2: some token is present.
bool ServiceHasTokens(CServiceHost* host, u32 flags);
// Takes the list over and frees the one held before.
void ServiceSetCertificates(CServiceHost* host, CertListEntry* list);
// A copy of the held list (CertListFree); null when none.
CertListEntry* ServiceCopyCertificates(CServiceHost* host);
// Switches the token events (and the token list's card watching) on or off.
void ServiceEnableTokenEvents(CServiceHost* host, bool on);
bool ServiceTokenEventsEnabled(CServiceHost* host);
// The host is watched by the process monitor on a client installation.
bool ServiceHasMonitorClient(CServiceHost* host);

// One host run: returns when the main loop has ended and every component is
// freed. The main loop is given (tests run the phases without one).
void RunService(bool user, void (*mainLoop)(bool user, CServiceHost* host, bool debug));
