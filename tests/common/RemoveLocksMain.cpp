// vemox-remove-locks ROOT...: removes the lock objects of the users' own
// files under each state root a test made, before the test removes the
// root. The library never removes them itself while a root may be in use;
// without this, every test root would leave its objects in /dev/shm.
#include <cstdio>

#include "system/OsSync.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) OsNamedMutexRemoveForRoot(argv[i]);
  return 0;
}
