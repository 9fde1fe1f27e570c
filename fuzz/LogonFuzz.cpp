// libFuzzer entry of the logon record readers.
#include "LogonFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::LogonFuzzOne)
