/*
 * Shows the Windows credential dialog and turns its answer into a UTF-8 PIN in the caller's
 * buffer. PromptPinByCredUI builds the pre-filled logon, runs the dialog and hands a successful
 * answer to TakePin, which parses, unprotects and converts it. Two flags in the process context
 * stay set from before the pre-fill is built until the answer has been handled. Intermediate
 * copies of the PIN are wiped before they are freed.
 */
#include "logon/PromptPin.h"

#include <cstdlib>
#include <cstring>

#include "agent/dialogs/DlgDisplay.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonHelpers.h"
#include "system/LoadCredui.h"
#include "system/LoadOle32.h"
#include "winprov/CspErrorMap.h"

namespace {

constexpr u32 kInfoSize = 40;

void WipeWide(char16_t** text) {
  if (!*text) return;
  // The length counts UTF-16 units, hence the factor of 2 for bytes; the wipe must come before the
  // free.
  SecureWipe(*text, WStrLength(*text) * 2);
  std::free(*text);
  *text = nullptr;
}

char16_t* Wide(const char* text) {
  char16_t* wide = nullptr;
  if (text) Utf8ToWide(text, &wide);
  return wide;
}

// The PIN of an answer: unprotected for the user, as UTF-8 in the buffer
// when it fits.
bool TakePin(const u8* answer, u32 size, char* pin, u32 pinSize) {
  char16_t* entered = nullptr;
  if (!ParseCertificateLogon(answer, size, nullptr, nullptr, &entered, nullptr, nullptr, nullptr, nullptr,
                             nullptr)) {
    TraceMessage("Logon - Credential answer not readable (%u bytes)", size);
    return false;
  }
  char16_t* plain = nullptr;
  // A missing or empty PIN is not an error: plain stays null, nothing is copied and the buffer
  // keeps what the caller put there.
  bool ok = !entered || !entered[0] || ProtectPin(false, entered, &plain);
  WipeWide(&entered);
  if (!ok) TraceMessage("Logon - Credential answer's PIN not readable");
  char* narrow = nullptr;
  const u32 length = plain ? WideToUtf8(plain, &narrow) : 0;
  WipeWide(&plain);
  // Strictly less leaves room for the terminator: with pinSize 16, a PIN of 15 bytes fits and 16
  // bytes are copied, while one of 16 is refused, not truncated.
  ok = ok && (!narrow || length < pinSize);
  if (ok && narrow) std::memcpy(pin, narrow, length + 1);
  if (narrow) SecureWipe(narrow, length);
  std::free(narrow);
  return ok;
}

// For blocks from the COM task allocator, which std::free must not release; the size is needed for
// the wipe.
void FreeTaskMemory(void* buffer, u32 size) {
  if (!buffer) return;
  SecureWipe(buffer, size);
  LoadOle32().CoTaskMemFree(buffer);
}

// The initialiser runs at program start and registers the prompt with the dialog code; the comma
// expression only supplies a value to store.
[[maybe_unused]] const bool g_registered = (DlgRegisterNativePinPrompt(PromptPinByCredUI), true);

}  // namespace

bool PromptPinByCredUI(void* owner, const char* caption, const char* message, CertificateRecord* certificate,
                       const char* provider, const char* container, u32 lastResult, char* pin, u32 size) {
  // Clears the buffer first, since an empty answer writes nothing and the return value is read
  // from its first byte.
  if (pin && size) SecureWipe(pin, size);
  ProcessContext* ctx = ContextGet();
  if (!ctx || !pin || !size) return false;
  ctx->credentialPromptOpen = true;
  ctx->credentialPromptNoWrap = true;

  char16_t* csp = Wide(provider);
  char16_t* name = Wide(container);
  u8* prefill = nullptr;
  u32 prefillSize = 0;
  // Without a logon to pre-fill the dialog still asks.
  if (!BuildContainerLogon(certificate, csp, name, nullptr, &prefill, &prefillSize)) prefillSize = 0;
  std::free(csp);
  std::free(name);

  char16_t* captionText = Wide(caption);
  char16_t* messageText = Wide(message);
  WinCredUiInfo info{kInfoSize, owner, messageText, captionText, nullptr};
  const u32 error = lastResult ? KspPinResultToScard(lastResult) : 0;
  u32 package = 0;
  void* answer = nullptr;
  u32 answerSize = 0;
  i32 save = 0;
  const u32 result = LoadCredui().CredUIPromptForWindowsCredentialsW(
      &info, error, &package, prefill, prefillSize, &answer, &answerSize, &save, kCredUiWinInCredOnly);
  FreeTaskMemory(prefill, prefillSize);
  std::free(captionText);
  std::free(messageText);

  const bool taken = result == 0 && TakePin(static_cast<const u8*>(answer), answerSize, pin, size);
  // Leaves pin[0] zero after a cancelled or unreadable prompt, so the function returns false.
  if (!taken) SecureWipe(pin, size);
  FreeTaskMemory(answer, answerSize);
  TraceMessage(
      "Logon - Credential prompt (error 0x%08X) %s", error,
      result == 0 ? HelperResultText(taken) : (result == kCredUiErrorCancelled ? "CANCEL" : "FAILED"));
  ctx->credentialPromptOpen = false;
  ctx->credentialPromptNoWrap = false;
  return pin[0] != 0;
}
