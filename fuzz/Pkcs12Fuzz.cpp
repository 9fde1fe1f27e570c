// libFuzzer entry of the PKCS#12 decoders and import.
#include "Pkcs12FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs12FuzzOne)
