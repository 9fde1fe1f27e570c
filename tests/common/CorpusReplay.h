// Replays a committed fuzz corpus through its target in the normal test
// run, so that every input that once found a fault stays a regression test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/FuzzDriver.h"
#include "core/Types.h"

namespace testcorpus {

inline std::vector<u8> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder fuzz/corpus/<name> of the source tree.
inline std::filesystem::path Folder(const char* name) {
  return std::filesystem::path(VEMOX_SOURCE_DIR) / "fuzz" / "corpus" / name;
}

template <typename Target>
void Replay(const char* name, Target&& target) {
  const std::filesystem::path folder = Folder(name);
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<u8> input = ReadAll(entry.path());
    EXPECT_TRUE(fuzz::RunOne(input.data(), input.size(), target));
    ++count;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace testcorpus
