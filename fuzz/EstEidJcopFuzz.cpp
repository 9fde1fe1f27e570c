// libFuzzer entry of the EstEID and JCOP cards' answer parsers.
#include "EstEidJcopFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::EstEidJcopFuzzOne)
