// Replays the datastore fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/DataStoreFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "system/OsTestRoot.h"

namespace {

TEST(DataStoreCorpus, ReplaysEveryInput) {
  OsTestRoot root;
  testcorpus::Replay("datastore", fuzz::DataStoreFuzzOne);
}

}  // namespace
