// Replays the inflate fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/InflateFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "system/OsTestRoot.h"

namespace {

TEST(InflateCorpus, ReplaysEveryInput) {
  OsTestRoot root;
  testcorpus::Replay("inflate", fuzz::InflateFuzzOne);
}

}  // namespace
