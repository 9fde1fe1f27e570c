// Texts made from the system: a new GUID, time texts in the display
// format, the client's identity.
#pragma once

#include "core/Types.h"

bool NewGuidText(char* buffer, u32 size);
// The date, or date and time, of a time text in the display format (UTC).
// Text and buffer may be the same; on failure a separate buffer is emptied
// and a shared one keeps the text.
bool TimeTextToDate(const char* text, char* buffer, u32 size, bool dateOnly);
bool ConnectionIdentityText(char* buffer, u32 size);
