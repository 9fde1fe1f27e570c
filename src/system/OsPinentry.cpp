/*
 * Asks for a PIN by starting a pinentry program on two pipes and speaking the line-based Assuan
 * protocol with it. OsPinentryAsk starts the process, waits for the greeting through CPinentry,
 * sends the settings and then GETPIN, and ends the process on the way out. The joined D lines are
 * unescaped in a copy, which reaches the caller's buffer once it is known to fit. Commands and
 * answers alternate, so an added command must read its answer before the next one goes out.
 */
#include "system/OsPinentry.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "system/OsEnvironment.h"
#include "system/OsProcess.h"

namespace {

constexpr const char* kProgram = "pinentry";
// Assuan's longest line.
constexpr u32 kLineMax = 1000;
constexpr u32 kDefaultSeconds = 600;
// The greeting and the answers that need no user.
constexpr u32 kReplyMs = 10000;

// Takes both letter cases; -1 marks anything else, the terminating zero included, which is how
// OsPinentryUnescape notices an escape cut short.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void Wipe(std::string* text) {
  if (!text->empty()) SecureWipe(&(*text)[0], static_cast<u32>(text->size()));
  text->clear();
}

// One exchange: the command, then lines up to "OK" or "ERR". The "D" lines
// of the answer are joined into the data (when asked for); comment and
// status lines are passed over.
class CPinentry {
 public:
  explicit CPinentry(OsPipeProcess* process) : process_(process) {}

  // The program speaks first: its greeting is an OK line and has to be consumed here, or it would
  // be taken for the answer to the first command.
  bool Greeted() {
    std::string line;
    const bool ok = ReadAnswer(kReplyMs, nullptr, &line);
    Wipe(&line);
    return ok;
  }

  bool Command(const std::string& command, u32 timeoutMs, std::string* data, std::string* error) {
    const std::string line = command + "\n";
    if (line.size() > kLineMax || !OsPipeWrite(process_, line.data(), static_cast<u32>(line.size())))
      return false;
    return ReadAnswer(timeoutMs, data, error);
  }

 private:
  // The time limit applies to a single line and starts anew with the next one.
  bool ReadAnswer(u32 timeoutMs, std::string* data, std::string* error) {
    std::string line;
    for (;;) {
      if (!OsPipeReadLine(process_, timeoutMs, kLineMax, &line)) {
        Wipe(&line);
        if (error) *error = "no answer";
        return false;
      }
      if (line == "OK" || line.compare(0, 3, "OK ") == 0) {
        Wipe(&line);
        return true;
      }
      if (line == "ERR" || line.compare(0, 4, "ERR ") == 0) {
        if (error) *error = line;
        Wipe(&line);
        return false;
      }
      if (line.compare(0, 2, "D ") == 0 && data) {
        data->append(line, 2, std::string::npos);
        if (data->size() > kLineMax) {
          Wipe(&line);
          return false;
        }
      }
      // "#" comments, "S" status lines and inquiries we do not answer.
      if (line.compare(0, 7, "INQUIRE") == 0) {
        // CAN turns the inquiry down; the loop then reads on to the program's final OK or ERR.
        static const char kCancel[] = "CAN\n";
        OsPipeWrite(process_, kCancel, sizeof kCancel - 1);
      }
      Wipe(&line);
    }
  }

  OsPipeProcess* process_;
};

}  // namespace

std::string OsPinentryEscape(const char* text) {
  std::string out;
  // The pointer is unsigned so that bytes of 0x80 and above, as in UTF-8 text, pass unchanged;
  // "50%" followed by a line feed becomes "50%25%0A".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    if (*p < 0x20 || *p == '%' || *p == 0x7F) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", *p);
      out += hex;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

bool OsPinentryUnescape(char* text) {
  if (!text) return false;
  // Decoding never lengthens the text, so writing cannot overtake reading: "%41" gives 4 * 16 + 1
  // = 65, the letter A.
  char* out = text;
  for (const char* p = text; *p; ++p) {
    if (*p != '%') {
      *out++ = *p;
      continue;
    }
    const int high = HexValue(p[1]);
    // The second digit is looked at once the first is valid, which keeps the read inside the text
    // when "%" is its last character.
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0 || (high == 0 && low == 0)) {
      *out = 0;
      return false;
    }
    *out++ = static_cast<char>(high * 16 + low);
    p += 2;
  }
  *out = 0;
  return true;
}

bool OsPinentryAsk(const char* title, const char* description, const char* error, u32 timeoutSeconds,
                   char* pin, u32 size) {
  if (!pin || !size) return false;
  pin[0] = 0;
  OsPipeProcess* process = OsStartPipeProcess(kProgram, kProgram);
  if (!process) {
    TraceMessage("OS - PIN prompt '%s' not available", kProgram);
    return false;
  }
  const u32 seconds = timeoutSeconds ? timeoutSeconds : kDefaultSeconds;
  CPinentry entry(process);
  bool entered = false;
  std::string data, failure;
  if (entry.Greeted()) {
    // Options an older pinentry does not know are no reason to stop.
    char terminal[256];
    if (OsGetTerminalName(terminal, sizeof terminal)) {
      entry.Command("OPTION ttyname=" + OsPinentryEscape(terminal), kReplyMs, nullptr, nullptr);
      const char* type = OsGetEnvironmentVariable("TERM");
      if (type && type[0])
        entry.Command("OPTION ttytype=" + OsPinentryEscape(type), kReplyMs, nullptr, nullptr);
    }
    if (title && title[0]) entry.Command("SETTITLE " + OsPinentryEscape(title), kReplyMs, nullptr, nullptr);
    if (description && description[0])
      entry.Command("SETDESC " + OsPinentryEscape(description), kReplyMs, nullptr, nullptr);
    entry.Command("SETPROMPT PIN:", kReplyMs, nullptr, nullptr);
    if (error && error[0]) entry.Command("SETERROR " + OsPinentryEscape(error), kReplyMs, nullptr, nullptr);
    // The program is told to end the prompt itself after this time; with 600 seconds the read
    // below waits 605000 ms, which leaves room for its answer.
    entry.Command("SETTIMEOUT " + std::to_string(seconds), kReplyMs, nullptr, nullptr);
    // The user's time, and a little for the program to answer after it.
    if (entry.Command("GETPIN", (seconds + 5) * 1000, &data, &failure)) {
      std::vector<char> text(data.begin(), data.end());
      text.push_back(0);
      // One byte stays for the terminating zero: a buffer of 9 takes a PIN of up to 8 characters.
      // A longer one leaves the buffer empty.
      entered = OsPinentryUnescape(text.data()) && std::strlen(text.data()) < size;
      if (entered) std::strcpy(pin, text.data());
      SecureWipe(text.data(), static_cast<u32>(text.size()));
    } else {
      TraceMessage("OS - PIN prompt ended: %s", failure.c_str());
    }
    entry.Command("BYE", kReplyMs, nullptr, nullptr);
  }
  Wipe(&data);
  OsEndPipeProcess(process, 2);
  return entered;
}
