#include "admin/Console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/NumberText.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/NameTables.h"
#include "system/OsWindow.h"

namespace {

constexpr i32 kKeyBackspace = 8;
constexpr i32 kKeyDelete = 127;
constexpr i32 kKeyEnter = 13;
constexpr i32 kKeyLineFeed = 10;
constexpr i32 kKeyEscape = 27;
constexpr i32 kKeyCtrlC = 3;

void PrintLine(char c) {
  char line[kConsoleWidth + 1];
  std::memset(line, c, kConsoleWidth);
  line[kConsoleWidth] = 0;
  ConsolePrint("\n%s\n", line);
}

}  // namespace

void ConsolePrint(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

u32 ConsoleReadLine(const char* prompt, bool masked, char* buffer, u32 capacity, bool* abort) {
  if (abort) *abort = false;
  if (!buffer || capacity == 0) return 0;
  buffer[0] = 0;
  ConsolePrint(" %s ", prompt ? prompt : "");
  u32 length = 0;
  while (length + 1 < capacity) {
    const i32 key = OsGetKey();
    if (key < 0 || key == kKeyEscape || key == kKeyCtrlC) {
      // A closed or exhausted input can give no answer: it ends the
      // question as an abort, never as an endless empty answer.
      if (abort) *abort = true;
      break;
    }
    if (key == kKeyEnter || key == kKeyLineFeed) break;
    if (key == kKeyBackspace || key == kKeyDelete) {
      if (length == 0) continue;
      buffer[--length] = 0;
      OsPutChar('\b');
      OsPutChar(' ');
      OsPutChar('\b');
      continue;
    }
    if (key < 33 || key > 126) continue;
    buffer[length++] = static_cast<char>(key);
    buffer[length] = 0;
    OsPutChar(masked ? '*' : key);
  }
  ConsolePrint("\n");
  return length;
}

i32 ConsoleSelectNumber(u32 low, u32 high, bool* abort) {
  bool aborted = false;
  if (abort) *abort = false;
  if (low == high) return static_cast<i32>(low);
  // The widest number decides how many characters are read: entry 16 needs
  // two, one key reaches only 15.
  const u32 digits = high <= 15 ? 1 : high <= 99 ? 2 : 3;
  i32 last = -1;
  for (;;) {
    char text[8] = {};
    const u32 length = ConsoleReadLine("Select:", false, text, digits + 1, &aborted);
    if (aborted) {
      if (abort) *abort = true;
      return last;
    }
    if (length == 0) continue;
    i64 value = -1;
    if (length == 1) {
      value = HexDigitValue(text[0]);
    } else {
      bool numeric = true;
      for (u32 i = 0; i < length; ++i) numeric = numeric && text[i] >= '0' && text[i] <= '9';
      if (numeric) value = TextToNumber(text);
    }
    if (value >= low && value <= high) return static_cast<i32>(value);
    last = static_cast<i32>(value);
  }
}

i32 ConsoleSelectMenu(u32 low, u32 high) {
  ConsolePrint("    [%u] Abort\n\n", high + 1);
  bool abort = false;
  const i32 chosen = ConsoleSelectNumber(low, high + 1, &abort);
  if (abort || chosen < static_cast<i32>(low) || chosen > static_cast<i32>(high)) return -1;
  return chosen;
}

bool ConsoleConfirm() {
  ConsolePrint("\n Continue?\n\n");
  ConsolePrint("    [0] NO\n");
  ConsolePrint("    [1] YES\n");
  ConsolePrint("\n");
  bool abort = false;
  return ConsoleSelectNumber(0, 1, &abort) == 1 && !abort;
}

void ConsolePrintSeparator(char rule) { PrintLine(rule); }

void ConsolePrintBanner(const char* tool) {
  PrintLine('=');
  ProcessContext* ctx = ContextGet();
  char version[32] = {};
  HelperFormatVersion(3, true, version, sizeof version);
  ConsolePrint(" %s %s Tool %s", ctx && ctx->productName[0] ? ctx->productName : "Vemox", tool, version);
  PrintLine('=');
}

void ConsolePrintError(const char* message, u32 code, u32 slot, bool pinState) {
  ConsolePrint("\n ERROR - %s", message ? message : "");
  if (code != 0) ConsolePrint(": %s", Pkcs11ReturnCodeName(code));
  if (slot != 0 && pinState) {
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11Get().C_GetTokenInfo(slot, &info) == CKR_OK) {
      if (info.flags & CKF_USER_PIN_LOCKED) {
        ConsolePrint(" (PIN LOCKED)");
      } else if (info.flags & CKF_USER_PIN_FINAL_TRY) {
        ConsolePrint(" (PIN FINAL TRY)");
      } else if (info.flags & CKF_USER_PIN_COUNT_LOW) {
        ConsolePrint(" (PIN COUNT LOW)");
      }
    }
  }
  ConsolePrint("\n");
}

