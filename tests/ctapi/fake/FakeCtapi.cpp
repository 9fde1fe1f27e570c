// A test CT-API library: one card terminal with a display and a keypad that
// answers the CT-BCS commands and hands card commands to a card simulator
// of the test process. Hooks named FakeCtapi* let a test attach the card,
// choose the terminal's answers and read what arrived.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

using Bytes = std::vector<unsigned char>;
// The card: command in, data and status word out (*length: capacity in).
using FakeCtapiCard = void (*)(void* user, const unsigned char* command, unsigned length, unsigned char* response,
                               unsigned* responseLength);

namespace {

constexpr signed char kOk = 0;
constexpr signed char kErrInvalid = -1;
constexpr signed char kErrMemory = -11;

struct Terminal {
  bool open = false;
  unsigned short ctn = 0;
  unsigned short pn = 0;
  signed char initResult = kOk;
  bool throwOnData = false;
  FakeCtapiCard card = nullptr;
  void* user = nullptr;
  Bytes atr;
  bool requestStatusOnly = false;
  Bytes manufacturer = {0x46, 0x0F, 'D', 'E', 'V', 'M', 'Q', 'K', 'P', '1', '0', '0', 'V', '2', '.', '1', '0', 0x90, 0x00};
  Bytes units = {0x81, 0x03, 0x01, 0x40, 0x50, 0x90, 0x00};
  // The digits the keypad types, or the status word it answers instead.
  std::string pin;
  std::string newPin;
  Bytes keypadAnswer;
  Bytes lastTerminalCommand;
  Bytes lastCardCommand;
  int logs = 0;  // 1 enabled, 2 disabled
  int inits = 0;
  int closes = 0;
  int resets = 0;
};

std::mutex gLock;
Terminal gTerminal;

Bytes Answer(std::initializer_list<unsigned char> bytes) { return Bytes(bytes); }

Bytes ToCard(const Bytes& command) {
  gTerminal.lastCardCommand = command;
  if (!gTerminal.card) return Answer({0x6F, 0x00});
  unsigned char response[4096];
  unsigned length = sizeof response;
  gTerminal.card(gTerminal.user, command.data(), static_cast<unsigned>(command.size()), response, &length);
  if (length < 2 || length > sizeof response) return Answer({0x6F, 0x00});
  return Bytes(response, response + length);
}

// Writes the typed digits into the embedded command at the 1-based
// position: one character a byte, or two BCD digits a byte.
void Insert(Bytes* command, unsigned position, const std::string& digits, bool ascii) {
  if (position == 0) return;
  size_t at = position - 1;
  if (ascii) {
    for (char c : digits) {
      if (at < command->size()) (*command)[at] = static_cast<unsigned char>(c);
      ++at;
    }
    return;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    const unsigned char high = static_cast<unsigned char>(digits[i] - '0');
    const unsigned char low = i + 1 < digits.size() ? static_cast<unsigned char>(digits[i + 1] - '0') : 0x0F;
    if (at < command->size()) (*command)[at] = static_cast<unsigned char>(high << 4 | low);
    ++at;
  }
}

// PERFORM VERIFICATION (20 18) and PERFORM MODIFICATION (20 19): the
// command data object 52 holds the control byte, the positions and the
// card's command.
Bytes PinEntry(const Bytes& frame, bool modify) {
  if (!gTerminal.keypadAnswer.empty()) return gTerminal.keypadAnswer;
  const size_t head = modify ? 3 : 2;
  if (frame.size() < 7 + head || frame[5] != 0x52) return Answer({0x6A, 0x80});
  const size_t length = frame[6];
  if (7 + length > frame.size() || length < head + 5) return Answer({0x6A, 0x80});
  const unsigned char control = frame[7];
  Bytes command(frame.begin() + 7 + static_cast<long>(head), frame.begin() + 7 + static_cast<long>(length));
  const bool ascii = control & 0x01;
  Insert(&command, frame[8], gTerminal.pin, ascii);
  if (modify) Insert(&command, frame[9], gTerminal.newPin, ascii);
  return ToCard(command);
}

Bytes TerminalCommand(const Bytes& command) {
  gTerminal.lastTerminalCommand = command;
  if (command.size() < 4 || command[0] != 0x20) return Answer({0x6E, 0x00});
  const unsigned char ins = command[1];
  const unsigned char p1 = command[2];
  const unsigned char p2 = command[3];
  switch (ins) {
    case 0x11:  // RESET CT / RESET ICC
      ++gTerminal.resets;
      if (p1 == 0x00) return Answer({0x90, 0x00});
      if (gTerminal.atr.empty()) return Answer({0x62, 0x00});
      {
        Bytes out = gTerminal.atr;
        out.insert(out.end(), {0x90, 0x01});
        return out;
      }
    case 0x12:  // REQUEST ICC
      if (gTerminal.atr.empty()) return Answer({0x62, 0x00});
      if (gTerminal.requestStatusOnly) return Answer({0x90, 0x00});
      {
        Bytes out = gTerminal.atr;
        out.insert(out.end(), {0x90, 0x01});
        return out;
      }
    case 0x13:  // GET STATUS
      if (p2 == 0x46) return gTerminal.manufacturer;
      if (p2 == 0x81) return gTerminal.units;
      if (p2 == 0x80) {
        return Answer({0x80, 0x01, static_cast<unsigned char>(gTerminal.atr.empty() ? 0x00 : 0x05), 0x90, 0x00});
      }
      return Answer({0x6A, 0x00});
    case 0x18:
      return PinEntry(command, false);
    case 0x19:
      return PinEntry(command, true);
    default:
      return Answer({0x6D, 0x00});
  }
}

}  // namespace

