// Replays the ActivIdentity and Buypass answer fuzz corpus through the fuzz
// target, so that every input that once found a fault stays a regression
// test of the normal run.
#include "../../fuzz/CardFamilyAnswerFuzzTarget.h"
#include "cards/CardTestSupport.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CardFamilyAnswerCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("familyanswer", fuzz::CardFamilyAnswerFuzzOne);
}

}  // namespace
