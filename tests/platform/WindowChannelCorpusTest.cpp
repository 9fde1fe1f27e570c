// Replays the windowchannel fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/WindowChannelFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(WindowChannelCorpus, ReplaysEveryInput) { testcorpus::Replay("windowchannel", fuzz::WindowChannelFuzzOne); }

}  // namespace
