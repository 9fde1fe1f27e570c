// The console of the administration tools: output, lines and numbers read
// key by key with Escape and Ctrl-C as abort, menus, errors and listings
// wrapped at column 78.
#pragma once

#include "core/Types.h"

constexpr u32 kConsoleWidth = 78;
// The code printed for two new values that differ.
constexpr u32 kConsolePinsNotEqual = 0x80000002;

// printf-style to standard output, flushed, so that the keys echoed later
// follow it.
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Keys 33..126 are kept (echoed '*' when masked), Backspace and Delete take
// the last one back, Enter or line feed end the line; Escape, Ctrl-C or the
// end of the input set the abort flag and end it. Stops by itself with
// capacity - 1 characters. The length read; what was read before an abort
// stays in the buffer.
u32 ConsoleReadLine(const char* prompt, bool masked, char* buffer, u32 capacity, bool* abort);
// A number in [low, high]: one key up to 15, two characters up to 99, else
// three; a single character is a hexadecimal digit ("a" is 10). An abort
// gives the last value out of range, or -1.
i32 ConsoleSelectNumber(u32 low, u32 high, bool* abort);
// Adds the Abort entry (high + 1); -1 for Abort or an aborted input.
i32 ConsoleSelectMenu(u32 low, u32 high);
bool ConsoleConfirm();
// A line break, a rule of the console's width and a line break.
void ConsolePrintSeparator(char rule = '-');
// " <product> <tool> Tool <version>" between two rules of '='.
void ConsolePrintBanner(const char* tool = "Command");
// "ERROR - message: CODE_NAME" and, with a slot and the PIN state asked for,
// the token's PIN state.
void ConsolePrintError(const char* message, u32 code = 0, u32 slot = 0, bool pinState = false);
void ConsolePrintInfo(const char* message);
// In pieces that end before column 78, the further ones indented.
void ConsolePrintWrapped(const char* text, u32 indent);
void ConsolePrintQuoted(const char* text, u32 indent);
// Printable ASCII of two bytes or more between apostrophes, else upper-case
// hex; empty when it does not fit.
void ConsoleFormatBytes(const u8* bytes, u32 length, char* out, u32 size);
void ConsoleWaitKey();
// The text with every "PIN" made "SO-KEY" (user type 0) or "PUK" (type 2).
void ConsoleCredentialText(const char* text, u32 userType, char* out, u32 size);
// Groups of four characters separated by blanks.
void ConsoleGroupText(const char* text, char* out, u32 size);
// The label without a trailing "(...)" part and the blanks before it.
void ConsoleTrimLabel(char* label);
// Length without trailing blanks of a fixed-width PKCS#11 text.
int ConsoleTrimmedLength(const u8* text, u32 size);
