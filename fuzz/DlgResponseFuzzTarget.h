// The fuzz target of the dialog host's response file: any bytes give OK or
// CANCEL, never more than fits the answer; CANCEL leaves the answer empty;
// a plain OK answer is the file without its line ends at the end. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "agent/dialogs/DlgDisplay.h"
#include "agent/dialogs/DlgWeb.h"

namespace fuzz {

inline void DlgResponseRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void DlgResponseFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const u32 room = 1 + random.Below(128);
  std::vector<char> answer(room, 'z');
  const bool protectedAnswer = random.Below(2) == 0;
  const u32 result = DlgAnswerFromResponse(input.data(), static_cast<u32>(input.size()), protectedAnswer,
                                           "0123456789ABCDEF0123456789ABCDEF", answer.data(), room);
  DlgResponseRequire(result == kDlgOk || result == kDlgCancel);
  const size_t length = strnlen(answer.data(), room);
  DlgResponseRequire(length < room);
  if (result == kDlgCancel) {
    DlgResponseRequire(length == 0);
    return;
  }
  DlgResponseRequire(length > 0);
  if (!protectedAnswer) {
    std::string expected = input;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    DlgResponseRequire(std::string(answer.data(), length) == expected);
  }
}

}  // namespace fuzz
