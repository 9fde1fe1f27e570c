// Replays the update-counter fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/UpdateCounterFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(UpdateCounterCorpus, ReplaysEveryInput) { testcorpus::Replay("updatecounter", fuzz::UpdateCounterFuzzOne); }

}  // namespace
