/*
 * Relays the calls of several interfaces that arrive over one connection. Load binds each slot by
 * loading the process-wide wrapper of that interface and setting it as the relay of an embedded
 * serializer. HandleCall then reads the call number from the frame, and Dispatch picks the
 * embedded serializer by the number's high byte. When a call ends in the combined failure and the
 * window station name has changed since it was stored in desktop_, the wrappers are reconnected
 * and the call is run once more. Four-byte frames are no calls but queries for client information.
 */
#include "faces/WrapperCombined.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/SerializeCSP.h"
#include "rpc/SerializeKSP.h"
#include "rpc/SerializePKCS11.h"
#include "rpc/SerializePlugin.h"
#include "rpc/SerializeRTK.h"

namespace {

constexpr char kSection[] = "Service";
constexpr u32 kDefaultMaxTransmit = 0x20000;
constexpr u32 kClientInfoAll = 0xFFFFFFFF;
constexpr u32 kFailedReply = 8;
constexpr u32 kRtkFunctionFailed = 6;  // CKR_FUNCTION_FAILED

// The fields are put together byte by byte, so neither alignment nor the byte order of the host
// matters: 05 00 02 00 reads as 0x00020005.
u32 ReadLe32(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}
void WriteLe32(u8* at, u32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}

// The reply is two 32-bit fields, zero and then the failure code. HandleCall recognises it by
// exactly this length and code, so the two must change together. Without room for 8 bytes nothing
// is written and the result is false.
bool FailedReply(u8* out, u32* outLength, u32 capacity) {
  if (!out || capacity < kFailedReply) return false;
  WriteLe32(out, 0);
  WriteLe32(out + 4, kCombinedFailure);
  *outLength = kFailedReply;
  return true;
}

// The wire form of the client information: [tag][length][value] for each
// entry that is kept; or one entry's raw bytes.
bool ClientInfoQuery(u32 index, u8* out, u32* outLength) {
  // On entry *outLength is the room in out, on success it becomes the number of bytes written.
  const u32 capacity = *outLength;
  if (index == 0 || index == 1) {
    u32 length = 0;
    if (!ChannelClientInfoGet(static_cast<u8>(index), out, capacity, &length)) return false;
    *outLength = length;
    return true;
  }
  if (index != kClientInfoAll) return false;
  u32 used = 0;
  for (u8 type = 0; type <= 1; ++type) {
    u8 value[kChannelInfoMaxLength];
    u32 length = 0;
    // An entry that is absent or empty is left out, so the answer may have zero bytes and still
    // succeed.
    if (!ChannelClientInfoGet(type, value, sizeof value, &length) || length == 0) continue;
    // Each entry takes two bytes more than its value: values of 3 and 5 bytes use 5 and then 12 in
    // all. One that does not fit fails the whole query rather than cutting the list short.
    if (used + 2 + length > capacity) return false;
    out[used] = type;
    out[used + 1] = static_cast<u8>(length);
    std::memcpy(out + used + 2, value, length);
    used += 2 + length;
  }
  *outLength = used;
  return true;
}

}  // namespace

CWrapperCombined::CWrapperCombined()
    : pkcs11_(std::make_unique<CSerializePKCS11>()),
      csp_(std::make_unique<CSerializeCSP>()),
      ksp_(std::make_unique<CSerializeKSP>()),
      plugin_(std::make_unique<CSerializePlugin>()),
      rtk_(std::make_unique<CSerializeRTK>()) {}

CWrapperCombined::~CWrapperCombined() { Unload(); }

CSerialize* CWrapperCombined::Embedded(Slot slot) const {
  switch (slot) {
    case kPkcs11:
      return pkcs11_.get();
    case kCsp:
      return csp_.get();
    case kKsp:
      return ksp_.get();
    case kPlugin:
      return plugin_.get();
    case kRtk:
      return rtk_.get();
    default:
      return nullptr;
  }
}

// These objects are shared by the process and not owned here. Null keeps Load from binding the
// slot.
CSerialize* CWrapperCombined::Wrapper(Slot slot) const {
  switch (slot) {
    case kPkcs11:
      return &WrapperPkcs11Get();
    case kCsp:
      return &WrapperCspGet();
    case kKsp:
      return &WrapperKspGet();
    case kPlugin:
      return &WrapperPluginGet();
    default:
      // The remote-token serializer is never bound.
      return nullptr;
  }
}

