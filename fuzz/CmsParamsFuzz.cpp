// libFuzzer entry of the readers of CMS algorithm parameters.
#include "CmsParamsFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::CmsParamsFuzzOne)
