// libFuzzer entry of the JSON pieces of the native-messaging wrapper.
#include "JsonFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::JsonFuzzOne)
