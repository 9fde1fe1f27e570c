#include "system/LoadVVC.h"

#include <mutex>

#include "platform/RemoteSession.h"

namespace {

// The bridge's names in binding order; the table places follow.
constexpr const char* kNames[] = {
    "VDP_GetSDKVersion",       "VDP_IsViewSession",        "VDP_QuerySessionInformationW",
    "VDP_RegisterSessionNotification", "VDP_UnRegisterSessionNotification", "VDP_VirtualChannelOpen",
    "VDP_VirtualChannelOpenEx", "VDP_VirtualChannelClose", "VDP_VirtualChannelRead",
    "VDP_VirtualChannelWrite", "VDP_FreeMemory",
};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true, true, true};

// The bound bridge functions in binding order.
struct Bound {
  void* entries[11];
};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformVdpBridgeFunctions(&count);
    return LoadBuiltinLibrary{kVvcLibraryName, functions, count};
  }();
  return &library;
}

}  // namespace

// Not in the lists: the bridge is looked for once per process.
CLoadVVC::CLoadVVC() : CLoadWTS(false) { SetFallback(true); }

CLoadVVC::~CLoadVVC() { CLoadVVC::Unload(); }

bool CLoadVVC::Resolve() {
  if (IsNotTried()) {
    // The bridge is a product of its own: only where it is installed.
    if (PlatformRemoteProductInstalled("horizon")) {
      LoadRegisterBuiltin(Builtin());
    } else {
      LoadUnregisterBuiltin(Builtin());
    }
  }
  Bound bound{};
  if (!ResolveTable(kVvcLibraryName, kNames, &bound, kMandatory)) return false;
  // Only the call that bound the bridge fills the tables and hands over.
  if (bound.entries[0] == nullptr) return IsLoaded();
  extra_.VDP_GetSDKVersion = reinterpret_cast<u32 (*)()>(bound.entries[0]);
  extra_.VDP_IsViewSession = reinterpret_cast<i32 (*)(u32)>(bound.entries[1]);
  void* const places[11] = {nullptr,           bound.entries[2], nullptr,          bound.entries[3],
                            bound.entries[4],  bound.entries[5], bound.entries[6], bound.entries[7],
                            bound.entries[8],  bound.entries[9], bound.entries[10]};
  SetFunctions(places);
  if (VDP_IsViewSession(kWtsCurrentSession)) {
    CLoadWTS& wts = LoadWTS();
    // A session loader not tried yet binds its own functions at first use.
    if (wts.IsLoaded()) wts.SetFunctions(places);
  }
  return IsLoaded();
}

void CLoadVVC::Unload() {
  CLoadWTS::Unload();
  extra_ = Extra{};
}

u32 CLoadVVC::VDP_GetSDKVersion() { return Call(extra_.VDP_GetSDKVersion, u32{0}); }

i32 CLoadVVC::VDP_IsViewSession(u32 session) { return Call(extra_.VDP_IsViewSession, i32{0}, session); }

CLoadVVC& LoadVVC() {
  // Never destroyed: a channel transport of a static wrapper may still send
  // its last call while the process exits.
  static CLoadVVC* loader = new CLoadVVC;
  return *loader;
}
