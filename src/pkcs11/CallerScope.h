// Who is calling the module: the application in its own process, or a
// remote caller whose call the remote-call server carries out on its
// behalf. Actions that change the machine (environment, files, tokens) are
// offered only to local callers.
#pragma once

// Marks the current thread's calls as coming from a remote caller for the
// lifetime of the object. Scopes nest.
class CCallerScope {
 public:
  CCallerScope();
  ~CCallerScope();
  CCallerScope(const CCallerScope&) = delete;
  CCallerScope& operator=(const CCallerScope&) = delete;
};

// True unless a CCallerScope is active on the current thread.
bool CallerIsLocal();
