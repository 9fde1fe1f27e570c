// Replays the enveloped-data fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/RecipientEnvelopeFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(RecipientEnvelopeCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("envelope", fuzz::RecipientEnvelopeFuzzOne);
}

}  // namespace
