#include "core/Proxy.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/GlobalLockTable.h"
#include "core/ServiceClient.h"
#include "core/ServiceRequest.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsPeer.h"

namespace {

constexpr u32 kProxyListLock = 24;
constexpr u32 kProxyCommandLock = 25;
constexpr u32 kResultOk = 0;
constexpr u32 kResultFailed = 6;
constexpr u32 kResultDenied = 5;
// A job's result while its thread still works.
constexpr u32 kResultPending = 0x90;
constexpr u32 kMinimumStepMs = 10;

struct ProxyNode {
  std::string type;
  std::string name;
  void* relay = nullptr;
  ProxyRelayFunctions functions;
  u32 count = 0;
};

// Guarded by lock 24; the front is the most recently used relay.
std::vector<ProxyNode> gRelays;

std::mutex gRelayFunctionsGuard;
ProxyRelayFunctions gRelayFunctions;

ProxyRelayFunctions RelayFunctions() {
  std::lock_guard<std::mutex> guard(gRelayFunctionsGuard);
  return gRelayFunctions;
}

// Lock 25: set while a proxy command thread runs.
bool gCommandBusy = false;

void DestroyRelay(const ProxyNode& node) {
  if (node.relay && node.functions.destroy) node.functions.destroy(node.relay);
}

bool RelayMatches(const ProxyNode& node, const char* type, const char* name) {
  return node.functions.matches && node.functions.matches(node.relay, type, name);
}

bool RelayIsDead(const ProxyNode& node) {
  return !node.functions.isDead || node.functions.isDead(node.relay);
}

char* NewNumberText(u32 value) {
  const std::string text = std::to_string(value);
  return StrDuplicate(text.c_str());
}

// ---- request words ----

struct ProxyWords {
  std::string command;
  std::string type;
  std::string name;
  std::string extra;
  std::string fourth;
};

// Takes the text up to the next blank (or end) and steps over one blank.
std::string TakeWord(const std::string& text, size_t* pos) {
  if (*pos >= text.size()) return {};
  const size_t end = std::min(text.find(' ', *pos), text.size());
  std::string word = text.substr(*pos, end - *pos);
  *pos = end < text.size() ? end + 1 : end;
  return word;
}

// 'command type name[,extra#] fourth': the extra text may hold blanks and
// ends at a '#'; without one it ends at the next blank.
ProxyWords ParseWords(const char* request) {
  const std::string text(request ? request : "");
  ProxyWords words;
  size_t pos = 0;
  words.command = TakeWord(text, &pos);
  words.type = TakeWord(text, &pos);
  if (pos < text.size()) {
    const size_t end = std::min(text.find_first_of(" ,", pos), text.size());
    words.name = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size() && text[pos] == ',') {
      const size_t hash = text.find('#', pos + 1);
      const size_t stop = hash != std::string::npos ? hash : std::min(text.find(' ', pos + 1), text.size());
      words.extra = text.substr(pos + 1, stop - pos - 1);
      pos = hash != std::string::npos ? hash + 1 : stop;
    }
    if (pos < text.size() && text[pos] == ' ') ++pos;
    words.fourth = TakeWord(text, &pos);
  }
  return words;
}

// ---- the peer's rights ----

bool Refuse(const OsPeerIdentity* peer, const char* what) {
  TraceMessage("Helper - Proxy %s refused for process %u user %u", what, peer ? peer->processId : 0,
               peer ? peer->userId : 0);
  return false;
}

// A relay carries the calls of one session: others' sessions are not the
// caller's to start or stop.
bool MayUseRelay(const OsPeerIdentity* peer, const std::string& name, const char* what) {
  return OsPeerOwnsSession(peer, name.c_str()) || Refuse(peer, what);
}

