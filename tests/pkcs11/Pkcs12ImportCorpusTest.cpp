// Replays the corpus of the PKCS#12 import's fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/Pkcs12ImportFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(Pkcs12ImportCorpus, ReplaysEveryInput) { testcorpus::Replay("pkcs12import", fuzz::Pkcs12ImportFuzzOne); }

}  // namespace
