// libFuzzer entry of PKCS#15 loading through the profile.
#include "Pkcs15LoadFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs15LoadFuzzOne)
