// libFuzzer entry of the icon and bitmap file readers.
#include "ImageFileFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::ImageFileFuzzOne)
