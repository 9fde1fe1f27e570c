#include "rpc/CommunicationVDP.h"

#include <cstring>

#include "core/Config.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "rpc/VdpChannel.h"
#include "system/LoadWTS.h"
#include "system/OsError.h"

namespace {

constexpr const char* kSection = "Service";
constexpr u32 kBusyWaits = 10;
constexpr u32 kBusyWaitMs = 99;

struct TypeRow {
  const char* word;
  u32 type;
};
constexpr TypeRow kTypes[] = {{"MAIN", kVdpChannelMain},
                              {"VCHAN", kVdpChannelVchan},
                              {"TCP", kVdpChannelTcp},
                              {"TCPRAW", kVdpChannelTcpRaw}};

const char* TypeWord(u32 type) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return row.word;
  }
  return "UNKNOWN";
}

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

}  // namespace

CCommunicationVDP::CCommunicationVDP(const char* name, const char* arguments, bool trace)
    : CCommunicationWTS(name, arguments, trace) {
  typeName_ = "VDP";
}

CCommunicationVDP::~CCommunicationVDP() { CCommunicationVDP::Close(); }

bool CCommunicationVDP::Connect(CConfig* config, bool listen, u32 size) {
  if (listen) return false;
  CloseChannel();
  CCommunication::Connect(config, false, size);
  CConfig* own = config ? nullptr : GetConfig();
  CConfig* settings = config ? config : own;

  u32 session = kWtsCurrentSession;
  char channelName[kChannelNameSize] = {};
  u32 type = kVdpChannelTcpRaw;
  bool encrypt = false;
  bool compress = false;
  u32 ready = kVdpDefaultReady;
  u32 poll = kVdpDefaultPoll;
  bool ok = ParseVdpArguments(settings, &session, channelName, sizeof channelName, &type, &encrypt, &compress,
                              &ready, &poll);
  if (ok) {
    sessionId_ = session;
    const VdpChannelMaker* maker = VdpChannelGetMaker();
    manager_ = maker ? maker->makeManager(channelName, trace_ != 0) : nullptr;
    channelObject_ = manager_ ? maker->makeChannel(manager_, trace_ != 0) : nullptr;
    ok = channelObject_ != nullptr;
    if (ok) {
      manager_->SetMaxTransmitSize(size);
      ok = manager_->ServerInit(session, type, encrypt, compress, channelObject_, ready, poll);
    }
    if (!ok) TraceMessage("CommunicationVDP - Initialize channel connection failed");
  }
  if (ok && !(name_ && std::strcmp(name_, "PING") == 0)) {
    state_ = kCommunicationRunning;
    ok = RequestClientInfo(ready);
    if (ok) {
      SetReconnectAttempts(settings ? settings->GetDwordDefault(kSection, "CommunicationMaxReconnect", 1)
                                    : 1);
    } else {
      TraceMessage("CommunicationVDP - Unable to retrieve client information");
    }
  }
  if (own) ReleaseConfig(own);
  if (!ok) Close();
  TraceMessage("CommunicationVDP - Virtual channel open %s", ok ? "OK" : "FAILED");
  return ok;
}

void CCommunicationVDP::Close() {
  if (state_ == kCommunicationRunning) state_ = kCommunicationStopping;
  CloseChannel();
  CCommunicationWTS::Close();
}

void CCommunicationVDP::CloseChannel() {
  if (!manager_ && !channelObject_) return;
  TraceMessage("CommunicationVDP - Close ...");
  // The channel object must outlive an exchange that another thread runs.
  for (u32 i = 0; i < kBusyWaits && IsSending(); ++i) OsSleep(kBusyWaitMs);
  if (manager_) {
    manager_->ServerExit(sessionId_, channelObject_);
    TraceMessage("CommunicationVDP - Channel manager server stopped");
  }
  delete channelObject_;
  channelObject_ = nullptr;
  delete manager_;
  manager_ = nullptr;
  TraceMessage("CommunicationVDP - Channel objects deleted");
  TraceMessage("CommunicationVDP - Close ... done");
}

bool CCommunicationVDP::TransmitChunks(const u8* request, u32 length, u8* response, u32* responseLength,
                                       u32 timeout, bool* close) {
  if (close) *close = false;
  const u32 capacity = *responseLength;
  *responseLength = 0;
  if (!LockSend()) return false;
  u32 received = capacity;
  const bool ok = channelObject_ && channelObject_->Transmit(request, length, response, &received, timeout);
  *responseLength = ok ? received : 0;
  if (!ok && close) *close = true;
  UnlockSend();
  return ok;
}

bool CCommunicationVDP::IsChannelClosed() { return channelObject_ == nullptr; }

bool CCommunicationVDP::Ping(u32 count, u32 size, u32 timeout) {
  return channelObject_ && channelObject_->Ping(count, size, timeout);
}

bool CCommunicationVDP::ParseVdpArguments(CConfig* config, u32* session, char* channelName, u32 nameSize,
                                          u32* type, bool* encrypt, bool* compress, u32* ready, u32* poll) {
  channelMode_ = GetChannelMode(config);
  char selector[kCommunicationAlternativeSize] = {};
  ArgumentSelector(selector, sizeof selector);
  char value[kCommunicationAlternativeSize];
  const char* bad = nullptr;
  if (channelName && nameSize) channelName[0] = 0;
  if (ArgumentOption("name", value, sizeof value) && (!channelName || std::strlen(value) >= nameSize)) {
    bad = "name";
  } else if (channelName) {
    StrCopyN(channelName, value, nameSize - 1);
  }
  *type = kVdpChannelTcpRaw;
  *encrypt = false;
  *compress = false;
  *ready = kVdpDefaultReady;
  *poll = kVdpDefaultPoll;
  if (!bad && ArgumentOption("type", value, sizeof value) && !ParseChannelType(value, type)) bad = "type";
  if (!bad && ArgumentOption("encrypt", value, sizeof value) && !ParseOptionBool(value, encrypt))
    bad = "encrypt";
  if (!bad && ArgumentOption("compress", value, sizeof value) && !ParseOptionBool(value, compress))
    bad = "compress";
  if (!bad && ArgumentOption("ready", value, sizeof value) && !ParseOptionNumber(value, ready)) bad = "ready";
  if (!bad && ArgumentOption("poll", value, sizeof value) && !ParseOptionNumber(value, poll)) bad = "poll";
  if (bad) {
    TraceMessage("Communication%s - Bad option '%s'", typeName_, bad);
    return false;
  }
  if (!SelectSession(selector, session)) return false;
  TraceMessage("CommunicationVDP - Channel name:     %s", channelName ? channelName : "");
  TraceMessage("CommunicationVDP - Channel type:     %s", TypeWord(*type));
  TraceMessage("CommunicationVDP - Channel encrypt:  %s", OnOff(*encrypt));
  TraceMessage("CommunicationVDP - Channel compress: %s", OnOff(*compress));
  TraceMessage("CommunicationVDP - Channel ready:    %u", *ready);
  TraceMessage("CommunicationVDP - Channel poll:     %u", *poll);
  return true;
}

bool CCommunicationVDP::ParseChannelType(const char* text, u32* type) {
  if (!text || !type) return false;
  for (const TypeRow& row : kTypes) {
    if (StrCompareNoCase(text, row.word) == 0) {
      *type = row.type;
      return true;
    }
  }
  return false;
}
