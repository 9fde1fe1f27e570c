#include "rpc/Communication.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/ServiceClient.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/CommunicationVDP.h"
#include "rpc/CommunicationVVC.h"
#include "rpc/CommunicationWFAPI.h"
#include "rpc/CommunicationWTS.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsTrust.h"

namespace {

constexpr const char* kSection = "Service";

char* Copy(const char* text) { return text ? StrDuplicate(text) : nullptr; }

void Replace(char** field, char* value) {
  std::free(*field);
  *field = value;
}

bool StartsWith(const char* text, const char* word) {
  return text && std::strncmp(text, word, std::strlen(word)) == 0;
}

u32 Clamp(u32 size) {
  if (size < kCommunicationMinTransmit) return kCommunicationMinTransmit;
  if (size > kCommunicationMaxTransmit) return kCommunicationMaxTransmit;
  return size;
}

// Registered by the proxy wrapper, when there is one.
CommunicationProxyStarter g_proxyStarter = nullptr;

// Service components by index, as the service numbers them.
constexpr const char* kComponents[] = {"Trace",    "Cache", "PKCS11",  "CSP",   "KSP",   "Plugin",    "RTK",
                                       "Combined", "Event", "Taskbar", "Proxy", "Logon", "NetControl"};

}  // namespace

CommunicationCaller CommunicationSelfCaller() {
  CommunicationCaller caller;
  caller.known = true;
  caller.userId = OsGetUserId();
  caller.processId = OsGetCurrentProcessId();
  return caller;
}

u64 CommunicationNewChannel() {
  static std::atomic<u64> last{0};
  return ++last;
}

bool CCommunication::GetPeerTicket(u8*, u32* length) {
  if (length) *length = 0;
  return false;
}

bool CCommunication::FindPeer(const u8*, u32, CommunicationCaller*) { return false; }

void CCommunication::SetSessionServer(const char*) {}

void CCommunication::SetChannelEndHandler(CommunicationChannelEnd handler, void* context) {
  std::lock_guard<std::mutex> guard(handlerGuard_);
  channelEnd_ = handler;
  channelEndContext_ = context;
}

void CCommunication::NotifyChannelEnd(u64 channel) {
  if (!channel || state_ != kCommunicationRunning) return;
  CommunicationChannelEnd handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(handlerGuard_);
    handler = channelEnd_;
    context = channelEndContext_;
  }
  if (handler) handler(context, channel);
}

CCommunication::CCommunication(const char* name, const char* arguments, bool trace)
    : typeName_("Unknown"), name_(Copy(name)), arguments_(Copy(arguments)), trace_(trace ? 1 : 0) {}

CCommunication::~CCommunication() {
  CCommunication::Close();
  Replace(&name_, nullptr);
  Replace(&arguments_, nullptr);
}

bool CCommunication::GetAutoRelease() { return autoRelease_ != 0; }

void CCommunication::ReleaseProxy() {
  if (!proxyIdentity_) return;
  char listen[kCommunicationAlternativeSize] = {};
  if (CConfig* config = GetConfig()) {
    config->GetStringCopy(kSection, "ProxyListen", listen, sizeof(listen), nullptr);
    ReleaseConfig(config);
  }
  if (StartsWith(listen, "mem")) {
    StopProxyService();
  } else if (StartsWith(listen, "usr")) {
    StopProxyProcess();
  }
  Replace(&proxyIdentity_, nullptr);
}

bool CCommunication::StopProxyService() {
  return CommunicationProxyRequest("stop", name_, proxyIdentity_, nullptr);
}

void CCommunication::StopProxyProcess() {}

bool CCommunication::HasProtocol(const char* word) {
  if (!info_ || !word) return false;
  size_t n = std::strlen(word);
  for (const char* entry = info_; entry;) {
    if (std::strncmp(entry, word, n) == 0 && entry[n] == ' ') return true;
    entry = std::strchr(entry, '|');
    if (entry) ++entry;
  }
  return false;
}

