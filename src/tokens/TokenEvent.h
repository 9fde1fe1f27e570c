// Token event actions: the small command language that says what to do
// when something happens to a token. An action is a value line of section
// "Action" ("name command"); a list of names separated by ";" runs one
// after the other. A command starts with a keyword ("application ",
// "script ", "open ", "close ", "kill ", "lock", "self ", "self-force ",
// "sleep ", "wait ", "parallel ", "event ") chosen without regard to case.
//
// Placeholders are filled only after the command has been split into its
// words: each value becomes exactly one argument of the program or tool
// command and can add no option, no program and no further command; no
// command interpreter ever reads the line.
#pragma once

#include "core/Types.h"

struct TokenListEntry;
struct CertListEntry;

// Commands of this many characters or more are not run.
constexpr u32 kTokenEventCommandMax = 16384;

// The command text of the named action; with a buffer it is copied when
// shorter than the size. True when found (and copied).
bool TokenEventGetAction(const char* name, char* buffer, u32 size);
// Runs each action of the list (each name at most 63 characters, commands
// at most 255); the result of the last command run.
u32 TokenEventRunCommands(const char* actionList, TokenListEntry* entry, const CertListEntry* certificate,
                          const char* extra, const char* path, const char* uniqueId, const char* winStation);
u32 TokenEventRunCommandsShort(const char* actionList, TokenListEntry* entry,
                               const CertListEntry* certificate, const char* extra, const char* winStation);
// One command with its placeholders; "{path}", "{uniqueid}" and
// "{wts:win-station-name}" are filled only when given.
u32 TokenEventRunCommand(const char* command, TokenListEntry* entry, const CertListEntry* certificate,
                         const char* extra, const char* path, const char* uniqueId, const char* winStation);
// One command as it stands (nothing is filled in).
u32 TokenEventExecute(const char* command);

// What the actions reach beyond the facade: the service's event component
// and the window and session stand-ins. A member left null makes its
// keyword log that it is not available and answer its failure.
struct TokenEventCalls {
  // Asks the service to run the action; true on success.
  bool (*requestEventAction)(const char* action, TokenListEntry* entry, const CertListEntry* certificate,
                             const char* extra, const char* uniqueId, bool wait, u32 timeout);
  // The first window whose title holds the text (any title for an empty
  // one) and, with a class, of that class; its owning process.
  bool (*findWindow)(const char* className, const char* title, u64* window, u32* processId);
  bool (*postClose)(u64 window);
  bool (*isWorkstationLocked)();
  bool (*lockWorkstation)();
  bool (*hasLogonCredential)();
};
// Merges the non-null members into the process-wide table.
void TokenEventRegisterCalls(const TokenEventCalls& calls);
// Empties the table; for tests.
void TokenEventClearCalls();
