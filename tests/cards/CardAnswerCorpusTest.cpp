// Replays the card-answer fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include "../../fuzz/CardAnswerFuzzTarget.h"
#include "cards/CardTestSupport.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CardAnswerCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("cardanswer", fuzz::CardAnswerFuzzOne);
}

}  // namespace