// The account the reply is protected for: the peer's own, unless the
// system account asks on behalf of another.
bool RequesterAccount(const OsPeerIdentity* peer, const std::string& asked, std::string* account) {
  if (asked.empty()) {
    *account = peer->account;
    return !account->empty() || Refuse(peer, "start (no account)");
  }
  if (peer->administrator || ServiceAccountMatches(asked.c_str(), peer->account)) {
    *account = asked;
    return true;
  }
  return Refuse(peer, "start (account)");
}

u32 CommandStart(const ProxyWords& words, char** reply, const OsPeerIdentity* peer) {
  if (words.type.empty() || words.name.empty()) return kResultFailed;
  std::string account;
  if (!MayUseRelay(peer, words.name, "start") || !RequesterAccount(peer, words.fourth, &account)) {
    return kResultDenied;
  }
  return ProxyAdd(words.type.c_str(), words.name.c_str(), words.extra.c_str(), account.c_str(), reply);
}

u32 CommandStop(const ProxyWords& words, char**, const OsPeerIdentity* peer) {
  if (words.type.empty() || words.name.empty()) return kResultFailed;
  if (!MayUseRelay(peer, words.name, "stop")) return kResultDenied;
  return ProxyRemove(words.type.c_str(), words.name.c_str(), words.fourth == "force");
}

u32 CommandStopAll(const ProxyWords&, char**, const OsPeerIdentity* peer) {
  // Every session's relays go: only the system account may ask.
  if (!peer->administrator) return Refuse(peer, "stop-all"), kResultDenied;
  ProxyRemoveAll();
  return kResultOk;
}

u32 CommandCheck(const ProxyWords&, char**, const OsPeerIdentity*) {
  ProxyCheck();
  return kResultOk;
}

u32 CommandStatus(const ProxyWords&, char** reply, const OsPeerIdentity*) { return ProxyStatus(reply); }

u32 CommandWait(const ProxyWords& words, char**, const OsPeerIdentity* peer) {
  // Holds the requesting thread: not for every caller.
  if (!peer->administrator) return Refuse(peer, "wait"), kResultDenied;
  u32 ms = 0;
  if (!ServiceParseNumber(words.type.c_str(), &ms)) return kResultFailed;
  TraceMessage("Helper - Proxy wait ...");
  OsSleep(ms);
  TraceMessage("Helper - Proxy wait ... done");
  return kResultOk;
}

struct ProxyCommandEntry {
  const char* word;
  u32 (*run)(const ProxyWords& words, char** reply, const OsPeerIdentity* peer);
};

constexpr ProxyCommandEntry kCommands[] = {
    {"start", CommandStart}, {"stop", CommandStop},     {"stop-all", CommandStopAll},
    {"check", CommandCheck}, {"status", CommandStatus}, {"wait", CommandWait},
};

// ---- the proxy command thread ----

struct ProxyJob {
  std::string request;
  OsPeerIdentity peer;
  char* reply = nullptr;
  std::atomic<u32> result{kResultPending};
  bool abandoned = false;    // lock 25
  bool threadHolds = false;  // lock 25
};

void FreeJob(ProxyJob* job) {
  std::free(job->reply);
  delete job;
}

u32 ProxyCommandThread(void* parameter) {
  auto* job = static_cast<ProxyJob*>(parameter);
  TraceMessage("Helper - Proxy command thread ...");
  char* reply = nullptr;
  const u32 result = HelperProxyCommand(job->request.c_str(), &reply, &job->peer);
  TraceMessage("Helper - Proxy command thread ... done");
  // The job and the busy flag change hands only under lock 25; if the lock
  // cannot be had the job stays (a leak is better than a use after free).
  if (!LockByIndex(kProxyCommandLock)) return result;
  if (job->abandoned) {
    std::free(reply);
    FreeJob(job);
  } else {
    job->reply = reply;
    job->threadHolds = false;
    job->result.store(result);
  }
  gCommandBusy = false;
  UnlockByIndex(kProxyCommandLock);
  return result;
}

