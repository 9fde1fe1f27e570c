// Replays the plug-in serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcPluginFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcPluginCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcplugin", fuzz::RpcPluginFuzzOne);
}

}  // namespace
