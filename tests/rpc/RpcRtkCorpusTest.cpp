// Replays the remote-token serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcRtkFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcRtkCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcrtk", fuzz::RpcRtkFuzzOne);
}

}  // namespace