// Works in three steps: load the shared wrapper, start the embedded serializer as a server without
// a function table, then make the wrapper its relay. The slot counts as bound only if all of them
// succeed.
bool CWrapperCombined::BindSlot(Slot slot, CConfig* config, bool withoutConnection) {
  bool loaded = false;
  switch (slot) {
    case kPkcs11:
      loaded = WrapperPkcs11Get().Load(config, false, false, false);
      break;
    case kCsp:
      loaded = WrapperCspGet().Load(config, false, false, false);
      break;
    case kKsp:
      loaded = WrapperKspGet().Load(config, false, false, false);
      break;
    case kPlugin:
      loaded = WrapperPluginGet().EnsureInitialized(false);
      break;
    default:
      return false;
  }
  if (!loaded) return false;
  // Listening with connections, a wrapper that works locally would only
  // answer failures on a connection that belongs to whoever serves the
  // interface (in this process: its own component).
  if (!withoutConnection && !Wrapper(slot)->IsRemote(false)) {
    TraceMessage("WrapperCombined - Not relayed '%s': the wrapper works locally", Wrapper(slot)->GetComponentName());
    return false;
  }
  bool initialised = false;
  switch (slot) {
    case kPkcs11:
      initialised = pkcs11_->InitializePkcs11(config, true, withoutConnection, nullptr);
      break;
    case kCsp:
      initialised = csp_->InitializeProvider(config, true, withoutConnection, nullptr);
      break;
    case kKsp:
      initialised = ksp_->InitializeProvider(config, true, withoutConnection, nullptr);
      break;
    case kPlugin:
      initialised = plugin_->InitializePlugin(config, true, withoutConnection, nullptr, nullptr);
      break;
    default:
      break;
  }
  return initialised && Embedded(slot)->SetRelay(Wrapper(slot));
}

// One bound slot is enough for success, and calls for the others get the failure reply. A second
// Load while loaded returns false and changes nothing.
bool CWrapperCombined::Load(CConfig* config, bool withoutConnection, bool requireDesktopName) {
  if (loaded_) return false;
  bool any = false;
  for (int i = kPkcs11; i < kSlots; ++i) {
    const Slot slot = static_cast<Slot>(i);
    bound_[i] = Wrapper(slot) && BindSlot(slot, config, withoutConnection);
    any = any || bound_[i];
  }
  // The remote-token serializer serves unbound: without a table behind it
  // every call fails.
  rtk_->InitializeWithTable(config, true, true, nullptr);
  // The number only switches the replay on or off: with 5, as with 1, a failed call is repeated
  // once.
  replay_ = GetConfigNumber(config, kSection, "CommunicationMaxReconnect", 1) != 0;
  SetMaxTransmitSize(GetConfigNumber(config, kSection, "MaxTransmitSize", kDefaultMaxTransmit));
  // This object receives without a transport of its own.
  loaded_ = any && Initialize(config, true, true);
  desktop_ = GetDesktopName();
  // loaded_ is already true here, which makes Unload take its full path and release the bound
  // slots.
  if (loaded_ && desktop_.empty() && requireDesktopName) {
    TraceMessage("WrapperCombined - Failed to retrieve Session Id");
    Unload();
    return false;
  }
  TraceMessage("WrapperCombined - Load %s (%s)", loaded_ ? "OK" : "FAILED", DesktopText());
  return loaded_;
}

std::string CWrapperCombined::GetDesktopName() {
  char* name = GetWinStationName();
  std::string text = name ? name : "";
  std::free(name);
  // The stored and the current name both come through here, so names are compared by their first
  // 63 characters.
  if (text.size() > 63) text.resize(63);
  return text;
}

bool CWrapperCombined::OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength) {
  // The length alone marks a query; its four bytes are the index of the entry wanted.
  if (frame && length == 4 && reply && replyLength) return ClientInfoQuery(ReadLe32(frame), reply, replyLength);
  return CSerialize::OnReceive(frame, length, reply, replyLength);
}

