/*
 * Turns numeric codes into names through constant tables that share one linear search. The lookups
 * differ on a miss: controls and states fall back to "UNKNOWN", so their result can go straight
 * into a log line, while power and session codes give null, so a caller can tell that the code has
 * no name. During static initialisation the session lookup is also handed to the session layer.
 */
#include "agent/service/ServiceNames.h"

#include "system/OsSession.h"

namespace {

struct Name {
  u32 code;
  const char* name;
};

// The array reference lets the compiler deduce N, so a new row needs no separate count. The first
// row with the code wins.
template <size_t N>
const char* Find(const Name (&table)[N], u32 code) {
  for (const Name& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return nullptr;
}

const Name kControls[] = {
    {1, "STOP"},           {2, "PAUSE"},          {3, "CONTINUE"},
    {4, "INTERROGATE"},    {5, "SHUTDOWN"},       {6, "PARAMCHANGE"},
    {7, "NETBINDADD"},     {8, "NETBINDREMOVE"},  {9, "NETBINDENABLE"},
    {10, "NETBINDDISABLE"}, {11, "DEVICEEVENT"},  {12, "HARDWAREPROFILECHANGE"},
    {13, "POWEREVENT"},    {14, "SESSIONCHANGE"}, {15, "PRESHUTDOWN"},
    {16, "TIMECHANGE"},    {32, "TRIGGEREVENT"},  {64, "USERMODEREBOOT"},
    {96, "LOWRESOURCES"},  {97, "SYSTEMLOWRESOURCES"},
};

const Name kStates[] = {
    {1, "STOPPED"}, {2, "START_PENDING"},    {3, "STOP_PENDING"}, {4, "RUNNING"},
    {5, "CONTINUE_PENDING"}, {6, "PAUSE_PENDING"}, {7, "PAUSED"},
};

// The codes jump from 11 to 18 and then to 0x8013, which is why the tables are searched by code
// and not indexed.
const Name kPower[] = {
    {0, "PowerQuerySuspend"},     {1, "PowerQueryStandby"},        {2, "PowerQuerySuspendFailed"},
    {3, "PowerQueryStandbyFailed"}, {4, "PowerSuspend"},           {5, "PowerStandby"},
    {6, "PowerResumeCritical"},   {7, "PowerResumeSuspend"},       {8, "PowerResumeStandby"},
    {9, "PowerBatteryLow"},       {10, "PowerStatusChange"},       {11, "PowerOEMEvent"},
    {18, "PowerResumeAutomatic"}, {0x8013, "PowerSettingChange"},
};

// The rows 0x80000001 and 0x80000002 must stay equal to kSessionQueryEnd and kSessionEnd in the
// header.
const Name kSession[] = {
    {1, "ConsoleConnect"},        {2, "ConsoleDisconnect"},  {3, "RemoteConnect"},
    {4, "RemoteDisconnect"},      {5, "SessionLogon"},       {6, "SessionLogoff"},
    {7, "SessionLock"},           {8, "SessionUnlock"},      {9, "SessionRemoteControl"},
    {10, "SessionCreate"},        {11, "SessionTerminate"},  {12, "SessionDesktopReady"},
    {0x80000001, "SessionQueryEnd"}, {0x80000002, "SessionEnd"}, {0x80000003, "SessionAbortEnd"},
};

// The session stand-in names its workstation status with these names.
[[maybe_unused]] const bool g_namer = (OsSetSessionEventNamer(SessionEventName), true);

}  // namespace

const char* ServiceControlName(u32 control) {
  const char* name = Find(kControls, control);
  return name ? name : "UNKNOWN";
}

const char* ServiceStateName(u32 state) {
  const char* name = Find(kStates, state);
  return name ? name : "UNKNOWN";
}

const char* PowerEventName(u32 code) { return Find(kPower, code); }
const char* SessionEventName(u32 code) { return Find(kSession, code); }
