// The load-time registration of the test card family in the test build of
// the module (vemox-testcard.so): linked into that library only.
#include "testcard/TestCardTables.h"

namespace {

struct Registrar {
  Registrar() { TestCardInstallTables(); }
};

Registrar g_registrar;

}  // namespace
