// libFuzzer entry of the pinentry lines of the system's PIN prompt.
#include "PinentryLineFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PinentryLineFuzzOne)
