// A stand-in for the dialog host program: checks that its command line has
// the host's form, records it, and answers as a user would, from the file
// named by VEMOX_TEST_HOST_ANSWER (no file: no answer), after
// VEMOX_TEST_HOST_SLEEP seconds when set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("VEMOX_TEST_HOST_LOG")) {
    std::ofstream out(log, std::ios::trunc);
    for (const std::string& arg : args) out << arg << "\n";
  }
  // -url <page?query> -title <title> -size 0x<8 digits> ...
  if (args.size() < 6 || args[0] != "-url" || args[1].find("?context=") == std::string::npos ||
      args[2] != "-title" || args[4] != "-size" || args[5].size() != 10 || args[5].compare(0, 2, "0x") != 0) {
    return 3;
  }
  std::string store;
  for (size_t i = 6; i + 1 < args.size(); ++i) {
    if (args[i] == "-store") store = args[i + 1];
  }
  if (const char* pause = std::getenv("VEMOX_TEST_HOST_SLEEP")) sleep(static_cast<unsigned>(std::atoi(pause)));
  const char* answerFile = std::getenv("VEMOX_TEST_HOST_ANSWER");
  if (store.empty() || !answerFile) return 0;
  std::ifstream in(answerFile, std::ios::binary);
  if (!in) return 0;
  std::stringstream answer;
  answer << in.rdbuf();
  std::ofstream(store, std::ios::binary | std::ios::trunc) << answer.str();
  return 0;
}
