// The bracket of every local operation of the CryptoAPI provider: the call
// lock (global lock 2, one operation of the process at a time, dialogs
// included), the call-trace lines of group 2 and the Win32 code that a
// failed operation leaves as the thread's last error.
#pragma once

#include "core/Types.h"

constexpr u32 kCspCallGroup = 2;

// Takes global lock 2 (unless the system's credential prompt is open) and
// writes "CSP - <name> ...".
void CspApiEnter(const char* name);
// Writes "CSP - <name> ... OK", or on failure the text of the thread's
// last error mapped to its Win32 code, which then becomes the last error;
// gives back the lock that CspApiEnter took.
void CspApiLeave(const char* name, bool success);

// CspApiEnter for a scope: Leave ends it with its result, else the
// destructor ends it as failed.
class CCspApiCall {
 public:
  explicit CCspApiCall(const char* name) : name_(name) { CspApiEnter(name); }
  ~CCspApiCall() {
    if (!left_) CspApiLeave(name_, false);
  }
  CCspApiCall(const CCspApiCall&) = delete;
  CCspApiCall& operator=(const CCspApiCall&) = delete;
  bool Leave(bool success) {
    if (!left_) CspApiLeave(name_, success);
    left_ = true;
    return success;
  }

 private:
  const char* name_;
  bool left_ = false;
};
