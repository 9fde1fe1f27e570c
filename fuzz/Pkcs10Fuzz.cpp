// libFuzzer entry of the PKCS#10 and CMC request codecs.
#include "Pkcs10FuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::Pkcs10FuzzOne)
