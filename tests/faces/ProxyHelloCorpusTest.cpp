// Replays the proxy relay's Hello fuzz corpus through its target.
#include <gtest/gtest.h>

#include "../../fuzz/ProxyHelloFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(ProxyHelloCorpus, ReplaysEveryInput) { testcorpus::Replay("proxyhello", fuzz::ProxyHelloFuzzOne); }

}  // namespace
