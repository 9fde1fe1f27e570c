// Replays the PIV profile fuzz corpus through the fuzz target, so that every
// input that once found a fault stays a regression test of the normal run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../../fuzz/PivProfileFuzzTarget.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

TEST(PivProfileCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  const std::filesystem::path folder =
      std::filesystem::path(VEMOX_SOURCE_DIR) / "fuzz" / "corpus" / "pivprofile";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<u8> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(fuzz::RunOne(input.data(), input.size(), fuzz::PivProfileFuzzOne));
    ++count;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
