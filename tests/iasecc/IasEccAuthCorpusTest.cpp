// Replays the IAS ECC mutual-authentication fuzz corpus through the fuzz
// target, so that every input that once found a fault stays a regression
// test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/IasEccAuthFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(IasEccAuthCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("iaseccauth", fuzz::IasEccAuthFuzzOne);
}

}  // namespace
