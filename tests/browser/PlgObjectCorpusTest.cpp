// Replays the plug-in data-object fuzz corpus through its target, so that
// every input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/PlgObjectFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(PlgObjectCorpus, ReplaysEveryInput) { testcorpus::Replay("plgobject", fuzz::PlgObjectFuzzOne); }

}  // namespace
