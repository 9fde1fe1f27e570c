// Operation reports: the configured report lines run for an event.
#pragma once

#include "core/Types.h"

// Writes the report of type "Operation" + name + text for the slot and the
// certificate; the number of report lines run (0 when none was made).
u32 ReportOperation(const char* name, const char* text, u32 slot, const u8* certificate, u32 length);
// Whether a report line of type "Operation" + name would run.
bool ReportIsOperationWanted(const char* name);
