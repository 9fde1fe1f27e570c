// libFuzzer entry of the Mozilla programs' profiles.ini files.
#include "ProfilesIniFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ProfilesIniFuzzOne)
