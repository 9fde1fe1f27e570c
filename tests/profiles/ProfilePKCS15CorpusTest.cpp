// Replays the PKCS#15 loading fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/Pkcs15LoadFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(Pkcs15LoadCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("pkcs15load", fuzz::Pkcs15LoadFuzzOne);
}

}  // namespace
