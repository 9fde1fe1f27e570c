// Replays the trace serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcTraceFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcTraceCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpctrace", fuzz::RpcTraceFuzzOne);
}

}  // namespace
