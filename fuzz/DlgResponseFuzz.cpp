// libFuzzer entry of the dialog host's response file.
#include "DlgResponseFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::DlgResponseFuzzOne)
