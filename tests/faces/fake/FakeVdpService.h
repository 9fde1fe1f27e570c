// A stand-in of the Horizon VDP service library ("vdpService.so") for the
// plug-in tests: a server side (opened by VDPService_ServerInit2) and a
// client side (the record a test hands to VDPService_PluginInit) joined in
// one process. Notifications queue up and run when either side polls (or
// the test pumps), as the host calls its sinks on its own threads.
#pragma once

#include <cstdint>

#include "faces/VdpHost.h"

constexpr int kFakeVdpServer = 0;
constexpr int kFakeVdpClient = 1;

struct FakeVdpSideState {
  int32_t connection;      // what connectionState answers (default 2)
  uint32_t objectOptions;  // what objectOptions answers (default 0x400800)
  uint32_t createOptions;  // the options of the last object created
  uint32_t sideKind;       // the kind of the last side channel asked for
  char sideName[40];
  uint32_t connects;
  uint32_t disconnects;
  uint32_t objectsCreated;
  uint32_t objectsDestroyed;
  uint32_t registered;  // sinks registered now
};

struct FakeVdpState {
  FakeVdpSideState side[2];
  uint32_t refuse[64];   // interface numbers the host refuses (non-zero)
  bool noObjectOptions;  // the channel object interface lacks objectOptions
  bool refuseInvoke;
  bool abortRequests;  // requests end with an abort instead of done
  bool dropRequests;   // requests are never answered
  bool failServerInit;
  int32_t protocol;  // what the protocol query answers
  uint32_t serverInits;
  uint32_t serverExits;
  uint32_t lastSession;
  char lastChannel[40];
  uint32_t messagesCreated;
  uint32_t messagesDestroyed;  // by the plug-in or by the host after delivery
  uint32_t messagesOptioned;   // created in the optioned form
  uint32_t lastMessageOptions;
  uint32_t invokes;
  bool noStreamMode;  // the service channel interface lacks the stream data mode
};

// The stream data mode: the host reads the plug-in's frames from its end
// of a socket pair and hands them to the client object as numbered
// commands; the client's numbered answers go back as frames. What a
// hostile host does instead is set here.
struct FakeVdpStreamOptions {
  bool manual;         // the test reads and writes the frames itself
  uint32_t delay;      // milliseconds before an answer is written
  uint32_t chunk;      // an answer is written in pieces of this many bytes (0 whole)
  uint32_t pad;        // bytes added to an answer's block
  uint32_t command;    // answers carry this command (0 the client's)
  bool silent;         // requests are read and never answered
  bool staleFirst;     // a copy with the previous sequence goes ahead of each answer
};

// Frame layout of the stand-in: "VSDM", the whole size, the sequence, the
// command (32-bit little-endian each), then the block.
constexpr uint32_t kFakeVdpStreamHeader = 16;

extern "C" {
// The host library's own server functions.
__attribute__((visibility("default"))) bool VDPService_ServerInit2(uint32_t session, const char* name,
                                                                   VdpInterfaceRecord* record,
                                                                   void** instance);
__attribute__((visibility("default"))) bool VDPService_ServerExit2(uint32_t session);
__attribute__((visibility("default"))) bool VDPService_GetQueryInterface(const char* name,
                                                                         VdpInterfaceRecord* record);
// Back to a fresh host: no sinks, objects or queued notifications.
__attribute__((visibility("default"))) FakeVdpState* FakeVdpReset();
__attribute__((visibility("default"))) FakeVdpState* FakeVdpGetState();
__attribute__((visibility("default"))) void FakeVdpClientRecord(VdpInterfaceRecord* record);
__attribute__((visibility("default"))) void* FakeVdpInstance(int side);
// Changes a side's connection state and tells its sink.
__attribute__((visibility("default"))) void FakeVdpSetConnection(int side, int32_t state);
// Sends a message from one side's object to the other's (the host owns it
// after the call); false without both objects.
__attribute__((visibility("default"))) bool FakeVdpInject(int from, const char* named, uint32_t numbered,
                                                          const VdpVariant* params, int count);
// The return values of the last message delivered to the side, copied
// (free them with the variant interface's clear).
__attribute__((visibility("default"))) int FakeVdpLastReturns(int side, VdpVariant* values, int capacity);
__attribute__((visibility("default"))) void FakeVdpStreamSetup(const FakeVdpStreamOptions* options);
// Request frames read by the host; the build options of the last one.
__attribute__((visibility("default"))) uint32_t FakeVdpStreamFrames(uint32_t* lastOptions);
// A frame into out (the size, 0 when it does not fit).
__attribute__((visibility("default"))) uint32_t FakeVdpStreamFrame(uint32_t sequence, uint32_t command,
                                                                   const uint8_t* data, uint32_t size,
                                                                   uint8_t* out, uint32_t capacity);
// Writes raw bytes to the plug-in's socket; false without stream mode.
__attribute__((visibility("default"))) bool FakeVdpStreamWrite(const uint8_t* bytes, uint32_t size);
// In manual mode: the next request frame (its block size, -1 when none
// came within the time).
__attribute__((visibility("default"))) int32_t FakeVdpStreamRead(uint32_t timeout, uint32_t* sequence,
                                                                 uint32_t* command, uint8_t* block,
                                                                 uint32_t capacity);
// Ends the stream mode: the host's reader has stopped when it returns.
__attribute__((visibility("default"))) void FakeVdpStreamStop();
// The client's process of a remote session in another process: serves the
// socket that the session's stand-in dials when VEMOX_FAKE_VDP_PEER names
// it. Its messages and its stream reach this process's client object.
__attribute__((visibility("default"))) bool FakeVdpServePeer(const char* path);
// Ends the serving; the session's connections are closed when it returns.
__attribute__((visibility("default"))) void FakeVdpStopPeer();
// Runs the queued notifications; the count run.
__attribute__((visibility("default"))) int FakeVdpPump();
}
