// Stand-in for the Windows event log: the classic event-source functions of
// advapi32 (RegisterEventSourceW, ReportEventW, DeregisterEventSource) and
// the subscription and rendering functions of wevtapi (EvtSubscribe,
// EvtClose, EvtCreateRenderContext, EvtRender).
//
// Every channel is one text file under the machine's state root,
// "eventlog/<channel>.log", one record per line, appended under a file
// lock:
//   <record>\t<unix ms>\t<source>\t<type>\t<category>\t<event id>\t<sid>\t<string>\t<string>...
// Texts are UTF-8 with "\\", "\t", "\n" and "\r" written as \\, \t, \n, \r;
// the sid is its "S-1-..." text or "-". Classic sources write to
// "Application". Subscriptions see the records written by this process
// (delivered on the writing thread after the record is in the file) and,
// when they start at the oldest record, every record already in the file.
// A server name other than none or empty is refused (RPC_S_SERVER_UNAVAILABLE).
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u16 kWinEventLogErrorType = 0x1;
constexpr u16 kWinEventLogWarningType = 0x2;
constexpr u16 kWinEventLogInformationType = 0x4;
constexpr u16 kWinEventLogAuditSuccess = 0x8;
constexpr u16 kWinEventLogAuditFailure = 0x10;

// EvtSubscribe flags and callback actions.
constexpr u32 kWinEvtSubscribeToFutureEvents = 1;
constexpr u32 kWinEvtSubscribeStartAtOldestRecord = 2;
constexpr u32 kWinEvtSubscribeActionError = 0;
constexpr u32 kWinEvtSubscribeActionDeliver = 1;
// Render flags and the system render context.
constexpr u32 kWinEvtRenderEventValues = 0;
constexpr u32 kWinEvtRenderEventXml = 1;
constexpr u32 kWinEvtRenderContextSystem = 1;

// The system properties in render order (EVT_SYSTEM_PROPERTY_ID).
enum WinEvtSystemProperty : u32 {
  kWinEvtSystemProviderName,
  kWinEvtSystemProviderGuid,
  kWinEvtSystemEventID,
  kWinEvtSystemQualifiers,
  kWinEvtSystemLevel,
  kWinEvtSystemTask,
  kWinEvtSystemOpcode,
  kWinEvtSystemKeywords,
  kWinEvtSystemTimeCreated,
  kWinEvtSystemEventRecordId,
  kWinEvtSystemActivityID,
  kWinEvtSystemRelatedActivityID,
  kWinEvtSystemProcessID,
  kWinEvtSystemThreadID,
  kWinEvtSystemChannel,
  kWinEvtSystemComputer,
  kWinEvtSystemUserID,
  kWinEvtSystemVersion,
  kWinEvtSystemPropertyCount
};

// EVT_VARIANT types used here.
constexpr u32 kWinEvtVarTypeNull = 0;
constexpr u32 kWinEvtVarTypeString = 1;
constexpr u32 kWinEvtVarTypeByte = 4;
constexpr u32 kWinEvtVarTypeUInt16 = 6;
constexpr u32 kWinEvtVarTypeUInt32 = 8;
constexpr u32 kWinEvtVarTypeUInt64 = 10;
constexpr u32 kWinEvtVarTypeFileTime = 17;
constexpr u32 kWinEvtVarTypeSid = 19;

// EVT_VARIANT (16 bytes).
struct WinEvtVariant {
  union {
    u8 ByteVal;
    u16 UInt16Val;
    u32 UInt32Val;
    u64 UInt64Val;
    u64 FileTimeVal;
    const char16_t* StringVal;
    const void* SidVal;
  };
  u32 Count;
  u32 Type;
};
static_assert(sizeof(WinEvtVariant) == 16);

using WinEvtHandle = void*;
// EVT_SUBSCRIBE_CALLBACK: action, the caller's context, the event.
using WinEvtSubscribeCallback = u32 (*)(u32 action, void* context, WinEvtHandle event);

// One record of a channel as the stand-in keeps it.
struct PlatformEventRecord {
  u64 record = 0;
  u64 timeMs = 0;
  std::string source;
  u16 type = 0;
  u16 category = 0;
  u32 eventId = 0;
  std::string sid;  // "S-1-..." or empty
  std::vector<std::string> strings;
};

// The classic event-source functions (also in the advapi32 table).
OsHandle PlatformRegisterEventSourceW(const char16_t* server, const char16_t* source);
i32 PlatformDeregisterEventSource(OsHandle source);
i32 PlatformReportEventW(OsHandle source, u16 type, u16 category, u32 eventId, void* userSid, u16 count,
                         u32 dataSize, const char16_t** strings, void* data);

// Writes a record into a channel (as a system component would) and hands it
// to the subscriptions of the channel; its record number is filled in.
bool PlatformEventLogWrite(const char* channel, PlatformEventRecord* record);
// Every record of a channel, oldest first; false when the file cannot be
// read (a missing channel is empty and true). Malformed lines are skipped.
bool PlatformEventLogRead(const char* channel, std::vector<PlatformEventRecord>* records);
// The file of a channel; false when the name is no plain name.
bool PlatformEventLogPath(const char* channel, std::string* path);

// The functions offered under the name "wevtapi".
const PlatformFunction* PlatformWevtapiFunctions(u32* count);
// The event-source functions, for the advapi32 table.
const PlatformFunction* PlatformEventSourceFunctions(u32* count);
