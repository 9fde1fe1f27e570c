// Replays the pinentry line fuzz corpus through its target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/PinentryLineFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(PinentryLineCorpus, ReplaysEveryInput) { testcorpus::Replay("pinentryline", fuzz::PinentryLineFuzzOne); }

}  // namespace
