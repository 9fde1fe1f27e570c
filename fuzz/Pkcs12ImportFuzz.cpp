// libFuzzer entry of the PKCS#12 import through object creation.
#include "Pkcs12ImportFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs12ImportFuzzOne)
