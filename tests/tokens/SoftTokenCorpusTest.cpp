// Replays the softtoken fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/SoftTokenFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(SoftTokenCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("softtoken", fuzz::SoftTokenFuzzOne);
}

}  // namespace
