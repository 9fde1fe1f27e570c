// Replays the transport framing fuzz corpora (TCP and shared memory)
// through their fuzz targets, so that every input that once found a fault
// stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/MemoryFrameFuzzTarget.h"
#include "../../fuzz/NetworkFrameFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(TransportFrameCorpus, ReplaysEveryTcpInput) {
  ContextEnsure(false);
  testcorpus::Replay("netframe", fuzz::NetworkFrameFuzzOne);
}

TEST(TransportFrameCorpus, ReplaysEverySharedMemoryInput) {
  ContextEnsure(false);
  testcorpus::Replay("memframe", fuzz::MemoryFrameFuzzOne);
}

}  // namespace
