// Operating-system facade: secrets typed at the console or piped in.
#pragma once

#include "core/Types.h"

// One line of standard input, without its line end, into the buffer
// (terminated, size - 1 characters at most). On a terminal the prompt goes
// to standard error and the typed characters are not echoed. False when
// nothing could be read or the line does not fit; the buffer is then empty.
bool OsReadSecretLine(const char* prompt, char* buffer, u32 size);

// Points standard input, output and error at the null device: a
// background process started by another one must not hold that one's
// pipes open for as long as it runs. False when the device cannot be
// opened (the streams stay as they were).
bool OsDetachStandardStreams();
