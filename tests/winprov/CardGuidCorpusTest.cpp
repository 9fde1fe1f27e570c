// Replays the cardguid fuzz corpus through its target, so that every input
// that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/CardGuidFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CardGuidCorpus, ReplaysEveryInput) { testcorpus::Replay("cardguid", fuzz::CardGuidFuzzOne); }

}  // namespace
