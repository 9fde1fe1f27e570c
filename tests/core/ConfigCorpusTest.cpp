// Replays the config fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/ConfigFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(ConfigCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("config", fuzz::ConfigFuzzOne);
}

}  // namespace
