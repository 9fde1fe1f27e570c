// Replays the GemSAFE object-list fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/GemSafeFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(GemSafeCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("gemsafe", fuzz::GemSafeFuzzOne);
}

}  // namespace
