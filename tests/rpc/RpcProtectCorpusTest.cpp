// Replays the unprotect-step fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcProtectFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcProtectCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcprotect", fuzz::RpcProtectFuzzOne);
}

}  // namespace
