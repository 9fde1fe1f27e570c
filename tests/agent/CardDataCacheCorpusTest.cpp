// Replays the card-data cache fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/CardDataCacheFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CardDataCacheCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("carddatacache", fuzz::CardDataCacheFuzzOne);
}

}  // namespace
