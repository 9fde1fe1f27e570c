// The "-trace" tool: split a trace file per process or thread, search it,
// and turn it into an HTML report in which every traced call links to a
// page with the lines it produced, its duration and its result.
#pragma once

#include "core/Types.h"

// Kinds of trace entries: plain lines, process records and, from 2 to 11,
// the call kinds of the report.
constexpr u32 kTraceEntryLine = 0;
constexpr u32 kTraceEntryProcess = 1;
constexpr u32 kTraceEntryPlugin = 2;
constexpr u32 kTraceEntryCsp = 3;
constexpr u32 kTraceEntryPkcs11 = 4;
constexpr u32 kTraceEntryMiniDriver = 5;
constexpr u32 kTraceEntryCredential = 6;
constexpr u32 kTraceEntryCredentialProvider = 7;
constexpr u32 kTraceEntryCredentialFilter = 8;
constexpr u32 kTraceEntrySupervisor = 9;
constexpr u32 kTraceEntryKsp = 10;
constexpr u32 kTraceEntryCache = 11;

// One parsed line, or a record the report adds. Texts are owned
// (std::malloc); entries form a doubly linked list in file order.
struct TraceEntry {
  TraceEntry* previous;
  TraceEntry* next;
  u32 processId;
  u32 threadId;
  u32 time;  // milliseconds of the day
  char* text;
  u32 kind;
  u32 sequence;     // calls: counted per kind from 0
  char* name;       // process tag or call name
  char* extra;      // process information or call argument
  char* result;     // without surrounding parentheses
  u32 duration;     // milliseconds
  TraceEntry* end;  // a call's end line
  char* page;
};

// Runs one sub-command of "-trace" (the text after it, which may begin with
// a blank).
void TraceCommand(const char* text);

// The trace service's sub-commands: "listen <options>" serves until it is
// stopped, "quit" stops the separate trace process. Null withdraws.
struct TraceServiceCommands {
  void (*listen)(const char* options);
  void (*quit)();
};
void TraceRegisterServiceCommands(const TraceServiceCommands* commands);

// Splits a line in place. Out: process id, thread id, process tag (new text
// or null), time in ms and the text behind the time. True when the line has
// the trace shape.
bool TraceParseLine(char* line, u32* processId, u32* threadId, char** tag, u32* time, char** text);
// The lines of the file that contain the filter (all without one) and have
// the trace shape; null when none.
TraceEntry* TraceParseFile(const char* path, const char* filter);
void TraceFreeEntries(TraceEntry* list);

// Writes the lines containing the filter to the path's "_grep.txt" file.
bool TraceGrep(const char* path, const char* filter);
// Writes one file per process (or process and thread) beside the input.
bool TraceSplitFile(const char* path, bool perThread);
// Writes the HTML call report into the input's folder; in test mode it
// parses and pairs but writes nothing.
bool TraceHtmlReport(const char* path, bool test);
// Set while a report runs in test mode.
bool TraceReportTestMode();

// The text made safe for HTML: markup characters as entities, control
// characters as '?', and a text that is no UTF-8 read as ANSI.
char* TraceHtmlEscape(const char* text);
