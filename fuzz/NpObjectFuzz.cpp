// libFuzzer entry of the NPAPI face's scriptable object.
#include "NpObjectFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::NpObjectFuzzOne)
