// Replays the cache serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcCacheFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcCacheCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpccache", fuzz::RpcCacheFuzzOne);
}

}  // namespace
