// Replays the key storage provider's fuzz corpora (peer key import and
// derivation parameters) through their targets, so that every input that
// once found a fault stays a regression test.
#include <gtest/gtest.h>

#include "../../fuzz/KspImportFuzzTarget.h"
#include "../../fuzz/KspKdfFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(KspCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("kspimport", fuzz::KspImportFuzzOne);
  testcorpus::Replay("kspkdf", fuzz::KspKdfFuzzOne);
}

}  // namespace
