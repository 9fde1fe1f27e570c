// libFuzzer entry of the signing service's query-parameter reader.
#include "ScsQueryFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ScsQueryFuzzOne)
