// libFuzzer entry of the distinguished-name and URL text parsers.
#include "TextsFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::TextsFuzzOne)
