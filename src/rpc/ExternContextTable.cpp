#include "rpc/ExternContextTable.h"

#include <cstring>

#include "core/Trace.h"
#include "rpc/Serialize.h"

namespace {

SerializeConnection* RecordOf(void* connection) { return static_cast<SerializeConnection*>(connection); }

u32 TableSize(const SerializeConnection* record) {
  return record && record->contexts ? record->contextLimit : 0;
}

const char* NameOf(const SerializeConnection* record) { return record && record->id ? record->id : ""; }

}  // namespace

uintptr_t CExternContextTable::At(const SerializeConnection* record, u32 index) const {
  uintptr_t local = 0;
  std::memcpy(&local, record->contexts[index].data + field_, sizeof local);
  return local;
}

void CExternContextTable::Set(SerializeConnection* record, u32 index, uintptr_t local) const {
  std::memcpy(record->contexts[index].data + field_, &local, sizeof local);
}

bool CExternContextTable::Map(uintptr_t* local, void* connection, u32 k, bool detail) const {
  const SerializeConnection* record = RecordOf(connection);
  if (k < 1 || k > TableSize(record)) return false;
  const uintptr_t found = At(record, k - 1);
  if (!found) {
    if (detail) TraceMessage("%s - Missing extern context %u '%s'", who_, k, NameOf(record));
    return false;
  }
  if (detail)
    TraceMessage("%s - Found extern context %u mapped local context 0x%.8X '%s'", who_, k,
                 static_cast<u32>(found), NameOf(record));
  *local = found;
  return true;
}

u32 CExternContextTable::Add(uintptr_t local, void* connection, Release release, void* owner,
                             bool detail) const {
  SerializeConnection* record = RecordOf(connection);
  const u32 n = TableSize(record);
  if (n == 0) return 0;
  for (int round = 0; round < 2; ++round) {
    for (u32 i = 0; i < n; ++i) {
      const u32 e = (record->contextCount + i) % n;
      if (At(record, e)) continue;
      Set(record, e, local);
      if (detail)
        TraceMessage("%s - Add extern context %u mapped local context 0x%.8X '%s'", who_, e + 1,
                     static_cast<u32>(local), NameOf(record));
      record->contextCount = (record->contextCount + 1) % n;
      return e + 1;
    }
    TraceMessage("%s - Out of contexts (will assume bad client and close all active)", who_);
    ReleaseAll(connection, release, owner, detail);
  }
  return 0;
}

void CExternContextTable::Remove(uintptr_t local, void* connection, bool detail) const {
  SerializeConnection* record = RecordOf(connection);
  for (u32 i = 0; i < TableSize(record); ++i) {
    if (At(record, i) != local) continue;
    if (detail)
      TraceMessage("%s - Remove extern context %u mapped local context 0x%.8X '%s'", who_, i + 1,
                   static_cast<u32>(local), NameOf(record));
    Set(record, i, 0);
    return;
  }
}

bool CExternContextTable::ReleaseAll(void* connection, Release release, void* owner, bool detail) const {
  SerializeConnection* record = RecordOf(connection);
  bool any = false;
  for (u32 i = 0; i < TableSize(record); ++i) {
    const uintptr_t local = At(record, i);
    if (!local) continue;
    if (release) release(owner, local);
    if (detail)
      TraceMessage("%s - Remove extern context %u mapped local context 0x%.8X", who_, i + 1,
                   static_cast<u32>(local));
    Set(record, i, 0);
    any = true;
  }
  return any;
}
