// Replays the certificate-list text fuzz corpus through its target in the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/CertListTextFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CertListTextCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("certlisttext", fuzz::CertListTextFuzzOne);
}

}  // namespace
