// Replays the PKCS#15 fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/Pkcs15FuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(DerPkcs15Corpus, ReplaysEveryInput) { testcorpus::Replay("pkcs15", fuzz::Pkcs15FuzzOne); }

}  // namespace
