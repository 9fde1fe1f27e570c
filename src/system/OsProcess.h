// Operating-system facade: starting programs, waiting for them, finding and
// enumerating processes, and running work as the user of a session.
//
// Programs start with posix_spawn and an argument vector, never through a
// shell: the arguments text is split by the Windows command-line rules, so
// that a quoted argument with blanks arrives as one argv entry. A bare
// program name (no separator) is looked for only in the absolute folders of
// PATH, never in the current directory.
//
// Process ids are 32-bit; 0 means none, or the current process where a
// function says so. The "handle" of a started process is its id: children
// that nobody waits for are reaped by the next process call of the facade.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

// The exit code of a process that is still running.
constexpr u32 kOsStillActive = 259;

// Starts a program (null: the first word of the arguments). Logs the masked
// arguments first; does nothing unless the program or the arguments are
// longer than one character. With wait seconds, waits at most that long.
// Show and full-screen have no meaning without a window system. Elevated
// starts need the system account (euid 0); elsewhere they fail with
// ERROR_ELEVATION_REQUIRED, as no password prompt exists here.
bool OsCreateProcess(const char* program, const char* arguments, u32 waitSeconds, bool show, bool elevate,
                     bool fullScreen, u32* processId);
// The same with the exit code of a waited start (kOsStillActive when the
// wait ended first or there was no wait).
bool OsCreateProcessEx(const char* program, const char* arguments, u32 waitSeconds, bool show, bool elevate,
                       bool fullScreen, u32* processId, u32* exitCode);
// OsCreateProcess hidden, not elevated, not full screen, no process id.
bool OsRunProgram(const char* program, const char* arguments, u32 waitSeconds);
// Starts a program as the interactive user of a session ("WinStation\Desktop",
// a WinStation name alone, or null for this process's session). Only the
// system account can do so; elsewhere the desktop shell would have to start
// it, and that route is recorded in the shell stand-in log and fails.
bool OsCreateUserProcess(const char* sessionDesktop, const char* program, const char* arguments,
                         u32 waitSeconds, bool fullScreen, u32* processId);
bool OsCreateUserProcessEx(const char* sessionDesktop, const char* program, const char* arguments,
                           u32 waitSeconds, bool fullScreen, u32* processId, u32* exitCode);
// The window-station name of this process's session for the above, as a new
// heap text (null when unknown); the helpers above the facade answer it.
using OsWinStationSource = char* (*)();
void OsSetWinStationSource(OsWinStationSource source);
// The source's answer (a new heap text), null without a source.
char* OsGetWinStationName();
// A program started with pipes on its standard input and output (standard
// error stays this process's); null when it could not be started.
struct OsPipeProcess;
OsPipeProcess* OsStartPipeProcess(const char* program, const char* arguments);
// Writes all bytes; false once the program no longer reads.
bool OsPipeWrite(OsPipeProcess* process, const char* data, u32 length);
// The next line without its "\n"; false at the end of the output, after
// the milliseconds, or for a line longer than the most.
bool OsPipeReadLine(OsPipeProcess* process, u32 timeoutMs, u32 maxLength, std::string* line);
// Closes both pipes and waits at most the seconds for the program to end,
// then ends it hard; what was read and not handed out is wiped.
void OsEndPipeProcess(OsPipeProcess* process, u32 seconds);
// The terminal of this process's standard descriptors, if any.
bool OsGetTerminalName(char* buffer, u32 size);
// Opens a target with the desktop shell. There is no shell here yet: the
// request is recorded in "<machine state root>/shell/open.log" and the call
// fails.
bool OsShellOpen(const char* target, bool wait, bool show);

// The sessions are those of the platform profile: one session (id 1,
// active) named by the profile's WinStation. With a name the session of
// exactly that name, without one the first active session.
bool OsFindSession(const char* winStation, u32* sessionId);
// The interactive user of a session: the environment variable
// VEMOX_SESSION_USER, else "SessionUser" of the profile's [Platform]
// section. False when the session or its user is not found.
bool OsGetSessionUser(const char* winStation, char* buffer, u32 size);
// The SID text of the logged-on user: in the system account the user of
// the first active session, elsewhere the process's own account. False
// when there is none.
bool OsGetUserSidText(char* buffer, u32 size);
// Runs the callback on this thread while its effective user and groups are
// those of the session's user (the system account may take any user, other
// accounts only themselves); true when the callback ran.
bool OsRunAsSessionUser(const char* winStation, void* context, void (*callback)(void* context));

// The callback receives the object, the id and the program path, and
// answers true to go on. Processes whose path cannot be read are skipped.
using OsProcessCallback = bool (*)(void* context, u32 processId, const char* path);
void OsEnumProcesses(void* context, OsProcessCallback callback);
// The first process whose program path equals the text (ASCII case
// ignored) or, for a text without separator, whose file name does; 0 when
// none.
u32 OsFindProcessId(const char* pathOrName);
// Program path of a process (0: the host program).
bool OsGetProcessPath(u32 processId, char* buffer, u32 size);
bool OsGetProcessName(u32 processId, char* buffer, u32 size);
// Parent of a process (0: this one); 0 when not found.
u32 OsGetParentProcessId(u32 processId);
bool OsIsProcessRunning(u32 processId);
// The process runs with this process's effective user as its real and
// effective user.
bool OsIsProcessOfCurrentUser(u32 processId);
// Ends the process hard (SIGKILL); true also when it is gone already.
bool OsTerminateProcess(u32 processId);
// Open descriptors and resident memory in whole MiB of a process (0: this
// one); both 0 first; true when either was read.
bool OsGetProcessUsage(u32 processId, u32* handleCount, u32* memoryMb);
// Waits while the process runs, at most the seconds, in steps of 299 ms.
// True when it has ended; a child of this process is reaped and its exit
// code stored (128 + the signal number when a signal ended it; processes
// that are not children of this one report 0).
bool OsWaitForProcess(u32 processId, u32 seconds, u32* exitCode = nullptr);

// The process runs as the system account: effective uid 0.
bool OsIsSystemAccount();
// This process runs within a graphical session of its own (a display is
// named in its environment): windows it starts appear there.
bool OsHasOwnDesktop();

// An arguments text split by the Windows command-line rules (blanks and
// tabs separate words; double quotes group; 2n backslashes before a quote
// give n and the quote toggles, 2n+1 give n and a literal quote; "" inside
// quotes is a literal quote).
std::vector<std::string> OsSplitArguments(const char* text);
// The program file a start would run: a text with a separator as it is
// ('\' made '/'), a bare name from the absolute folders of PATH; false when
// there is none.
bool OsResolveProgram(const char* program, std::string* path);
