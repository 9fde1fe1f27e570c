// Starts a program of the tests with its standard input and output on
// pipes: the test writes to `input` and reads from `output`. Test code: it
// calls the system directly.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

struct PipedChild {
  pid_t pid = 0;
  int input = -1;   // the child's standard input
  int output = -1;  // the child's standard output
};

// The first argument is the program's path; with `errors` the child's error
// output goes to its output too. False (nothing left open) when it could not
// be started.
inline bool StartPipedChild(std::vector<std::string> args, PipedChild* child, bool errors = false) {
  // Not inherited by programs started later: the input would never close.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (errors) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  child->pid = pid;
  child->input = in[1];
  child->output = out[0];
  return true;
}

// Reads the child's output into *text until it holds the word, waiting at
// most the time for each piece, and closes it; true when the word came.
inline bool ReadOutputUntil(int output, const std::string& word, int timeoutMs, std::string* text) {
  pollfd wait{output, POLLIN, 0};
  while (text->find(word) == std::string::npos && poll(&wait, 1, timeoutMs) > 0) {
    char buffer[64];
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(output);
  return text->find(word) != std::string::npos;
}
