// Showing files and URLs: only the kinds that the configuration allows,
// with the viewer configured for the kind, else with the shell's "open".
//
// Configuration read here:
//   [View]       FileExtension  ';' list of the kinds that may be shown
//                               (default ".txt;.html;.htm;.cer;.crt;http;https")
//   [View Open]  numbered lines: the kind, a blank and the viewer command
//                with "{path}"
#pragma once

#include "core/Types.h"

// Size of the buffer of HelperGetFileKind (terminator included).
constexpr u32 kFileKindSize = 32;

// The kind of a name: the scheme before "://" of a URL, else the extension
// of the file name from its last '.' (dot included). Surrounding double
// quotes are removed first. True when a kind was found and fits.
bool HelperGetFileKind(const char* name, char* buffer, u32 size);
// True when the file's kind is in "FileExtension" (letter case ignored);
// the viewer command of "View Open" for the kind is copied out (empty when
// there is none or it does not fit). A refused file is logged as BLOCKED.
// True when the kind (".cer", "http" ...) is in "FileExtension".
bool HelperIsViewableExtension(const char* extension);
bool HelperIsViewAllowed(const char* file, char* command, u32 size);
// Shows the file: the configured viewer ("{path}" put in as one argument,
// no window, waited for up to 600 s), else the shell's "open". False when
// viewing is not allowed, the viewer did not start or ended with a
// non-zero exit code, or the shell failed.
bool HelperViewFile(const char* path);
