// Replays the readers fuzz corpus through its target, so that every input that
// once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/ReadersFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(ReadersCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("readers", fuzz::ReadersFuzzOne);
}

}  // namespace
