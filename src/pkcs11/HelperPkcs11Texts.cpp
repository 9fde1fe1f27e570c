// PIN and error texts, the write gates of secondary card slots, smart-card
// profile lines and the small label helpers of the convenience layer.
#include "pkcs11/HelperPkcs11Texts.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/Buffer.h"
#include "core/Config.h"
#include "core/Language.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"

namespace {

// Turns PKCS#11 flags and return codes into the numbers of translated texts, decides which slot of
// a reader a write goes to, and looks up smart-card profile lines for a token. The text functions
// are plain table searches. The slot gates combine a "SmartCard" list with the application text
// read from the token, and change the caller's slot only after all their tests have passed. The
// profile lookup reads the token's label, model and ATR once and tries each line's pattern against
// them. Nothing is kept between calls.
struct ErrorText {
  CK_RV first;
  CK_RV last;
  u32 text;
};

// Both ends of a row's range count, so 0x69 falls into the row 0x68 to 0x6A and gives 1309. A code
// without a row, CKR_OK included, gives kOtherErrorText.
constexpr ErrorText kErrorTexts[] = {
    {0x1, 0x1, 1301},
    {0x2, 0x2, 1304},
    {0x31, 0x31, 1304},
    {0x6, 0x6, 1307},
    {0x13, 0x13, 1308},
    {0x68, 0x6A, 1309},
    {0xA0, 0xA0, 1311},
    {0xA1, 0xA1, 1312},
    {0xA2, 0xA2, 1313},
    {0xA4, 0xA4, 1314},
    {0xE0, 0xE0, 1305},
    {0x80000001, 0x80000001, 1302},
    {0x80000002, 0x80000002, 1306},
    {0x80000003, 0x80000003, 1303},
};
constexpr u32 kOtherErrorText = 1300;

// PIN states by precedence with their texts.
struct PinState {
  CK_FLAGS flag;
  u32 state;
  u32 text;
};
// The state number of a row must equal its index, because HelperPkcs11GetPinStatusText uses the
// state to index this table. The order is also the precedence: flags with both the locked and the
// final-try bit give state 0.
constexpr PinState kPinStates[] = {
    {CKF_USER_PIN_LOCKED, 0, 1314},
    {CKF_USER_PIN_FINAL_TRY, 1, 1209},
    {CKF_USER_PIN_COUNT_LOW, 2, 1208},
};
constexpr u32 kPinStateNormal = 3;

constexpr u8 kPlaceholderByte = 0x09;
constexpr u32 kSerialObjectText = 33;  // 32 bytes and the terminator

std::string_view TrimView(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The ";" list names the entry (blanks around entries do not count).
bool ListHas(std::string_view list, std::string_view entry) {
  entry = TrimView(entry);
  // With "A; B" the first pass compares "A" and removes two characters, the second compares " B"
  // without its blank and ends, as no ";" is left. An empty entry matches an empty piece, such as
  // the one after the last ";" of "A;".
  while (true) {
    const size_t end = list.find(';');
    if (TrimView(list.substr(0, end)) == entry) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

// The configured list, empty when absent.
std::string SmartCardSetting(const char* key) {
  char* value = GetConfigStringDup("SmartCard", key, false);
  std::string text = value ? value : "";
  std::free(value);
  return std::string(TrimView(text));
}

// The application text of the slot's "TokenSerialNumber" object.
bool SerialApplication(CK_SLOT_ID slot, std::string* application) {
  // The serial itself is not asked for, hence the null buffer. The read also fails when the token
  // holds no such object or more than one, and the callers then refuse the slot change.
  char text[kSerialObjectText] = {};
  if (HelperPkcs11ReadSerialObject(slot, nullptr, 0, text, sizeof text) != CKR_OK) return false;
  *application = text;
  return true;
}

bool SlotHasToken(CK_SLOT_ID slot) {
  CK_SLOT_INFO info{};
  return HelperPkcs11GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
}

// A token information field without its padding blanks.
std::string Field(const u8* field, size_t n) {
  std::string text(reinterpret_cast<const char*>(field), n);
  if (size_t end = text.find('\0'); end != std::string::npos) text.erase(end);
  // For a field of blanks alone find_last_not_of gives npos, and npos + 1 is 0, so the whole text
  // is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Hexadecimal ATR against a pattern of the same length in which "-" stands
// for any digit; case does not count.
bool MatchAtr(std::string_view pattern, std::string_view atr) {
  pattern = TrimView(pattern);
  // Lengths are compared in characters, so each hexadecimal digit needs its own "-": "3B-8"
  // matches "3BF8", while "3B-" does not.
  if (pattern.empty() || pattern.size() != atr.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '-') continue;
    if (std::toupper(static_cast<unsigned char>(pattern[i])) !=
        std::toupper(static_cast<unsigned char>(atr[i])))
      return false;
  }
  return true;
}

// The texts a profile pattern is matched against: the token's label and
// model, and on a card slot its ATR.
struct TokenTexts {
  std::string label;
  std::string model;
  std::string atr;
};

// A text that cannot be read stays empty, and ProfileMatches skips empty texts. A pattern of "*"
// therefore matches only when the token gave a label or a model.
TokenTexts ReadTokenTexts(CK_SLOT_ID slot) {
  TokenTexts texts;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  if (functions && functions->C_GetTokenInfo && functions->C_GetTokenInfo(slot, &info) == CKR_OK) {
    texts.label = Field(info.label, sizeof info.label);
    texts.model = Field(info.model, sizeof info.model);
  }
  if (HelperPkcs11IsSmartCardSlot(slot)) {
    if (char* atr = HelperPkcs11GetAtrHex(slot)) {
      texts.atr = atr;
      std::free(atr);
    }
  }
  return texts;
}

bool ProfileMatches(const std::string& pattern, const TokenTexts& token) {
  const std::string trimmed(TrimView(pattern));
  if (trimmed.empty()) return false;
  if (!token.label.empty() && HelperPkcs11MatchName(trimmed.c_str(), token.label.c_str())) return true;
  if (!token.model.empty() && HelperPkcs11MatchName(trimmed.c_str(), token.model.c_str())) return true;
  return !token.atr.empty() && MatchAtr(trimmed, token.atr);
}

// In PKCS#11 the login state is shared by all sessions an application has with a token, so a
// session opened just for this question shows it. A security officer's login counts as well as a
// user's.
bool IsLoggedIn(CK_SLOT_ID slot) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_HANDLE session = 0;
  if (!functions || !functions->C_GetSessionInfo || HelperPkcs11OpenSession(slot, &session) != CKR_OK)
    return false;
  CK_SESSION_INFO info{};
  const bool read = functions->C_GetSessionInfo(session, &info) == CKR_OK;
  HelperPkcs11CloseSession(session);
  return read && (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
                  info.state == CKS_RW_SO_FUNCTIONS);
}

}  // namespace

// The result tells only whether the PIN is initialised. It is true with an empty buffer for a
// normal PIN, and also when no buffer was given.
bool HelperPkcs11GetPinStatusText(CK_FLAGS flags, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!(flags & CKF_USER_PIN_INITIALIZED)) return false;
  const u32 state = HelperPkcs11GetPinState(flags);
  if (state == kPinStateNormal || !buffer || !size) return true;
  CLanguage& language = LanguageObject();
  language.EnsureLoaded();
  language.GetText(kPinStates[state].text, buffer, size);
  return true;
}

u32 HelperPkcs11GetPinState(CK_FLAGS flags) {
  for (const PinState& entry : kPinStates) {
    if (flags & entry.flag) return entry.state;
  }
  return kPinStateNormal;
}

u32 HelperPkcs11GetErrorTextId(CK_RV code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (code >= entry.first && code <= entry.last) return entry.text;
  }
  return kOtherErrorText;
}

