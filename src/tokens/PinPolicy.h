// PIN policy checks: pure judgements of a proposed new PIN (or any other
// secret a user chooses) against length bounds, a PIN type and a
// character-class policy word. They read no settings and keep no state; the
// callers read the settings and pass them in.
#pragma once

#include "core/Types.h"

// Longest PIN any token takes, in bytes.
constexpr u32 kMaxPinLength = 64;
// A policy word that sets no class rule.
constexpr u32 kNoPinPolicy = 0xFFFFFFFF;

// 0, 0xA2 (length outside the bounds) or 0xA1 (type rule broken). Types 2..8
// add run, sequence or digits-only rules. An empty PIN passes unless a
// minimum length is required.
CK_RV CheckPinValue(const u8* pin, u32 length, u32 minimum, u32 maximum, u8 type);
// 0, or 0xA1 when a class count of the policy word is outside its bounds.
CK_RV CheckCharacterClasses(const u8* pin, u32 length, u32 policy);
// True when the number of digits lies within minimum..maximum.
bool CheckDigitCount(const u8* bytes, u32 length, u32 minimum, u32 maximum);
// True when n equal bytes follow each other somewhere.
bool CheckRepeats(u32 n, const u8* bytes, u32 length);
// True when a window of n bytes is a counting (or, with keyboard, a keyboard)
// sequence.
bool CheckSequences(u32 n, const u8* bytes, u32 length, bool keyboard);
