// The system's prompt for a smart-card PIN. Here that is pinentry: the
// program named "pinentry" (looked for in the absolute folders of PATH)
// spoken to through its Assuan protocol over a pipe, on the terminal of
// this process when it has one.
#pragma once

#include <string>

#include "core/Types.h"

struct CertificateRecord;

// Asks for the PIN of the token whose slot id the certificate record
// carries in its tag (null: no token is named), with the caption as the
// title and the message as the description; a last error (a PKCS#11 return
// value, 0 for none) is shown as the reason of a repeated prompt. The PIN
// is copied into the buffer; false when the prompt was cancelled, failed,
// took longer than the seconds (0: 600) or the PIN does not fit.
bool PromptPinByCredUI(void* owner, const char* caption, const char* message, const CertificateRecord* certificate,
                       u32 lastError, char* pin, u32 size, u32 timeoutSeconds = 0);

// Assuan's escaping of a command's parameter: "%", CR, LF and every other
// control character as "%XX".
std::string PromptPinEscape(const char* text);
// A data line's "%XX" decoded in place; false for a broken escape or one
// that gives a zero byte.
bool PromptPinUnescape(char* text);
