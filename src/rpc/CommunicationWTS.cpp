#include "rpc/CommunicationWTS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/ChannelReplies.h"
#include "system/LoadWTS.h"
#include "system/OsError.h"

namespace {

constexpr const char* kSection = "Service";
constexpr u8 kOpeningRequest[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr u32 kClientInfoSize = 1024;
constexpr u32 kErrorTimeout = 1460;
constexpr u32 kErrorPipeNotConnected = 233;
constexpr u32 kBusyWaits = 10;
constexpr u32 kBusyWaitMs = 99;
constexpr u32 kFlushReads = 32;

u32 ReadWord(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

void TraceFirstBytes(const char* message, const u8* bytes, u32 length) {
  TraceHex(message, bytes, length < 8 ? length : 8);
}

const char* StateWord(u32 state) {
  static constexpr const char* kWords[] = {"active", "connected", "connect-query", "shadow", "disconnected",
                                           "idle",   "listen",    "reset",         "down",   "init"};
  return state < sizeof kWords / sizeof kWords[0] ? kWords[state] : "unknown";
}

std::string WithoutBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The configuration the caller gave, else one obtained for the call.
class ConfigScope {
 public:
  explicit ConfigScope(CConfig* given) : config_(given) {
    if (!config_) {
      config_ = GetConfig();
      owned_ = config_ != nullptr;
    }
  }
  ~ConfigScope() {
    if (owned_) ReleaseConfig(config_);
  }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
  CConfig* Get() const { return config_; }

 private:
  CConfig* config_;
  bool owned_ = false;
};

bool CopyText(const std::string& text, char* buffer, u32 size) {
  if (!buffer || size == 0 || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

u32 ChannelInfoItemsParse(const u8* bytes, u32 length,
                          void (*visit)(void* context, const ChannelInfoItem& item), void* context) {
  if (!bytes) return 0;
  u32 count = 0;
  u32 at = 0;
  while (length - at >= 2 && length - at - 2 >= bytes[at + 1]) {
    const ChannelInfoItem item{bytes[at], bytes[at + 1], bytes + at + 2};
    if (visit) visit(context, item);
    at += 2 + item.length;
    ++count;
  }
  return count;
}

bool ChannelChunkParse(const u8* bytes, u32 length, ChannelChunk* chunk) {
  if (!chunk) return false;
  *chunk = ChannelChunk{0, 0, nullptr, 0};
  if (length == 0) return true;
  if (!bytes || length <= kChannelPduHeaderSize) return false;
  chunk->totalLength = ReadWord(bytes);
  chunk->flags = ReadWord(bytes + 4);
  chunk->data = bytes + kChannelPduHeaderSize;
  chunk->dataLength = length - kChannelPduHeaderSize;
  return true;
}

CCommunicationWTS::CCommunicationWTS(const char* name, const char* arguments, bool trace)
    : CCommunication(name, arguments, trace) {
  typeName_ = "WTS";
  headerSize_ = kChannelPduHeaderSize;
}

CCommunicationWTS::~CCommunicationWTS() { CCommunicationWTS::Close(); }

CLoadWTS& CCommunicationWTS::ChannelLoader() { return LoadWTS(); }

bool CCommunicationWTS::Connect(CConfig* config, bool listen, u32 size) {
  if (listen) return !IsChannelClosed();
  CloseChannel();
  CCommunication::Connect(config, false, size);
  ConfigScope scope(config);
  u32 session = kWtsCurrentSession;
  char channelName[kChannelNameSize] = {};
  u32 flags = 0;
  if (!ParseArguments(scope.Get(), &session, channelName, sizeof channelName, &flags)) return false;

  void* handle = OpenChannel(session, channelName, flags);
  if (!IsHandleValid(handle) && flags != 0) handle = OpenChannel(session, channelName, 0);
  if (IsHandleValid(handle)) {
    channel_ = handle;
    state_ = kCommunicationRunning;
    FlushStale();
    // A new channel owes nothing.
    if (replies_) replies_->Reset();
    SetReconnectAttempts(0);
    if (RequestClientInfo(kChannelReadTimeout)) {
      u32 attempts = 1;
      if (scope.Get()) attempts = scope.Get()->GetDwordDefault(kSection, "CommunicationMaxReconnect", 1);
      SetReconnectAttempts(attempts);
    } else {
      TraceMessage("Communication%s - Unable to retrieve client information", typeName_);
      Close();
    }
  }
  const bool open = !IsChannelClosed();
  TraceMessage("Communication%s - Virtual channel open %s", typeName_, open ? "OK" : "FAILED");
  return open;
}

void CCommunicationWTS::Close() {
  reconnectAttempts_ = 0;
  if (state_ == kCommunicationRunning) state_ = kCommunicationStopping;
  CloseChannel();
  CCommunication::Close();
  std::free(sessionName_);
  sessionName_ = nullptr;
}

void CCommunicationWTS::SetReconnectAttempts(u32 attempts) {
  if (attempts == reconnectAttempts_) return;
  reconnectAttempts_ = attempts;
  if (attempts == 0) {
    TraceMessage("Communication%s - Reconnect disabled", typeName_);
  } else {
    TraceMessage("Communication%s - Reconnect enabled (max %u attempts)", typeName_, attempts);
  }
}

bool CCommunicationWTS::Transmit(const u8* request, u32 length, u8* response, u32* responseLength,
                                 u32 timeout) {
  if (!CCommunication::Transmit(request, length, response, responseLength, timeout)) {
    if (responseLength) *responseLength = 0;
    return false;
  }
  ++requestCounter_;
  if (trace_) TraceFirstBytes("CommunicationTS - Data", request, length);
  const u32 capacity = *responseLength;
  u32 received = 0;
  bool ok = false;
  for (u32 reconnects = 0;;) {
    bool close = false;
    received = capacity;
    if (IsChannelClosed()) {
      close = true;
    } else {
      ok = TransmitChunks(request, length, response, &received, timeout, &close);
    }
    if (ok) break;
    if (!close || reconnects >= reconnectAttempts_) break;
    ++reconnects;
    if (!Reconnect()) break;
  }
  if (!ok) received = 0;
  *responseLength = received;
  if (trace_) {
    if (received) {
      TraceFirstBytes("CommunicationTS - Response", response, received);
    } else {
      TraceMessage("CommunicationTS - Response %s", ok ? "missing" : "failed");
    }
  }
  return ok;
}

void CCommunicationWTS::CloseChannel() {
  if (!channel_) return;
  for (u32 i = 0; i < kBusyWaits && IsSending(); ++i) {
    if (trace_) TraceMessage("Communication%s - Channel is busy (wait)", typeName_);
    OsSleep(kBusyWaitMs);
  }
  CloseChannelHandle(channel_);
  channel_ = nullptr;
  TraceMessage("Communication%s - Channel closed", typeName_);
  for (u32 i = 0; i < kBusyWaits && IsSending(); ++i) {
    if (trace_) TraceMessage("Communication%s - Channel still busy (wait)", typeName_);
    OsSleep(kBusyWaitMs);
  }
}

bool CCommunicationWTS::Reconnect() {
  CloseChannel();
  if (state_ != kCommunicationRunning) return false;
  if (sessionName_ && *sessionName_ && !IsSessionActive(sessionName_)) {
    TraceMessage("Communication%s - Reconnect skipped ('%s' inactive)", typeName_, sessionName_);
    return false;
  }
  TraceMessage("Communication%s - Reconnect ... ", typeName_);
  CConfig* config = GetConfig();
  const bool ok = Connect(config, false, maxTransmitSize_);
  if (config) ReleaseConfig(config);
  TraceMessage("Communication%s - Reconnect ... %s", typeName_, ok ? "OK" : "FAILED");
  return ok;
}

bool CCommunicationWTS::TransmitChunks(const u8* request, u32 length, u8* response, u32* responseLength,
                                       u32 timeout, bool* close) {
  if (close) *close = false;
  const u32 capacity = *responseLength;
  *responseLength = 0;
  if (!LockSend()) return false;
  const u32 chunkSize = GetMaxTransmitSize(false) + kChannelPduHeaderSize;
  if (!replies_ || replies_->Capacity() != chunkSize) replies_ = std::make_unique<CChannelReplies>(chunkSize);
  CChannelReplies::Reader reader = [this](u32 wait, u8* buffer, u32 size, u32* read) {
    *read = 0;
    if (ReadChannel(channel_, wait, buffer, size, read)) return true;
    const u32 error = OsGetLastError();
    if (error == kErrorPipeNotConnected) return false;
    if (trace_ && error != kErrorTimeout && wait)
      TraceMessage("Communication%s - Channel read error '%s'", typeName_, OsGetErrorText(error));
    *read = 0;
    return true;
  };
  bool closeFlag = false;
  // Replies owed to two requests: the peer lost one, and the channel starts
  // over rather than answer every later call with the one before.
  if (replies_->Owed() > 1) {
    TraceMessage("Communication%s - %u replies missing, will close channel", typeName_, replies_->Owed());
    closeFlag = true;
  }
  const u32 droppedBefore = replies_->Dropped();
  if (!closeFlag && !replies_->DropQueued(reader)) closeFlag = true;
  u32 written = 0;
  if (!closeFlag && !WriteChannel(channel_, request, length, &written)) {
    TraceMessage("Communication%s - Unable to write to channel, %s", typeName_, OsGetLastErrorText());
    closeFlag = true;
  } else if (!closeFlag && written != length) {
    TraceMessage("Communication%s - All data not written to channel, will close channel", typeName_);
    closeFlag = true;
  }
  u32 filled = 0;
  CChannelReplies::Result result = CChannelReplies::Result::kBroken;
  if (!closeFlag) {
    result = replies_->Take(reader, response, capacity, &filled, timeout, kChannelReadTimeout);
    switch (result) {
      case CChannelReplies::Result::kTaken:
        break;
      case CChannelReplies::Result::kTooBig:
        TraceMessage("Communication%s - Response data is too big (max %u bytes)", typeName_, capacity);
        break;
      case CChannelReplies::Result::kTimeout:
      case CChannelReplies::Result::kGone:
        break;
      case CChannelReplies::Result::kBroken:
        if (IsConnected()) {
          TraceMessage("Communication%s - Response data header missing, will close channel", typeName_);
          closeFlag = true;
        }
        break;
    }
  }
  if (replies_->Dropped() != droppedBefore)
    TraceMessage("Communication%s - Dropped %u bytes of late replies", typeName_,
                 replies_->Dropped() - droppedBefore);

  bool ok;
  if (!IsConnected()) {
    if (trace_) TraceMessage("Communication%s - Channel closing", typeName_);
    ok = false;
  } else {
    ok = !closeFlag && result == CChannelReplies::Result::kTaken && filled > 0;
  }
  *responseLength = ok ? filled : 0;
  if (close) *close = closeFlag;
  UnlockSend();
  return ok;
}

bool CCommunicationWTS::DefaultChannelName(CConfig* config, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char text[kChannelNameSize] = {};
  if (config && config->GetStringCopy(kSection, "ChannelName", text, sizeof text, nullptr) && *text) {
    text[std::strcspn(text, ";,/")] = 0;
  }
  if (!*text) StrCopyN(text, ContextText(&ProcessContext::key), sizeof text - 1);
  return CopyText(text, buffer, size) && *buffer;
}

void* CCommunicationWTS::OpenChannel(u32 session, const char* channelName, u32 flags) {
  char name[kChannelNameSize];
  StrCopyN(name, channelName ? channelName : "", sizeof name - 1);
  return ChannelLoader().WTSVirtualChannelOpenEx(session, name, flags);
}

bool CCommunicationWTS::CloseChannelHandle(void* handle) {
  return IsHandleValid(handle) && ChannelLoader().WTSVirtualChannelClose(handle) != 0;
}

bool CCommunicationWTS::WriteChannel(void* handle, const u8* bytes, u32 length, u32* written) {
  if (written) *written = 0;
  return IsHandleValid(handle) && ChannelLoader().WTSVirtualChannelWrite(handle, bytes, length, written) != 0;
}

bool CCommunicationWTS::ReadChannel(void* handle, u32 timeout, u8* buffer, u32 size, u32* read) {
  if (read) *read = 0;
  return IsHandleValid(handle) &&
         ChannelLoader().WTSVirtualChannelRead(handle, timeout, buffer, size, read) != 0;
}

bool CCommunicationWTS::IsChannelClosed() { return channel_ == nullptr; }

void CCommunicationWTS::FlushStale() {
  std::vector<u8> buffer(GetMaxTransmitSize(false) + kChannelPduHeaderSize);
  u32 total = 0;
  u32 reads = 0;
  while (reads < kFlushReads && IsHandleValid(channel_)) {
    u32 read = 0;
    const u32 wait = reads == 0 ? kChannelReadTimeout : 1;
    if (!ReadChannel(channel_, wait, buffer.data(), static_cast<u32>(buffer.size()), &read) || read == 0)
      break;
    total += read;
    ++reads;
  }
  if (total) {
    TraceMessage("Communication%s - Flushed %u stale bytes from channel buffer (%u reads)", typeName_, total,
                 reads);
  } else {
    TraceMessage("Communication%s - No stale bytes in channel buffer", typeName_);
  }
}

bool CCommunicationWTS::IsHandleValid(void* handle) {
  return handle != nullptr && handle != reinterpret_cast<void*>(~uintptr_t{0});
}

bool CCommunicationWTS::SelectSession(const char* selector, u32* session) {
  const std::string text = selector ? selector : "";
  std::free(sessionName_);
  sessionName_ = nullptr;
  bool found = false;
  u32 id = kWtsCurrentSession;
  if (text.empty() || text == "current") {
    sessionName_ = GetWinStationName();
    found = true;
  } else if (text == "active" || text == "connected") {
    found = FindSessionByState(text == "active" ? kSessionStateActive : kSessionStateConnected, &id);
    if (found) sessionName_ = GetSessionName(id);
  } else if (text.compare(0, 5, "name:") == 0 && text.size() > 5) {
    found = FindSessionByName(text.c_str() + 5, &id);
    if (found) sessionName_ = StrDuplicate(text.c_str() + 5);
  }
  if (!found) {
    TraceMessage("Communication%s - Session '%s' not found", typeName_, text.c_str());
    return false;
  }
  if (session) *session = id;
  return true;
}

bool CCommunicationWTS::FindSession(u32* id, char* name, u32 nameSize, u32* state) {
  const u32 wantedId = id ? *id : kWtsCurrentSession;
  const u32 wantedState = state ? *state : kSessionStateAny;
  char16_t* wantedName = nullptr;
  if (name && *name) Utf8ToWide(name, &wantedName);

  CLoadWTS& wts = LoadWTS();
  WtsSessionInfo* sessions = nullptr;
  u32 count = 0;
  bool found = false;
  if (wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count) && sessions) {
    for (u32 i = 0; i < count && !found; ++i) {
      const WtsSessionInfo& s = sessions[i];
      char* station = nullptr;
      if (s.winStationName) WideToUtf8(s.winStationName, &station);
      TraceMessage("Communication%s - Found id %u state '%s' name '%s'", typeName_, s.sessionId,
                   StateWord(s.state), station ? station : "");
      if (wantedName) {
        found = s.winStationName && std::u16string(s.winStationName) == std::u16string(wantedName);
      } else if (wantedId != kWtsCurrentSession) {
        found = s.sessionId == wantedId;
      } else {
        found = s.state == wantedState;
      }
      if (found) {
        if (id) *id = s.sessionId;
        if (state) *state = s.state;
        if (name && nameSize) StrCopyN(name, station ? station : "", nameSize - 1);
      }
      std::free(station);
    }
    wts.WTSFreeMemory(sessions);
  }
  std::free(wantedName);
  return found;
}

bool CCommunicationWTS::FindSessionByState(u32 state, u32* id) {
  u32 found = kWtsCurrentSession;
  u32 foundState = state;
  if (!FindSession(&found, nullptr, 0, &foundState)) return false;
  if (id) *id = found;
  return true;
}

bool CCommunicationWTS::FindSessionByName(const char* name, u32* id) {
  if (!name || !*name) return false;
  char buffer[kChannelSessionNameSize];
  StrCopyN(buffer, name, sizeof buffer - 1);
  u32 found = kWtsCurrentSession;
  u32 state = kSessionStateAny;
  if (!FindSession(&found, buffer, sizeof buffer, &state)) return false;
  if ((channelMode_ & kChannelModeActiveOnly) && state != kSessionStateActive) {
    TraceMessage("Communication%s - Session '%s' state not active", typeName_, name);
    return false;
  }
  if (id) *id = found;
  return true;
}

char* CCommunicationWTS::GetSessionName(u32 id) {
  if (id == kWtsCurrentSession) return GetWinStationName();
  char name[kChannelSessionNameSize] = {};
  u32 found = id;
  u32 state = kSessionStateAny;
  if (!FindSession(&found, name, sizeof name, &state)) return nullptr;
  return StrDuplicate(name);
}

bool CCommunicationWTS::IsSessionActive(const char* sessionName) {
  if (!sessionName || !*sessionName) return true;
  char name[kChannelSessionNameSize];
  StrCopyN(name, sessionName, sizeof name - 1);
  u32 id = kWtsCurrentSession;
  u32 state = kSessionStateAny;
  if (!FindSession(&id, name, sizeof name, &state)) return false;
  return state == kSessionStateActive ||
         (state == kSessionStateConnected && !(channelMode_ & kChannelModeActiveOnly));
}

bool CCommunicationWTS::RequestClientInfo(u32 timeout) {
  u8 response[kClientInfoSize];
  u32 length = sizeof response;
  if (!Transmit(kOpeningRequest, sizeof kOpeningRequest, response, &length,
                timeout ? timeout : kChannelReadTimeout))
    return false;
  return ParseClientInfo(response, length);
}

bool CCommunicationWTS::ParseClientInfo(const u8* bytes, u32 length) {
  if (!bytes || length == 0) return false;
  ChannelInfoItemsParse(
      bytes, length,
      [](void* context, const ChannelInfoItem& item) {
        auto* self = static_cast<CCommunicationWTS*>(context);
        if (item.type == kChannelInfoClientName) {
          TraceMessage("Communication%s - Client '%.*s'", self->typeName_, static_cast<int>(item.length),
                       reinterpret_cast<const char*>(item.value));
        } else if (item.type == kChannelInfoMaxTransmit && item.length == 4) {
          const u32 size = ReadWord(item.value);
          TraceMessage("Communication%s - Max transmit %u bytes", self->typeName_, size);
          self->SetMaxTransmitSize(size);
        } else if (self->trace_) {
          TraceMessage("Communication%s - Info 0x%.2X (%u bytes)", self->typeName_, item.type, item.length);
        }
        ChannelClientInfoSet(item.type, item.value, item.length);
      },
      this);
  return true;
}

bool CCommunicationWTS::ArgumentSelector(char* buffer, u32 size) {
  std::string text = arguments_ ? arguments_ : "";
  return CopyText(Trimmed(text.substr(0, text.find(','))), buffer, size);
}

bool CCommunicationWTS::ArgumentOption(const char* key, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  const std::string text = arguments_ ? arguments_ : "";
  size_t at = text.find(',');
  while (at != std::string::npos) {
    const size_t next = text.find(',', at + 1);
    const std::string field =
        text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const size_t equals = field.find('=');
    if (equals != std::string::npos &&
        StrCompareNoCase(WithoutBlanks(field.substr(0, equals)).c_str(), key) == 0) {
      return CopyText(WithoutBlanks(field.substr(equals + 1)), buffer, size);
    }
    at = next;
  }
  return false;
}

bool CCommunicationWTS::ParseArguments(CConfig* config, u32* session, char* channelName, u32 nameSize,
                                       u32* flags) {
  channelMode_ = GetChannelMode(config);
  char selector[kCommunicationAlternativeSize] = {};
  ArgumentSelector(selector, sizeof selector);
  char value[kCommunicationAlternativeSize];
  u32 channelFlags = kChannelDefaultFlags;
  if (ArgumentOption("flags", value, sizeof value) && !ParseOptionNumber(value, &channelFlags)) {
    TraceMessage("Communication%s - Bad option '%s'", typeName_, "flags");
    return false;
  }
  if (ArgumentOption("name", value, sizeof value) && *value) {
    if (!CopyText(value, channelName, nameSize)) {
      TraceMessage("Communication%s - Bad option '%s'", typeName_, "name");
      return false;
    }
  } else if (!DefaultChannelName(config, channelName, nameSize)) {
    return false;
  }
  if (!SelectSession(selector, session)) return false;
  TraceMessage("CommunicationWTS - Channel name:  %s", channelName);
  TraceMessage("CommunicationWTS - Channel flags: 0x%.4X", channelFlags);
  if (flags) *flags = channelFlags;
  return true;
}

bool CCommunicationWTS::ParseOptionBool(const char* value, bool* out) {
  if (!value || !out) return false;
  if (StrCompareNoCase(value, "true") == 0 || StrCompareNoCase(value, "on") == 0) {
    *out = true;
    return true;
  }
  if (StrCompareNoCase(value, "false") == 0 || StrCompareNoCase(value, "off") == 0) {
    *out = false;
    return true;
  }
  return false;
}

bool CCommunicationWTS::ParseOptionNumber(const char* value, u32* out) {
  if (!value || !*value || !out) return false;
  u64 number = 0;
  for (const char* p = value; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<u32>(*p - '0');
    if (number > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<u32>(number);
  return true;
}

u32 CCommunicationWTS::GetChannelMode(CConfig* config) {
  u32 mode = 0;
  if (config) config->GetMappedNumber(kSection, "ChannelMode", typeName_, &mode, 0);
  TraceMessage("Communication%s - Channel mode: 0x%.4X", typeName_, mode);
  return mode;
}
