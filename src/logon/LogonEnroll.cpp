/*
 * Runs one enrolment through a library loaded at run time and shows its progress by helper
 * commands. EnrollOpen makes the record and opens a library session, EnrollStart stores the texts
 * and logs in to the token, and EnrollWait then calls EnrollStep about once a second until the
 * certificate is there, something fails or another thread cancels. The atomic state, cancel and
 * finished fields link that thread with the waiting one. The dialog functions at the end do not
 * use the record.
 */
#include "logon/LogonEnroll.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Memory.h"
#include "core/HelperRun.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "faces/Pkcs11HostAbi.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonTokenContext.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/Certificate.h"
#include "system/Load.h"
#include "system/OsError.h"
#include "system/OsFolder.h"

// The module's own export (faces/Pkcs11Exports.cpp).
extern "C" host::CK_RV C_GetFunctionList(host::CK_FUNCTION_LIST** list);

namespace {

constexpr CK_RV kFailed = CKR_FUNCTION_FAILED;
constexpr CK_RV kNoCertificate = 2;
constexpr const char* kSection = "LRA";
constexpr const char* kProgress = "Enroll";
constexpr u32 kPassSleepMs = 333;
constexpr u32 kCancelWaits = 10;
constexpr u32 kCancelWaitMs = 99;
constexpr i32 kMaxProgressCount = 999;
constexpr u32 kDialogCloseWaits = 5;
constexpr u32 kDialogCloseWaitMs = 99;

// Null without a loaded library or for an empty table slot, so callers test the result. Nothing
// checks F against the index: the pair must follow the table described in the header.
template <typename F>
F Entry(const EnrollSession* s, u32 index) {
  return s && s->library && s->functions ? reinterpret_cast<F>(s->functions[index]) : nullptr;
}

u32 Run(EnrollSession* s, const char* command) {
  auto run = Entry<EnrollRunFn>(s, 3);
  return run ? run(s->session, command, s->unblockCode, s->user, s->pin) : static_cast<u32>(kFailed);
}

// Without this table entry both stages count as complete and the certificate is fetched at once;
// without its own entry, HasFailed reports no failure.
bool StageComplete(EnrollSession* s, u32 stage) {
  auto query = Entry<EnrollStageFn>(s, 4);
  return !query || query(s->session, stage, 1) != 0;
}

bool HasFailed(EnrollSession* s) {
  auto query = Entry<EnrollFailedFn>(s, 5);
  return query && query(s->session, 0) != 0;
}

// Refuses a size of 0 or above 1 MiB (1u << 20 is 1048576) before allocating, and a second answer
// larger than the buffer. The earlier certificate is freed after the new bytes have arrived, so a
// failed read keeps it.
bool FetchCertificate(EnrollSession* s) {
  auto data = Entry<EnrollDataFn>(s, 6);
  u32 size = 0;
  if (!data || !data(s->session, "Certificate", nullptr, &size) || size == 0 || size > (1u << 20)) return false;
  std::vector<u8> der(size);
  if (!data(s->session, "Certificate", der.data(), &size) || size == 0 || size > der.size()) return false;
  CertificateFree(s->certificate);
  s->certificate = CertificateCreate(der.data(), size);
  return s->certificate != nullptr;
}

void FreeText(char** text) {
  if (!*text) return;
  SecureWipe(*text, StrLength(*text));
  std::free(*text);
  *text = nullptr;
}

// The table and the session come from the library and are useless once it is gone, so they are
// cleared with it.
void Unload(EnrollSession* s) {
  if (!s->library) return;
  s->library->Unload();
  delete s->library;
  s->library = nullptr;
  s->functions = nullptr;
  s->session = nullptr;
}

// The library beside the product: the install folder, the file-name key,
// "lra" and the library suffix.
std::string LibraryPath() {
  char folder[1024] = {};
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !OsGetInstallDirectory(folder, sizeof folder) || !folder[0]) return "";
  std::string path = folder;
  // Folder "/opt/x" and key "abc" give "/opt/x/abclra.so"; a folder that already ends in a slash
  // gets no second one.
  if (path.back() != '/') path += '/';
  return path + ctx->key + "lra.so";
}

}  // namespace

