// One call of the PKCS#11 interface on this thread. A soft token takes over
// what other processes changed in its stored form at the first step of a
// call that needs it; the later steps of the same call (a signature reads
// the key's attributes a dozen times) work on what that look found.
#pragma once

class CTokenCallScope {
 public:
  CTokenCallScope();
  ~CTokenCallScope();
  CTokenCallScope(const CTokenCallScope&) = delete;
  CTokenCallScope& operator=(const CTokenCallScope&) = delete;
};

// A change is made to the stored token as it is under its store lock,
// whatever the call saw before: while this thread holds a store lock every
// look is made.
class CTokenStoreHold {
 public:
  CTokenStoreHold();
  ~CTokenStoreHold();
  CTokenStoreHold(const CTokenStoreHold&) = delete;
  CTokenStoreHold& operator=(const CTokenStoreHold&) = delete;
};

// True when the token has yet to look at its stored form in this thread's
// call, and always outside a call or under a store lock.
bool TokenCallNeedsCheck(const void* token);
// The token looked and is up to date for the rest of this thread's call.
void TokenCallChecked(const void* token);
