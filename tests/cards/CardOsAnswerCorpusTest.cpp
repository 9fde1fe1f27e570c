// Replays the CardOS answer fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the
// normal run.
#include "../../fuzz/CardOsAnswerFuzzTarget.h"
#include "cards/CardTestSupport.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CardOsAnswerCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("cardosanswer", fuzz::CardOsAnswerFuzzOne);
}

}  // namespace