bool EnrollLoad(EnrollSession* s, LogonTokenContext* context, CConfig* config, const char* section,
                const char* serialNumber) {
  if (!s) return false;
  if (s->library || s->loadFailed) return s->library != nullptr;
  host::CK_FUNCTION_LIST* functions = nullptr;
  const std::string path = LibraryPath();
  if (context && LogonTokenIsReady(context) && context->slotId && C_GetFunctionList(&functions) == 0 &&
      functions && !path.empty()) {
    auto* library = new (std::nothrow) CLoad();
    if (library && library->Load(path.c_str())) {
      TraceMessage("Credential - Loaded LRA: '%s'", path.c_str());
      auto list = reinterpret_cast<EnrollFunctionListFn>(library->GetProcAddress("EnrollFunctionList"));
      void* const* table = list ? list() : nullptr;
      void* session = nullptr;
      if (!list)
        TraceMessage("Credential - Failed to get list function");
      else if (!table)
        TraceMessage("Credential - Failed to get function list");
      else if (!(session = reinterpret_cast<EnrollOpenFn>(table[0])(functions, config, section, context->slotId,
                                                                     serialNumber)))
        TraceMessage("Credential - Failed to open enrollment session");
      if (session) {
        s->library = library;
        s->functions = table;
        s->session = session;
        library = nullptr;
      }
    }
    if (library) library->Unload();
    delete library;
  }
  // Whatever step failed above, a token that was not ready included, later calls return false at
  // once until EnrollRelease clears the flag.
  if (!s->library) s->loadFailed = true;
  return s->library != nullptr;
}

bool EnrollOpen(LogonTokenContext* context, const char* serialNumber, EnrollSession** session) {
  if (!session) return false;
  if (!*session) *session = new (std::nothrow) EnrollSession;
  EnrollSession* s = *session;
  if (!s) return false;
  // A record that was already loaded keeps its state, so a repeated call does not set a running
  // enrolment back to EnrollNone. After a failed load the record still exists and must be freed.
  const bool wasLoaded = s->library != nullptr;
  const bool loaded = EnrollLoad(s, context, CredentialConfig(), kSection, serialNumber);
  if (!loaded)
    s->state = EnrollUnavailable;
  else if (!wasLoaded)
    s->state = EnrollNone;
  return loaded;
}

CK_RV EnrollStart(EnrollSession* s, LogonTokenContext* context, const char* unblockCode, const char* user,
                  const char* pin, u32* tokenFlags) {
  if (!s || !unblockCode || !user || !pin) return kFailed;
  FreeText(&s->unblockCode);
  FreeText(&s->user);
  FreeText(&s->pin);
  s->unblockCode = StrDuplicate(unblockCode);
  s->user = StrDuplicate(user);
  s->pin = StrDuplicate(pin);
  if (!s->unblockCode || !s->user || !s->pin) return kFailed;
  const CK_RV login = LogonTokenLogin(context, pin, StrLength(pin), tokenFlags);
  if (login != CKR_OK) return login;
  // A cancel left from an earlier run would end the wait before its first step. A failed login has
  // returned above and leaves the state as it was.
  s->cancel = false;
  s->finished = false;
  s->state = EnrollStarted;
  return EnrollWait(s);
}

CK_RV EnrollWait(EnrollSession* s) {
  if (!s) return kFailed;
  CK_RV result = CKR_OK;
  bool finished = false;
  u32 step = 0;
  // Passes 0, 3 and 6 make steps 1, 2 and 3: at 333 ms a pass the library is asked about once a
  // second, while a cancel during a sleep is noticed when that sleep ends. The loop has no time
  // limit.
  for (u32 pass = 0; !s->cancel; ++pass) {
    if (pass % 3 == 0) {
      result = EnrollStep(s, ++step, &finished);
      if (result != CKR_OK || finished) break;
    }
    OsSleep(kPassSleepMs);
  }
  const bool cancelled = s->cancel;
  if (cancelled) result = CKR_CANCEL;
  s->state = !cancelled && finished && result == CKR_OK ? EnrollDone : EnrollFailed;
  if (!cancelled && result == CKR_OK && !finished) result = kFailed;
  // Set last, because EnrollCancel takes it as the sign that the wait is over and the state is
  // final.
  s->finished = true;
  return result;
}

