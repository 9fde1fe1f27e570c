// Replays the IAS ECC secure-messaging fuzz corpus through the fuzz target,
// so that every input that once found a fault stays a regression test of
// the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/IasEccSmFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(IasEccSmCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("iaseccsm", fuzz::IasEccSmFuzzOne);
}

}  // namespace
