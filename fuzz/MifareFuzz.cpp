// libFuzzer entry of the MIFARE profile's parsers of entries, card answers
// and value lists.
#include "MifareFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::MifareFuzzOne)
