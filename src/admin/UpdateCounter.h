// The update counters of tokens as the console tool shows and advances
// them: the value of a token's "UpdateCount" data object in one of four
// layouts (a 12-byte counter and time, a 10-byte counter and time, 6 bytes
// of two 16-bit values, a GeneralizedTime).
#pragma once

#include <string>

#include "core/Types.h"

// The text of a counter's hex value: times between apostrophes, else the
// hex digits in groups by their length.
std::string CommandToolCounterText(const char* hex);
// The change of the counter's layout in place (the time text "now",
// 'YYYYMMDDhhmmssZ', for the GeneralizedTime); false, nothing changed, for
// a layout it does not know.
bool CommandToolAdvanceCounter(u8* value, u32 length, const char* now);
