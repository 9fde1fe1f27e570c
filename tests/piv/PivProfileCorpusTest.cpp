// Replays the PIV profile fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PivProfileFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(PivProfileCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("pivprofile", fuzz::PivProfileFuzzOne);
}

}  // namespace
