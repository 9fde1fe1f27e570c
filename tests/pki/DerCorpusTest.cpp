// Replays the DER fuzz corpus through the fuzz target, so that every input
// that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include "../../fuzz/DerFuzzTarget.h"
#include "common/CorpusReplay.h"

namespace {

TEST(DerCorpus, ReplaysEveryInput) {
  testcorpus::Replay("der", fuzz::DerFuzzOne);
}

// The seeds are hand-made well-formed elements: their top-level elements
// cover each file exactly.
TEST(DerCorpus, SeedsDecodeWhole) {
  for (const auto& entry : std::filesystem::directory_iterator(testcorpus::Folder("der"))) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<u8> input = testcorpus::ReadAll(entry.path());
    u32 offset = 0;
    while (offset < input.size()) {
      u32 header = 0;
      const int content =
          DerDecodeHeader(input.data() + offset, static_cast<u32>(input.size()) - offset, &header);
      ASSERT_GE(content, 0) << "at offset " << offset;
      offset += header + static_cast<u32>(content);
    }
    EXPECT_EQ(offset, input.size());
  }
}

}  // namespace
