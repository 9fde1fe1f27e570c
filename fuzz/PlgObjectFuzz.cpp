// libFuzzer entry of the plug-in object's attribute values, token data
// lists and input decoding.
#include "PlgObjectFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PlgObjectFuzzOne)
