// Enrolment from the logon tile: a certificate issued to the token before
// logon, by the enrolment library of the install folder (the file-name key,
// "lra" and ".so"), driven through its function table; the state machine of
// one enrolment and the progress display it shows.
//
// Configuration read ([CredentialProvider]): "EnrollCommand" (the command
// the library runs), "ProgressName", "ProgressInfo" and "ProgressInfo"
// followed by a display name (";" lists of texts).
//
// Log tag "Credential".
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/Types.h"

class CConfig;
class CLoad;
struct CertificateRecord;
struct LogonTokenContext;
namespace host {
struct CK_FUNCTION_LIST;
}

// The enrolment library's table ("EnrollFunctionList", no argument):
// entry 0 opens a session, 1 closes it, 3 runs the enrolment command, 4
// asks whether a stage (0 or 1) is complete, 5 whether the enrolment
// failed, 6 reads a named datum (a null buffer asks for its size). Entries
// 2 and beyond 6 are not used.
using EnrollFunctionListFn = void* const* (*)();
using EnrollOpenFn = void* (*)(host::CK_FUNCTION_LIST* functions, CConfig* config, const char* section,
                               u32 slotId, const char* serialNumber);
using EnrollCloseFn = void (*)(void* session, u32 flags);
using EnrollRunFn = u32 (*)(void* session, const char* command, const char* unblockCode, const char* user,
                            const char* pin);
using EnrollStageFn = i32 (*)(void* session, u32 stage, u32 flags);
using EnrollFailedFn = i32 (*)(void* session, u32 flags);
using EnrollDataFn = i32 (*)(void* session, const char* name, u8* buffer, u32* size);
constexpr u32 kEnrollEntries = 7;

enum EnrollState : u32 {
  EnrollNone = 0,
  EnrollStarted = 1,
  EnrollRunning = 2,
  EnrollAccepted = 3,
  EnrollFirstStage = 4,
  EnrollFetching = 5,
  EnrollDone = 6,
  EnrollFailed = 7,
  EnrollUnavailable = 8,
};

struct EnrollSession {
  CLoad* library = nullptr;
  bool loadFailed = false;  // final for the record
  void* const* functions = nullptr;
  void* session = nullptr;
  std::atomic<bool> finished{false};
  std::atomic<bool> cancel{false};
  std::atomic<u32> state{EnrollNone};
  char* unblockCode = nullptr;
  char* user = nullptr;
  char* pin = nullptr;
  CertificateRecord* certificate = nullptr;
};

// Makes the record on first use and loads the library; true when there is
// a record whose library is usable.
bool EnrollOpen(LogonTokenContext* context, const char* serialNumber, EnrollSession** session);
// True when the record's library is loaded (a failed load is not retried).
bool EnrollLoad(EnrollSession* session, LogonTokenContext* context, CConfig* config, const char* section,
                const char* serialNumber);
// Logs in with the PIN and runs the enrolment to its end: 0 when the
// certificate came, else the failing PKCS#11 code (the login's, with the
// token flags in *tokenFlags; 1 when cancelled; 6 for a missing record or
// text).
CK_RV EnrollStart(EnrollSession* session, LogonTokenContext* context, const char* unblockCode, const char* user,
                  const char* pin, u32* tokenFlags);
CK_RV EnrollWait(EnrollSession* session);
CK_RV EnrollStep(EnrollSession* session, u32 step, bool* finished);
// From another thread: asks the wait to stop and waits a bounded time for it.
void EnrollCancel(EnrollSession* session);
u32 EnrollGetState(const EnrollSession* session);
CertificateRecord* EnrollGetCertificate(const EnrollSession* session);
void EnrollRelease(EnrollSession* session);
void EnrollFree(EnrollSession* session);

// The progress display "ProgressName": count -1 hides it, a count up to 999
// shows text number textIndex of the name's "ProgressInfo" list; nothing
// without a display name.
void CredentialShowProgress(i32 count, const char* name, u32 textIndex);
// The command line of CredentialShowProgress, empty when none is run.
std::string CredentialProgressCommand(i32 count, const char* name, u32 textIndex);

// The tile's external dialog process: the unique name its commands address
// and whether its process still runs (set by whoever started it). Shared,
// so that a record whose process outlives the close stays valid for those
// still holding it.
struct CredentialDialog {
  std::string unique;
  std::atomic<bool> running{false};
};
// "-url " + command + " -unique " + the dialog's name, and " -timeout " with
// the timeout when it is not 0; empty without a dialog or command.
std::string CredentialDialogCommandLine(const CredentialDialog* dialog, const char* command, u32 timeout);
// Runs that command in this process; false when there is none to run.
bool CredentialDialogCommand(const CredentialDialog* dialog, const char* command, u32 timeout);
// Sends "stop", waits a bounded time while the process runs and lets go of
// this holder's reference.
void CredentialDialogClose(std::shared_ptr<CredentialDialog>* dialog);
