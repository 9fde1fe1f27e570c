// Replays the dialog response fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/DlgResponseFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(DlgResponseCorpus, ReplaysEveryInput) { testcorpus::Replay("dlgresponse", fuzz::DlgResponseFuzzOne); }

}  // namespace
