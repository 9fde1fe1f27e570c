// libFuzzer entry of the Gemplus key answers and the IDPrime MD identity files.
#include "GemplusKeysFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::GemplusKeysFuzzOne)
