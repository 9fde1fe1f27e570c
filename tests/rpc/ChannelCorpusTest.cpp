// Replays the virtual-channel fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/ChannelFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(ChannelCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("channel", fuzz::ChannelFuzzOne);
}

}  // namespace
