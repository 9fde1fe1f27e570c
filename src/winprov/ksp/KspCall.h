// The frame of every key storage operation: global lock 4 (one operation
// of the process at a time, its PIN dialog included) and the call-trace
// lines of group 3, the second with the status as text; and the trace of
// the flags, paddings and operation bits that the operations are given.
#pragma once

#include "core/Types.h"

constexpr u32 kKspCallGroup = 3;

void KspCallBegin(const char* name);
void KspCallEnd(const char* name, u32 status);

// The frame for a scope: End gives the status back after the closing line.
class CKspCall {
 public:
  explicit CKspCall(const char* name) : name_(name) { KspCallBegin(name); }
  ~CKspCall() {
    if (!ended_) KspCallEnd(name_, status_);
  }
  CKspCall(const CKspCall&) = delete;
  CKspCall& operator=(const CKspCall&) = delete;
  u32 End(u32 status) {
    status_ = status;
    if (!ended_) KspCallEnd(name_, status);
    ended_ = true;
    return status;
  }

 private:
  const char* name_;
  u32 status_ = 0x8009002D;  // an operation that threw ends as an internal error
  bool ended_ = false;
};

// "KSP - Flag <name>" for every set bit, low to high.
void KspTraceFlags(u32 flags);
// The four padding bits by name, then the rest as flags.
void KspTracePadding(u32 flags);
void KspTraceOperations(u32 operations);

// Runs an operation's body inside its frame; a body that throws ends as
// out of memory, so that nothing crosses the table's C boundary.
template <typename Body>
u32 KspRun(const char* name, Body body) {
  CKspCall call(name);
  try {
    return call.End(body());
  } catch (...) {
    return call.End(0x8009000E);
  }
}