// One turn of the state machine: the first call after EnrollStart runs the command, later ones
// query the stages. The state number also selects the display text, so renumbering EnrollState
// shifts the configured texts.
CK_RV EnrollStep(EnrollSession* s, u32 step, bool* finished) {
  if (finished) *finished = false;
  if (!s) return kFailed;
  const i32 count = static_cast<i32>(step);
  CK_RV result = CKR_OK;
  bool done = false;
  if (s->state == EnrollStarted) {
    // Leaving EnrollStarted before the command runs keeps a later step from running it again.
    s->state = EnrollRunning;
    CredentialShowProgress(count, kProgress, EnrollRunning);
    char command[256] = {};
    if (!CredentialGetText(kCredentialSection, "EnrollCommand", command, sizeof command, nullptr)) {
      result = kFailed;
    } else {
      result = Run(s, command);
      if (result == CKR_OK) {
        s->state = EnrollAccepted;
        CredentialShowProgress(count, kProgress, EnrollAccepted);
      }
    }
  } else if (StageComplete(s, 0)) {
    s->state = EnrollFirstStage;
    CredentialShowProgress(count, kProgress, EnrollFirstStage);
    // The second stage may take longer than the first: it is waited for.
    if (StageComplete(s, 1)) {
      s->state = EnrollFetching;
      CredentialShowProgress(count, kProgress, EnrollFetching);
      result = FetchCertificate(s) ? CKR_OK : kNoCertificate;
      done = true;
    }
  } else {
    result = HasFailed(s) ? CKR_CANCEL : CKR_OK;
    CredentialShowProgress(count, kProgress, s->state);
  }
  if (result != CKR_OK) done = true;
  if (done) CredentialShowProgress(-1, kProgress, 0);
  if (finished) *finished = done;
  return result;
}

// Waits at most 10 times 99 ms, 990 ms in all, so it may return while a step is still running.
void EnrollCancel(EnrollSession* s) {
  if (!s) return;
  s->cancel = true;
  for (u32 i = 0; i < kCancelWaits && !s->finished; ++i) OsSleep(kCancelWaitMs);
}

u32 EnrollGetState(const EnrollSession* s) { return s ? s->state.load() : EnrollNone; }

CertificateRecord* EnrollGetCertificate(const EnrollSession* s) { return s ? s->certificate : nullptr; }

void EnrollRelease(EnrollSession* s) {
  if (!s) return;
  // The close function lies in the library, so it must run before Unload.
  if (auto close = Entry<EnrollCloseFn>(s, 1)) close(s->session, 1);
  Unload(s);
  FreeText(&s->unblockCode);
  FreeText(&s->user);
  FreeText(&s->pin);
  CertificateFree(s->certificate);
  s->certificate = nullptr;
  s->loadFailed = false;
  s->finished = false;
  s->cancel = false;
  s->state = EnrollNone;
}

void EnrollFree(EnrollSession* s) {
  EnrollRelease(s);
  delete s;
}

// Count 7, name "Enroll", display name "P" and text "Wait" give: -progress show -name "P" -mode
// "Enroll" -text "Wait" -count 7.
std::string CredentialProgressCommand(i32 count, const char* name, u32 textIndex) {
  char display[256] = {};
  if (!CredentialGetText(kCredentialSection, "ProgressName", display, sizeof display, nullptr)) return "";
  // Tested before the range check, which would reject -1 as negative.
  if (count == -1) return std::string("-progress hide -name \"") + display + "\"";
  if (count < 0 || count > kMaxProgressCount) return "";
  const std::string mode = name ? name : "";
  char list[1024] = {};
  if (!CredentialGetText(kCredentialSection, ("ProgressInfo" + mode).c_str(), list, sizeof list, nullptr))
    CredentialGetText(kCredentialSection, "ProgressInfo", list, sizeof list, nullptr);
  char text[256] = {};
  StrGetField(list, ';', textIndex, text, sizeof text);
  return std::string("-progress show -name \"") + display + "\" -mode \"" + mode + "\" -text \"" + text +
         "\" -count " + std::to_string(count);
}

void CredentialShowProgress(i32 count, const char* name, u32 textIndex) {
  const std::string command = CredentialProgressCommand(count, name, textIndex);
  if (!command.empty()) HelperRunCommand(command.c_str(), true);
}

std::string CredentialDialogCommandLine(const CredentialDialog* dialog, const char* command, u32 timeout) {
  if (!dialog || !command || !*command) return "";
  // Command "stop" for the dialog "d1" gives "-url stop -unique d1"; a timeout of 5 adds "
  // -timeout 5".
  std::string line = std::string("-url ") + command + " -unique " + dialog->unique;
  if (timeout) line += " -timeout " + std::to_string(timeout);
  return line;
}

bool CredentialDialogCommand(const CredentialDialog* dialog, const char* command, u32 timeout) {
  const std::string line = CredentialDialogCommandLine(dialog, command, timeout);
  return !line.empty() && HelperRunCommand(line.c_str(), false);
}

void CredentialDialogClose(std::shared_ptr<CredentialDialog>* dialog) {
  if (!dialog || !*dialog) return;
  CredentialDialogCommand(dialog->get(), "stop", 0);
  // Waits at most 5 times 99 ms, 495 ms in all; the reference is dropped afterwards whether or not
  // the process has ended.
  for (u32 i = 0; i < kDialogCloseWaits && (*dialog)->running; ++i) OsSleep(kDialogCloseWaitMs);
  dialog->reset();
}
