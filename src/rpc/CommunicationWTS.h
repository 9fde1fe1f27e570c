// The client transport over a static virtual channel of a Windows remote
// desktop session: the session host writes a request frame into the
// channel and reads the response in channel chunks, each a
// CHANNEL_PDU_HEADER and its data, the last one flagged. Opening the
// channel selects the session, exchanges the client's name and frame limit
// (request FF FF FF FF), and a broken channel is reopened for the next
// attempt. The Horizon bridge, Citrix and Horizon service channels derive
// from it.
#pragma once

#include <memory>

#include "core/Types.h"
#include "rpc/Communication.h"

class CChannelReplies;
class CLoadWTS;

// The chunk header of static virtual channels.
constexpr u32 kChannelPduHeaderSize = 8;
constexpr u32 kChannelFlagLast = 0x2;
// Channel-mode bit 0: a session counts only when active, not merely
// connected.
constexpr u32 kChannelModeActiveOnly = 0x1;
constexpr u32 kChannelDefaultFlags = 3;
constexpr u32 kChannelReadTimeout = 999;
constexpr u32 kChannelNameSize = 64;
constexpr u32 kChannelSessionNameSize = 64;
// Session connect states of the session list.
constexpr u32 kSessionStateActive = 0;
constexpr u32 kSessionStateConnected = 1;
constexpr u32 kSessionStateAny = 0xFFFFFFFF;

// One item of the answer to the opening request: [u8 type][u8 length][value].
struct ChannelInfoItem {
  u8 type;
  u8 length;
  const u8* value;
};

// Walks the items while a whole one remains; returns how many whole items
// the bytes hold and hands each to the visitor (when given).
u32 ChannelInfoItemsParse(const u8* bytes, u32 length,
                          void (*visit)(void* context, const ChannelInfoItem& item), void* context);

// One chunk as a channel read returns it. False for 1 to 8 bytes (no whole
// header); an empty read is a chunk of no data that is not the last.
struct ChannelChunk {
  u32 totalLength;
  u32 flags;
  const u8* data;
  u32 dataLength;
};
bool ChannelChunkParse(const u8* bytes, u32 length, ChannelChunk* chunk);

class CCommunicationWTS : public CCommunication {
 public:
  CCommunicationWTS(const char* name, const char* arguments, bool trace);
  ~CCommunicationWTS() override;

  bool Connect(CConfig* config, bool listen, u32 size) override;
  void Close() override;
  void SetReconnectAttempts(u32 attempts) override;
  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override;

  virtual void CloseChannel();
  virtual bool Reconnect();
  // The response length is the capacity on entry and the bytes received on
  // return; close tells whether the channel broke (a time-out does not).
  virtual bool TransmitChunks(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout,
                              bool* close);
  virtual bool DefaultChannelName(CConfig* config, char* buffer, u32 size);
  virtual void* OpenChannel(u32 session, const char* channelName, u32 flags);
  virtual bool CloseChannelHandle(void* handle);
  virtual bool WriteChannel(void* handle, const u8* bytes, u32 length, u32* written);
  virtual bool ReadChannel(void* handle, u32 timeout, u8* buffer, u32 size, u32* read);
  virtual bool IsChannelClosed();
  virtual void FlushStale();
  virtual bool IsHandleValid(void* handle);
  virtual bool SelectSession(const char* selector, u32* session);
  // Enumerates the sessions and stops at the first that matches the name
  // (when one is given), else the id (when not all ones), else the state.
  virtual bool FindSession(u32* id, char* name, u32 nameSize, u32* state);
  virtual bool FindSessionByState(u32 state, u32* id);
  virtual bool FindSessionByName(const char* name, u32* id);
  // An owned text, or null.
  virtual char* GetSessionName(u32 id);
  virtual bool IsSessionActive(const char* sessionName);
  virtual bool RequestClientInfo(u32 timeout);
  virtual bool ParseClientInfo(const u8* bytes, u32 length);
  virtual bool ParseArguments(CConfig* config, u32* session, char* channelName, u32 nameSize, u32* flags);
  virtual bool ParseOptionBool(const char* value, bool* out);
  virtual bool ParseOptionNumber(const char* value, u32* out);
  virtual u32 GetChannelMode(CConfig* config);

  void* GetChannel() const { return channel_; }
  u32 GetReconnectAttempts() const { return reconnectAttempts_; }
  const char* GetSessionNameText() const { return sessionName_; }
  i32 GetRequestCounter() const { return requestCounter_; }

 protected:
  // The loader whose channel functions this transport uses.
  virtual CLoadWTS& ChannelLoader();
  // The selector and the options of the arguments: the option value of
  // the key (blanks removed), false when absent.
  bool ArgumentSelector(char* buffer, u32 size);
  bool ArgumentOption(const char* key, char* buffer, u32 size);

  void* channel_ = nullptr;
  // The replies of the channel, with those owed to earlier requests.
  std::unique_ptr<CChannelReplies> replies_;
  i32 requestCounter_ = 0;
  u32 reconnectAttempts_ = 0;
  char* sessionName_ = nullptr;
  u32 channelMode_ = 0;
};