// Runs the job on the thread, waiting at most the maximum; 6 when it did
// not finish in time.
u32 RunBounded(ProxyJob* job, u32 maxTime, char** reply) {
  {
    IndexLock lock(kProxyCommandLock);
    if (!lock.Held() || gCommandBusy) {
      TraceMessage("Helper - Proxy command busy (earlier command still processing)");
      FreeJob(job);
      return kResultFailed;
    }
    gCommandBusy = true;
    job->threadHolds = true;
  }
  const u32 step = std::max(maxTime / 100, kMinimumStepMs);
  TraceMessage("Helper - Proxy command wait finish (max %u ms, wait %u ms)", maxTime, step);
  if (OsThread* thread = StartThread(ProxyCommandThread, job)) {
    for (u32 waited = 0; job->result.load() == kResultPending && waited < maxTime; waited += step) {
      OsSleep(step);
    }
    ThreadClose(thread);
  } else {
    IndexLock lock(kProxyCommandLock);
    job->threadHolds = false;
    gCommandBusy = false;
  }
  IndexLock lock(kProxyCommandLock);
  if (!lock.Held()) return kResultFailed;  // the job stays with whoever holds it
  if (job->result.load() == kResultPending) {
    TraceMessage("Helper - Proxy command wait finish aborted");
    if (job->threadHolds) {
      job->abandoned = true;
    } else {
      FreeJob(job);
    }
    return kResultFailed;
  }
  TraceMessage("Helper - Proxy command wait finish done");
  const u32 result = job->result.load();
  if (reply) {
    *reply = job->reply;
    job->reply = nullptr;
  }
  FreeJob(job);
  return result;
}

}  // namespace

void ProxyRegisterRelay(const ProxyRelayFunctions* functions) {
  std::lock_guard<std::mutex> guard(gRelayFunctionsGuard);
  gRelayFunctions = functions ? *functions : ProxyRelayFunctions{};
}

u32 HelperProxyRequest(const char* request, char** reply, const OsPeerIdentity* peer) {
  if (reply) *reply = nullptr;
  if (!peer) return Refuse(peer, "request (no peer)"), kResultDenied;
  if (!request) return kResultFailed;
  const u32 maxTime = GetConfigDword("Service", "ProxyMaxTime", false);
  if (maxTime == 0) return HelperProxyCommand(request, reply, peer);
  auto* job = new (std::nothrow) ProxyJob;
  if (!job) return kResultFailed;
  try {
    job->request = request;
  } catch (...) {
    delete job;
    return kResultFailed;
  }
  job->peer = *peer;
  return RunBounded(job, maxTime, reply);
}

u32 HelperProxyCommand(const char* request, char** reply, const OsPeerIdentity* peer) {
  if (reply) *reply = nullptr;
  if (!peer) return Refuse(peer, "command (no peer)"), kResultDenied;
  try {
    const ProxyWords words = ParseWords(request);
    for (const ProxyCommandEntry& entry : kCommands) {
      if (words.command == entry.word) return entry.run(words, reply, peer);
    }
  } catch (...) {
    TraceMessage("Helper - Proxy command failed");
  }
  return kResultFailed;
}

