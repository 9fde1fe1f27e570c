// Which service components a run of the service host starts, and which
// components every other process reaches in the service: bit i of a mask
// stands for component i. A face whose component is in the client mask and
// does not run in its own process sends its calls to the service.
//
// Configuration read here:
//   [Service]  ActiveUser (default 0x11F00), ActiveSystem (default 3),
//              ActiveClient (a number; default the union of both),
//              WaitRunning (milliseconds, default 0)
#pragma once

#include "core/Types.h"

class CConfig;

enum ServiceComponent : u32 {
  kComponentTrace = 0,
  kComponentCache = 1,
  kComponentPkcs11 = 2,
  kComponentCsp = 3,
  kComponentKsp = 4,
  kComponentPlugin = 5,
  kComponentRtk = 6,
  kComponentCombined = 7,
  kComponentEvent = 8,
  kComponentTaskbar = 9,
  kComponentToken = 10,
  kComponentCertificate = 11,
  kComponentNetControl = 12,
  kComponentTsRegister = 13,
  kComponentCrypt = 14,
  kComponentScs = 15,
  kComponentWatch = 16,
};
constexpr u32 kServiceComponentCount = 17;
// A mask that was computed but names no component.
constexpr u32 kServiceMaskNone = 0x20000;
constexpr u32 kServiceDefaultUserMask = 0x11F00;
constexpr u32 kServiceDefaultSystemMask = 3;

// "Unknown" outside 0..16.
const char* ComponentName(u32 index);
// False for an unknown name (letter case ignored).
bool ComponentIndex(const char* name, u32* index);

// A mask text: "0x" and hexadecimal digits, else a list of component names
// separated by "," (blanks before a name skipped, unknown names ignored).
u32 ServiceParseMask(const char* text);
// The filter with its conditions given: 1 (Trace only) in an unsafe
// location; 0x20000 for a non-zero mask (else 0) while setup runs or the
// no-service switch is on; else the mask.
u32 ServiceFilterMaskWith(u32 mask, bool locationSafe, bool setupRunning, bool noService);
// The filter with this process's conditions; an unsafe location is
// reported once with a banner.
u32 ServiceFilterMask(u32 mask);
// "ActiveUser" (user) or "ActiveSystem", filtered.
u32 ServiceReadActiveMask(bool user, CConfig* config);
// "ActiveClient", else the union of both active masks; filtered.
u32 ServiceReadClientMask(CConfig* config);
// The component's bit in this process's client mask, computed on the first
// call and filtered again on every call.
bool ServiceIsClientComponent(u32 index);
// The same against the given configuration, uncached.
bool ServiceIsClientComponentIn(u32 index, CConfig* config);
// The running mask of this process.
bool ServiceIsComponentRunning(u32 index);
void ServiceSetComponentRunning(u32 index, bool running);
// The switch of the plug-in object that empties every mask.
void ServiceSetNoService(bool on);