void CCommunication::AddInfo(const char* text, bool withArguments) {
  if (!text) return;
  char* entry = (withArguments && arguments_ && *arguments_) ? StrConcat3(text, " ", arguments_) : Copy(text);
  if (!entry) return;
  if (info_) {
    char* joined = StrConcat3(entry, "|", info_);
    std::free(entry);
    entry = joined;
  }
  if (entry) Replace(&info_, entry);
}

const char* CCommunication::GetInfo() { return info_; }

void CCommunication::SetLabel(const char* text) { Replace(&label_, Copy(text)); }

const char* CCommunication::GetLabel() { return label_; }

void CCommunication::SetProxyKey(const char* identity, const char* info) {
  Replace(&proxyIdentity_, Copy(identity));
  if (info && *info) AddInfo(info, false);
}

void CCommunication::SetTrace(bool on) { trace_ = on ? 1 : 0; }

void CCommunication::ReadConfig(CConfig* config, const char* word) {
  if (!config || !word) return;
  delay_ = 0;
  u32 value = 0;
  if (config->GetMappedNumber(kSection, "CommunicationDelay", word, &value, 0)) delay_ = value;
  if (delay_ && trace_) TraceMessage("Communication - Delay active 0x%.8X", delay_);
  if (config->GetMappedNumber(kSection, "CommunicationTransmitSize", word, &value, 0xFFFFFFFFu)) {
    SetMaxTransmitSize(value);
  }
  if (config->GetMappedNumber(kSection, "CommunicationTransmitHeader", word, &value, 0xFFFFFFFFu)) {
    SetHeaderSize(value);
  }
}

u32 CCommunication::SetHeaderSize(u32 size) {
  if (size > headerSize_ && maxTransmitSize_ != 0 && maxTransmitSize_ / 8 >= size) {
    headerSize_ = size;
    TraceMessage("Communication - Transmit header size %u bytes (%s)", size, info_);
  }
  return maxTransmitSize_;
}

u32 CCommunication::SetMaxTransmitSize(u32 size) {
  if (size != maxTransmitSize_) {
    u32 clamped = Clamp(size);
    if (maxTransmitSize_ == 0 || clamped < maxTransmitSize_) {
      maxTransmitSize_ = clamped;
      TraceMessage("Communication - Max transmit size %u bytes (%s)", maxTransmitSize_, info_);
    }
  }
  return maxTransmitSize_;
}

u32 CCommunication::GetMaxTransmitSize(bool excludeHeader) {
  u32 size = Clamp(maxTransmitSize_);
  return excludeHeader ? size - headerSize_ : size;
}

void CCommunication::SetRequestHandler(CommunicationRequestHandler handler, void* context) {
  std::lock_guard<std::mutex> guard(handlerGuard_);
  handler_ = handler;
  handlerContext_ = context;
}

void CCommunication::SetCompletionCallback(CommunicationCompletionTest test, void* context) {
  completion_ = test;
  completionContext_ = context;
}

bool CCommunication::Connect(CConfig* config, bool listen, u32 size) {
  (void)listen;
  u32 value = 0;
  autoRelease_ = 0;
  if (config &&
      config->GetMappedNumber(kSection, "CommunicationAutoRelease", typeName_, &value, 0xFFFFFFFFu)) {
    autoRelease_ = value ? 1 : 0;
  }
  SetMaxTransmitSize(size);
  return true;
}

bool CCommunication::ConnectWithRetry(CConfig* config, bool listen, u32 size, u32 attempts) {
  if (attempts < 1) attempts = 1;
  for (u32 k = 1;; ++k) {
    if (Connect(config, listen, size)) return true;
    if (!listen || attempts == 1) return false;
    if (k >= attempts) {
      TraceMessage("Communication - Unable to connect will not retry (%u of %u)", k, attempts);
      return false;
    }
    TraceMessage("Communication - Unable to connect will retry (%u of %u)", k, attempts);
    OsSleep(999);
  }
}

