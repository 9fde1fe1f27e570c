// The token component of the service host: it notices that the set of
// tokens changed and starts the host's update rounds, and on each round
// stores the token entries in the host. Rounds may pause while the session
// is locked.
//
// Configuration read here:
//   [Service Mover]    ModeTokenEvent (default 34), PauseSessionEvent
//                      (default "1": pause on lock, continue on unlock;
//                      "0" never; else "pause names;continue names")
//   [SmartCardReader]  Poll (default 999; the interval is a third of it,
//                      99..999 ms)
#pragma once

#include <atomic>
#include <string>

#include "core/Types.h"

class CConfig;
class CServiceHost;
struct OsThread;

class CServiceTokenEvent {
 public:
  CServiceHost* host = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> roundInProgress{false};
  std::atomic<bool> threadRunning{false};
  OsThread* thread = nullptr;
  u32 interval = 333;
  std::string pauseEvents;
};

// The interval of the token thread for a "Poll" value.
u32 ServiceTokenEventInterval(u32 poll);
// What a session event does to the rounds: 1 pause, 2 continue, 0 nothing.
u32 ServiceTokenEventClassify(const char* pauseEvents, u32 code, const char* name);

CServiceTokenEvent* ServiceTokenEventStart(CServiceHost* host, CConfig* config);
void ServiceTokenEventRound(CServiceTokenEvent* component, bool complete);
void ServiceTokenEventSession(CServiceTokenEvent* component, u32 code, const char* name);
void ServiceTokenEventStop(CServiceTokenEvent* component);
// Sets the stop flag and waits for the thread, holding no lock: the host
// drains with it, so that a round the thread began can take lock 7.
void ServiceTokenEventJoin(CServiceTokenEvent* component);
void ServiceTokenEventFree(CServiceTokenEvent* component);
