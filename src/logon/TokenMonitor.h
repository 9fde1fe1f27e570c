// The credential provider's token monitor: a thread that checks the
// process-wide token list every interval (a third of [SmartCardReader]
// "Poll", 99..999 ms) and has the provider update its credentials when the
// tokens changed, with a pause and a stop. The provider's side (the check
// of the token list and the update of its credentials) comes in through a
// table of calls.
//
// Log tag "CredentialProvider".
#pragma once

#include "core/Types.h"

// What the monitor asks of its provider. Both are called on the monitor's
// thread (and once on the starter's), never under a lock of the monitor.
struct TokenMonitorCalls {
  // True when the tokens changed since the last check.
  bool (*checkTokenChanges)(void* provider);
  // Tokens only: leave the certificates to the thread's first pass.
  void (*updateInternalCredentials)(void* provider, bool tokensOnly);
};

struct TokenMonitor;

// Opens the token list with the token-event mode and starts the thread;
// without a token list there is a record but no thread (true). False when
// the thread could not start (the record stays, without thread).
bool TokenMonitorStart(bool directLoad, void* provider, const TokenMonitorCalls* calls, TokenMonitor** record);
// Stops the thread and frees the record once it has ended; clears *record.
void TokenMonitorStop(TokenMonitor** record);
// Skips the passes until now + milliseconds / 1000 seconds have passed; 0
// continues at once.
void TokenMonitorPause(TokenMonitor* record, u32 milliseconds);

// Views for the provider and tests.
u32 TokenMonitorInterval(const TokenMonitor* record);
bool TokenMonitorHasThread(const TokenMonitor* record);
bool TokenMonitorIsPaused(const TokenMonitor* record);