void ConsolePrintInfo(const char* message) {
  ConsolePrintSeparator();
  ConsolePrint("\n INFO - %s\n", message ? message : "");
}

void ConsolePrintWrapped(const char* text, u32 indent) {
  if (indent > kConsoleWidth - 1) return;
  if (!text || !text[0]) {
    ConsolePrint("\n");
    return;
  }
  u32 length = static_cast<u32>(std::strlen(text));
  const u32 piece = kConsoleWidth - indent;
  for (u32 at = 0; at < length; at += piece) {
    const u32 n = length - at < piece ? length - at : piece;
    if (at > 0) ConsolePrint("%*s", static_cast<int>(indent), "");
    ConsolePrint("%.*s\n", static_cast<int>(n), text + at);
  }
}

void ConsolePrintQuoted(const char* text, u32 indent) {
  std::string quoted = "'";
  quoted += text ? text : "";
  quoted += "'";
  ConsolePrintWrapped(quoted.c_str(), indent);
}

void ConsoleFormatBytes(const u8* bytes, u32 length, char* out, u32 size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!bytes || length == 0) return;
  bool printable = length >= 2;
  for (u32 i = 0; printable && i < length; ++i) printable = bytes[i] >= 32 && bytes[i] <= 127 && bytes[i] != '\'';
  if (printable) {
    if (length + 3 > size) return;
    std::snprintf(out, size, "'%.*s'", static_cast<int>(length), reinterpret_cast<const char*>(bytes));
    return;
  }
  if (HexEncode(bytes, length, out, size) < 0) out[0] = 0;
}

void ConsoleWaitKey() {
  ConsolePrintSeparator();
  ConsolePrint("\n Press any key to continue ");
  (void)OsGetKey();
}

void ConsoleCredentialText(const char* text, u32 userType, char* out, u32 size) {
  if (!out || size == 0) return;
  std::string result = text ? text : "";
  const char* replacement = userType == CKU_SO ? "SO-KEY" : userType == 2 ? "PUK" : nullptr;
  if (replacement) {
    for (size_t at = result.find("PIN"); at != std::string::npos; at = result.find("PIN", at)) {
      result.replace(at, 3, replacement);
      at += std::strlen(replacement);
    }
  }
  std::snprintf(out, size, "%s", result.c_str());
}

void ConsoleGroupText(const char* text, char* out, u32 size) {
  if (!out || size == 0) return;
  std::string result;
  const u32 length = text ? static_cast<u32>(std::strlen(text)) : 0;
  for (u32 i = 0; i < length; ++i) {
    if (i > 0 && i % 4 == 0) result += ' ';
    result += text[i];
  }
  std::snprintf(out, size, "%s", result.c_str());
}

void ConsoleTrimLabel(char* label) {
  if (!label) return;
  size_t length = std::strlen(label);
  while (length > 0 && label[length - 1] == ' ') label[--length] = 0;
  if (length == 0 || label[length - 1] != ')') return;
  char* open = std::strrchr(label, '(');
  if (!open) return;
  *open = 0;
  length = static_cast<size_t>(open - label);
  while (length > 0 && label[length - 1] == ' ') label[--length] = 0;
}

int ConsoleTrimmedLength(const u8* text, u32 size) {
  u32 length = size;
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == 0)) --length;
  return static_cast<int>(length);
}
