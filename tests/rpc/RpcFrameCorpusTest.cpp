// Replays the remote-call frame fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcFrameFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcFrameCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcframe", fuzz::RpcFrameFuzzOne);
}

}  // namespace
