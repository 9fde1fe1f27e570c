// The receiver of the window stand-in's frames from other processes: a
// hostile frame from a peer that may or may not be served. A peer that may
// not be served reaches nothing; a post reaches the window only with a
// message that carries no pointer; the answer is a plain yes or no.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "platform/WindowChannel.h"

namespace fuzz {

inline void WindowChannelRequire(bool condition) {
  if (!condition) __builtin_trap();
}

struct WindowChannelSeen {
  u32 finds = 0;
  u32 posts = 0;
  u32 sends = 0;
  u32 copies = 0;
  u32 message = 0;
  u64 answerWindow = 0;
};

inline WindowChannelSeen& WindowChannelRecord() {
  static WindowChannelSeen seen;
  return seen;
}

inline void WindowChannelFuzzOne(const uint8_t* data, size_t size, Random& random) {
  WindowChannelSeen& seen = WindowChannelRecord();
  seen = WindowChannelSeen{};
  seen.answerWindow = random.Coin() ? 0 : 0x1234;
  const bool allowed = random.Coin();
  const WindowChannelCalls calls = {
      [](const std::u16string& className, const std::u16string& title) -> u64 {
        WindowChannelRequire(className.size() <= 255 && title.size() <= 255);
        ++WindowChannelRecord().finds;
        return WindowChannelRecord().answerWindow;
      },
      [](u64 window, u32 message, u64, i64) {
        WindowChannelRequire(window != 0);
        ++WindowChannelRecord().posts;
        WindowChannelRecord().message = message;
        return true;
      },
      [](u64 window, u32 message, u64, i64, i64* result) {
        WindowChannelRequire(window != 0);
        ++WindowChannelRecord().sends;
        WindowChannelRecord().message = message;
        *result = 5;
        return true;
      },
      [](u64 window, u64, const u8* bytes, u32 length, i64* result) {
        WindowChannelRequire(window != 0 && length <= kWindowCopyDataMax && (length == 0 || bytes));
        ++WindowChannelRecord().copies;
        *result = 0;
        return true;
      }};
  // Send and copy data only for a peer of this very account.
  const bool sameUser = allowed && random.Coin();
  u8 answer[kWindowAnswerSize];
  WindowChannelAnswerPeer(data, static_cast<u32>(size), allowed, sameUser, calls, answer);
  const u32 result = answer[0] | (answer[1] << 8) | (answer[2] << 16) | (static_cast<u32>(answer[3]) << 24);
  WindowChannelRequire(result <= 1);
  WindowChannelRequire(seen.finds + seen.posts + seen.sends + seen.copies <= 1);
  if (!allowed) WindowChannelRequire(seen.finds == 0 && seen.posts == 0 && result == 0);
  if (!sameUser) WindowChannelRequire(seen.sends == 0 && seen.copies == 0);
  if (seen.posts || seen.sends) {
    const u32 m = seen.message;
    WindowChannelRequire(m == 0x0010 || m == 0x0111 || m == 0x02B1 || (m >= 0x0400 && m <= 0xBFFF));
  }
  if (seen.finds) WindowChannelRequire(result == (seen.answerWindow ? 1u : 0u));
}

}  // namespace fuzz
