// CStoreSession: the handle table of the open PKCS#11 sessions. A closed
// session is destroyed when the last thread inside a call on it gives it back.
#pragma once

#include "pkcs11/Store.h"

class CSession;

class CStoreSession : public CStore {
 public:
  CStoreSession() = default;
  ~CStoreSession() override;

  // The base rule, then deleted sessions without pending calls are purged,
  // then every deleted session.
  bool AllocateHandle(u32* handle) override;
  void DestroyObject(void* object) override;

  // On success the session is the store's and knows its handle.
  u32 AddSession(CSession* session, u32* handle);
  // Removes every session of the slot; 0.
  u32 RemoveSlotSessions(u32 slotId);
  // Live sessions: *handle 0 restarts; false at the end.
  bool NextSession(u32* handle, CSession** session);
  // Acquires the session of the handle (give it back with Release), or null.
  CSession* AcquireSession(u32 handle);

  // Diagnostics; each answers the number of sessions it counted.
  u32 DumpSessions();
  u32 DumpDeletedSessions();
  u32 DumpAll();
};
