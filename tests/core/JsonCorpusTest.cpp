// Replays the JSON fuzz corpus through the fuzz target, so that every input
// that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/JsonFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(JsonCorpus, ReplaysEveryInput) { testcorpus::Replay("json", fuzz::JsonFuzzOne); }

}  // namespace
