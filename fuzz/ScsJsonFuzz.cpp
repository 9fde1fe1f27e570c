// libFuzzer entry of the signing service's JSON reader and writer.
#include "ScsJsonFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ScsJsonFuzzOne)
