// The system's prompt for a smart-card PIN on this platform: the program
// named "pinentry" (looked for in the absolute folders of PATH) spoken to
// through its Assuan protocol over a pipe, on the terminal of this process
// when it has one. The credential dialog's stand-in asks through it.
#pragma once

#include <string>

#include "core/Types.h"

// Asks for a PIN with the title and the description; an error text is
// shown as the reason of a repeated prompt. The PIN is copied into the
// buffer; false when the prompt was cancelled, failed, took longer than the
// seconds (0: 600) or the PIN does not fit.
bool OsPinentryAsk(const char* title, const char* description, const char* error, u32 timeoutSeconds,
                   char* pin, u32 size);

// Assuan's escaping of a command's parameter: "%", CR, LF and every other
// control character as "%XX".
std::string OsPinentryEscape(const char* text);
// A data line's "%XX" decoded in place; false for a broken escape or one
// that gives a zero byte.
bool OsPinentryUnescape(char* text);
