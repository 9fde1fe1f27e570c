// libFuzzer entry of the Oberthur key container reader and writer.
#include "OberthurFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::OberthurFuzzOne)
