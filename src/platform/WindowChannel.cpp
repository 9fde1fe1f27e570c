/*
 * Carries window messages between processes over Unix sockets. A listening process binds a socket
 * named after its process id in its user's "windows/" folder, and others connect there to find a
 * window, post or send it a message, or hand it a block of bytes. One connection carries one frame
 * and one fixed-size answer, whose first word is 1 on success. On the receiving side the bytes
 * pass from Serve through ServeOne and ReadFrame to WindowChannelAnswerPeer, which calls the
 * functions given to WindowChannelListen. A find yields the process id and window value that the
 * other calls take as their address.
 */
#include "platform/WindowChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "system/OsFile.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kWmCloseMessage = 0x0010;
constexpr u32 kWmCommandMessage = 0x0111;
constexpr u32 kWmWtsSessionChangeMessage = 0x02B1;
constexpr u32 kWmUserFirst = 0x0400;
constexpr u32 kWmAppLast = 0xBFFF;
// Limits each wait for bytes in ReadAll, not a whole exchange; a receiver thread uses it too, so a
// connection that stays silent gives its thread back.
constexpr int kTimeoutMs = 2000;
// A window procedure may take its time over a command.
constexpr int kSendTimeoutMs = 120000;

// Numbers travel low byte first. The top byte is widened before its shift because a byte promoted
// to int could reach the sign bit.
u32 Get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 Get64(const u8* p) { return Get32(p) | (static_cast<u64>(Get32(p + 4)) << 32); }
u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void Put64(u8* p, u64 v) {
  Put32(p, static_cast<u32>(v));
  Put32(p + 4, static_cast<u32>(v >> 32));
}
// Appends, unlike Put32 and Put64, which write into space that must already be there.
void Put16(std::string* out, u16 v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

// Messages whose values are plain numbers; a message that carries a
// pointer (WM_COPYDATA and its kin) means nothing in another process.
bool PlainMessage(u32 message) {
  // The range stops below 0xC000, where the numbers of registered messages begin.
  return message == kWmCloseMessage || message == kWmCommandMessage || message == kWmWtsSessionChangeMessage ||
         (message >= kWmUserFirst && message <= kWmAppLast);
}

// The caller must have checked that 2 * units bytes are there.
std::u16string ReadText(const u8* p, u16 units) {
  std::u16string text;
  for (u16 i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(Get16(p + 2 * i)));
  return text;
}

// The socket folder of a user's data folder.
std::string FolderOf(const char* dataFolder) {
  // "/home/a" and "/home/a/" both give "/home/a/windows/", so socket names can be appended
  // directly.
  std::string folder = dataFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + "windows/";
}

bool OwnFolder(std::string* folder) {
  char data[kMaxPath];
  if (!OsGetUserDataDirectory(false, data, sizeof data, true)) return false;
  *folder = FolderOf(data);
  // Mode 0700 keeps other ordinary accounts out of the folder. The output is already filled when
  // this fails, so callers must go by the return value.
  return OsCreateFolderPath(folder->c_str(), 0700);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  // A path of exactly the array's size is refused as well, since the terminating zero needs one
  // byte; the memset below supplies it.
  if (path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// The peer may be served at all (its own account or the system's), and is
// of this account.
bool PeerAllowed(int socket, bool* sameUser) {
  *sameUser = false;
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel reports the peer's account, so nothing in the frame has to state it.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  *sameUser = peer.uid == geteuid();
  // For a receiver of an ordinary user, a root peer is allowed with sameUser false: it may find
  // and post, but not send or copy data.
  return peer.uid == geteuid() || peer.uid == 0;
}

// A stream may deliver a frame in pieces, so this loops until the length is reached. The timeout
// starts again with each piece; a timeout, an error or a closed peer gives false, and a length of
// 0 succeeds at once.
bool ReadAll(int socket, u8* buffer, u32 length, int timeoutMs = kTimeoutMs) {
  u32 done = 0;
  while (done < length) {
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return false;
    const ssize_t n = recv(socket, buffer + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<u32>(n);
  }
  return true;
}

// One frame: its fixed head tells the length of the rest.
bool ReadFrame(int socket, std::vector<u8>* frame) {
  // Reads the head, then the fixed part of that kind, and last the variable part whose length the
  // fixed part gives. Sizes are checked before the buffer grows. The magic number is left to
  // WindowChannelAnswerPeer.
  frame->assign(8, 0);
  if (!ReadAll(socket, frame->data(), 8)) return false;
  const u32 kind = Get32(frame->data() + 4);
  if (kind == kWindowFramePost || kind == kWindowFrameSend) {
    frame->resize(8 + 28);
    return ReadAll(socket, frame->data() + 8, 28);
  }
  if (kind == kWindowFrameCopyData) {
    frame->resize(8 + 20);
    if (!ReadAll(socket, frame->data() + 8, 20)) return false;
    // Offset 24 follows the head (8), the window (8) and the data's kind (8); the bytes themselves
    // start at 28.
    const u32 length = Get32(frame->data() + 24);
    if (length > kWindowCopyDataMax) return false;
    frame->resize(28 + length);
    return ReadAll(socket, frame->data() + 28, length);
  }
  if (kind != kWindowFrameFind) return false;
  frame->resize(12);
  if (!ReadAll(socket, frame->data() + 8, 4)) return false;
  const u32 units = static_cast<u32>(Get16(frame->data() + 8)) + Get16(frame->data() + 10);
  // Bounds the sum only: 300 and 100 units pass here, and WindowChannelAnswerPeer then refuses the
  // 300.
  if (units > 2 * 255) return false;
  frame->resize(12 + 2 * units);
  return ReadAll(socket, frame->data() + 12, 2 * units);
}

// State of this process's listener, guarded by the lock. After a fork the child inherits started
// as true, so it counts only together with a matching owner.
struct Receiver {
  std::mutex lock;
  bool started = false;
  pid_t owner = 0;  // a child of a fork has no receiver of its own
  WindowChannelCalls calls{};
  std::string path;
};

Receiver& TheReceiver() {
  static Receiver* receiver = new Receiver;  // its thread outlives static destructors
  return *receiver;
}

// Owns the connection and closes it on both paths. A refused frame still gets an answer with
// status 0; one that could not be read gets none, which the caller sees as a failed read.
void ServeOne(int connection, WindowChannelCalls calls) {
  std::vector<u8> frame;
  u8 answer[kWindowAnswerSize];
  if (ReadFrame(connection, &frame)) {
    bool sameUser = false;
    const bool allowed = PeerAllowed(connection, &sameUser);
    WindowChannelAnswerPeer(frame.data(), static_cast<u32>(frame.size()), allowed, sameUser, calls, answer);
    send(connection, answer, sizeof answer, MSG_NOSIGNAL);
  }
  close(connection);
}

// A thread per connection: a send waits for its window procedure, which
// may itself ask another process.
void Serve(int listener, WindowChannelCalls calls) {
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    // Starting a thread can throw when the system has none to give. Uncaught, that would end the
    // whole process; here it costs one connection.
    try {
      std::thread(ServeOne, connection, calls).detach();
    } catch (...) {
      close(connection);
    }
  }
}

// Sends one frame to the receiver at the path and reads the answer.
bool Exchange(const std::string& path, const std::string& frame, u8* answer, int timeoutMs = kTimeoutMs) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return false;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // The steps run in order and stop at the first failure, and a partly sent frame counts as one.
  // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE. The timeout covers
  // waiting for the answer.
  bool done = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(s, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
              ReadAll(s, answer, kWindowAnswerSize, timeoutMs);
  close(s);
  return done;
}

std::string Head(u32 kind) {
  std::string frame(8, '\0');
  Put32(reinterpret_cast<u8*>(frame.data()), kWindowFrameMagic);
  Put32(reinterpret_cast<u8*>(frame.data()) + 4, kind);
  return frame;
}

// A post or a send.
std::string MessageFrame(u32 kind, u64 window, u32 message, u64 wparam, i64 lparam) {
  // Layout after the 8-byte head: window at 8, message at 16, wparam at 20, lparam at 28, 36 bytes
  // in all. ReadFrame and WindowChannelAnswerPeer rely on the same offsets.
  std::string frame = Head(kind);
  frame.resize(36);
  auto* p = reinterpret_cast<u8*>(frame.data());
  Put64(p + 8, window);
  Put32(p + 16, message);
  Put64(p + 20, wparam);
  Put64(p + 28, static_cast<u64>(lparam));
  return frame;
}

// Carried through the folder enumerations: the frame to ask with, the first hit, and this
// process's own socket path to pass over. A window of 0 means nothing found yet.
struct FindSearch {
  std::string frame;
  u64 window = 0;
  u32 processId = 0;
  std::string self;
};

void FindInFolder(FindSearch* search, const std::string& folder) {
  if (search->window) return;
  struct Context {
    FindSearch* search;
  } context{search};
  OsEnumDirectory(folder.c_str(), "*", &context, nullptr, [](void* p, const char* path) {
    FindSearch* search = static_cast<Context*>(p)->search;
    // The callback has no way to end the enumeration, so after a hit the remaining entries are
    // passed over here without being asked.
    if (search->window || search->self == path) return;
    u8 answer[kWindowAnswerSize];
    // A socket left by a process that has ended fails to connect and is passed over like a
    // receiver without a match.
    if (Exchange(path, search->frame, answer) && Get32(answer) == 1) {
      search->window = Get64(answer + 4);
      search->processId = Get32(answer + 12);
    }
  });
}

}  // namespace

void WindowChannelAnswer(const u8* frame, u32 length, bool peerAllowed, const WindowChannelCalls& calls,
                         u8* answer) {
  // Without a separate account check, an allowed peer counts as the same user, so sends and data
  // copies are open to it.
  WindowChannelAnswerPeer(frame, length, peerAllowed, peerAllowed, calls, answer);
}

void WindowChannelAnswerPeer(const u8* frame, u32 length, bool peerAllowed, bool sameUser,
                             const WindowChannelCalls& calls, u8* answer) {
  // The answer starts as a refusal, so each early return below leaves status 0. Layout: status at
  // 0, window or result at 4, process id at 12.
  std::memset(answer, 0, kWindowAnswerSize);
  if (!frame || length < 8 || length > kWindowFrameMax || Get32(frame) != kWindowFrameMagic || !peerAllowed) return;
  const u32 kind = Get32(frame + 4);
  // Written before the request is judged, so a refused one can carry the id too; callers must test
  // the status first.
  Put32(answer + 12, static_cast<u32>(getpid()));
  if (kind == kWindowFrameFind && length >= 12) {
    const u16 classUnits = Get16(frame + 8);
    const u16 titleUnits = Get16(frame + 10);
    // The length must match exactly: a class of 3 units and a title of 2 need 12 + 2 * 5 = 22
    // bytes. This keeps both ReadText calls inside the frame.
    if (classUnits > 255 || titleUnits > 255 || length != 12u + 2u * (classUnits + titleUnits)) return;
    const std::u16string className = ReadText(frame + 12, classUnits);
    const std::u16string title = ReadText(frame + 12 + 2 * classUnits, titleUnits);
    const u64 window = calls.find ? calls.find(className, title) : 0;
    if (!window) return;
    Put32(answer, 1);
    Put64(answer + 4, window);
  } else if (kind == kWindowFramePost && length == 36) {
    const u64 window = Get64(frame + 8);
    const u32 message = Get32(frame + 16);
    if (!window || !PlainMessage(message) || !calls.post) return;
    if (calls.post(window, message, Get64(frame + 20), static_cast<i64>(Get64(frame + 28)))) Put32(answer, 1);
  } else if (kind == kWindowFrameSend && length == 36) {
    const u64 window = Get64(frame + 8);
    const u32 message = Get32(frame + 16);
    if (!sameUser || !window || !PlainMessage(message) || !calls.send) return;
    i64 result = 0;
    if (!calls.send(window, message, Get64(frame + 20), static_cast<i64>(Get64(frame + 28)), &result)) return;
    Put32(answer, 1);
    Put64(answer + 4, static_cast<u64>(result));
  } else if (kind == kWindowFrameCopyData && length >= 28) {
    const u64 window = Get64(frame + 8);
    const u32 size = Get32(frame + 24);
    // The size is bounded before it is added to 28, so the sum cannot wrap round and match a short
    // frame.
    if (!sameUser || !window || size > kWindowCopyDataMax || length != 28 + size || !calls.copyData) return;
    i64 result = 0;
    if (!calls.copyData(window, Get64(frame + 16), frame + 28, size, &result)) return;
    Put32(answer, 1);
    Put64(answer + 4, static_cast<u64>(result));
  }
}

bool WindowChannelListen(const WindowChannelCalls& calls) {
  Receiver& r = TheReceiver();
  std::lock_guard<std::mutex> guard(r.lock);
  // A second call in the same process succeeds but keeps the first set of calls; the new ones are
  // ignored.
  if (r.started && r.owner == getpid()) return true;
  std::string folder;
  if (!OwnFolder(&folder)) return false;
  const std::string path = folder + std::to_string(getpid());
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return false;
  // Must come before bind, which fails when the path already exists.
  unlink(path.c_str());  // a socket a process of this id left behind
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0) {
    close(listener);
    return false;
  }
  chmod(path.c_str(), 0600);
  r.calls = calls;
  r.path = path;
  r.started = true;
  r.owner = getpid();
  // The thread gets its own copy of the calls and never takes the lock, so the functions in them
  // must stay usable for the life of the process.
  std::thread(Serve, listener, calls).detach();
  return true;
}

bool WindowChannelFind(const std::u16string& className, const std::u16string& title, u64* window,
                       u32* processId) {
  // The same limit as on the receiving side, and it makes the casts to 16 bits below lossless.
  if (className.size() > 255 || title.size() > 255) return false;
  FindSearch search;
  search.frame = Head(kWindowFrameFind);
  Put16(&search.frame, static_cast<u16>(className.size()));
  Put16(&search.frame, static_cast<u16>(title.size()));
  for (char16_t c : className) Put16(&search.frame, c);
  for (char16_t c : title) Put16(&search.frame, c);
  {
    Receiver& r = TheReceiver();
    std::lock_guard<std::mutex> guard(r.lock);
    // Copied under the lock, which is released before any exchange. Without a listener of this
    // process the path stays empty and no entry is skipped.
    if (r.owner == getpid()) search.self = r.path;
  }
  std::string own;
  if (OwnFolder(&own)) FindInFolder(&search, own);
  // Root goes on to the other users' data folders, but only when its own folder had no match.
  if (!search.window && geteuid() == 0) {
    OsEnumUserDataDirectories(&search, [](void* p, const char* data) {
      FindInFolder(static_cast<FindSearch*>(p), FolderOf(data));
    });
  }
  // The outputs are left untouched when nothing is found.
  if (!search.window) return false;
  *window = search.window;
  *processId = search.processId;
  return true;
}

bool WindowChannelPost(u32 processId, u64 window, u32 message, u64 wparam, i64 lparam) {
  const std::string frame = MessageFrame(kWindowFramePost, window, message, wparam, lparam);
  const std::string name = std::to_string(processId);
  struct Post {
    const std::string* frame;
    const std::string* name;
    bool done = false;
  } post{&frame, &name};
  // The process id is the socket's file name, so each folder needs just one attempt. Success means
  // that the receiver's post function accepted the message, not that a window has handled it.
  auto tryFolder = [&post](const std::string& folder) {
    if (post.done) return;
    u8 answer[kWindowAnswerSize];
    post.done = Exchange(folder + *post.name, *post.frame, answer) && Get32(answer) == 1;
  };
  std::string own;
  if (OwnFolder(&own)) tryFolder(own);
  if (!post.done && geteuid() == 0) {
    using Try = decltype(tryFolder);
    // The callback is a plain function pointer, so the capturing lambda travels as the context
    // pointer and is cast back to its own type inside.
    OsEnumUserDataDirectories(&tryFolder, [](void* p, const char* data) {
      (*static_cast<Try*>(p))(FolderOf(data));
    });
  }
  return post.done;
}

namespace {

// One exchange with the receiver of a process of this user.
bool ExchangeOwn(u32 processId, const std::string& frame, i64* result) {
  std::string own;
  if (!OwnFolder(&own)) return false;
  u8 answer[kWindowAnswerSize];
  // Looks in this user's folder alone, even for root, in line with the receiver, which refuses
  // sends and data from another account. The long timeout leaves room for the window procedure to
  // finish.
  if (!Exchange(own + std::to_string(processId), frame, answer, kSendTimeoutMs) || Get32(answer) != 1) return false;
  if (result) *result = static_cast<i64>(Get64(answer + 4));
  return true;
}

}  // namespace

bool WindowChannelSend(u32 processId, u64 window, u32 message, u64 wparam, i64 lparam, i64* result) {
  return ExchangeOwn(processId, MessageFrame(kWindowFrameSend, window, message, wparam, lparam), result);
}

bool WindowChannelCopyData(u32 processId, u64 window, u64 kind, const u8* data, u32 length, i64* result) {
  // Null data is fine for an empty block, which goes out as the bare 28 bytes; 5 bytes of data
  // make a frame of 33.
  if (length > kWindowCopyDataMax || (length && !data)) return false;
  std::string frame = Head(kWindowFrameCopyData);
  frame.resize(28);
  auto* p = reinterpret_cast<u8*>(frame.data());
  Put64(p + 8, window);
  Put64(p + 16, kind);
  Put32(p + 24, length);
  if (length) frame.append(reinterpret_cast<const char*>(data), length);
  return ExchangeOwn(processId, frame, result);
}
