// Replays the event serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcEventFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcEventCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcevent", fuzz::RpcEventFuzzOne);
}

}  // namespace
