// A simulated card behind one virtual reader of the test pcscd, driven line
// by line from standard input so that shell tests can insert, remove and
// mistreat the card. The card programs (vemox-testcard-sim, vemox-piv-sim)
// share this loop and add commands of their own card.
//
// Without a port a free reader of the fixture is claimed (VEMOX_PCSC_DIR);
// its lock lasts as long as the program. The first line out is
// "ready PORT<TAB>READER NAME". Commands, each answered by one line that
// starts with "ok" or "error":
//   insert                  connect to the reader (the card goes in)
//   remove                  disconnect (the card goes out)
//   connected               "ok yes" or "ok no"
//   hostile MODE [COUNT]    MODE short, empty, long or disconnect: the next
//                           COUNT commands (default 1) get that answer
//   status SW...            the next commands get these status words (hex)
//   trap INS MODE|SW [COUNT]  the next COUNT commands (default 1) with
//                           instruction INS (hex) get the hostile answer or
//                           the status word
//   commands                "ok N": commands answered so far
//   quit                    remove the card and end (also at end of input)
#pragma once

#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

#include "core/Types.h"

class CardSim;

class SimHost {
 public:
  // A command of the card's own, with the rest of its line: true when the
  // command is known, its one answer line in *reply.
  using CardCommand =
      std::function<bool(const std::string& command, std::istringstream& words, std::string* reply)>;

  // One option of the program's command line; value is null for a flag.
  // False when the program does not know it.
  using Option = std::function<bool(const std::string& name, const char* value)>;

  // What every card program takes: --port (0: claim a free reader), --pin
  // and --puk.
  struct Options {
    u16 port = 0;
    std::string pin = "123456";
    std::string puk = "12345678";
  };

  // Reads "--name value" options and the flags named, the common ones into
  // *common; false (with a message) on a wrong or incomplete one.
  static bool ParseOptions(int argc, char** argv, std::initializer_list<const char*> flags, Options* common,
                           const Option& option);

  SimHost(CardSim* card, CardCommand cardCommand);

  // Serves standard input until "quit" or its end; the exit code of the
  // program (1 when no reader could be had).
  int Run(u16 port);

 private:
  std::string Answer(const std::string& command, std::istringstream& words);

  CardSim* card_;
  CardCommand cardCommand_;
};
