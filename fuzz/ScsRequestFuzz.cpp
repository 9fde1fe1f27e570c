// libFuzzer entry of the signing service's request handling.
#include "ScsRequestFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ScsRequestFuzzOne)
