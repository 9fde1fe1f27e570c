// Where finished trace lines go: the trace service or a trace file (which
// may hand its lines to the desktop agent), written at once by the caller
// or queued for the one writer thread ("UseCache"). The file is renamed to
// its ".bak" copy when it grows beyond "MaxSize" megabytes.
#pragma once

#include "core/Types.h"

class CSettingsSource;
struct ContextTraceSettings;

// Holds the trace lock (global lock 14) for its scope. When the lock cannot
// be had the caller goes on without it, as with any disabled lock.
class CTraceLock {
 public:
  CTraceLock();
  ~CTraceLock();
  CTraceLock(const CTraceLock&) = delete;
  CTraceLock& operator=(const CTraceLock&) = delete;

 private:
  bool held_;
};

// Makes the targets the sink of the trace front.
void TraceRegisterTargets();

// The trace service's client, which the agents bring: whether a trace
// service answers, one line sent to it, and the start-up lines written
// again once a service that had failed serves again. Until it is
// registered no service answers and every line goes to the file.
struct TraceServiceCalls {
  bool (*reachable)();
  bool (*send)(const char* line);
  void (*restartPending)();
};
// Null withdraws; the calls must stay valid while registered.
void TraceRegisterServiceCalls(const TraceServiceCalls* calls);

// Chooses the targets from a [Trace] "Path" text: a file path, "server",
// or "server <address>,<file path>"; null or empty switches both off.
void TraceSetPath(const char* text);
// Re-reads [Trace] "Path" (the per-user configuration first) and applies
// it; "none" or an empty value deletes the file and its ".bak" copy first.
void TraceReloadPath();
// The same with the two sources given (either may be null); with neither
// nothing is known and nothing changes.
void TraceReloadPathFrom(CSettingsSource* local, CSettingsSource* shared);

// The file path; valid until the next TraceSetPath.
const char* TraceGetPath();
// Copies the file path; false (empty buffer) when none is set or it does
// not fit.
bool TraceCopyPath(char* buffer, u32 size);
bool TraceIsFileOn();
bool TraceIsServiceOn();
void TraceClearService();
// The address given after "server ", empty when none.
const char* TraceGetServiceAddress();

// ".txt" or ".log" after the last ".", case ignored.
bool TraceIsLogFileName(const char* name);
// A log file name whose folder exists and is named like the key, "temp" or
// "tmp" (case ignored).
bool TraceIsPrivateFolder(const char* path);

// Moves the file to its ".bak" copy (an older copy is replaced), or deletes
// both.
void TraceRotateFile(bool deleteFile);
// Rotates the file when it exceeds the maximum size; the size is looked at
// at most once per 600 seconds.
void TraceCheckSize();

// [Trace] "MaxSize" in megabytes (0 means 100).
void TraceSetMaxSize(u32 megabytes);
// [Trace] "UseCache": at most this many queued lines; 0 writes directly.
void TraceSetCacheSize(u32 lines);
u32 TraceGetCacheSize();
// [Trace] "RedirectAll", "RedirectOnFailure" and "BlockWriteOnFailure".
void TraceSetRedirectOptions(bool redirectAll, bool redirectOnFailure, u32 blockLimit);

// Hands every trace option of the context's settings to its setter (the
// numbers only when their key was present), then sets the path.
void TraceApplySettings(const ContextTraceSettings& settings);

// The queue (caller holds the trace lock for the first two).
void TraceQueueLine(const char* line);
// A queued line, newest first.
struct TraceQueueNode {
  TraceQueueNode* next;
  u32 length;
  char text[1];  // length + 1 bytes
};
// Takes the whole list (newest first) and the dropped count.
TraceQueueNode* TraceTakeQueue(u32* dropped);
void TraceFreeQueue(TraceQueueNode* list);
u32 TraceWriterThread(void* parameter);
// Switches queuing off, waits a bounded time for the writer to end and
// writes what it left behind.
void TraceStopQueue();
bool TraceWriterRunning();

// Stores the bytes as a data entry of that name in "~" + key + ".txt" beside
// the trace file (diagnostic mode only, fewer than 16,777,215 bytes).
void TraceDumpData(const char* name, const void* bytes, u32 length);

// Writes one line to the service or the file.
void TraceWriteTargets(const char* line, u32 length);
// Appends to the file; failure counts towards the block limit.
bool TraceAppendToFile(const char* line, u32 length);
// Where a line goes that the file target redirects (the desktop agent's
// window); true when it was taken. Null withdraws.
using TraceDesktopSender = bool (*)(const char* line, u32 length);
void TraceSetDesktopAgentSender(TraceDesktopSender sender);
u32 TraceGetWriteFailures();
