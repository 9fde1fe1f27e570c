// The Remote Desktop client add-in: on the machine where the cards are,
// the client loads this library and calls VirtualChannelEntry. The add-in
// declares up to four static channels, opens them when the session
// connects and hands every complete request to one combined dispatcher per
// channel, which relays it to this machine's agent or service; the reply
// goes back on the same channel. The first message of each opening must be
// the 4-byte client-information query.
//
// Log tag "WTS".
#pragma once

#include "core/Types.h"

// The published add-in interface of the Remote Desktop client.
constexpr u32 kWtsMaxChannels = 4;
constexpr u32 kWtsChannelNameSize = 8;
constexpr u32 kWtsDefaultChannelOptions = 0x34200000;
constexpr u32 kWtsMinEntryPointsSize = 40;

// Init events.
constexpr u32 kWtsEventInitialized = 0;
constexpr u32 kWtsEventConnected = 1;
constexpr u32 kWtsEventV1Connected = 2;
constexpr u32 kWtsEventDisconnected = 3;
constexpr u32 kWtsEventTerminated = 4;
constexpr u32 kWtsEventRemoteControlStart = 5;
constexpr u32 kWtsEventRemoteControlStop = 6;
// Open events.
constexpr u32 kWtsEventDataReceived = 10;
constexpr u32 kWtsEventWriteComplete = 11;
constexpr u32 kWtsEventWriteCancelled = 12;
// Chunk flags.
constexpr u32 kWtsChunkFirst = 0x1;
constexpr u32 kWtsChunkLast = 0x2;

struct WtsChannelDef {
  char name[kWtsChannelNameSize];
  u32 options;
};

using WtsInitEventFn = void (*)(void* initHandle, u32 event, void* data, u32 dataLength);
using WtsOpenEventFn = void (*)(u32 openHandle, u32 event, void* data, u32 dataLength, u32 totalLength,
                                u32 dataFlags);

struct WtsEntryPoints {
  u32 size;
  u32 protocolVersion;
  u32 (*init)(void** initHandle, WtsChannelDef* channels, i32 count, u32 version, WtsInitEventFn callback);
  u32 (*open)(void* initHandle, u32* openHandle, char* name, WtsOpenEventFn callback);
  u32 (*close)(u32 openHandle);
  u32 (*write)(u32 openHandle, void* data, u32 length, void* userData);
};

extern "C" i32 VirtualChannelEntry(WtsEntryPoints* entryPoints);

void WtsInitEvent(void* initHandle, u32 event, void* data, u32 dataLength);
void WtsOpenEvent(u32 openHandle, u32 event, void* data, u32 dataLength, u32 totalLength, u32 dataFlags);

// Registers (install) or removes the add-in for the current user.
bool WtsSetupAddin(bool install);

// Detail dump of one message: "<tag> - Blob DATA|RESP <length> 0x<hex>".
void TraceChannelBlob(const char* tag, bool isReply, const u8* data, u32 length);

// For tests: how many CONNECTED events are outstanding, the channels
// declared and the reset of the per-process state between cases.
u32 WtsOpenCount();
u32 WtsChannelCount();
const WtsChannelDef* WtsChannelDefinition(u32 index);
void WtsResetForTest();
