// libFuzzer entry of the readers' reports to the card layer.
#include "ReadersFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ReadersFuzzOne)
