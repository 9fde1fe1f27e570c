// Replays the plug-in script fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PluginScriptFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(PluginScriptCorpus, ReplaysEveryInput) { testcorpus::Replay("pluginscript", fuzz::PluginScriptFuzzOne); }

}  // namespace
