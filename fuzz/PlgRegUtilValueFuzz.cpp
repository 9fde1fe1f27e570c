// libFuzzer entry of the enrolment values: certificate values and request
// information.
#include "PlgRegUtilValueFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PlgRegUtilValueFuzzOne)
