// How the windows of the window system's stand-in reach across the
// processes of one user: each process with a top-level window listens on a
// local socket in the user's state folder (mode 0700), where the other
// processes of that user find it. A process asks another whether it has a
// window of a class and title, and posts messages to such a window. Only a
// peer of the same account or the system account is served: the folder
// keeps other accounts out, and the receiver checks the peer again.
//
// Frames: magic "VWIN" (4 bytes), kind (4), then for a find the class and
// title lengths (2 each, in UTF-16 code units, at most 255) and the texts;
// for a post or a send the window (8), message (4), wparam (8) and lparam
// (8); for copy data the window (8), the data's kind (8), its length (4)
// and the bytes. The answer: result (4), window (8) (for a send or copy
// data the window procedure's answer), process id (4). Integers
// little-endian.
//
// A send and copy data wait for the window procedure's answer and are
// served only to a peer of the same account, as a window keeps to its
// session's user.
#pragma once

#include <string>

#include "core/Types.h"

constexpr u32 kWindowFrameMagic = 0x4E495756;  // "VWIN"
constexpr u32 kWindowFrameFind = 1;
constexpr u32 kWindowFramePost = 2;
constexpr u32 kWindowFrameSend = 3;
constexpr u32 kWindowFrameCopyData = 4;
constexpr u32 kWindowCopyDataMax = 16384;
constexpr u32 kWindowFrameMax = 8 + 20 + kWindowCopyDataMax;
constexpr u32 kWindowAnswerSize = 16;

// What the receiver does with a frame, in the process that owns the
// windows: find answers a top-level window of this process (0: none);
// post queues a message for it and answers whether it did.
// Send and copy data run the window procedure and give its answer.
struct WindowChannelCalls {
  u64 (*find)(const std::u16string& className, const std::u16string& title);
  bool (*post)(u64 window, u32 message, u64 wparam, i64 lparam);
  bool (*send)(u64 window, u32 message, u64 wparam, i64 lparam, i64* result) = nullptr;
  bool (*copyData)(u64 window, u64 kind, const u8* data, u32 length, i64* result) = nullptr;
};

// Answers one frame of a peer of the account given (true: the peer may be
// served). Malformed frames, messages that carry pointers and peers of
// other accounts get result 0. The answer is kWindowAnswerSize bytes.
void WindowChannelAnswer(const u8* frame, u32 length, bool peerAllowed, const WindowChannelCalls& calls,
                         u8* answer);
// The same with the peer's account known: sameUser also admits a send and
// copy data.
void WindowChannelAnswerPeer(const u8* frame, u32 length, bool peerAllowed, bool sameUser,
                             const WindowChannelCalls& calls, u8* answer);

// Starts this process's receiver once (a thread); false when it cannot
// listen.
bool WindowChannelListen(const WindowChannelCalls& calls);
// Asks the other processes of this user (and, for the system account, of
// every user): the first window of the class and title, and its process.
bool WindowChannelFind(const std::u16string& className, const std::u16string& title, u64* window,
                       u32* processId);
// Posts to a window of another process; false when it is not there.
bool WindowChannelPost(u32 processId, u64 window, u32 message, u64 wparam, i64 lparam);
// Sends to a window of another process of this user and waits for the
// procedure's answer; false when it is not there or did not answer.
bool WindowChannelSend(u32 processId, u64 window, u32 message, u64 wparam, i64 lparam, i64* result);
bool WindowChannelCopyData(u32 processId, u64 window, u64 kind, const u8* data, u32 length, i64* result);
