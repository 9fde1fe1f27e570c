// Replays the certificate-store text fuzz corpus through its target in the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/CertStoreTextFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CertStoreTextCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("certstoretext", fuzz::CertStoreTextFuzzOne);
}

}  // namespace