u32 ProxyAdd(const char* type, const char* name, const char* extra, const char* account, char** reply) {
  if (reply) *reply = nullptr;
  if (!type || !name) return kResultFailed;
  IndexLock lock(kProxyListLock);
  if (!lock.Held()) return kResultFailed;
  ProxyCheck();
  for (ProxyNode& node : gRelays) {
    if (!RelayMatches(node, type, name)) continue;
    ++node.count;
    if (reply && node.functions.getReply) *reply = node.functions.getReply(node.relay, account, true);
    TraceMessage("Helper - Proxy add %s/%s count %u", type, name, node.count);
    return kResultOk;
  }
  ProxyNode node;
  node.functions = RelayFunctions();
  node.relay = node.functions.create ? node.functions.create() : nullptr;
  CConfig* config = node.relay ? GetConfig() : nullptr;
  const bool started = node.relay && node.functions.start &&
                       node.functions.start(node.relay, config, type, name, extra, account, reply);
  if (config) ReleaseConfig(config);
  bool listed = false;
  if (started) {
    try {
      node.type = type;
      node.name = name;
      node.count = 1;
      gRelays.insert(gRelays.begin(), node);
      listed = true;
    } catch (...) {
    }
  }
  if (!listed) {
    if (reply) {
      std::free(*reply);
      *reply = nullptr;
    }
    DestroyRelay(node);
    TraceMessage("Helper - Proxy add %s/%s failed", type, name);
    return kResultFailed;
  }
  TraceMessage("Helper - Proxy add %s/%s count %u", type, name, 1u);
  return kResultOk;
}

u32 ProxyRemove(const char* type, const char* name, bool force) {
  if (!type || !name) return kResultOk;
  ProxyNode removed;
  {
    IndexLock lock(kProxyListLock);
    if (!lock.Held()) return kResultOk;
    auto it = std::find_if(gRelays.begin(), gRelays.end(),
                           [&](const ProxyNode& node) { return RelayMatches(node, type, name); });
    if (it == gRelays.end()) {
      TraceMessage("Helper - Proxy aleady removed %s/%s", type, name);
      return kResultOk;
    }
    const u32 before = it->count;
    it->count = before ? before - 1 : 0;
    TraceMessage("Helper - Proxy remove %s/%s count %u %s", type, name, it->count, force ? "(force)" : "");
    if (!force && before > 1) {
      std::rotate(gRelays.begin(), it, it + 1);
      return kResultOk;
    }
    removed = *it;
    gRelays.erase(it);
  }
  DestroyRelay(removed);
  return kResultOk;
}

void ProxyRemoveAll() {
  std::vector<ProxyNode> all;
  {
    IndexLock lock(kProxyListLock);
    if (!lock.Held()) return;
    all.swap(gRelays);
  }
  for (const ProxyNode& node : all) {
    TraceMessage("Helper - Proxy remove all %s/%s count %u", node.type.c_str(), node.name.c_str(),
                 node.count);
    DestroyRelay(node);
  }
}

void ProxyCheck() {
  IndexLock lock(kProxyListLock);
  if (!lock.Held()) return;
  for (auto it = std::find_if(gRelays.begin(), gRelays.end(), RelayIsDead); it != gRelays.end();
       it = std::find_if(gRelays.begin(), gRelays.end(), RelayIsDead)) {
    TraceMessage("Helper - Proxy remove dead %s/%s count %u", it->type.c_str(), it->name.c_str(), it->count);
    const ProxyNode node = *it;
    gRelays.erase(it);
    DestroyRelay(node);
  }
}

u32 ProxyStatus(char** reply) {
  if (reply) *reply = nullptr;
  IndexLock lock(kProxyListLock);
  if (!lock.Held()) return kResultFailed;
  for (const ProxyNode& node : gRelays) {
    char* status = node.functions.getStatusText ? node.functions.getStatusText(node.relay) : nullptr;
    TraceMessage("Helper - Proxy status %s/%s count %u - %s", node.type.c_str(), node.name.c_str(),
                 node.count, status ? status : "");
    std::free(status);
  }
  if (reply) *reply = NewNumberText(static_cast<u32>(gRelays.size()));
  return kResultOk;
}

u32 ProxyToolCommand(const char* rest) {
  const char* text = rest ? rest : "";
  if (StrCompareNoCaseN(text, "process ", 8) == 0) {
    const ProxyRelayFunctions functions = RelayFunctions();
    if (functions.processCommand) {
      functions.processCommand(text + 8);
    } else {
      TraceMessage("Helper - Proxy process not available");
    }
    return 0;
  }
  SendServiceRequest("proxy", text, nullptr);
  return 0;
}
