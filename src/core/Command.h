// The entry of every tool and auxiliary-process run: one command line,
// redirected and defaulted by the configuration, checked against the
// command policy and handed to the module that owns its command word.
//
// Configuration read here:
//   [Command]          NameAllow, NameDeny, RequireSystem (';' lists of
//                      wildcard patterns of command names, without dash),
//                      Default (the command line of an empty command)
//   [Command Redirect] numbered entries 'prefix,replacement'
#pragma once

#include "core/Types.h"

class CConfig;

// Exported from the library: the host executables and other copies of the
// library enter here. 0 when nothing ran (also without a process context).
extern "C" __attribute__((visibility("default"))) u32 EntryAdmin(void* window, void* instance,
                                                                 const char* commandLine, i32 show);

// Redirection, policy and the dispatch table; the command's result.
u32 DispatchCommand(void* window, void* instance, const char* commandLine, i32 show);

// Applies "Command Redirect" and "Default" to the command line (the pointer
// may be changed to the new text, which is also handed out in *allocated for
// the caller to free with std::free; null when nothing was allocated), sets
// the process role for "-service system" and "-service user" and answers
// whether the policy lets the command run.
bool RedirectCommand(const char** commandLine, char** allocated);

// The command policy of section "Command" of the configuration (null: no
// lists). A blocked command is traced with "BLOCKED".
bool IsCommandAllowed(CConfig* config, const char* commandLine);

// The line begins with "-install", "-uninstall" or "-setup" (letter case
// significant).
bool IsSetupCommand(const char* commandLine);

// "-url ...": starts the dialog host (or calls the dialog library) with the
// whole line. 0 when one ran, else 6.
u32 UrlCommand(const char* commandLine);

// The longest command name the policy takes; longer names are blocked.
constexpr u32 kCommandNameMax = 11;
// Command lines of this many characters or more are blocked.
constexpr u32 kCommandLineMax = 16384;
// Result of a command word whose handler this build does not have.
constexpr u32 kCommandNotAvailable = 50;  // ERROR_NOT_SUPPORTED
// Result of a command word that no table has.
constexpr u32 kCommandUnknown = 87;  // ERROR_INVALID_PARAMETER
// The failure of a handler without a code of its own.
constexpr u32 kCommandFailed = 1;  // ERROR_INVALID_FUNCTION

// A tool command that fails says so in one line on standard error, which
// names the command and its result ("Command '-token' failed:
// CKR_PIN_INCORRECT (0xA0)."); a success says nothing. A handler may add
// why (no secret in it), or mark a result that is an answer, not a failure
// (a condition that does not hold), so that no line is written. Both hold
// for the command running on the calling thread.
void CommandSetReason(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CommandSetAnswered();
// The reason for an unknown subcommand: its first word behind the command.
void CommandSetUnknownSubcommand(const char* rest);

// The PKCS#11 commands ("-token", "-login", "-logout") run in the PKCS#11
// layer above this floor, which registers them here; until then they
// answer as not available. Each handler gets the text behind its word.
using Pkcs11CommandHandler = u32 (*)(void* window, const char* rest);
struct Pkcs11CommandHandlers {
  Pkcs11CommandHandler token = nullptr;
  Pkcs11CommandHandler login = nullptr;
  Pkcs11CommandHandler logout = nullptr;
  // The name of a PKCS#11 result for the failure line.
  const char* (*resultName)(u32 result) = nullptr;
};
// Null withdraws; the table must stay valid while registered.
void CommandRegisterPkcs11(const Pkcs11CommandHandlers* handlers);

// The handler of a command word that a higher floor brings: the window,
// the whole line and the text behind the word. It answers 0, or
// kCommandFailed (1) on failure so that the exit code shows it; a word
// whose entry takes the handler's result may answer its own values.
using CommandHandler = u32 (*)(void* window, const char* line, const char* rest);
// Fills the handler of a word of the dispatch tables (the first table, then
// the PKCS#11 table), named as the tables name it ("-service", a trailing
// blank may be left out, letter case ignored). Null withdraws. False for a
// word no table has or one whose handler is built in.
bool CommandRegister(const char* word, CommandHandler handler);

// The command word of the dispatch tables that the line matches (the first
// table, then the PKCS#11 table), or null when none does. For tools and tests.
const char* CommandMatchWord(const char* commandLine);
