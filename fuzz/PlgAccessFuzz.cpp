// libFuzzer entry of the plug-in object's access checks and value coding.
#include "PlgAccessFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PlgAccessFuzzOne)
