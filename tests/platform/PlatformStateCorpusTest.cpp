// Replays the platformstate fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PlatformStateFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "system/OsTestRoot.h"

namespace {

TEST(PlatformStateCorpus, ReplaysEveryInput) {
  OsTestRoot root;
  testcorpus::Replay("platformstate", fuzz::PlatformStateFuzzOne);
}

}  // namespace
