#include "logon/QISearch.h"

#include "system/LoadShlwapi.h"

i32 CallQISearch(void* object, const WinQiTab* table, const GUID* iid, void** out) {
  if (!out) return kComPointer;
  return LoadShlwapi().QISearch(object, table, iid, out);
}
