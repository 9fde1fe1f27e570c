// Replays the platformkey fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PlatformKeyFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(PlatformKeyCorpus, ReplaysEveryInput) { testcorpus::Replay("platformkey", fuzz::PlatformKeyFuzzOne); }

}  // namespace
