// Replays the read-only profiles' answer fuzz corpus through the fuzz
// target, so that every input that once found a fault stays a regression
// test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/ReadOnlyProfileFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(ReadOnlyProfileCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rdonlyprofile", fuzz::ReadOnlyProfileFuzzOne);
}

}  // namespace
