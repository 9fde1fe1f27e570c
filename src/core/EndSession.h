// The end-session abort watch of the service and the session-change
// notifications of a window.
//
// When Windows asks a session to end and the end is then cancelled, nobody
// is told: only an event in the System log says so. The service keeps the
// (window station, user) pairs whose session is about to end, watches the
// System log on a thread of its own while any pair is listed, and raises
// the session event "SessionAbortEnd" of the service host for every window
// station of the user that such an event names.
#pragma once

#include "core/Types.h"

struct OsPeerIdentity;

// The session event of an aborted end of session ("SessionAbortEnd").
constexpr u32 kSessionAbortEnd = 0x80000003;
// The global lock of the item list and the watch thread's handle.
constexpr u32 kEndSessionLockIndex = 26;
// The match list while "EndSessionAbort" of section "Service" is not set.
constexpr const char* kEndSessionAbortDefault = "User32:3 1077 32768,3 1073 32768";

// One window station whose session is about to end, and its user (the
// text form of the user's security identifier).
struct EndSessionItem {
  char* winStation;
  char* user;
  EndSessionItem* next;
};

// What the service host and its watch component provide. Until they are
// registered no item is accepted and no session event is raised.
struct EndSessionServices {
  void* host = nullptr;  // handed back to ServiceSessionEvent
  bool (*WatchHasSessionAction)(u32 sessionEvent) = nullptr;
  void (*ServiceSessionEvent)(void* host, u32 sessionEvent, const char* winStation) = nullptr;
};
// Registers the functions (null removes them).
void EndSessionRegisterServices(const EndSessionServices* services);

// The remote-session functions behind the session-change notifications
// (WTSRegisterSessionNotification and WTSUnRegisterSessionNotification);
// without them every switch fails.
struct SessionNotificationFunctions {
  i32 (*WTSRegisterSessionNotification)(OsHandle window, u32 flags) = nullptr;
  i32 (*WTSUnRegisterSessionNotification)(OsHandle window) = nullptr;
};
void SessionNotificationRegister(const SessionNotificationFunctions* functions);

// The "endsession" request of this process itself: "start" window-station
// user, "stop" window-station, "stop-all", "scan" window-station user.
// 0, or 6 for an unknown, malformed or refused request. *reply is set to
// null.
u32 HelperEndSessionRequest(const char* request, char** reply);
// The same for a request that came over a connection: the peer may name
// only its own session and its own user; "stop-all" and other users'
// sessions are the system account's.
u32 HelperEndSessionRequestFrom(const OsPeerIdentity* peer, const char* request, char** reply);

// True when the item is (or already was) listed.
bool EndSessionAbortAdd(const char* winStation, const char* user);
// Unlinks the first item matching the given parts (null matches anything).
EndSessionItem* EndSessionAbortTake(const char* winStation, const char* user);
void EndSessionAbortFree(EndSessionItem* item);
// Adds the item and starts the watch thread when none watches; 0.
u32 EndSessionAbortStart(const char* winStation, const char* user);
// Adds the item, then reads the System log from its oldest record in the
// calling thread until the list is empty; 0.
u32 EndSessionAbortScan(const char* winStation, const char* user);
// Frees every item of the window station; 0.
u32 EndSessionAbortStop(const char* winStation);
// Frees every item and waits until the watch thread has ended; 0.
u32 EndSessionAbortStopAll();

// New text of the match list, or null when it is "none".
char* HelperGetEndSessionAbortList();
bool HelperIsEndSessionAbortEvent(u32 level, u32 eventId, u32 qualifiers, const char* provider);
// Raises "SessionAbortEnd" for each listed window station of the user and
// frees those items.
void EndSessionAborted(const char* user);

// Registers the window for the session-change notifications of its own
// session (on) or unregisters it; true when the call succeeded.
bool HelperSetSessionNotification(OsHandle window, bool on);
