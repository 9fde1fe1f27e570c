// The trace service: trace lines of every process go to one trace server
// instead of each process's own file. CServiceTrace is the client of one
// process (a singleton with a use count); a client that failed is not
// asked again for 600 seconds, except by the calls that force it. The
// service host's Trace component serves inside the service or starts the
// separate trace process ("-trace listen -silent -parent <pid>"), watched
// by a monitor thread that restarts it and records its state in
// "<key>_trace_monitor.txt" of the user's private temporary folder.
//
// Configuration read here:
//   [Service Trace]  SeparateProcess  bit 0 separate process, bit 1 the
//                                     monitor thread, bit 2 the monitor file
#pragma once

#include <string>

#include "core/Types.h"
#include "rpc/SerializeTrace.h"

class CConfig;
class CServiceHost;

class CServiceTrace : public CSerializeTrace {
 public:
  // Takes one use off; the last use of a failed client ends it.
  virtual void Release(bool failed);
  virtual void CheckResult(u32 result);

  u32 TraceWrite(const char* line) override;
  u32 TraceActive(bool* active) override;
  u32 TraceEnable() override;
  u32 TraceDisable() override;
  u32 TraceClear() override;
  u32 TraceCopy(const char* target) override;
  u32 TraceStop() override;
};

// The singleton with one more use, or null.
CServiceTrace* GetTraceServiceClient(bool create, bool force);

// Each false when the call failed or was refused.
bool TraceServiceWrite(const char* text);
bool TraceServiceActive(bool* active);
bool TraceServiceEnable();
bool TraceServiceDisable();
bool TraceServiceClear();
bool TraceServiceCopy(const char* path);
bool TraceServiceStop();
// The process's use at the end of tracing.
void TraceServiceRelease();

// The gate of the calls: false at once while this process serves, its
// client failed or another non-write call runs.
bool TraceServiceLock(bool write);
void TraceServiceUnlock(bool write);

// The Trace component.
void* ServiceTraceStart(CServiceHost* host, CConfig* config);
void ServiceTraceFree(void* component);
// Starts the separate process; true when it answered within 10 s.
bool StartTraceService();
// The body of "-trace listen": "-silent", "-address", "-path", "-parent".
void TraceServiceListen(const char* options);
// When a retry time is pending it is cleared and the start-up lines are
// written again.
void TraceServiceRestartPending();
// The monitor file's path; empty when it cannot be named.
std::string TraceMonitorPath();
// The separate trace process's id (0: none).
u32 TraceServiceProcessId();
// Forgets the failed client and its retry time (tests).
void TraceServiceReset();
