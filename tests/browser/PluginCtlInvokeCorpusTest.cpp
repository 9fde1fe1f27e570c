// Replays the control's dispatch fuzz corpus through its target in the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PluginCtlInvokeFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/PluginMessage.h"

namespace {

TEST(PluginCtlInvokeCorpus, ReplaysEveryInput) {
  testcorpus::Replay("pluginctlinvoke", fuzz::PluginCtlInvokeFuzzOne);
  PluginRegisterEntries(nullptr);
}

}  // namespace
