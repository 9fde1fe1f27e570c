// Replays the fuzz corpus of the CMS parameter readers through the fuzz
// target, so that every input that once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/CmsParamsFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(CmsParamsCorpus, ReplaysEveryInput) { testcorpus::Replay("cmsparams", fuzz::CmsParamsFuzzOne); }

}  // namespace
