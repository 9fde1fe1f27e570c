// "vemox -plugin stdio" driven as a browser extension drives it: every
// request a frame of a 32-bit length in the machine's order and the text,
// every answer one such frame. Property values travel as Base64. Test code:
// it calls the system directly.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/PipedChild.h"
#include "core/Encoding.h"

class NativeHostClient {
 public:
  // The arguments a browser gives instead of "-plugin stdio" may follow.
  explicit NativeHostClient(const std::string& host, const std::vector<std::string>& arguments = {"-plugin", "stdio"}) {
    std::vector<std::string> words = {host};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // A host that refuses its start line ends before the first request:
    // the write then fails instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    PipedChild child;
    if (!StartPipedChild(words, &child)) return;
    pid_ = child.pid;
    toHost_ = child.input;
    fromHost_ = child.output;
  }
  ~NativeHostClient() { Close(); }
  NativeHostClient(const NativeHostClient&) = delete;
  NativeHostClient& operator=(const NativeHostClient&) = delete;

  bool Started() const { return pid_ > 0; }

  // The answer to one request; "<no answer>" after a minute of silence or
  // when the host ended.
  std::string Exchange(const std::string& request) {
    const uint32_t length = static_cast<uint32_t>(request.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += request;
    if (toHost_ < 0 || write(toHost_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      return "<no answer>";
    std::string header;
    if (!ReadExactly(sizeof length, &header)) return "<no answer>";
    uint32_t size = 0;
    std::memcpy(&size, header.data(), sizeof size);
    std::string answer;
    return ReadExactly(size, &answer) ? answer : "<no answer>";
  }

  void Set(const std::string& name, const std::string& value) {
    char* text = Base64Encode(value.data(), static_cast<u32>(value.size()));
    Exchange("setproperty " + name + " " + (text ? text : ""));
    std::free(text);
  }
  // The value, or "(null)" when the object gave none.
  std::string Get(const std::string& name) {
    const std::string answer = Exchange("getproperty " + name);
    const std::string prefix = "getproperty " + name + " ";
    if (answer.rfind(prefix, 0) != 0) return "(null)";
    std::string text = answer.substr(prefix.size());
    if (!text.empty() && text.back() == ';') text.pop_back();
    u8* bytes = nullptr;
    const int n = Base64Decode(&bytes, text.c_str(), static_cast<u32>(text.size()));
    std::string value(reinterpret_cast<char*>(bytes), n > 0 ? static_cast<size_t>(n) : 0);
    std::free(bytes);
    return value;
  }
  // The method's result; UINT32_MAX when the answer holds none.
  uint32_t Invoke(const std::string& method) {
    const std::string answer = Exchange("invoke " + method);
    const size_t blank = answer.rfind(' ');
    if (answer.rfind("invoke ", 0) != 0 || blank == std::string::npos) return UINT32_MAX;
    return static_cast<uint32_t>(std::strtoul(answer.c_str() + blank + 1, nullptr, 10));
  }

  // Ends the input and waits for the host: its exit code, -1 when it had
  // to be killed.
  int Close() {
    if (pid_ <= 0) return -1;
    close(toHost_);
    toHost_ = -1;
    int status = 0;
    int code = -1;
    for (int i = 0; i < 600; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      usleep(50000);
    }
    if (code == -1 && waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(fromHost_);
    fromHost_ = -1;
    pid_ = 0;
    return code;
  }

 private:
  bool ReadExactly(size_t size, std::string* out) {
    while (out->size() < size) {
      pollfd wait{fromHost_, POLLIN, 0};
      if (poll(&wait, 1, 60000) <= 0) return false;
      char buffer[16384];
      const size_t want = std::min(sizeof buffer, size - out->size());
      const ssize_t n = read(fromHost_, buffer, want);
      if (n <= 0) return false;
      out->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = 0;
  int toHost_ = -1;
  int fromHost_ = -1;
};
