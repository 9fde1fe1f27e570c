// Who holds a login in a serving process: every serving side (PKCS#11,
// CryptoAPI, key storage, remote tokens) records here which of its
// connections logged in to which slot. A connection sees a token as logged
// in only through its own login (or by proving the same PIN): one that
// another connection made leaves it the public view, as another process
// would have had it. A connection's logins end with the connection.
//
// A served call runs with its connection as the thread's serving
// connection, so that code below the serializers (the providers) can ask
// about the caller without a connection argument.
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/Types.h"

class CConnectionLogins {
 public:
  // Records the connection's login on the slot (once).
  void Add(void* connection, u32 slotId);
  bool Holds(void* connection, u32 slotId) const;
  // Whether a connection other than this one holds the slot's login.
  bool OtherHolds(void* connection, u32 slotId) const;
  // Drops the connection's hold on the slot; true when it had one.
  bool Remove(void* connection, u32 slotId);
  // Drops every hold of the connection; the slots it held, in the order it
  // logged in.
  std::vector<u32> TakeAll(void* connection);
  // Drops every connection's hold on the slot: its token was found logged
  // out, so what they held is gone.
  void RemoveSlot(u32 slotId);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<void*, std::vector<u32>> logins_;
};

// The one table of the process.
CConnectionLogins& ConnectionLogins();

// The connection whose call runs on this thread, or null outside a served
// call (an in-process caller).
void* ServingConnection();

// Marks the thread's serving connection for a scope; scopes nest.
class CServingConnectionScope {
 public:
  explicit CServingConnectionScope(void* connection);
  ~CServingConnectionScope();
  CServingConnectionScope(const CServingConnectionScope&) = delete;
  CServingConnectionScope& operator=(const CServingConnectionScope&) = delete;

 private:
  void* previous_;
};