bool HelperPkcs11MapWriteToFirstSlot(CK_SLOT_ID* slot) {
  if (!slot || !HelperPkcs11IsSmartCardSlot(*slot) || GetMainSlotId(*slot) == *slot) return false;
  try {
    const std::string list = SmartCardSetting("NoWriteMapping");
    // Without a list the slot is mapped and the token is not read. With one, the entries are
    // exceptions: a listed application keeps its own slot.
    if (!list.empty()) {
      std::string application;
      if (!SerialApplication(*slot, &application) || ListHas(list, application)) return false;
    }
  } catch (...) {
    return false;
  }
  *slot = GetMainSlotId(*slot);
  return true;
}

bool HelperPkcs11SelectSecondarySlot(CK_SLOT_ID* slot) {
  if (!slot || !HelperPkcs11IsSmartCardSlot(*slot)) return false;
  // Counted from the reader's first slot, so the result is the same whichever of its slots came
  // in: with first slot 4, both 4 and 5 lead to 5.
  const CK_SLOT_ID second = GetMainSlotId(*slot) + 1;
  if (!SlotHasToken(second)) return false;
  try {
    const std::string list = SmartCardSetting("MayCreateWithSecondaryPIN");
    // Here the list admits, whereas in HelperPkcs11MapWriteToFirstSlot it excludes. An object that
    // cannot be read means false in both.
    if (!list.empty()) {
      std::string application;
      if (!SerialApplication(second, &application) || !ListHas(list, application)) return false;
    }
  } catch (...) {
    return false;
  }
  *slot = second;
  return true;
}

