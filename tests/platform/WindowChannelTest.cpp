// The window stand-in's receiver of other processes' frames, and two
// windows of one user in two processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/RunSelf.h"
#include "platform/User32.h"
#include "platform/WindowChannel.h"
#include "system/LoadUser32.h"
#include "system/OsTestRoot.h"

namespace {

// Record the last post that reached the callback, so a test can tell a refused frame from a
// delivered one.
u64 g_posted = 0;
u32 g_message = 0;

// Knows a single window, 7, by its class name. The members after these two are not given and so
// are null, which makes this a receiver without send or copy data.
const WindowChannelCalls kCalls = {
    [](const std::u16string& className, const std::u16string&) -> u64 { return className == u"Mine" ? 7 : 0; },
    [](u64 window, u32 message, u64, i64) {
      g_posted = window;
      g_message = message;
      return true;
    }};

// Builds a find frame: the magic, kind 1, the name length in units at byte 8, then the units from
// byte 12, low byte first. "Mine" gives 12 + 8 = 20 bytes. The length is written as one byte, so
// names must stay below 256 units.
std::string Find(const std::u16string& className) {
  std::string frame = {'V', 'W', 'I', 'N', 1, 0, 0, 0, static_cast<char>(className.size()), 0, 0, 0};
  for (char16_t c : className) frame += {static_cast<char>(c), static_cast<char>(c >> 8)};
  return frame;
}

// Builds a post frame of kind 2 with the window at byte 8 and the message at byte 16. The
// remaining bytes of the 36 stay zero.
std::string Post(u64 window, u32 message) {
  std::string frame(36, '\0');
  std::memcpy(frame.data(), "VWIN", 4);
  frame[4] = 2;
  std::memcpy(frame.data() + 8, &window, 8);
  std::memcpy(frame.data() + 16, &message, 4);
  return frame;
}

// Decodes the answer: a 32-bit result, then a 64-bit value at byte 4. That offset is not aligned
// for a u64, hence memcpy.
u32 Answer(const std::string& frame, bool allowed, u64* window = nullptr) {
  u8 answer[kWindowAnswerSize];
  WindowChannelAnswer(reinterpret_cast<const u8*>(frame.data()), static_cast<u32>(frame.size()), allowed, kCalls,
                      answer);
  if (window) std::memcpy(window, answer + 4, 8);
  u32 result = 0;
  std::memcpy(&result, answer, 4);
  return result;
}

TEST(WindowChannel, FramesAndPeers) {
  u64 window = 0;
  EXPECT_EQ(Answer(Find(u"Mine"), true, &window), 1u);
  EXPECT_EQ(window, 7u);
  EXPECT_EQ(Answer(Find(u"Other"), true), 0u);
  EXPECT_EQ(Answer(Find(u"Mine"), false), 0u) << "a peer of another account";
  // One byte less than the declared four units need, so the frame must be refused rather than read
  // past its end.
  std::string cut = Find(u"Mine");
  cut.pop_back();
  EXPECT_EQ(Answer(cut, true), 0u);
  // Cleared first, so that a zero afterwards proves the callback did not run.
  g_posted = 0;
  EXPECT_EQ(Answer(Post(7, kWmClose), false), 0u);
  EXPECT_EQ(g_posted, 0u) << "another account's close never arrives";
  EXPECT_EQ(Answer(Post(7, kWmCopyData), true), 0u) << "a message that carries a pointer";
  EXPECT_EQ(Answer(Post(7, kWmClose), true), 1u);
  EXPECT_EQ(g_posted, 7u);
  EXPECT_EQ(g_message, kWmClose);
  std::string bad = Post(7, kWmClose);
  bad[0] = 'X';
  EXPECT_EQ(Answer(bad, true), 0u);
}

std::string g_copied;

// Both callbacks set their result even when they return false. The zero answers expected in the
// table thus show that a refused call's result is not passed on.
const WindowChannelCalls kSendCalls = {
    nullptr, nullptr,
    [](u64 window, u32 message, u64 wparam, i64, i64* result) {
      *result = static_cast<i64>(window + message + wparam);
      return window == 7;
    },
    [](u64 window, u64 kind, const u8* data, u32 length, i64* result) {
      g_copied.assign(reinterpret_cast<const char*>(data), length);
      *result = static_cast<i64>(kind);
      return window == 7;
    }};

// Takes the post layout, changes the kind to 3 and puts wparam at byte 20.
std::string Send(u64 window, u32 message, u64 wparam) {
  std::string frame = Post(window, message);
  frame[4] = 3;
  std::memcpy(frame.data() + 20, &wparam, 8);
  return frame;
}

// Builds a frame of kind 4: a 28-byte header with the data behind it. The declared length is a
// separate argument so that a test can make it disagree with the data.
std::string Copy(u64 window, u64 kind, const std::string& data, u32 declared) {
  std::string frame(28, '\0');
  std::memcpy(frame.data(), "VWIN", 4);
  frame[4] = 4;
  std::memcpy(frame.data() + 8, &window, 8);
  std::memcpy(frame.data() + 16, &kind, 8);
  std::memcpy(frame.data() + 24, &declared, 4);
  return frame + data;
}

TEST(WindowChannel, SendAndCopyDataOnlyForTheSameUser) {
  // Being allowed and being the same user are separate: a peer may pass the first and still be
  // refused a send.
  const struct {
    std::string frame;
    bool allowed;
    bool sameUser;
    u32 result;
    i64 answer;
  } cases[] = {
      {Send(7, kWmCommand, 2), true, true, 1, 7 + kWmCommand + 2},
      {Send(7, kWmCommand, 2), true, false, 0, 0},  // the system account may post, not send
      {Send(7, kWmCommand, 2), false, false, 0, 0},
      {Send(8, kWmCommand, 2), true, true, 0, 0},   // no such window
      {Send(7, kWmCopyData, 0), true, true, 0, 0},  // a pointer in a send
      {Copy(7, 0, "line\n", 5), true, true, 1, 0},
      {Copy(7, 9, "line\n", 5), true, true, 1, 9},
      {Copy(7, 0, "line\n", 5), true, false, 0, 0},
      {Copy(7, 0, "line\n", 4), true, true, 0, 0},  // the length disagrees
      {Copy(7, 0, "", kWindowCopyDataMax + 1), true, true, 0, 0},
      {Copy(0, 0, "x", 1), true, true, 0, 0},
  };
  for (const auto& c : cases) {
    u8 answer[kWindowAnswerSize];
    WindowChannelAnswerPeer(reinterpret_cast<const u8*>(c.frame.data()), static_cast<u32>(c.frame.size()), c.allowed,
                            c.sameUser, kSendCalls, answer);
    u32 result = 0;
    i64 value = 0;
    std::memcpy(&result, answer, 4);
    std::memcpy(&value, answer + 4, 8);
    EXPECT_EQ(result, c.result) << c.frame.size() << " " << c.sameUser;
    EXPECT_EQ(value, c.answer) << c.frame.size();
  }
  // The copy callback records its data whatever the window, so this also shows that the later
  // frames, with "line" cut short or "x" for window 0, never reached it.
  EXPECT_EQ(g_copied, "line\n");
  // Without the calls for them, the old receiver refuses both.
  const std::string send = Send(7, kWmCommand, 2);
  EXPECT_EQ(Answer(send, true), 0u);
}

// Gives answers the child can recognise: twice wparam for a command, 11 for exactly the bytes
// "hello". Other messages, the close among them, go to the default procedure.
intptr_t Procedure(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  if (message == kWmCommand) return static_cast<intptr_t>(wparam * 2);
  if (message == kWmCopyData) {
    const auto* copy = reinterpret_cast<const WinCopyData*>(lparam);
    return copy && copy->length == 5 && !std::memcmp(copy->data, "hello", 5) ? 11 : 0;
  }
  return WinUser::DefWindowProcW(window, message, wparam, lparam);
}

// A child process finds this process's window by name, sends to it and
// closes it.
TEST(WindowChannel, AnotherProcessOfTheUserClosesAWindow) {
  OsTestRoot root;
  CLoadUser32& user32 = LoadUser32();
  WinWindowClass windowClass{};
  windowClass.procedure = Procedure;
  windowClass.className = u"ChannelTest";
  ASSERT_NE(user32.RegisterClassW(&windowClass), 0);
  void* window = user32.CreateWindowExW(0, "ChannelTest", "Channel Test", 0, 0, 0, 10, 10, nullptr, nullptr,
                                        nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // A process of its own, not a fork: a fork of this threaded process
  // could take the allocator's lock held by another thread.
  ASSERT_TRUE(RunSelf("WindowChannelChild.DISABLED_SendsToAndClosesTheParentsWindow", {"VEMOX_WINDOW_PARENT=1"}));
  // The child posted its close, so it waits in the queue until it is fetched here. Dispatching it
  // leads through Procedure to the default handling, which destroys the window.
  WinMessage message{};
  ASSERT_EQ(user32.GetMessageW(&message, window, 0, 0), 1);
  EXPECT_EQ(message.message, kWmClose);
  user32.DispatchMessageW(&message);
  EXPECT_FALSE(user32.IsWindow(window));
  WinUser::UnregisterClassW(u"ChannelTest", nullptr);
}

// The other side of the test above, run by it as a process of its own in its
// state root.
TEST(WindowChannelChild, DISABLED_SendsToAndClosesTheParentsWindow) {
  if (!std::getenv("VEMOX_WINDOW_PARENT")) GTEST_SKIP() << "run by the test above";
  ContextEnsure(false);
  void* found = LoadUser32().FindWindowW("ChannelTest", "Channel Test");
  ASSERT_NE(found, nullptr);
  u32 processId = 0;
  WinUser::GetWindowThreadProcessId(found, &processId);
  // Holds because the test that owns the window started this process directly.
  EXPECT_EQ(processId, static_cast<u32>(getppid()));
  // A send waits for the procedure's answer, copy data carries its bytes.
  const WinCopyData copy{0, 5, "hello"};
  // Procedure doubles wparam, so 21 comes back as 42.
  EXPECT_EQ(LoadUser32().SendMessageW(found, kWmCommand, 21, 0), 42);
  EXPECT_EQ(LoadUser32().SendMessageW(found, kWmCopyData, 0, reinterpret_cast<intptr_t>(&copy)), 11);
  EXPECT_TRUE(LoadUser32().PostMessageW(found, kWmClose, 0, 0));
}

}  // namespace
