// libFuzzer entry of the FINEID and MyEID cards' answer parsers.
#include "MyEidFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MyEidFuzzOne)
