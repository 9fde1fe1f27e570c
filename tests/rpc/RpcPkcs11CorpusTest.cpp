// Replays the PKCS#11 serving-side fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RpcPkcs11FuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(RpcPkcs11Corpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rpcpkcs11", fuzz::RpcPkcs11FuzzOne);
}

}  // namespace
