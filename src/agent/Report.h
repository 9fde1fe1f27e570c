// Operation reports: the lines of section "Report" that begin with an
// event's type name are expanded with the event's details and run. A line
// writes an event-log entry ("eventlog "), registry values ("registry "), a
// line of a text file ("file ") or runs actions ("-action ").
//
// Card and certificate values fill option values only: the "-path" of a
// file or registry line is taken from the configuration text and the
// environment alone, and actions get the token through the action runner,
// never as text of the line.
//
// Configuration read here:
//   [Report]  keyless lines "<type> <command>"
#pragma once

#include "core/Types.h"

class CConfig;
struct HelperRunClient;

// The event id of every report entry.
constexpr u32 kReportEventId = 0x40000001;

// Runs the lines of the type; the number of lines run (0 without a section
// "Report"). A null configuration is the shared one.
u32 ReportEvent(CConfig* config, const char* type, const char* component, u32 slot, const u8* certificate,
                u32 length, u32 result);
u32 ReportType(const char* type, u32 slot, const u8* certificate, u32 length);
// Nothing is reported for a cancelled login (1).
u32 ReportLoginFailed(const char* suffix, u32 slot, const u8* certificate, u32 length, u32 result);
u32 ReportLoginSuccess(CConfig* config, const char* suffix, u32 slot, const u8* certificate, u32 length);
// Writes the report of type "Operation" + name + text for the slot and the
// certificate; the number of report lines run (0 when none was made).
u32 ReportOperation(const char* name, const char* text, u32 slot, const u8* certificate, u32 length);
// Whether a report line of type "Operation" + name would run.
bool ReportIsOperationWanted(const char* name);
u32 ReportEventSimple(CConfig* config, const char* type, const char* component);
// The trace switches' reports (the run-client table): 0 when a line ran.
u32 ReportNamedOperation(const char* operation, u32 number, const char* text, u32 flags);
// Registers the run-client table with the report member and the members of
// the given table (the trace service's; may be null).
void ReportRegisterRunClient(const HelperRunClient* trace = nullptr);

// One report command ("eventlog ...", "registry ...", "file ..."); also the
// tool command "-report". Other texts do nothing. 0, or 1 on failure.
u32 ReportCommand(const char* text);

// The event-log source of the product under HKLM: installs its message file
// and types, or removes the key.
bool EventLogRegisterSource(bool install);
void ReportSetup(bool install);

// The message of a report entry as the event viewer shows it, for the
// languages 1033 and 1053 (others: 1033); false for an unknown id.
bool ReportFormatMessage(u32 eventId, u32 language, const char* application, const char* number,
                         const char* information, char* buffer, u32 size);
