// Replays the MIFARE profile's fuzz corpus through the fuzz target, so that
// every input that once found a fault stays a regression test of the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/MifareFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(MifareCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("mifare", fuzz::MifareFuzzOne);
}

}  // namespace
