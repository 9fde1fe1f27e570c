// Replays the resourcefiles fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/ResourceFilesFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "system/OsTestRoot.h"

namespace {

TEST(ResourceFilesCorpus, ReplaysEveryInput) {
  OsTestRoot root;
  testcorpus::Replay("resourcefiles", fuzz::ResourceFilesFuzzOne);
}

}  // namespace
