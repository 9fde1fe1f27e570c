#include "pkcs11/CallerScope.h"

namespace {

// Depth of the remote-caller scopes of this thread.
thread_local unsigned tRemoteDepth = 0;

}  // namespace

CCallerScope::CCallerScope() { ++tRemoteDepth; }

CCallerScope::~CCallerScope() { --tRemoteDepth; }

bool CallerIsLocal() { return tRemoteDepth == 0; }
