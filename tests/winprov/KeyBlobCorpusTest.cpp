// Replays the keyblob fuzz corpus through its target, so that every input that
// once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/KeyBlobFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(KeyBlobCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("keyblob", fuzz::KeyBlobFuzzOne);
}

}  // namespace
