// Replays the NPAPI scriptable object's fuzz corpus through its target.
#include <gtest/gtest.h>

#include "../../fuzz/NpObjectFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(NpObjectCorpus, ReplaysEveryInput) { testcorpus::Replay("npobject", fuzz::NpObjectFuzzOne); }

}  // namespace
