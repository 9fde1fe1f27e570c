/*
 * Polls the token list on a thread of its own and asks the host for an update round when the list
 * reports a change. ServiceTokenEventRound does the other half: the opening call stores the fresh
 * entries in the host, and the completing call clears roundInProgress, without which the thread
 * begins no further round. Session events only flip the paused flag. Stop merely signals, Join
 * waits for the thread, and Free joins before it releases the token list that Start opened.
 */
#include "agent/service/ServiceTokenEvent.h"

#include <cstring>

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceNames.h"
#include "core/Config.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsThread.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kDefaultMode = 34;

// Whether the name is an item of the ","-separated list (case ignored).
bool ListHolds(const std::string& list, const char* name) {
  size_t start = 0;
  // The bound includes size() so that the last item is handled too. For "a,b" the items start at 0
  // and 2, and the next start, 4, is past size 3 and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty() && StrCompareNoCase(item.c_str(), name) == 0) return true;
    start = end + 1;
  }
  return false;
}

u32 TokenThread(void* parameter) {
  auto* component = static_cast<CServiceTokenEvent*>(parameter);
  bool first = true;
  while (!component->stop) {
    // The list is not asked while a round runs or the pause is on, so a change is looked for again
    // afterwards. The first round starts without asking for a change.
    if (!component->roundInProgress && !component->paused && (first || TokenListRefreshForce())) {
      first = false;
      TraceMessage("Service - New token event");
      // Set before the host is called, so that a completion arriving during the call is not
      // overwritten.
      component->roundInProgress = true;
      ServiceUpdateRound(component->host, false);
    }
    // Sleeping in slices of 33 ms lets a stop be noticed quickly. An interval of 333 takes 11
    // slices, about 363 ms.
    for (u32 waited = 0; waited < component->interval && !component->stop; waited += 33) OsSleep(33);
  }
  component->threadRunning = false;
  return 0;
}

}  // namespace

// A poll of 999 gives 333, 3000 gives 1000 and is cut to 999, and 0 is raised to 99.
u32 ServiceTokenEventInterval(u32 poll) {
  u32 interval = poll / 3;
  if (interval >= 1000) interval = 999;
  if (interval < 99) interval = 99;
  return interval;
}

// The "1" form goes by the code alone and works without a name; the list form needs the name. The
// pause half is searched first, so a name found in both halves pauses.
u32 ServiceTokenEventClassify(const char* pauseEvents, u32 code, const char* name) {
  const std::string text = pauseEvents ? pauseEvents : "";
  if (text == "0") return 0;
  if (text == "1") return code == kSessionLock ? 1 : code == kSessionUnlock ? 2 : 0;
  const size_t semicolon = text.find(';');
  if (semicolon == std::string::npos || !name) return 0;
  if (ListHolds(text.substr(0, semicolon), name)) return 1;
  if (ListHolds(text.substr(semicolon + 1), name)) return 2;
  return 0;
}

CServiceTokenEvent* ServiceTokenEventStart(CServiceHost* host, CConfig* config) {
  const u32 mode = config ? config->GetDwordDefault("Service Mover", "ModeTokenEvent", kDefaultMode) : kDefaultMode;
  if (!TokenListOpen(mode, config, nullptr)) return nullptr;
  auto* component = new CServiceTokenEvent();
  component->host = host;
  char* pause = config ? config->GetStringDup("Service Mover", "PauseSessionEvent", "1", false) : nullptr;
  component->pauseEvents = pause ? pause : "1";
  std::free(pause);
  component->interval =
      ServiceTokenEventInterval(config ? config->GetDwordDefault("SmartCardReader", "Poll", 999) : 999);
  // Set before the thread exists, because the thread clears it at its end and a later store here
  // could undo that.
  component->threadRunning = true;
  component->thread = OsThreadCreate(TokenThread, component);
  if (!component->thread) {
    component->threadRunning = false;
    TokenListRelease(nullptr);
    delete component;
    return nullptr;
  }
  return component;
}

void ServiceTokenEventRound(CServiceTokenEvent* component, bool complete) {
  if (!component) return;
  if (complete) {
    component->roundInProgress = false;
    return;
  }
  TokenListRefresh(0);
  TokenListEntry* entries = nullptr;
  const u32 count = TokenListGetEntries(false, &entries);
  ServiceSetTokenEntries(component->host, entries, count);
  delete[] entries;
}

// The exchange returns the old state, so a repeated lock event changes nothing and writes no
// second trace line.
void ServiceTokenEventSession(CServiceTokenEvent* component, u32 code, const char* name) {
  if (!component) return;
  const u32 what = ServiceTokenEventClassify(component->pauseEvents.c_str(), code, name);
  if (what == 1 && !component->paused.exchange(true)) TraceMessage("Service - Token event pause");
  if (what == 2 && component->paused.exchange(false)) TraceMessage("Service - Token event continue");
}

void ServiceTokenEventStop(CServiceTokenEvent* component) {
  if (component) component->stop = true;
}

void ServiceTokenEventJoin(CServiceTokenEvent* component) {
  if (!component) return;
  component->stop = true;
  // The handle is cleared after the join, so a second call, such as the one from
  // ServiceTokenEventFree, does not wait again.
  if (component->thread) {
    OsThreadJoin(component->thread, 0xFFFFFFFF);
    OsThreadClose(component->thread);
    component->thread = nullptr;
  }
}

void ServiceTokenEventFree(CServiceTokenEvent* component) {
  if (!component) return;
  // The thread uses both the component and the token list, so it must have ended before either
  // goes away.
  ServiceTokenEventJoin(component);
  TokenListRelease(nullptr);
  delete component;
}
