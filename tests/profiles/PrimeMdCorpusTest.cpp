// Replays the IDPrime MD card-information fuzz corpus through the fuzz
// target, so that every input that once found a fault stays a regression
// test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PrimeMdFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(PrimeMdCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("primemd", fuzz::PrimeMdFuzzOne);
}

}  // namespace
