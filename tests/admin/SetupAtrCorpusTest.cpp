// Replays the setupatr fuzz corpus through its target, so that every input
// that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/SetupAtrFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(SetupAtrCorpus, ReplaysEveryInput) { testcorpus::Replay("setupatr", fuzz::SetupAtrFuzzOne); }

}  // namespace