bool CWrapperCombined::HandleCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  if (!frame || length < 4 || !outLength) return false;
  // The call number is the first two bytes, low byte first: 03 02 gives 0x0203, which Dispatch
  // sends to the CSP serializer.
  lastCall_ = static_cast<u32>(frame[0]) | static_cast<u32>(frame[1]) << 8;
  std::vector<u8> copy;
  // Taken before the first pass, so the replay has the frame as received even if its buffer is
  // reused for the reply.
  if (replay_) copy.assign(frame, frame + length);
  const u32 capacity = *outLength;
  bool handled = Dispatch(lastCall_, frame, length, out, outLength);
  // The length is tested first, so the code is read only from a reply that has all 8 bytes.
  if (handled && !copy.empty() && *outLength == kFailedReply && ReadLe32(out + 4) == kCombinedFailure &&
      !desktop_.empty()) {
    const std::string current = GetDesktopName();
    if (!current.empty() && current != desktop_) {
      TraceMessage("WrapperCombined - Desktop name changed: '%s' '%s'", desktop_.c_str(), current.c_str());
      // A successful Reconnect also stores the new name. The result of the second pass is returned
      // as it is, even if it is a failure again.
      if (Reconnect(false)) {
        *outLength = capacity;
        handled = Dispatch(lastCall_, copy.data(), static_cast<u32>(copy.size()), out, outLength);
      }
    }
  }
  return handled;
}

bool CWrapperCombined::Dispatch(u32 callNumber, const u8* frame, u32 length, u8* out, u32* outLength) {
  // Kept because the target may change *outLength before it fails, while the failure reply needs
  // the full room.
  const u32 capacity = *outLength;
  CSerialize* target = nullptr;
  switch (callNumber >> 8) {
    case 0x1:
      target = pkcs11_.get();
      break;
    case 0x2:
      target = csp_.get();
      break;
    case 0x7:
      target = ksp_.get();
      break;
    case 0x3:
      target = plugin_.get();
      break;
    case 0x8:
      // Nothing stands behind it: every call fails.
      if (!out || capacity < kFailedReply) return false;
      WriteLe32(out, 0);
      WriteLe32(out + 4, kRtkFunctionFailed);
      *outLength = kFailedReply;
      return true;
    default:
      TraceMessage("WrapperCombined - Unknown command 0x%.4X", callNumber);
      return FailedReply(out, outLength, capacity);
  }
  // The remote-token case has returned above, so the last alternative can only be the plugin.
  const Slot slot = target == pkcs11_.get() ? kPkcs11 : target == csp_.get() ? kCsp : target == ksp_.get() ? kKsp : kPlugin;
  // An unbound slot and a target that returns false end alike, in the combined failure, which lets
  // HandleCall consider a replay.
  if (bound_[slot] && target->HandleCall(frame, length, out, outLength)) return true;
  *outLength = capacity;
  return FailedReply(out, outLength, capacity);
}

bool CWrapperCombined::Reconnect(bool retry) {
  if (!loaded_) return false;
  TraceMessage("WrapperCombined - Reload needed (%s)", DesktopText());
  bool ok = true;
  // Reconnect stands before "&& ok" so that each remote wrapper is tried even after another one
  // failed.
  if (bound_[kPkcs11] && WrapperPkcs11Get().IsRemote(true)) ok = WrapperPkcs11Get().Reconnect(retry) && ok;
  if (bound_[kCsp] && WrapperCspGet().IsRemote(true)) ok = WrapperCspGet().Reconnect(retry) && ok;
  if (bound_[kKsp] && WrapperKspGet().IsRemote(true)) ok = WrapperKspGet().Reconnect(retry) && ok;
  if (bound_[kPlugin] && WrapperPluginGet().IsRemote(true)) ok = WrapperPluginGet().Reconnect(retry) && ok;
  // After a failure the old name stays, so the next failing call sees the difference again and
  // makes another attempt.
  if (ok) desktop_ = GetDesktopName();
  TraceMessage("WrapperCombined - Reload %s (%s)", ok ? "OK" : "FAILED", DesktopText());
  return ok;
}

void CWrapperCombined::Unload() {
  if (!loaded_) {
    // Load starts this serializer even when no slot could be bound, so it is released on this path
    // as well.
    rtk_->Unload();
    return;
  }
  for (int i = kPkcs11; i < kSlots; ++i) {
    const Slot slot = static_cast<Slot>(i);
    if (!bound_[i]) continue;
    // The shared wrapper itself is unloaded, which affects its other users in this process too.
    if (CSerialize* wrapper = Wrapper(slot)) wrapper->Unload();
    Embedded(slot)->Unload();
    bound_[i] = false;
  }
  rtk_->Unload();
  CSerialize::Unload();
  loaded_ = false;
  TraceMessage("WrapperCombined - Released (%s)", DesktopText());
  desktop_.clear();
}