void CCommunication::Close() {
  if (proxyIdentity_) ReleaseProxy();
  Replace(&info_, nullptr);
  Replace(&label_, nullptr);
  delete sendLock_;
  sendLock_ = nullptr;
  sending_ = 0;
  maxTransmitSize_ = 0;
  state_ = kCommunicationStarting;
  CCommunication::SetRequestHandler(nullptr, nullptr);
  SetChannelEndHandler(nullptr, nullptr);
  completion_ = nullptr;
  completionContext_ = nullptr;
}

u32 CCommunication::GetState() { return state_; }

void CCommunication::SetState(u32 state) { state_ = state; }

void CCommunication::SetReconnectAttempts(u32 attempts) { (void)attempts; }

bool CCommunication::Reserved() { return false; }

void CCommunication::Shutdown() { Close(); }

bool CCommunication::IsConnected() { return typeName_ && state_ == kCommunicationRunning; }

bool CCommunication::Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) {
  (void)timeout;
  u32 maximum = GetMaxTransmitSize(false);
  if (length > maximum) {
    TraceMessage("Communication - Data buffer too big (%u %u)", length, maximum);
    return false;
  }
  if (!request || !length || !response || !responseLength || !*responseLength) {
    TraceMessage("Communication - Bad transmit buffers");
    return false;
  }
  if (*responseLength > maximum) *responseLength = maximum;
  if (delay_ & 0xFFFF) OsSleep(delay_ & 0xFFFF);
  return true;
}

bool CCommunication::CallHandler(const CommunicationCaller* caller, const u8* request, u32 length,
                                 u8* response, u32* responseLength) {
  if (delay_ >> 16) OsSleep(delay_ >> 16);
  CommunicationRequestHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> guard(handlerGuard_);
    handler = handler_;
    context = handlerContext_;
  }
  if (!handler) return false;
  return handler(context, caller, request, length, response, responseLength);
}

bool CCommunication::UsesLengthPrefix() { return !relay_ && !completion_; }

bool CCommunication::IsMessageComplete(const u8* bytes, u32 length, u32* total) {
  if (relay_) return true;
  if (completion_) return completion_(completionContext_, bytes, length, total);
  if (!bytes || length < 4) {
    if (total) *total = 0;
    return false;
  }
  u64 n = (u64{bytes[0]} << 24 | u64{bytes[1]} << 16 | u64{bytes[2]} << 8 | bytes[3]) + 4;
  if (total) *total = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n);
  return length >= n;
}

void CCommunication::LockInternal() { internalLock_.Lock(); }

void CCommunication::UnlockInternal() { internalLock_.Unlock(); }

bool CCommunication::LockSend() {
  if (!IsConnected()) return false;
  if (!sendLock_) {
    char id[kCommunicationAlternativeSize];
    if (StartsWith(arguments_, "name:")) {
      std::snprintf(id, sizeof(id), "%s-%s", typeName_, arguments_ + 5);
    } else {
      std::snprintf(id, sizeof(id), "%s", typeName_);
    }
    if (DiagnosticMode()) TraceMessage("Communication - Mutex id '%s'", id);
    sendLock_ = new CMutex(id);
  }
  sending_ = sendLock_->Lock() == 0 ? 1 : 0;
  return sending_ != 0;
}

void CCommunication::UnlockSend() {
  if (sendLock_) sendLock_->Unlock();
  sending_ = 0;
  if (state_ == kCommunicationStopping) state_ = kCommunicationStopped;
}

// ---- connection strings ----

