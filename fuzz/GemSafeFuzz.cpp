// libFuzzer entry of the GemSAFE profile's object-list and options parsers.
#include "GemSafeFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::GemSafeFuzzOne)
