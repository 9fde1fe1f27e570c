// Replays the combined dispatcher's fuzz corpus through its target.
#include <gtest/gtest.h>

#include "../../fuzz/CombinedFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CombinedCorpus, ReplaysEveryInput) { testcorpus::Replay("combined", fuzz::CombinedFuzzOne); }

}  // namespace
