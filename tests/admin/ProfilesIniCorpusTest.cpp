// Replays the profilesini fuzz corpus through its target, so that every
// input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/ProfilesIniFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(ProfilesIniCorpus, ReplaysEveryInput) { testcorpus::Replay("profilesini", fuzz::ProfilesIniFuzzOne); }

}  // namespace
