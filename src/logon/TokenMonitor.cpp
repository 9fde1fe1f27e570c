#include "logon/TokenMonitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/Thread.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "tokens/TokenList.h"

struct TokenMonitor {
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<bool> stop{false};
  std::atomic<i64> pauseUntil{0};
  u32 interval = 999;
  std::atomic<void*> provider{nullptr};
  TokenMonitorCalls calls{};
  OsThread* thread = nullptr;
  bool listOpen = false;
  std::atomic<bool> ended{false};
  // Set by a stopper that gave up waiting: the thread frees the record.
  std::atomic<bool> orphaned{false};
};

namespace {

constexpr u32 kStopWaits = 100;

i64 Now() { return static_cast<i64>(std::time(nullptr)); }

void Release(TokenMonitor* monitor) {
  if (monitor->listOpen) TokenListRelease(nullptr);
  delete monitor;
}

u32 MonitorThread(void* parameter) {
  auto* monitor = static_cast<TokenMonitor*>(parameter);
  bool first = true;
  while (!monitor->stop.load()) {
    void* provider = monitor->provider.load();
    if (!provider) break;
    const i64 until = monitor->pauseUntil.load();
    bool paused = false;
    if (until) {
      if (Now() > until) {
        monitor->pauseUntil.store(0);
      } else {
        paused = true;
      }
    }
    if (!paused) {
      const bool changed = monitor->calls.checkTokenChanges && monitor->calls.checkTokenChanges(provider);
      if ((changed || first) && monitor->calls.updateInternalCredentials && !monitor->stop.load())
        monitor->calls.updateInternalCredentials(provider, false);
      first = false;
    }
    std::unique_lock<std::mutex> guard(monitor->lock);
    monitor->wake.wait_for(guard, std::chrono::milliseconds(monitor->interval),
                           [monitor] { return monitor->stop.load(); });
  }
  TraceMessage("CredentialProvider - Token monitor thread finished");
  bool orphaned = false;
  {
    std::lock_guard<std::mutex> guard(monitor->lock);
    monitor->ended.store(true);
    orphaned = monitor->orphaned.load();
  }
  if (orphaned) {
    ThreadClose(monitor->thread);
    Release(monitor);
  }
  return 0;
}

}  // namespace

bool TokenMonitorStart(bool directLoad, void* provider, const TokenMonitorCalls* calls, TokenMonitor** record) {
  if (!record) return false;
  auto* monitor = new TokenMonitor();
  monitor->provider.store(provider);
  if (calls) monitor->calls = *calls;
  *record = monitor;
  if (!TokenListOpen(CredentialGetTokenEventMode(), CredentialConfig(), nullptr)) return true;
  monitor->listOpen = true;
  monitor->interval = CredentialGetMonitorInterval();
  TraceMessage("CredentialProvider - Token monitor start ...");
  if (monitor->calls.checkTokenChanges) monitor->calls.checkTokenChanges(provider);
  if (monitor->calls.updateInternalCredentials) monitor->calls.updateInternalCredentials(provider, !directLoad);
  monitor->thread = StartThread(MonitorThread, monitor);
  TraceMessage("CredentialProvider - Token monitor start ... %s", monitor->thread ? "done" : "failed");
  return monitor->thread != nullptr;
}

void TokenMonitorStop(TokenMonitor** record) {
  if (!record || !*record) return;
  TokenMonitor* monitor = *record;
  *record = nullptr;
  TraceMessage("CredentialProvider - Token monitor stop ...");
  {
    std::lock_guard<std::mutex> guard(monitor->lock);
    monitor->stop.store(true);
  }
  monitor->wake.notify_all();
  if (monitor->thread) {
    u32 waits = 0;
    while (!monitor->ended.load() && waits < kStopWaits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(monitor->interval));
      if (++waits % 10 == 0 && !monitor->ended.load())
        TraceMessage("CredentialProvider - Token monitor thread still alive (%u)", waits);
    }
    bool ended = false;
    {
      std::lock_guard<std::mutex> guard(monitor->lock);
      ended = monitor->ended.load();
      // The thread is stuck in a call of its provider: it must not call it
      // again, and it frees its record itself when it ends.
      if (!ended) {
        monitor->provider.store(nullptr);
        monitor->orphaned.store(true);
      }
    }
    if (!ended) {
      TraceMessage("CredentialProvider - Token monitor stop ... left to the thread");
      return;
    }
    ThreadJoin(monitor->thread, 0xFFFFFFFF);
    ThreadClose(monitor->thread);
    monitor->thread = nullptr;
  }
  Release(monitor);
  TraceMessage("CredentialProvider - Token monitor stop ... done");
}

void TokenMonitorPause(TokenMonitor* record, u32 milliseconds) {
  if (!record) return;
  if (milliseconds) {
    TraceMessage("CredentialProvider - Token monitor pause %u milliseconds", milliseconds);
    record->pauseUntil.store(Now() + milliseconds / 1000);
  } else {
    TraceMessage("CredentialProvider - Token monitor continue after pause");
    record->pauseUntil.store(0);
  }
}

u32 TokenMonitorInterval(const TokenMonitor* record) { return record ? record->interval : 0; }

bool TokenMonitorHasThread(const TokenMonitor* record) { return record && record->thread && !record->ended.load(); }

bool TokenMonitorIsPaused(const TokenMonitor* record) { return record && record->pauseUntil.load() != 0; }
