// Replays the ActivIdentity and Buypass profiles' fuzz corpus through the
// fuzz target, so that every input that once found a fault stays a
// regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/AppletCardsFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(AppletCardsCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("appletcards", fuzz::AppletCardsFuzzOne);
}

}  // namespace
