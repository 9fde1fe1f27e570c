// Replays the PKCS#12 fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/Pkcs12FuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(Pkcs12Corpus, ReplaysEveryInput) { testcorpus::Replay("pkcs12", fuzz::Pkcs12FuzzOne); }

}  // namespace
