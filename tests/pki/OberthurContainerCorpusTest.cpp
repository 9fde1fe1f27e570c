// Replays the Oberthur container fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/OberthurFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(OberthurContainerCorpus, ReplaysEveryInput) { testcorpus::Replay("oberthur", fuzz::OberthurFuzzOne); }

}  // namespace
