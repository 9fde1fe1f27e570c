// Replays the key storage fuzz corpora (the serving side and the packed
// forms) through their targets, so that every input that once found a
// fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/KspUnpackFuzzTarget.h"
#include "../../fuzz/RpcKspFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcKspCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcksp", fuzz::RpcKspFuzzOne);
}

TEST(KspUnpackCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("kspunpack", fuzz::KspUnpackFuzzOne);
}

}  // namespace