FAKE_EXPORT signed char CT_init(unsigned short ctn, unsigned short pn) {
  std::lock_guard<std::mutex> guard(gLock);
  ++gTerminal.inits;
  if (gTerminal.initResult != kOk) return gTerminal.initResult;
  if (gTerminal.open) return kErrInvalid;
  gTerminal.open = true;
  gTerminal.ctn = ctn;
  gTerminal.pn = pn;
  return kOk;
}

FAKE_EXPORT signed char CT_close(unsigned short ctn) {
  std::lock_guard<std::mutex> guard(gLock);
  ++gTerminal.closes;
  if (!gTerminal.open || ctn != gTerminal.ctn) return kErrInvalid;
  gTerminal.open = false;
  return kOk;
}

FAKE_EXPORT signed char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad, unsigned short lenc,
                                const unsigned char* command, unsigned short* lenr, unsigned char* response) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gTerminal.throwOnData) throw std::runtime_error("fake CT-API failure");
  if (!gTerminal.open || ctn != gTerminal.ctn || !dad || !sad || !lenr || !response || (lenc && !command))
    return kErrInvalid;
  const Bytes in(command, command + lenc);
  const unsigned char destination = *dad;
  Bytes out = destination == 1 ? TerminalCommand(in) : ToCard(in);
  if (out.size() > *lenr) return kErrMemory;
  std::memcpy(response, out.data(), out.size());
  *lenr = static_cast<unsigned short>(out.size());
  *dad = *sad;
  *sad = destination;
  return kOk;
}

FAKE_EXPORT void CT_enable_logs() {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.logs = 1;
}

FAKE_EXPORT void CT_disable_logs() {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.logs = 2;
}

// ---- hooks of the tests ----

// Back to a fresh terminal without a card.
FAKE_EXPORT void FakeCtapiReset() {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal = Terminal{};
}

// A null card removes it.
FAKE_EXPORT void FakeCtapiAttach(FakeCtapiCard card, void* user, const unsigned char* atr, unsigned atrLength) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.card = card;
  gTerminal.user = user;
  gTerminal.atr = card && atr ? Bytes(atr, atr + atrLength) : Bytes();
}

FAKE_EXPORT void FakeCtapiSetInitResult(signed char result) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.initResult = result;
}

FAKE_EXPORT void FakeCtapiSetThrow(int on) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.throwOnData = on != 0;
}

FAKE_EXPORT void FakeCtapiSetRequestStatusOnly(int on) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.requestStatusOnly = on != 0;
}

// The whole answers to GET STATUS of the manufacturer record and of the
// functional units, status word included.
FAKE_EXPORT void FakeCtapiSetManufacturer(const unsigned char* answer, unsigned length) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.manufacturer.assign(answer, answer + length);
}

FAKE_EXPORT void FakeCtapiSetUnits(const unsigned char* answer, unsigned length) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.units.assign(answer, answer + length);
}

// What the keypad types; a non-zero status word is answered instead of
// passing the command to the card (64 00 time-out, 64 01 cancel).
FAKE_EXPORT void FakeCtapiSetKeypad(const char* pin, const char* newPin, unsigned status) {
  std::lock_guard<std::mutex> guard(gLock);
  gTerminal.pin = pin ? pin : "";
  gTerminal.newPin = newPin ? newPin : "";
  gTerminal.keypadAnswer.clear();
  if (status) {
    gTerminal.keypadAnswer = {static_cast<unsigned char>(status >> 8), static_cast<unsigned char>(status)};
  }
}

FAKE_EXPORT unsigned FakeCtapiLastTerminalCommand(unsigned char* buffer, unsigned size) {
  std::lock_guard<std::mutex> guard(gLock);
  const Bytes& c = gTerminal.lastTerminalCommand;
  if (c.size() <= size) std::memcpy(buffer, c.data(), c.size());
  return static_cast<unsigned>(c.size());
}

FAKE_EXPORT unsigned FakeCtapiLastCardCommand(unsigned char* buffer, unsigned size) {
  std::lock_guard<std::mutex> guard(gLock);
  const Bytes& c = gTerminal.lastCardCommand;
  if (c.size() <= size) std::memcpy(buffer, c.data(), c.size());
  return static_cast<unsigned>(c.size());
}

// Counters: 0 CT_init calls, 1 CT_close calls, 2 log switch (1 on, 2 off),
// 3 open, 4 port number, 5 resets.
FAKE_EXPORT int FakeCtapiState(int which) {
  std::lock_guard<std::mutex> guard(gLock);
  switch (which) {
    case 0:
      return gTerminal.inits;
    case 1:
      return gTerminal.closes;
    case 2:
      return gTerminal.logs;
    case 3:
      return gTerminal.open ? 1 : 0;
    case 4:
      return gTerminal.pn;
    case 5:
      return gTerminal.resets;
    default:
      return -1;
  }
}
