// Replays the Gemplus authentication-answer fuzz corpus through the fuzz
// target, so that every input that once found a fault stays a regression
// test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/GemplusAuthFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(GemplusAuthCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("gemplusauth", fuzz::GemplusAuthFuzzOne);
}

}  // namespace
