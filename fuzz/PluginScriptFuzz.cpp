// libFuzzer entry of the plug-in script reader of the test commands.
#include "PluginScriptFuzzTarget.h"

VEMOX_FUZZ_TARGET(fuzz::PluginScriptFuzzOne)
