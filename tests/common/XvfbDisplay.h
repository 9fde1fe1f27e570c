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

  // A free display number of its own; DISPLAY names it for the children.
  bool Start() {
    for (int attempt = 0; attempt < 40 && pid_ <= 0; ++attempt) {
      const int number = 200 + static_cast<int>((getpid() + attempt * 7) % 700);
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(number);
      pid_ = fork();
      if (pid_ == 0) {
        execl("/usr/bin/Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      setenv("DISPLAY", display_.c_str(), 1);
      // The display is up once a client can ask it something.
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        up = RunProgram({"/usr/bin/xdotool", "getdisplaygeometry"}).find(' ') != std::string::npos;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      }
      if (!up) Stop();
    }
    return pid_ > 0;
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