char* HelperPkcs11FindProfileSetting(CK_SLOT_ID slot, const char* name) {
  if (!name) return nullptr;
  CConfig* config = GetConfig();
  if (!config) return nullptr;
  char* found = nullptr;
  try {
    const std::string section = std::string("SmartCardProfile ") + name;
    TokenTexts token;
    bool tokenRead = false;
    u32 cursor = 0;
    const char* value = nullptr;
    while (!found && config->EnumValues(section.c_str(), &value, &cursor)) {
      // The pattern is what stands before the first "|". A line without one is passed over and
      // does not end the search.
      const char* bar = value ? std::strchr(value, '|') : nullptr;
      if (!bar) continue;
      if (!tokenRead) {
        token = ReadTokenTexts(slot);  // only once a line needs it
        tokenRead = true;
      }
      // The whole line is returned, pattern and "|" included. It is copied here because the
      // configuration is released before the return.
      if (ProfileMatches(std::string(value, bar), token)) found = StrDuplicate(value);
    }
  } catch (...) {
    std::free(found);
    found = nullptr;
  }
  ReleaseConfig(config);
  return found;
}

bool HelperPkcs11MatchName(const char* pattern, const char* name) {
  if (!pattern || !name) return false;
  // The two functions take their arguments in opposite order: StrMatchWildcard wants the name
  // first.
  if (std::strchr(pattern, '*')) return StrMatchWildcard(name, pattern);
  if (std::strcmp(pattern, name) == 0) return true;
  const size_t length = std::strlen(pattern);
  // "Card" matches "Card (2)" but not "Card 2". The first comparison proves that the name has at
  // least `length` characters, so name + length stays inside it.
  return std::strncmp(pattern, name, length) == 0 && std::strncmp(name + length, " (", 2) == 0;
}

bool HelperPkcs11IsPinPlaceholder(CK_SLOT_ID slot, const CBuffer& pin, bool* loggedIn) {
  if (loggedIn) *loggedIn = false;
  const u8* bytes = pin.GetData();
  const u32 length = pin.GetLength();
  // An empty PIN has to be turned away here, since all_of is true for an empty range and would
  // make it a placeholder.
  if (!bytes || length == 0) return false;
  if (!std::all_of(bytes, bytes + length, [](u8 b) { return b == kPlaceholderByte; })) return false;
  if (loggedIn) *loggedIn = IsLoggedIn(slot);
  return true;
}

bool HelperPkcs11IsNextSlotPresent(CK_SLOT_ID slot) {
  if (!HelperPkcs11IsSmartCardSlot(slot)) return false;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  const bool nextPresent = slots && std::find(slots, slots + count, slot + 1) != slots + count;
  // The list belongs to this function and is freed on both outcomes; the search above must be
  // finished by then.
  std::free(slots);
  return nextPresent && SlotHasToken(slot);
}

u32 HelperPkcs11TrimBlanks(char* text, u32 size) {
  if (!text || !size) return 0;
  u32 length = static_cast<u32>(strnlen(text, size));
  while (length > 0 && text[length - 1] == ' ') --length;
  // A text that fills all `size` characters and has no trailing blank gets no terminator, as there
  // is no room for one. Such a caller has to use the returned length.
  if (length < size) text[length] = 0;
  return length;
}

void HelperPkcs11CutLabelSuffix(char* label) {
  if (!label) return;
  if (char* suffix = std::strstr(label, " (")) *suffix = 0;
}
