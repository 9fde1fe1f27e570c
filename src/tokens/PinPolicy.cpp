/*
 * Judges a new PIN against two independent sets of rules and reports the outcome as a PKCS#11
 * return code. CheckPinValue tests the length, then looks up the PIN type in a table and runs the
 * digit, repeat or sequence checks it asks for on a lower-cased copy. CheckCharacterClasses counts
 * digits, lower case, upper case and special characters and compares them with limits packed into
 * one policy word. Nothing is kept between calls; refusals by these rules are explained through
 * trace messages.
 */
#include "tokens/PinPolicy.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr CK_RV kPinInvalid = 0xA1;
constexpr CK_RV kPinLengthRange = 0xA2;
constexpr u32 kMaxWindow = 8;

// Both lists are searched forwards only, so each run is also written backwards. The blanks keep
// neighbouring runs apart: 789 is found, 890 is not. Letters must stay lower case, since the
// checked copy is.
constexpr std::string_view kCountingList =
    "0123456789 9876543210 abcdefghijklmnopqrstuvwxyz zyxwvutsrqponmlkjihgfedcba ";
constexpr std::string_view kKeyboardList =
    "qwertyuiop poiuytrewq asdfghjkl lkjhgfdsa zxcvbnm mnbvcxz qaz zaq wsx xsw edc cde rfv vfr tgb bgt yhn "
    "nhy ujm mju esz zse rdx xdr tfc cft ygv vgy uhb bhu ijn nji okm mko ";

// What a PIN type asks beyond the length.
struct PinTypeRule {
  u8 type;
  u32 run;         // 0: no run check
  bool sequences;  // windows of the run length against the counting list
  bool keyboard;   // ... and against the keyboard list
  bool digitsOnly;
};

// A type without a row, such as 1, gets no check beyond the length. Type 2 refuses 111, 123 and
// qwe; type 4 refuses only 111; type 6 needs four characters in a row, so 123 passes and 1234 does
// not.
constexpr std::array<PinTypeRule, 7> kPinTypeRules = {{
    {2, 3, true, true, false},
    {3, 3, true, false, false},
    {4, 3, false, false, false},
    {5, 0, false, false, true},
    {6, 4, true, true, false},
    {7, 4, true, false, false},
    {8, 4, false, false, false},
}};

const PinTypeRule* FindPinTypeRule(u8 type) {
  for (const PinTypeRule& rule : kPinTypeRules) {
    if (rule.type == type) return &rule;
  }
  return nullptr;
}

struct CharacterClass {
  const char* name;
  u32 shift;  // position of the class's byte in the policy word
};

constexpr std::array<CharacterClass, 4> kCharacterClasses = {{
    {"digits", 24},
    {"lower case", 16},
    {"upper case", 8},
    {"special", 0},
}};

// Index into kCharacterClasses, or -1 for the blank and control characters.
int ClassOf(u8 c) {
  if (c >= '0' && c <= '9') return 0;
  if (c >= 'a' && c <= 'z') return 1;
  if (c >= 'A' && c <= 'Z') return 2;
  // The ranges above must be tested first, as this takes everything left from 33 up. Bytes from
  // 128 up land here too, so a two-byte UTF-8 letter counts as two special characters.
  if (c >= 33) return 3;
  return -1;
}

// The result of the type rule on the lower-cased copy: true when refused
// (the caller logs the closing message).
bool BreaksTypeRule(const PinTypeRule& rule, const u8* bytes, u32 length) {
  // Repeats come first and end the check, so a value that has both a repeat and a sequence is
  // traced for the repeat only.
  if (CheckRepeats(rule.run, bytes, length)) return true;
  if (!rule.sequences) return false;
  return CheckSequences(rule.run, bytes, length, rule.keyboard);
}

}  // namespace

bool CheckDigitCount(const u8* bytes, u32 length, u32 minimum, u32 maximum) {
  u32 count = 0;
  for (u32 i = 0; i < length; ++i) {
    if (bytes[i] >= '0' && bytes[i] <= '9') ++count;
  }
  if (count >= minimum && count <= maximum) return true;
  TraceMessage("Policy - New value invalid, must have %u to %u digits", minimum, maximum);
  return false;
}

bool CheckRepeats(u32 n, const u8* bytes, u32 length) {
  if (n == 0 || length < n) return false;
  // With n 3 and the five bytes ab111, start runs from 0 to 2 and the last window matches. The
  // bound keeps every window inside the value.
  for (u32 start = 0; start + n <= length; ++start) {
    u32 same = 1;
    while (same < n && bytes[start + same] == bytes[start]) ++same;
    if (same == n) {
      TraceMessage("Policy - New value invalid ('%.*s' not allowed)", static_cast<int>(n),
                   reinterpret_cast<const char*>(bytes + start));
      return true;
    }
  }
  return false;
}

