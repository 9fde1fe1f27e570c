// Replays the enrolment value fuzz corpus through its target in the normal
// run.
#include <gtest/gtest.h>

#include "../../fuzz/PlgRegUtilValueFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(PlgRegUtilCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("plgregutil", fuzz::PlgRegUtilValueFuzzOne);
}

}  // namespace
