// libFuzzer entry of the .NET card profile's card files.
#include "DotNetFilesFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::DotNetFilesFuzzOne)
