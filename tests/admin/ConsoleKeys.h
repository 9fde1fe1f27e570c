// The console of the tool's tests: standard input holds the given keys
// (then ends) and what is printed to standard output is kept.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Swaps the process's standard input for a pipe and its standard output for a temporary file;
// Output or the destructor swaps them back through Restore, and a negative savedIn_ marks that as
// done. Output also deletes the file, so a second call returns an empty text.
class ConsoleKeys {
 public:
  explicit ConsoleKeys(const std::string& keys) {
    std::fflush(stdout);
    int pipes[2];
    EXPECT_EQ(pipe(pipes), 0);
    EXPECT_EQ(write(pipes[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // With the write end closed, a read past the last key sees the end of input instead of
    // blocking.
    close(pipes[1]);
    savedIn_ = dup(STDIN_FILENO);
    dup2(pipes[0], STDIN_FILENO);
    close(pipes[0]);
    std::snprintf(path_, sizeof path_, "/tmp/vemox-console-XXXXXX");
    const int out = mkstemp(path_);
    savedOut_ = dup(STDOUT_FILENO);
    dup2(out, STDOUT_FILENO);
    close(out);
  }
  ~ConsoleKeys() { Restore(); }
  std::string Output() {
    Restore();
    std::string text;
    if (FILE* file = std::fopen(path_, "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
      std::fclose(file);
    }
    unlink(path_);
    return text;
  }

 private:
  void Restore() {
    if (savedIn_ < 0) return;
    // Flushed while the descriptor still leads to the file, or buffered text would miss it.
    std::fflush(stdout);
    dup2(savedIn_, STDIN_FILENO);
    dup2(savedOut_, STDOUT_FILENO);
    close(savedIn_);
    close(savedOut_);
    savedIn_ = savedOut_ = -1;
  }
  int savedIn_ = -1;
  int savedOut_ = -1;
  char path_[64];
};

