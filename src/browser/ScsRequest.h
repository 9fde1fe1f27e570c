// The HTTP requests of the local signing service as bytes: where the
// header block ends, whether the whole request has arrived, the value of a
// header or of a query parameter, and the page's origin.
#pragma once

#include <string>

#include "core/Types.h"

// The origin of a request that names none (a page opened from a file, a
// link, an image): no rule admits it.
constexpr char kScsUnknownOrigin[] = "file://unknown";
// Longest header line a request may hold.
constexpr u32 kScsMaxHeaderLine = 8192;

// Offset just behind the first CR LF CR LF, or -1.
i32 ScsFindBodyOffset(const char* bytes, u32 count);

enum class ScsHeader { kAbsent, kFound, kDuplicate };
// The value of the header (name without its colon, letter case ignored) in
// the header block only: blanks around it removed. A header given twice is
// reported as such, its value unset.
ScsHeader ScsGetHeaderValue(const char* bytes, u32 count, const char* name, std::string* value);

// The body length that "Content-Length" announces: 0 when absent, false
// when it is no decimal number, is given twice or is out of range.
bool ScsGetContentLength(const char* bytes, u32 count, u32* length);
// A request is complete at its blank line plus the announced body; the
// only one without a blank line is a raw "ping". *needed gets the total
// length the request needs; a request whose length header is broken is
// complete at its blank line (and refused later).
bool ScsIsRequestComplete(const char* bytes, u32 count, u32* needed);
// True when some header line is longer than kScsMaxHeaderLine.
bool ScsHasOverlongHeader(const char* bytes, u32 count);

// The first query parameter of the request line of that name (letter case
// ignored), percent-decoded with "+" kept; false when absent.
bool ScsGetQueryParameter(const char* bytes, u32 count, const char* name, std::string* value);

// The page's origin from the "Origin" header alone: scheme, host and port;
// kScsUnknownOrigin when absent, given twice, empty or "null".
std::string ScsGetRequestOrigin(const char* bytes, u32 count);
