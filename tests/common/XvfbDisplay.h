// A private X display (Xvfb) for the tests of the dialog host, and xdotool
// as the user who types into its windows. Test code: it calls the system
// directly.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay() { Stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  static bool Available(std::string* why) {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"}) {
      if (access(tool, X_OK) != 0) {
        *why = std::string(tool) + " is missing";
        return false;
      }
    }
    return true;
  }

  // A free display number of its own, which Xvfb picks and tells through a
  // pipe (two tests probing for a free number at once could both take one);
  // DISPLAY names it for the children.
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    // Xvfb writes the number and a newline once it listens; an end of the
    // pipe first means it failed.
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (pid_ <= 0 || number.empty() || c != '\n') {
      Stop();
      return false;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // The first window whose title holds the text, waited for at most the
  // seconds; "" when none came.
  static std::string WaitForWindow(const std::string& title, int seconds) {
    for (int i = 0; i < seconds * 4; ++i) {
      std::string found = RunProgram({"/usr/bin/xdotool", "search", "--name", title});
      const size_t end = found.find('\n');
      if (end != std::string::npos && end > 0) return found.substr(0, end);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return "";
  }
  // Gives the window the keyboard, then types the text and presses Return.
  // The page takes a moment to show its field after the window maps.
  static bool TypeInto(const std::string& window, const std::string& text) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    RunProgram({"/usr/bin/xdotool", "windowfocus", window});
    RunProgram({"/usr/bin/xdotool", "mousemove", "--window", window, "40", "40"});
    const std::string typed = RunProgram({"/usr/bin/xdotool", "type", "--delay", "60", text});
    RunProgram({"/usr/bin/xdotool", "key", "Return"});
    return true;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};
