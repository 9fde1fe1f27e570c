// libFuzzer entry of the CT-API reader's parsers of terminal answers.
#include "CtapiFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CtapiFuzzOne)
