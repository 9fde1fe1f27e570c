// The extern numbers that a serving CryptoAPI or key storage serializer
// gives its clients: positions 1..limit in the connection's own context
// table, each entry keeping the local handle in this table's field. A client
// names only numbers, so it can never reach another connection's contexts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Types.h"

struct SerializeConnection;

class CExternContextTable {
 public:
  // Gives a local handle back to its provider.
  using Release = void (*)(void* owner, uintptr_t local);

  // field: the entry's byte offset of the handle; who: the trace prefix.
  CExternContextTable(size_t field, const char* who) : field_(field), who_(who) {}

  // detail: trace each mapping.
  // The local handle of extern number k, false when k names none.
  bool Map(uintptr_t* local, void* connection, u32 k, bool detail) const;
  // The new extern number of a local handle, 0 when none is free even after
  // releasing every context of the connection (a client that leaks them).
  u32 Add(uintptr_t local, void* connection, Release release, void* owner, bool detail) const;
  void Remove(uintptr_t local, void* connection, bool detail) const;
  // Releases every context of the connection; true when there was one.
  bool ReleaseAll(void* connection, Release release, void* owner, bool detail) const;

 private:
  uintptr_t At(const SerializeConnection* record, u32 index) const;
  void Set(SerializeConnection* record, u32 index, uintptr_t local) const;

  size_t field_;
  const char* who_;
};
