// What the runners, waits and trace switches of the "Helper" module ask of
// later subsystems: the connection test of the remote-call layer, the
// report targets and the trace service. Those subsystems register their
// functions here when they start; until then every call answers "not
// available" (false, or 6 for the report), so that callers take their
// failure branch.
#pragma once

#include "core/Types.h"

// Size of the buffer that TraceServiceGetPath fills.
constexpr u32 kTraceServicePathSize = 260;
// Answer of ReportNamedOperation while no report target is registered.
constexpr u32 kReportNotAvailable = 6;

struct HelperRunClient {
  // True when the connection text names a known transport that connects
  // once.
  bool (*CommunicationTestConnection)(const char* connection);
  // 0 when the named operation ("TraceEnable", ...) was reported.
  u32 (*ReportNamedOperation)(const char* operation, u32 number, const char* text, u32 flags);
  // True when the trace service answered; *on tells whether it traces.
  bool (*TraceServiceGetState)(bool* on);
  bool (*TraceServiceEnable)();
  bool (*TraceServiceDisable)();
  bool (*TraceServiceClear)();
  // Fills a buffer of kTraceServicePathSize bytes with the service's file.
  bool (*TraceServiceGetPath)(char* buffer);
};

// Registers the table (copied; null members stay "not available"); null
// clears it.
void HelperRegisterRunClient(const HelperRunClient* client);

// The calls, each "not available" while its member is unset.
bool RunClientTestConnection(const char* connection);
u32 RunClientReportOperation(const char* operation, u32 number, const char* text, u32 flags);
bool RunClientTraceState(bool* on);
bool RunClientTraceEnable();
bool RunClientTraceDisable();
bool RunClientTraceClear();
bool RunClientTracePath(char* buffer);
