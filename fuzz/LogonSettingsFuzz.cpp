// libFuzzer entry of the logon code's readers of configuration texts.
#include "LogonSettingsFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::LogonSettingsFuzzOne)
