/*
 * Serves requests that arrive over Remote Desktop virtual channels, as an add-in loaded by the
 * client. The exported entry function copies the client's function table and registers the
 * configured channel names; the connected event then opens the channels, each with a server object
 * of its own. Incoming chunks are gathered into a message, handed to that server object, and the
 * reply is written back from a pool of response areas. An area stays taken until the client
 * reports its write as complete or cancelled. All of this rests on a single state object, whose
 * open count pairs the connected and disconnected events.
 */
#include "faces/WtsAddin.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "faces/WrapperCombined.h"
#include "rpc/ChannelClientInfo.h"
#include "system/OsModule.h"
#include "system/Registry.h"

namespace {

constexpr const char* kSection = "Service";
constexpr u32 kHandshakeLength = 4;
constexpr u32 kMaxNameItem = 255;

// An openHandle of 0 marks a channel that is not open. The receive buffer holds maxTransmit bytes,
// of which the first accumulated ones belong to the message being gathered.
struct WtsChannel {
  std::unique_ptr<CWrapperCombined> server;
  u32 openHandle = 0;
  std::unique_ptr<u8[]> receive;
  u32 accumulated = 0;
  bool handshake = false;
};

// One reply buffer of the pool. While inUse is set it belongs to one message, from the processing
// to the end of the write.
struct WtsResponseArea {
  std::unique_ptr<u8[]> buffer;
  u32 length = 0;
  bool inUse = false;
};

// The lock guards the taking and giving back of areas only. It exists just while the channels are
// open, and a null lock tells the area functions that there is no pool.
struct WtsAddinState {
  WtsEntryPoints entry{};
  void* initHandle = nullptr;
  WtsChannelDef definitions[kWtsMaxChannels] = {};
  u32 channelCount = 0;
  WtsChannel channels[kWtsMaxChannels];
  u32 openCount = 0;
  u32 areaCount = 0;
  u32 maxTransmit = 0;
  std::unique_ptr<WtsResponseArea[]> areas;
  std::unique_ptr<std::mutex> lock;
  bool detail = false;
};

WtsAddinState& State() {
  static WtsAddinState* state = new WtsAddinState;  // the client may call after static destructors
  return *state;
}

void CloseChannels();

bool OpenChannels() {
  WtsAddinState& s = State();
  // Opens are counted: a second one only raises the count to 2, and the channels close when the
  // count is back at 0.
  if (s.openCount) {
    ++s.openCount;
    return true;
  }
  // Set before the work starts, so that on failure CloseChannels goes from 1 to 0 and really
  // releases whatever was opened up to then.
  s.openCount = 1;
  CConfig* config = GetConfig();
  bool ok = config != nullptr;
  if (ok) {
    s.lock.reset(new (std::nothrow) std::mutex);
    ok = s.lock != nullptr;
  }
  if (ok) {
    if (TraceIsMessageOn()) s.detail = config->GetBoolDefault(kSection, "Debug", false);
    // The pool is allocated up front: with the defaults, 16 areas of 0x10000 bytes take 1 MiB, and
    // each channel adds a receive buffer of the same size.
    s.areaCount = config->GetDwordDefault(kSection, "ChannelMemoryCount", 16);
    s.maxTransmit = config->GetDwordDefault(kSection, "ChannelMaxTransmit", 0x10000);
    const bool stopUnknown = config->GetBoolDefault(kSection, "ChannelStopUnknownName", false);
    ChannelClientInfoPrepare();
    ChannelClientInfoSetNumber(kChannelInfoMaxTransmit, s.maxTransmit);
    if (s.areaCount) {
      s.areas.reset(new (std::nothrow) WtsResponseArea[s.areaCount]);
      ok = s.areas != nullptr;
    }
    for (u32 i = 0; ok && i < s.areaCount; ++i) {
      // A maximum of 0 still allocates one byte, so the pointer is usable. ReceiveData compares
      // against maxTransmit itself and then refuses every chunk that is not empty.
      s.areas[i].buffer.reset(new (std::nothrow) u8[s.maxTransmit ? s.maxTransmit : 1]());
      ok = s.areas[i].buffer != nullptr;
    }
    for (u32 i = 0; ok && i < s.channelCount; ++i) {
      WtsChannel& channel = s.channels[i];
      auto server = std::unique_ptr<CWrapperCombined>(new (std::nothrow) CWrapperCombined);
      // With ChannelStopUnknownName a failed load ends the opening of all channels. Without it
      // only this channel is left out; its handle stays 0, so no event is matched to it.
      if (!server || !server->Load(config, true, stopUnknown)) {
        if (stopUnknown) ok = false;
        continue;
      }
      channel.receive.reset(new (std::nothrow) u8[s.maxTransmit ? s.maxTransmit : 1]());
      if (!channel.receive) continue;
      channel.server = std::move(server);
      u32 handle = 0;
      if (!s.entry.open || s.entry.open(s.initHandle, &handle, s.definitions[i].name, WtsOpenEvent) != 0) {
        TraceMessage("WTS - Failed to open channel index %u '%s'", i, s.definitions[i].name);
        ok = false;
        break;
      }
      // Each opening starts a new conversation, so the handshake has to be made again and
      // leftovers of an earlier message are dropped.
      channel.openHandle = handle;
      channel.handshake = false;
      channel.accumulated = 0;
      TraceMessage("WTS - Channel index %u opened '%s'", i, s.definitions[i].name);
    }
  }
  if (config) ReleaseConfig(config);
  if (!ok) CloseChannels();
  return ok;
}

void CloseChannels() {
  WtsAddinState& s = State();
  if (!s.openCount) return;
  if (--s.openCount) return;
  for (u32 i = 0; i < s.channelCount; ++i) {
    WtsChannel& channel = s.channels[i];
    // The handle is closed before the server object and the receive buffer that its events would
    // use are released.
    if (channel.openHandle && s.entry.close) s.entry.close(channel.openHandle);
    channel.openHandle = 0;
    channel.server.reset();
    channel.receive.reset();
    channel.accumulated = 0;
    TraceMessage("WTS - Channel index %u closed '%s'", i, s.definitions[i].name);
  }
  s.areas.reset();
  s.areaCount = 0;
  s.maxTransmit = 0;
  s.lock.reset();
  s.detail = false;
}

WtsChannel* FindChannel(u32 openHandle, u32* index) {
  WtsAddinState& s = State();
  // A handle of 0 ends the search at once; otherwise it would match the first channel that is not
  // open.
  for (u32 i = 0; openHandle && i < s.channelCount; ++i) {
    if (s.channels[i].openHandle == openHandle) {
      *index = i;
      return &s.channels[i];
    }
  }
  return nullptr;
}

// Hands out the first free area, or null if all are waiting for their writes or the channels are
// closed. The caller must give it back or pass it to a write.
WtsResponseArea* TakeResponseArea() {
  WtsAddinState& s = State();
  if (!s.lock) return nullptr;
  std::lock_guard<std::mutex> guard(*s.lock);
  for (u32 i = 0; i < s.areaCount; ++i) {
    if (!s.areas[i].inUse) {
      s.areas[i].inUse = true;
      return &s.areas[i];
    }
  }
  return nullptr;
}

void ReleaseResponseArea(void* area) {
  WtsAddinState& s = State();
  if (!s.lock || !area) return;
  std::lock_guard<std::mutex> guard(*s.lock);
  // Only an area of ours: the client hands back whatever pointer it holds.
  for (u32 i = 0; i < s.areaCount; ++i) {
    WtsResponseArea& own = s.areas[i];
    if (&own != area) continue;
    // Wipes the reply before the area is used again. The length is capped at the buffer's size.
    std::memset(own.buffer.get(), 0, own.length > s.maxTransmit ? s.maxTransmit : own.length);
    own.length = 0;
    own.inUse = false;
  }
}

// Gathers the chunks of one message and acts on the last one. The first-chunk flag drops whatever
// an unfinished message left behind.
void ReceiveData(WtsChannel& channel, const u8* chunk, u32 chunkLength, u32 totalLength, u32 flags) {
  WtsAddinState& s = State();
  if (!channel.server || !channel.receive) return;
  if (flags & kWtsChunkFirst) channel.accumulated = 0;
  // Added in 64 bits, because a 32-bit sum could wrap and pass the test. With a maximum of 65536,
  // 65000 bytes gathered and a chunk of 1600 make 66600, and the chunk is refused. It is then
  // missing from the sum, so the comparison with totalLength further down rejects the message.
  if (static_cast<u64>(channel.accumulated) + chunkLength > s.maxTransmit) {
    TraceMessage("WTS - Data %u bytes is too big (max %u bytes)", channel.accumulated + chunkLength,
                 s.maxTransmit);
    return;
  }
  if (chunkLength) {
    if (!chunk) return;
    std::memcpy(channel.receive.get() + channel.accumulated, chunk, chunkLength);
    channel.accumulated += chunkLength;
  }
  if (!(flags & kWtsChunkLast)) return;
  const u32 length = channel.accumulated;
  // After opening, complete messages are discarded until one of exactly 4 bytes arrives. That
  // message is not used up here: it goes on to the server object like those that follow.
  if (!channel.handshake) {
    if (length != kHandshakeLength) {
      TraceMessage("WTS - WARNING: Discarding stale data (%u bytes, expected %u for handshake)", length,
                   kHandshakeLength);
      channel.accumulated = 0;
      return;
    }
    channel.handshake = true;
    TraceMessage("WTS - Handshake validated");
  }
  if (length != totalLength) {
    TraceMessage("WTS - Bad data, expected %u bytes, got %u bytes", totalLength, length);
    return;
  }
  WtsResponseArea* area = TakeResponseArea();
  // With no free area this message is dropped without a reply; the channel stays open for the next
  // one.
  if (!area) {
    TraceMessage("WTS - No free response memory area, unable to process new data");
    return;
  }
  // Carries the buffer's capacity into OnReceive and the size of the reply out of it. A size of 0
  // means nothing is to be sent.
  area->length = s.maxTransmit;
  if (s.detail) TraceChannelBlob("WTS", false, channel.receive.get(), length);
  if (!channel.server->OnReceive(channel.receive.get(), length, area->buffer.get(), &area->length)) {
    TraceMessage("WTS - Process data failed");
    area->length = 0;
  }
  if (area->length) {
    if (s.detail) TraceChannelBlob("WTS", true, area->buffer.get(), area->length);
    // The area goes along as the write's user data and comes back in the write-complete or
    // write-cancelled event. Until then the client may still read the buffer, so a successful
    // write must not free it here. A missing write function counts as a failure.
    const u32 result = s.entry.write ? s.entry.write(channel.openHandle, area->buffer.get(), area->length, area) : 1;
    if (result != 0) {
      std::memset(area->buffer.get(), 0, area->length);
      area->length = 0;
      TraceMessage("WTS - Unable to write result to channel (%u)", result);
    }
  }
  if (!area->length) ReleaseResponseArea(area);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) i32 VirtualChannelEntry(WtsEntryPoints* entryPoints) {
  TraceMessage("WTS - Entry ...");
  WtsAddinState& s = State();
  CConfig* config = nullptr;
  // The size is tested before the table is copied, as a shorter one would be read past its end.
  // GetConfig comes last, so a configuration is held exactly when ok is true, and the block below
  // releases it.
  bool ok = entryPoints && entryPoints->size >= kWtsMinEntryPointsSize && (config = GetConfig()) != nullptr;
  if (ok) {
    s.entry = *entryPoints;
    u32 options = config->GetDwordDefault(kSection, "ChannelOptions", 0);
    if (!options) options = kWtsDefaultChannelOptions;
    std::string names;
    // Without a configured ChannelName the text of the process context's key serves as the list.
    if (char* text = config->GetStringDup(kSection, "ChannelName", ContextText(&ProcessContext::key), false)) {
      names = text;
      std::free(text);
    }
    s.channelCount = 0;
    // The index counts list items, not accepted channels, so a skipped name does not end the list.
    // An empty item does: "a;;b" yields only "a".
    for (u32 index = 0;; ++index) {
      char item[kMaxNameItem + 1] = {};
      if (!StrGetField(names.c_str(), ';', index, item, sizeof item) || !*item) break;
      // A name has to leave room for its terminating zero, which the memset of the definition
      // below supplies.
      if (std::strlen(item) >= kWtsChannelNameSize) {
        TraceMessage("WTS - Channel name '%s' skipped (name too big, max %u characters allowed)", item,
                     kWtsChannelNameSize - 1);
        continue;
      }
      if (s.channelCount >= kWtsMaxChannels) {
        TraceMessage("WTS - Channel name '%s' skipped (max %u allowed)", item, kWtsMaxChannels);
        continue;
      }
      WtsChannelDef& def = s.definitions[s.channelCount++];
      std::memset(&def, 0, sizeof def);
      std::memcpy(def.name, item, std::strlen(item));
      def.options = options;
    }
    ok = s.channelCount > 0 && s.entry.init;
    if (ok) {
      // Only registers the names. The channels are opened later, when the connected event reaches
      // WtsInitEvent.
      const u32 result = s.entry.init(&s.initHandle, s.definitions, static_cast<i32>(s.channelCount), 1, WtsInitEvent);
      if (result != 0) {
        TraceMessage("WTS - Channel initialize failed (%u)", result);
        ok = false;
      } else {
        for (u32 i = 0; i < s.channelCount; ++i)
          TraceMessage("WTS - Channel index %u initialized '%s'", i, s.definitions[i].name);
      }
    }
    ReleaseConfig(config);
  }
  TraceMessage("WTS - Entry ... %s", ok ? "OK" : "FAILED");
  return ok ? 1 : 0;
}

// Of the events, only connected and disconnected change anything; the other known ones are just
// traced.
void WtsInitEvent(void*, u32 event, void*, u32) {
  TraceMessage("WTS - Initialize event ...");
  switch (event) {
    case kWtsEventInitialized: TraceMessage("WTS - Event 'INITIALIZED'"); break;
    case kWtsEventConnected:
      TraceMessage("WTS - Event 'CONNECTED'");
      OpenChannels();
      break;
    case kWtsEventV1Connected: TraceMessage("WTS - Event 'V1_CONNECTED'"); break;
    case kWtsEventDisconnected:
      TraceMessage("WTS - Event 'DISCONNECTED'");
      CloseChannels();
      break;
    case kWtsEventTerminated: TraceMessage("WTS - Event 'TERMINATED'"); break;
    case kWtsEventRemoteControlStart: TraceMessage("WTS - Event 'REMOTE_CONTROL_START'"); break;
    case kWtsEventRemoteControlStop: TraceMessage("WTS - Event 'REMOTE_CONTROL_STOP'"); break;
    default: break;
  }
  TraceMessage("WTS - Initialize event ... DONE");
}

// The meaning of data depends on the event: for received data it is the chunk, for a finished or
// cancelled write it is the response area that ReceiveData passed as user data.
void WtsOpenEvent(u32 openHandle, u32 event, void* data, u32 dataLength, u32 totalLength, u32 dataFlags) {
  WtsAddinState& s = State();
  u32 index = 0;
  WtsChannel* channel = FindChannel(openHandle, &index);
  if (!channel) {
    TraceMessage("WTS - Channel missing (0x%.8X)", openHandle);
    return;
  }
  if (s.detail) TraceMessage("WTS - Channel index %u", index);
  switch (event) {
    case kWtsEventDataReceived:
      if (s.detail) TraceMessage("WTS - Event 'DATA_RECEIVED'");
      ReceiveData(*channel, static_cast<const u8*>(data), dataLength, totalLength, dataFlags);
      break;
    case kWtsEventWriteComplete:
    case kWtsEventWriteCancelled:
      if (s.detail)
        TraceMessage(event == kWtsEventWriteComplete ? "WTS - Event 'WRITE_COMPLETE'" : "WTS - Event 'WRITE_CANCELLED'");
      ReleaseResponseArea(data);
      break;
    default: break;
  }
}

// Writes or removes the key under which the Remote Desktop client looks for the current user's
// add-ins. The result of an installation depends on the library path alone; the two switches after
// it are not checked.
bool WtsSetupAddin(bool install) {
  std::string key = "SOFTWARE\\Microsoft\\Terminal Server Client\\Default\\Addins\\";
  key += ContextText(&ProcessContext::productName);
  OsHandle root = RegistryParseRoot("HKEY_CURRENT_USER");
  if (!install) return RegistryDelete(root, key.c_str(), nullptr) == 0;
  char path[260] = {};
  if (!OsGetLibraryPath(path, sizeof path)) return false;
  const bool named = RegistrySetValue(root, key.c_str(), "Name", 1, path, static_cast<u32>(std::strlen(path))) == 0;
  RegistrySetDword(root, key.c_str(), "View Enabled", 1);
  RegistrySetDword(root, key.c_str(), "Horizon Enabled", 1);
  return named;
}

void TraceChannelBlob(const char* tag, bool isReply, const u8* data, u32 length) {
  if (!data || !length) return;
  std::string text = isReply ? "RESP " : "DATA ";
  text += std::to_string(length);
  text += " 0x";
  const size_t at = text.size();
  // Two digits per byte and one place more for the encoder's terminator, which the second resize
  // cuts off again: 3 bytes get 7 places and keep 6.
  text.resize(at + 2 * static_cast<size_t>(length) + 1);
  HexEncode(data, length, &text[at], static_cast<u32>(text.size() - at));
  text.resize(at + 2 * static_cast<size_t>(length));
  TraceMessage("%s - Blob %s", tag, text.c_str());
}

u32 WtsOpenCount() { return State().openCount; }
u32 WtsChannelCount() { return State().channelCount; }
// The pointer leads into the shared state, so a new run of the entry function changes what it
// shows. An index out of range gives null.
const WtsChannelDef* WtsChannelDefinition(u32 index) {
  return index < State().channelCount ? &State().definitions[index] : nullptr;
}
// CloseChannels lowers the count by one at a time, hence the loop. The entry points are cleared
// last because closing still calls through them.
void WtsResetForTest() {
  WtsAddinState& s = State();
  while (s.openCount) CloseChannels();
  s.channelCount = 0;
  s.initHandle = nullptr;
  s.entry = {};
}
