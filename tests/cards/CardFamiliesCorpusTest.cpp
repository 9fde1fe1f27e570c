// Replays the cardfamilies fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/CardFamiliesFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CardFamiliesCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("cardfamilies", fuzz::CardFamiliesFuzzOne);
}

}  // namespace
