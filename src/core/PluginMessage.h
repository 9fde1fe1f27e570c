// Native messaging: the browser starts the host with "-plugin stdio" and
// exchanges frames of a 4-byte length (machine order) and a text of
// property commands ("getproperty", "setproperty", "enumproperty",
// "invoke") addressed to the scriptable plug-in object. "-plugin file"
// runs the same loop from one file into another. Also here: the ping-pong
// check of the remote-call channels and the "tpm" service request.
//
// Configuration read here:
//   [Plugin]  MaxMessageSize  the longest request accepted (bytes, default
//                             64 MiB); a longer frame ends the loop
//   [Service] Debug, PingPong ("start-size count", default "2048 256")
#pragma once

#include <cstdio>

#include "core/Types.h"

class CBuffer;

// The plug-in object lives in the browser floor above, which registers its
// entries here. Texts handed out are new (std::free).
struct PluginEntries {
  void* (*initialize)();
  void (*finalize)(void* plugin);
  // Null when the property has no value.
  char* (*getProperty)(void* plugin, const char* name);
  bool (*setProperty)(void* plugin, const char* name, const char* value);
  // The item of the list property at the decimal index; null or empty ends.
  char* (*enumProperty)(void* plugin, const char* name, const char* index);
  u32 (*invoke)(void* plugin, const char* name);
};
// Null withdraws; the table must stay valid while registered.
void PluginRegisterEntries(const PluginEntries* entries);
// The registered table, or null.
const PluginEntries* PluginGetEntries();

// The result code of "invoke" while no plug-in object is registered.
constexpr u32 kPluginNotAvailable = 50;  // ERROR_NOT_SUPPORTED
constexpr u32 kPluginDefaultMaxMessage = 64u << 20;

// Set while the message loop runs: the plug-in's site check then applies
// its level for unknown sites.
bool PluginIsNativeChannel();

// Runs until the input ends, fails or a frame cannot be handled.
void PluginMessageLoop(FILE* in, FILE* out, bool fileMode, bool verbose);
// "-plugin file -in request -out reply [-verbose]".
void PluginFileCommand(const char* arguments);
// The reply to one request, a new text in *reply; false for an empty or
// undecodable request. The request's buffer is decoded in place.
bool PluginProcessMessage(void* plugin, char* request, char** reply);
// Appends one command's reply; false when it could not be answered.
bool PluginProcessCommand(void* plugin, const char* verb, const char* name, const char* value, CBuffer* reply);
// The plug-in's names whose values are secret: the PINs and passwords,
// "Seed", "Key", "OneTimePassword", "TokenData", "Value", "Data", and the
// names beginning with "Cache", "PrivateData" or "Protected|".
bool PluginIsSecretName(const char* name);
// A copy of a command text in which the value of every command whose name
// names a secret ("pin", "password", the plug-in's secret names) reads
// "********", for dumps.
char* PluginMaskMessage(const char* text, u32 length);

// The ping-pong channels: 1 the cache service, 2 the PKCS#11 wrapper. A
// channel sends the block and puts the reply in its place.
constexpr u32 kPingPongCache = 1;
constexpr u32 kPingPongPkcs11 = 2;
using PingPongChannel = u32 (*)(u8* block, u32* length, u32 capacity);
void PingPongRegisterChannel(u32 kind, PingPongChannel channel);
// 0 when every exchange came back intact, 2 without memory, 6 on a damaged
// reply, 0x54 for another kind, else the channel's error.
u32 PingPongTest(u32 kind);

// "tpm" service requests go to the soft-token and virtual-smart-card
// command, which registers itself; until then they are not available.
using TpmCommandHandler = u32 (*)(const char* text, char** reply);
void TpmRegisterCommand(TpmCommandHandler handler);
u32 HelperTpmRequest(const char* request, char** reply);
