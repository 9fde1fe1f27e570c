// Replays the EstEID and JCOP answer fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/EstEidJcopFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(EstEidJcopCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("esteidjcop", fuzz::EstEidJcopFuzzOne);
}

}  // namespace
