// Replays the PBES2 fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/Pbes2FuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(Pbes2Corpus, ReplaysEveryInput) { testcorpus::Replay("pbes2", fuzz::Pbes2FuzzOne); }

}  // namespace
