#include "agent/dialogs/DlgDisplay.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/dialogs/DlgWeb.h"
#include "agent/service/ServiceHost.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "platform/Credui.h"
#include "system/OsError.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsSession.h"
#include "system/Protect.h"

namespace {

// The service's Event component of the window station's session runs the
// command line as a tool command with a response file of its own; the
// file's content comes back as the response. That component is the
// session's agent, which runs as the session's user.
bool SendToEventComponent(const char* windowStation, const char* commandLine, u32 waitMs, u32* result,
                          char* response, u32 size) {
  if (response && size) response[0] = 0;
  if (!commandLine || !result || !response || !size) return false;
  char* output = nullptr;
  const bool sent = ServiceSendEventEx(commandLine, nullptr, nullptr, 0, nullptr, windowStation, waitMs,
                                       result, &output, true);
  if (output) {
    const size_t n = std::strlen(output);
    // Too long for the answer: no answer, which gives CANCEL.
    if (sent && n < size) std::memcpy(response, output, n + 1);
    SecureWipe(output, static_cast<u32>(n));
    std::free(output);
  }
  return sent;
}

std::atomic<DlgRedirectHandler> g_redirect{&SendToEventComponent};

// The protection carries no check of its own: a text protected under
// another context comes back as bytes, which a typed answer never holds.
bool IsPlainText(const char* text) {
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return false;
    if (*p < 0x80) continue;
    u32 more = (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : 0;
    if (!more || *p == 0xC0 || *p == 0xC1) return false;
    for (; more; --more) {
      if ((*++p & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

// The restore cuts a last byte of 1 to 8 as padding without looking at the
// bytes before it, so an answer protected under another context passes it
// now and then as some other text; only a genuine answer protects back to
// the text that came, and a typed answer is never empty.
bool RestoreProtectedAnswer(const char* context, char* answer, u32 size) {
  if (!context || !context[0]) return false;
  std::string sent(answer);
  if (!ProtectText(false, context, answer, size, false) || !answer[0] || !IsPlainText(answer)) return false;
  std::string again(size, '\0');
  std::memcpy(again.data(), answer, std::strlen(answer) + 1);
  const bool same = ProtectText(true, context, again.data(), size, false) && sent == again.c_str();
  SecureWipe(again.data(), static_cast<u32>(again.size()));
  return same;
}

}  // namespace

void DlgSetRedirectHandler(DlgRedirectHandler handler) { g_redirect.store(handler); }
DlgRedirectHandler DlgGetRedirectHandler() { return g_redirect.load(); }

bool DlgStartHost(u32 secureMode, const char* host, const char* commandLine, u32 waitSeconds,
                  const char* windowStation, const std::atomic<bool>* closed) {
  if (!host || !commandLine || !OsCheckOleDlg()) return false;
  std::string line = commandLine;
  if (waitSeconds) line += " -timeout " + std::to_string(waitSeconds);
  OsSecureDesktop* desktop = nullptr;
  u32 wait = waitSeconds;
  if (secureMode) {
    OsBeginSecureDesktop(&desktop, secureMode);
    wait += 2;
  }
  u32 processId = 0;
  // A system process without a desktop of its own shows the host to the
  // session's user; one started on a desktop shows it there.
  const bool started = OsIsSystemAccount() && !OsHasOwnDesktop()
                           ? OsCreateUserProcess(windowStation, host, line.c_str(), 0, false, &processId)
                           : OsCreateProcess(host, line.c_str(), 0, true, false, false, &processId);
  if (started && processId) {
    // Polled, so that closing the dialogs or the end of the wait ends the host.
    const u32 steps = wait ? (wait * 1000 + 298) / 299 : 0;
    bool ended = false;
    for (u32 step = 0; !ended; ++step) {
      ended = OsWaitForProcess(processId, 0);
      if (ended) break;
      if ((closed && closed->load()) || (wait && step >= steps)) {
        OsTerminateProcess(processId);
        OsWaitForProcess(processId, 1);
        break;
      }
      OsSleep(299);
    }
  }
  if (desktop) OsEndSecureDesktop(&desktop);
  return started;
}

namespace {

std::atomic<DlgNativePinPrompt> g_nativePrompt{nullptr};

// The dialog's own time limit holds for the system prompt too.
bool AskWithin(DlgNativePinPrompt ask, u32 seconds, void* owner, DlgNativePrompt* prompt, u32 error,
               u32 size) {
  const u32 before = PlatformCredUiSetTimeLimit(seconds);
  const bool entered = ask(owner, prompt->title, prompt->text, prompt->certificate, nullptr, nullptr, error,
                           prompt->pin, size);
  PlatformCredUiSetTimeLimit(before);
  return entered;
}

}  // namespace

void DlgRegisterNativePinPrompt(DlgNativePinPrompt prompt) { g_nativePrompt.store(prompt); }

u32 DlgShowNativePin(void* owner, const char* name, DlgNativePrompt* prompt) {
  if (!prompt || !prompt->dialog) return 2;
  const DlgNativePinPrompt ask = g_nativePrompt.load();
  if (!ask) return 2;
  TraceMessage("DlgWeb - Native prompt '%s' ...", name ? name : "");
  u32 error = 0;
  u32 result = 2;
  for (;;) {
    SecureWipe(prompt->pin, sizeof prompt->pin);
    const u32 size = prompt->pinSize && prompt->pinSize <= sizeof prompt->pin ? prompt->pinSize : sizeof prompt->pin;
    if (!prompt->dialog->IsOpen() || !AskWithin(ask, prompt->waitTime, owner, prompt, error, size)) {
      break;
    }
    u32 done = 0;
    if (prompt->dialog->IsNativeDone(&done)) {
      result = done;
      break;
    }
    error = prompt->dialog->VerifyNativePin(prompt->pin);
    if (error == 0) {
      result = 1;
      break;
    }
  }
  if (result != 1) SecureWipe(prompt->pin, sizeof prompt->pin);
  TraceMessage("DlgWeb - Native prompt '%s' ... %s", name ? name : "", result == 1 ? "OK" : "CANCEL");
  return result;
}

u32 DlgAnswerFromResponse(const char* response, u32 length, bool protectedAnswer, const char* context,
                          char* answer, u32 size) {
  if (answer && size) answer[0] = 0;
  if (!response || !answer || !size || length > kDlgMaxResponse) return 2;
  if (std::memchr(response, 0, length)) return 2;
  while (length && (response[length - 1] == '\n' || response[length - 1] == '\r')) --length;
  if (!length || length >= size) return 2;
  std::memcpy(answer, response, length);
  answer[length] = 0;
  if (!strcasecmp(answer, "CANCEL") || !strcasecmp(answer, "CKR_CANCEL")) {
    answer[0] = 0;
    return 2;
  }
  if (protectedAnswer && !RestoreProtectedAnswer(context, answer, size)) {
    std::memset(answer, 0, size);
    return 2;
  }
  return 1;
}
