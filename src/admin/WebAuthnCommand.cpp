/*
 * Reads a request file, hands its text to the WebAuthn code and writes the answer to a second
 * file. Each failure leaves a reason text for the command layer, and the handler turns the boolean
 * result into the command's exit code.
 */
#include "admin/WebAuthnCommand.h"

#include <cstdlib>

#include "core/Command.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/WebAuthn.h"

namespace {

constexpr u32 kPathSize = 260;

u32 RunWebAuthn(void*, const char*, const char* rest) { return WebAuthnCommand(rest) ? 0 : kCommandFailed; }

[[maybe_unused]] const bool g_registered = CommandRegister("-webauthn", RunWebAuthn);

}  // namespace

bool WebAuthnCommand(const char* options) {
  char request[kPathSize];
  char response[kPathSize];
  if (!HelperGetOption(options, "-request", request, sizeof request) || !request[0] ||
      !HelperGetOption(options, "-response", response, sizeof response) || !response[0]) {
    CommandSetReason("\"-request\" and \"-response\" are required");
    return false;
  }
  u8* text = nullptr;
  // A length of zero counts as a failure, so an empty request file is refused here too.
  if (HelperReadFile(&text, request) == 0) {
    TraceMessage("WebAuthN - Cannot read '%s'", request);
    CommandSetReason("the request file '%s' cannot be read", request);
    return false;
  }
  char* answer = WebAuthnProcessRequest(reinterpret_cast<const char*>(text));
  std::free(text);
  if (!answer) {
    CommandSetReason("no credential was made");
    return false;
  }
  bool written = HelperWriteFile(reinterpret_cast<const u8*>(answer), StrLength(answer), response);
  // Freed before the result is tested, so both outcomes release the answer.
  std::free(answer);
  if (!written) {
    TraceMessage("WebAuthN - Cannot write '%s'", response);
    CommandSetReason("the response file '%s' cannot be written", response);
  }
  return written;
}
