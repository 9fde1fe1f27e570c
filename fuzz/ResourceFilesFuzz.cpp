// libFuzzer entry of the resource and icon file readers.
#include "ResourceFilesFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ResourceFilesFuzzOne)
