#include "winprov/csp/CspHandleTables.h"

#include "core/GlobalLockTable.h"
#include "core/Types.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspKeyStore.h"

namespace {

constexpr u32 kCspTablesLock = 3;

// Members end in reverse order: contexts, then hashes, then keys.
struct Tables {
  CCspKeyStore keys;
  CCspHashStore hashes;
  CCspContextStore contexts;
};

Tables& AllTables() {
  static Tables tables;
  return tables;
}

// The settings' first build sets the ranges of the tables.
[[maybe_unused]] const bool g_settingsStep = (CspRegisterSettingsStep(CspInitHandleTables), true);

}  // namespace

CCspContextStore& CspContextTable() { return AllTables().contexts; }
CCspHashStore& CspHashTable() { return AllTables().hashes; }
CCspKeyStore& CspKeyTable() { return AllTables().keys; }

void CspInitHandleTables() {
  IndexLock lock(kCspTablesLock);
  Tables& tables = AllTables();
  tables.contexts.SetRange();
  tables.hashes.SetRange();
  tables.keys.SetRange();
}
