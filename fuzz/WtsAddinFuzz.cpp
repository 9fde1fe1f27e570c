// libFuzzer entry of the Remote Desktop add-in's client information items
// and channel chunks.
#include "WtsAddinFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::WtsAddinFuzzOne)
