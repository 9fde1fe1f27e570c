// Replays the TLS record fuzz corpus through the fuzz target, so
// that every input that once found a fault stays a regression test of the
// normal run.
#include <gtest/gtest.h>

#include "../../fuzz/TlsRecordFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(TlsRecordCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("tlsrecord", fuzz::TlsRecordFuzzOne);
}

}  // namespace
