// Replays the plug-in access fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PlgAccessFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(PlgAccessCorpus, ReplaysEveryInput) { testcorpus::Replay("plgaccess", fuzz::PlgAccessFuzzOne); }

}  // namespace