bool CommunicationComponentIndex(const char* component, u32* index) {
  if (!component) return false;
  for (u32 i = 0; i < sizeof(kComponents) / sizeof(kComponents[0]); ++i) {
    if (StrCompareNoCase(component, kComponents[i]) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

void CommunicationSetProxyStarter(CommunicationProxyStarter starter) { g_proxyStarter = starter; }

bool CommunicationProxyRequest(const char* verb, const char* name, const char* arguments, char** reply) {
  if (reply) *reply = nullptr;
  if (!verb || !*verb || !name || !*name || !arguments || !*arguments) return false;
  char user[kCommunicationAlternativeSize] = {};
  if (!OsGetUserName(user, sizeof(user)) || !*user) return false;
  char* text = StrConcat5(verb, " ", name, " ", arguments);
  if (!text) return false;
  char* full = StrConcat3(text, " ", user);
  std::free(text);
  if (!full) return false;
  u32 result = SendServiceRequest("proxy", full, reply);
  std::free(full);
  return result == 0;
}

namespace {

// Splits "word arguments" at the first blank into the two buffers.
void SplitAlternative(const char* text, char* word, u32 wordSize, const char** arguments) {
  const char* blank = std::strchr(text, ' ');
  u32 n = blank ? static_cast<u32>(blank - text) : static_cast<u32>(std::strlen(text));
  if (n >= wordSize) n = wordSize - 1;
  std::memcpy(word, text, n);
  word[n] = 0;
  *arguments = blank ? blank + 1 : "";
}

// The service-hosted or user proxy for the connection in the arguments.
CCommunication* CreateProxy(CConfig* config, const char* name, const char* arguments, bool trace, u8** key,
                            u32* keyLength) {
  if (key && keyLength) {
    *key = nullptr;
    *keyLength = 0;
  }
  if (!arguments || std::strlen(arguments) >= kCommunicationAlternativeSize) return nullptr;
  char connection[kCommunicationAlternativeSize];
  std::snprintf(connection, sizeof(connection), "%s", arguments);
  ExpandVariablesFor(connection, sizeof(connection), nullptr, nullptr, nullptr);
  char listen[kCommunicationAlternativeSize] = {};
  if (!config || !config->GetStringCopy(kSection, "ProxyListen", listen, sizeof(listen), nullptr))
    return nullptr;

  char* reply = nullptr;
  bool service = StartsWith(listen, "mem");
  if (service) {
    if (!CommunicationProxyRequest("start", name, connection, &reply) || !reply || !*reply) {
      std::free(reply);
      return nullptr;
    }
  } else if (StartsWith(listen, "usr")) {
    if (!g_proxyStarter || !g_proxyStarter(config, connection, name, &reply) || !reply || !*reply) {
      std::free(reply);
      return nullptr;
    }
  } else {
    return nullptr;
  }

  // reply: word arguments "|" key "|" info (the key only from the service)
  CCommunication* result = nullptr;
  u8* keyBytes = nullptr;
  int keyBytesLength = 0;
  const char* info = nullptr;
  char* endpoint = reply;
  char* bar = std::strchr(reply, '|');
  if (bar) *bar = 0;
  bool ok = !StartsWith(endpoint, "proxy");
  if (ok && service) {
    char* keyText = bar ? bar + 1 : nullptr;
    char* keyEnd = keyText ? std::strchr(keyText, '|') : nullptr;
    if (keyEnd) {
      *keyEnd = 0;
      info = keyEnd + 1;
    }
    // Only the form protected for this user is taken: a clear key would
    // have crossed the service connection readable to anyone listening.
    if (!keyText || StartsWith(keyText, "##")) {
      if (keyText) TraceMessage("Communication - Proxy key not protected for '%s'", name);
      ok = false;
    } else {
      u32 keySize = static_cast<u32>(std::strlen(keyText)) + 1;
      if (!OsProtectUserData(false, keyText, keySize)) keyText[0] = 0;
      keyBytesLength =
          *keyText ? Base64Decode(&keyBytes, keyText, static_cast<u32>(std::strlen(keyText))) : -1;
      SecureWipe(keyText, std::strlen(keyText));
      ok = keyBytesLength >= 1 && keyBytes;
    }
  } else if (ok) {
    info = bar ? bar + 1 : nullptr;
  }
  if (ok) {
    char word[32];
    const char* endpointArguments = nullptr;
    SplitAlternative(endpoint, word, sizeof(word), &endpointArguments);
    result = CreateCommunication(config, word, name, endpointArguments, trace, nullptr, nullptr);
    if (result) result->SetProxyKey(connection, info);
  }
  if (service) {
    if (result && key && keyLength) {
      *key = keyBytes;
      *keyLength = static_cast<u32>(keyBytesLength);
      keyBytes = nullptr;
    } else if (key && keyLength) {
      *key = nullptr;
      *keyLength = 0;
    }
    if (keyBytes) {
      SecureWipe(keyBytes, static_cast<u32>(keyBytesLength));
      std::free(keyBytes);
    }
    if (!result) CommunicationProxyRequest("stop", name, connection, nullptr);
  } else if (key && keyLength) {
    *key = nullptr;
    *keyLength = 0;
  }
  std::free(reply);
  return result;
}

}  // namespace

CCommunication* CreateCommunication(CConfig* config, const char* word, const char* name,
                                    const char* arguments, bool trace, u8** key, u32* keyLength) {
  if (!word) return nullptr;
  CCommunication* transport = nullptr;
  if (StartsWith(word, "mem")) {
    transport = new CCommunicationMemory(name, arguments, trace, true);
  } else if (StartsWith(word, "usr")) {
    transport = new CCommunicationMemory(name, arguments, trace, false);
  } else if (StartsWith(word, "wts")) {
    transport = new CCommunicationWTS(name, arguments, trace);
  } else if (StartsWith(word, "vvc")) {
    transport = new CCommunicationVVC(name, arguments, trace);
  } else if (StartsWith(word, "wfapi")) {
    transport = new CCommunicationWFAPI(name, arguments, trace);
  } else if (StartsWith(word, "vdp")) {
    transport = new CCommunicationVDP(name, arguments, trace);
  } else if (StartsWith(word, "net")) {
    transport = new CCommunicationNetwork(name, arguments, trace);
  } else if (StartsWith(word, "proxy")) {
    transport = CreateProxy(config, name, arguments, trace, key, keyLength);
  } else if (StartsWith(word, "none")) {
    return nullptr;
  } else {
    TraceMessage("Communication - Unknown protocol '%s'", word);
    return nullptr;
  }
  if (!transport) return nullptr;
  if (StartsWith(word, "proxy")) {
    // A proxy's own entry names the connection it relays to.
    char entry[kCommunicationAlternativeSize + 8];
    std::snprintf(entry, sizeof(entry), "%s %s", word, arguments ? arguments : "");
    transport->AddInfo(entry, false);
  } else {
    transport->AddInfo(word, true);
  }
  if (config) transport->ReadConfig(config, word);
  return transport;
}

CCommunication* OpenCommunication(const char* name, CConfig* config, const char* section, bool listen,
                                  u32 maxTransmitSize, const char* sessionName, const char* connections,
                                  u8** key, u32* keyLength, bool sessionServer) {
  if (key) *key = nullptr;
  if (keyLength) *keyLength = 0;
  char* list = nullptr;
  if (connections && *connections && std::strlen(connections) < kCommunicationListSize) {
    list = StrDuplicate(connections);
  } else if (config && section) {
    char buffer[kCommunicationListSize] = {};
    if (listen) config->GetStringCopy(section, "Listen", buffer, sizeof(buffer), nullptr);
    if (!*buffer) config->GetStringCopy(section, "Connect", buffer, sizeof(buffer), nullptr);
    if (*buffer) list = StrDuplicate(buffer);
  }
  if (!list) {
    char buffer[kCommunicationAlternativeSize] = {};
    if (CommunicationDefaultConnection(name, buffer, sizeof(buffer))) list = StrDuplicate(buffer);
  }
  if (!list) return nullptr;

  bool trace = DiagnosticMode() && config && config->GetBoolDefault(kSection, "Debug", false);
  CCommunication* result = nullptr;
  for (u32 i = 0; !result; ++i) {
    char written[kCommunicationAlternativeSize];
    if (StrGetField(list, ';', i, written, sizeof(written)) == 0) break;
    char alternative[kCommunicationAlternativeSize];
    std::snprintf(alternative, sizeof(alternative), "%s", written);
    if (sessionName) {
      StrReplaceAll(alternative, sizeof(alternative), "{wts:win-station-name}", sessionName);
    }
    if (!ExpandVariables(alternative, sizeof(alternative))) {
      TraceMessage("Communication - Protocol '%s %s' unavailable", alternative, "-");
      continue;
    }
    char word[kCommunicationAlternativeSize];
    const char* arguments = nullptr;
    SplitAlternative(alternative, word, sizeof(word), &arguments);
    CCommunication* transport = CreateCommunication(config, word, name, arguments, trace, key, keyLength);
    if (!transport) {
      TraceMessage("Communication - Protocol '%s %s' unavailable", word, *arguments ? arguments : "-");
      continue;
    }
    if (sessionServer && !listen) transport->SetSessionServer(sessionName);
    u32 attempts = 1;
    if (config) config->GetMappedNumber(kSection, "CommunicationMaxConnect", word, &attempts, 1);
    if (!transport->ConnectWithRetry(config, listen, maxTransmitSize, attempts)) {
      delete transport;
      TraceMessage("Communication - Protocol '%s %s' unavailable", word, *arguments ? arguments : "-");
      continue;
    }
    transport->SetLabel(written);
    result = transport;
  }
  std::free(list);
  return result;
}

bool CommunicationDefaultConnection(const char* component, char* buffer, u32 size) {
  u32 index = 0;
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!CommunicationComponentIndex(component, &index)) return false;
  size_t n = std::strlen(component);
  if (IsSharedMemoryUsable() && size > n + 27) {
    char upper[kCommunicationAlternativeSize];
    std::snprintf(upper, sizeof(upper), "%s", component);
    for (char* c = upper; *c; ++c) {
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    }
    const char* suffix = "";
    if (index == 8) suffix = IsRunningAsSystem() ? "-Console" : "-{wts:win-station-name}";
    std::snprintf(buffer, size, "mem %s%s", upper, suffix);
  } else if (size > 25) {
    std::snprintf(buffer, size, "net 127.0.0.1 %u", 26948 + index);
  }
  return buffer[0] != 0;
}

bool CommunicationIsProtocolUsable(const char* text) {
  if (StartsWith(text, "mem") || StartsWith(text, "usr")) return IsSharedMemoryUsable();
  return StartsWith(text, "net") || StartsWith(text, "wts") || StartsWith(text, "wfapi") ||
         StartsWith(text, "vdp") || StartsWith(text, "vvc");
}

bool CommunicationTestConnection(const char* text) {
  if (!CommunicationIsProtocolUsable(text) || std::strlen(text) >= kCommunicationAlternativeSize)
    return false;
  char alternative[kCommunicationAlternativeSize];
  std::snprintf(alternative, sizeof(alternative), "%s", text);
  if (!ExpandVariables(alternative, sizeof(alternative))) return false;
  char word[kCommunicationAlternativeSize];
  const char* arguments = nullptr;
  SplitAlternative(alternative, word, sizeof(word), &arguments);
  CCommunication* transport = CreateCommunication(nullptr, word, nullptr, arguments, false, nullptr, nullptr);
  if (!transport) return false;
  bool ok = transport->Connect(nullptr, false, 0x20000);
  delete transport;
  return ok;
}
