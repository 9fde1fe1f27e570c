#include "system/OsConsole.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Restores the terminal's echo however the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool OsReadSecretLine(const char* prompt, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const bool terminal = isatty(STDIN_FILENO) == 1;
  if (terminal && prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  // Byte by byte from the descriptor: no stdio buffer keeps a copy.
  bool ended = false;
  bool fits = true;
  u32 length = 0;
  {
    EchoOff echo(terminal ? STDIN_FILENO : -1);
    char c = 0;
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        ended = true;
        break;
      }
      if (length + 1 < size) {
        buffer[length++] = c;
      } else {
        fits = false;
      }
    }
    c = 0;
  }
  if (terminal && prompt) std::fputs("\n", stderr);
  if (length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = 0;
  if (!fits || (!ended && length == 0)) {
    std::memset(buffer, 0, size);
    return false;
  }
  return true;
}

bool OsDetachStandardStreams() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = true;
  for (int stream = 0; stream <= 2; ++stream) ok = dup2(null, stream) == stream && ok;
  close(null);
  return ok;
}
