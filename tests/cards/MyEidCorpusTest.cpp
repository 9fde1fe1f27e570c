// Replays the FINEID and MyEID answer fuzz corpus through the fuzz target,
// so that every input that once found a fault stays a regression test of
// the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/MyEidFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(MyEidCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("myeid", fuzz::MyEidFuzzOne);
}

}  // namespace
