// Replays the CT-API reader's fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/CtapiFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CtapiCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("ctapi", fuzz::CtapiFuzzOne);
}

}  // namespace
