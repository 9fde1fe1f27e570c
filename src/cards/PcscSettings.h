// The process-wide side of the PC/SC readers: the settings of section
// "SmartCardReader PCSC", the count of PC/SC users that decides when the
// library may be unloaded, context reuse, reader listing (directly or from
// the plug-and-play notification thread) and the wait for the service.
#pragma once

#include <atomic>

#include "core/ThreadSignal.h"
#include "core/Types.h"
#include "system/PcscTypes.h"

class CConfig;
class CLoadPCSC;
struct OsThread;

constexpr u32 kPcscModeEnabled = 0x1;
constexpr u32 kPcscModeAllowUnload = 0x2;
constexpr u32 kPcscModeCheckPinPad = 0x10;
constexpr u32 kPcscModeForceNotification = 0x20;
constexpr u32 kPcscModeReuseContext = 0x40;
constexpr u32 kPcscModeReuseListContext = 0x80;
constexpr u32 kPcscModeExclusive = 0x100;
constexpr u32 kPcscModeSingleConnection = 0x200;
constexpr u32 kPcscModeSkipNotification = 0x400;
constexpr u32 kPcscModeStayConnected = 0x800;
constexpr u32 kPcscModeUnknownPresent = 0x1000;

// The pseudo reader of plug-and-play notifications.
constexpr const char* kPcscPnpReader = "\\\\?PnP?\\Notification";

struct PcscState {
  std::atomic<u32> userCount{0};
  std::atomic<u32> mode{0};
  u32 scope = 0;
  u32 disposition = 0;
  u32 stateTimeout = 0;  // milliseconds
  std::atomic<bool> notification{false};
  u16 pinPadLanguage = 0;
  bool waitService = true;
  PcscContext reusedContext = 0;
  PcscContext reusedListContext = 0;
  OsThread* notificationThread = nullptr;
  std::atomic<bool> notificationStarted{false};
  std::atomic<bool> notificationRunning{false};
  // Told after notification, notificationStarted or notificationRunning
  // changed, so that the waits for the notification thread end with it.
  CThreadSignal notificationChanged;
  std::atomic<i64> nextRecovery{0};
  char* checkInfoAllow = nullptr;  // owned
  char* checkInfoDeny = nullptr;   // owned
};

PcscState& PcscGetState();
// The PC/SC loader every reader of this layer calls: the process-wide one.
CLoadPCSC& PcscLoader();
namespace pcsc_internal {
// Replaces the loader (null: the process-wide one); for tests only.
void SetLoader(CLoadPCSC* loader);
}  // namespace pcsc_internal
inline bool PcscModeOn(u32 bit) { return (PcscGetState().mode.load() & bit) != 0; }

void LoadPcscSettings(CConfig* config, bool notificationAllowed);
void PcscShutdown();
bool IsPcscEnabled();
bool PcscAcquire();
void PcscRelease();
u32 EstablishContext(PcscContext* context, const char* implementation);
u32 ReleaseContext(PcscContext context, bool force, const char* implementation);
// NUL-separated names closed by an extra NUL into the buffer; *length in:
// its size, out: the bytes used (0 for none). 0, 6 or 0x30.
CK_RV ListReaders(char* buffer, u32* length, const char* implementation);
void SetNotifiedReaderList(const char* names, u32 length);
CK_RV GetNotifiedReaderList(char* buffer, u32* length);
void StartNotificationThread();
void StopNotificationThread();
bool WaitService();
// "leave", "reset", "unpower", "eject" or "unknown".
const char* PcscDispositionName(u32 disposition);
