// Replays the .NET card files' fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/DotNetFilesFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(DotNetFilesCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("dotnetfiles", fuzz::DotNetFilesFuzzOne);
}

}  // namespace
