// Replays the SetCOS key-component fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/SetecKeyFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(SetecKeyCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("seteckey", fuzz::SetecKeyFuzzOne);
}

}  // namespace
