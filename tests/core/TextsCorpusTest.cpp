// Replays the texts fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/TextsFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(TextsCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("texts", fuzz::TextsFuzzOne);
}

}  // namespace
