// libFuzzer entry of the data-store and storage-database readers.
#include "DataStoreFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::DataStoreFuzzOne)
