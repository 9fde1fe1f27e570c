// What the Horizon VDP service ("vdpService") offers a plug-in: the
// interface record, the interface tables asked for by identifier, the
// notification sinks a plug-in hands over, the RPC variants and the
// library's server functions. The layout is the one both ends of this
// library and the host stand-ins agree on.
#pragma once

#include "core/Types.h"

// The host's interface record: a context word and the query function,
// which fills the table of the interface named by its identifier text.
struct VdpInterfaceRecord {
  void* context;
  bool (*query)(void* context, const char* id, void* table);
};
static_assert(sizeof(VdpInterfaceRecord) == 16, "the host's 16-byte record");

// Identifiers: "A500A600-00nn-81E2-88C1-29A7D3A93A62" with the number nn.
constexpr u32 kVdpInterfaceIdSize = 40;
void VdpInterfaceId(u32 number, char (&id)[kVdpInterfaceIdSize]);

// Connection, channel and object states.
constexpr i32 kVdpStateUninitialized = -1;
constexpr i32 kVdpStateDisconnected = 0;
constexpr i32 kVdpStatePending = 1;
constexpr i32 kVdpStateConnected = 2;
constexpr i32 kVdpStateSideChannelPending = 3;
constexpr i32 kVdpStateSideChannelConnected = 4;

// Variant types.
constexpr u16 kVdpVariantEmpty = 0;
constexpr u16 kVdpVariantNumber = 19;
constexpr u16 kVdpVariantText = 30;
constexpr u16 kVdpVariantBlob = 65;

struct VdpVariant {
  u16 type;
  u16 reserved[3];
  union {
    u32 number;
    char* text;
    struct {
      u32 size;
      u8* data;
    } blob;
  };
};

// Object options and message options.
constexpr u32 kVdpObjectEncryption = 0x400000;
constexpr u32 kVdpObjectCompression = 0x800;
// Creation options of a channel object.
constexpr u32 kVdpCreateBase = 1;
constexpr u32 kVdpCreateCompress = 4;
constexpr u32 kVdpCreateEncrypt = 8;

// The sinks: a version word (1) and the callbacks; the user data is the
// plug-in's channel object.
struct VdpChannelSink {
  u32 version;
  void (*onConnectionStateChanged)(void* user, i32 first, i32 second);
  void (*onChannelStateChanged)(void* user, i32 first, i32 second);
  void (*onPeerChannelObjectCreated)(void* user, const char* name);
};
struct VdpObjectSink {
  u32 version;
  void (*onInvoke)(void* user, void* message);
  void (*onChannelObjectStateChanged)(void* user);
};
struct VdpRequestSink {
  u32 version;
  void (*onRequestDone)(void* user, u32 requestId, void* message);
  void (*onRequestAbort)(void* user, u32 requestId, bool byUser, i32 reason);
};

struct VdpServiceChannelTable {
  void (*poll)();
  bool (*registerSink)(void* instance, const VdpChannelSink* sink, void* user, u32* cookie);
  bool (*unregisterSink)(u32 cookie);
  bool (*connect)(void* instance);
  bool (*disconnect)(void* instance);
  i32 (*connectionState)(void* instance);
  // -1 none, 0 PCoIP, 1 Blast.
  i32 (*protocol)();
};

struct VdpChannelObjectTable {
  bool (*createObject)(void* instance, const char* name, const VdpObjectSink* sink, void* user, u32 options,
                       void** object);
  bool (*destroyObject)(void* object);
  i32 (*objectState)(void* object);
  bool (*createMessage)(void* object, void** message);
  bool (*createMessageEx)(void* object, u32 options, void** message);
  bool (*destroyMessage)(void* message);
  bool (*invoke)(void* object, void* message, const VdpRequestSink* sink, void* user, u32* requestId);
  bool (*requestSideChannel)(void* object, u32 kind, const char* name);
  // Newer interfaces only (null in the older ones).
  bool (*objectOptions)(void* object, u32* options);
};

struct VdpChannelContextTable {
  bool (*getCommand)(void* message, u32* command);
  bool (*setCommand)(void* message, u32 command);
  bool (*getNamedCommand)(void* message, char* name, u32 size);
  bool (*setNamedCommand)(void* message, const char* name);
  i32 (*paramCount)(void* message);
  bool (*appendParam)(void* message, const VdpVariant* value);
  // The host copies the value into the variant; clear it afterwards.
  bool (*getParam)(void* message, i32 index, VdpVariant* value);
  bool (*getReturn)(void* message, i32 index, VdpVariant* value);
  bool (*appendReturn)(void* message, const VdpVariant* value);
};

struct VdpVariantTable {
  void (*init)(VdpVariant* value);
  void (*clear)(VdpVariant* value);
  bool (*setNumber)(VdpVariant* value, u32 number);
  bool (*setText)(VdpVariant* value, const char* text);
  bool (*setBlob)(VdpVariant* value, u32 size, const u8* data);
};

// The interfaces a plug-in only needs to find.
struct VdpOpaqueTable {
  void* entries[8];
};

// The server functions of the host library.
using VdpServerInitFn = bool (*)(u32 session, const char* channelName, VdpInterfaceRecord* record,
                                 void** instance);
using VdpServerExitFn = bool (*)(u32 session);
using VdpGetQueryInterfaceFn = bool (*)(const char* name, VdpInterfaceRecord* record);
