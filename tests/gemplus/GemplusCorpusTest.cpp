// Replays the Gemplus answer fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/GemplusFuzzTarget.h"
#include "../../fuzz/GemplusKeysFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(GemplusCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("gemplus", fuzz::GemplusFuzzOne);
}

TEST(GemplusCorpus, ReplaysEveryKeyInput) {
  ContextEnsure(false);
  testcorpus::Replay("gempluskeys", fuzz::GemplusKeysFuzzOne);
}

}  // namespace