// Does not stop at the first hit, so each offending window is traced: 1234 with n 3 reports 123
// and then 234. An n above kMaxWindow would not fit the window buffer and finds nothing.
bool CheckSequences(u32 n, const u8* bytes, u32 length, bool keyboard) {
  if (n == 0 || n > kMaxWindow || length < n) return false;
  bool found = false;
  for (u32 start = 0; start + n <= length; ++start) {
    // One byte more than the largest window, zeroed, so that the text ends in a zero for the
    // trace.
    char window[kMaxWindow + 1] = {};
    std::memcpy(window, bytes + start, n);
    std::string_view text(window, n);
    if (kCountingList.find(text) != std::string_view::npos ||
        (keyboard && kKeyboardList.find(text) != std::string_view::npos)) {
      TraceMessage("Policy - New value invalid ('%s' not allowed)", window);
      found = true;
    }
  }
  return found;
}

CK_RV CheckPinValue(const u8* pin, u32 length, u32 minimum, u32 maximum, u8 type) {
  // A maximum that is absent, contradictory or too large becomes kMaxPinLength, which also bounds
  // the buffer below: minimum 6 with maximum 4 keeps the 6 and lifts the 4.
  if (maximum == 0 || maximum < minimum || maximum > kMaxPinLength) maximum = kMaxPinLength;
  if (minimum > maximum) minimum = kMaxPinLength;
  // An empty value stands for "no PIN" and is never judged further, but it
  // must not slip past a required minimum length.
  if (length == 0 && minimum == 0) return CKR_OK;
  if (length < minimum || length > maximum) {
    TraceMessage("Policy - New value to short or to long (%u -> %u)", minimum, maximum);
    return kPinLengthRange;
  }
  // Tested after the length, so a null pin of length 0 is answered by the length rules above.
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  const PinTypeRule* rule = FindPinTypeRule(type);
  if (rule == nullptr) return CKR_OK;

  // Runs and sequences ignore case; the copy is at most kMaxPinLength bytes.
  u8 lowered[kMaxPinLength];
  for (u32 i = 0; i < length; ++i) {
    lowered[i] = (pin[i] >= 'A' && pin[i] <= 'Z') ? static_cast<u8>(pin[i] + ('a' - 'A')) : pin[i];
  }
  CK_RV result = CKR_OK;
  if (rule->digitsOnly) {
    // With length as both limits, every character has to be a digit.
    if (!CheckDigitCount(lowered, length, length, length)) {
      TraceMessage("Policy - New value not allowed, only digits allowed");
      result = kPinInvalid;
    }
  } else if (BreaksTypeRule(*rule, lowered, length)) {
    TraceMessage("Policy - New value not allowed");
    result = kPinInvalid;
  }
  // The copy holds the PIN, so both outcomes are collected in result and pass through here; an
  // earlier return after the copy would skip the wipe.
  SecureWipe(lowered, sizeof lowered);
  return result;
}

// Each class has one byte in policy, minimum in the upper four bits and maximum in the lower, with
// 15 meaning no limit. For 0x2F0F0F00 the value needs at least two digits, may hold any number of
// letters and no special characters. An empty value is still held to the minimums.
CK_RV CheckCharacterClasses(const u8* pin, u32 length, u32 policy) {
  if (pin == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  std::array<u32, kCharacterClasses.size()> counts{};
  for (u32 i = 0; i < length; ++i) {
    int index = ClassOf(pin[i]);
    if (index >= 0) ++counts[index];
  }
  CK_RV result = CKR_OK;
  // Goes through all classes even after a failure, so that one call traces every unmet limit.
  for (size_t i = 0; i < kCharacterClasses.size(); ++i) {
    const CharacterClass& characterClass = kCharacterClasses[i];
    u32 rule = (policy >> characterClass.shift) & 0xFF;
    u32 minimum = rule >> 4;
    u32 maximum = rule & 0x0F;
    if (minimum != 15 && counts[i] < minimum) {
      TraceMessage("Policy - Not fulfilled: %u %s characters (min %u required)", counts[i],
                   characterClass.name, minimum);
      result = kPinInvalid;
    }
    if (maximum != 15 && counts[i] > maximum) {
      TraceMessage("Policy - Not fulfilled: %u %s characters (max %u allowed)", counts[i],
                   characterClass.name, maximum);
      result = kPinInvalid;
    }
  }
  return result;
}
