// The option syntax of commands and requests: words and options, where an
// option is a dash and a name ("-file") followed by a blank or the end of
// the text, and its value is the next word, either an unquoted run up to the
// next blank or a text in double quotes (no escapes). Option names passed in
// include their dash.
//
// Before a command line is written to a log, the values of every option that
// carries a secret are replaced by '*' (see HelperMaskCommandLine).
#pragma once

#include "core/Types.h"

// True when the option is present. Its value, possibly empty, is copied into
// the buffer, cut to size - 1 characters and terminated; a null buffer only
// tests presence. A buffer with size 0 cannot hold a value: false.
bool HelperGetOption(const char* text, const char* name, char* buffer, u32 size);
bool HelperHasOption(const char* text, const char* name);
// True when the option's value is a lone "-", which the readers above take
// for the next option: a secret option so given is read from standard input.
bool HelperIsDashOptionValue(const char* text, const char* name);
// False when absent; else the value read as a number (decimal or "0x"), or
// 0xFFFFFFFF when the value is empty.
bool HelperGetOptionNumber(const char* text, const char* name, u32* number);
// New text in which the value of the first occurrence of the name is the new
// value; a quoted value keeps its quotes. Null when the name is absent, not
// followed by a blank, its quoted value is not closed or memory is short.
char* HelperReplaceOptionValue(const char* text, const char* name, const char* value);

// Overwrites, in place, the value behind every option whose word begins with
// the name (without dash, ASCII case ignored) with '*'. Whatever word follows
// a matching option is masked, also another option.
void HelperMaskOption(char* text, const char* name);

// True when an option name (with or without its dash) names a secret: its
// name contains, case ignored, one of "pin", "puk", "pass", "pwd", "secret"
// or "otp" ("-newpin", "-pinpad", "-password", "-passphrase", "-totp"), or
// it ends with "key" (a key value: "-sokey", "-adminkey"; "-keyid" names no
// secret). Masking too much only hides a harmless word of a log line.
bool HelperIsSecretOption(const char* name);
// New copy of the command line in which the value of every secret option
// (whatever word follows it) is "********", inside its quotes when quoted,
// so that neither the secret nor its length is logged. Every dash counts as
// the start of an option word, as the option readers find names anywhere.
// A word "-name=value" (also "--name=value") carries its value itself: the
// rest of the word, or of the quoted argument it begins, is masked.
// The caller's text is unchanged. Null for a null text or short memory.
char* HelperMaskCommandLine(const char* command);
