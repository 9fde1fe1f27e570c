// libFuzzer entry of the .NET card's answer parsers.
#include "DotNetAnswerFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::DotNetAnswerFuzzOne)
