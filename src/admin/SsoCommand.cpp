/*
 * Carries out the "sso" subcommands of "-extern": they store logon values for a token number in
 * the cache, store a whole command text there, or call a notification function in a named library.
 * The dispatcher recognises the leading words and passes the option text on, from which the
 * handlers read options by name. Setting and sending a logon meet in the cache, keyed by token
 * number and value kind, so a logon can be sent only once a password is cached. The handlers
 * record a reason for the command before they answer false.
 */
#include "admin/SsoCommand.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/service/CacheClient.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Guid.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "logon/LogonHelpers.h"
#include "system/Load.h"
#include "tokens/TokenList.h"

// The kSsoKind values go straight into the cache functions, so both sets must keep the same
// numbers; a change on one side stops the build.
static_assert(kSsoKindPassword == kCacheKindPin && kSsoKindUser == kCacheKindUser &&
              kSsoKindDomain == kCacheKindDomain && kSsoKindPushed == kCacheKindSignOn);

namespace {

constexpr u32 kMessageTypeInteractive = 2;
constexpr u32 kPathSize = 260;
// 32 hexadecimal digits, four hyphens and the two braces.
constexpr u32 kBracedGuidLength = 38;
// Serial numbers have 32 characters, a GUID's digits as many.
constexpr u32 kNumberMax = 64;
// A cached value must fit this with its terminator.
constexpr u32 kCachedValueSize = 4096;
// A password read from standard input.
constexpr u32 kSecretLineSize = 1024;

u32 RunExtern(void*, const char*, const char* rest) { return SsoCommand(rest) ? 0 : kCommandFailed; }

// The initializer registers the command during static initialization; the variable itself is not
// read.
[[maybe_unused]] const bool g_registered = CommandRegister("-extern", RunExtern);

bool StartsWithNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, StrLength(prefix)) == 0;
}

// Every value of a command can be as long as the command itself.
u32 ValueCapacity(const char* options) { return std::max<u32>(100, StrLength(options) + 1); }

// A text buffer that is wiped before it goes.
struct SecretText {
  // The size is fixed at construction and must stay so: growing the vector would move the text and
  // leave the old memory unwiped.
  std::vector<char> text;
  explicit SecretText(u32 size) : text(size, 0) {}
  ~SecretText() { SecureWipe(text.data(), static_cast<u32>(text.size())); }
  char* data() { return text.data(); }
  u32 size() const { return static_cast<u32>(text.size()); }
};

// A UTF-16 copy of a text, wiped and freed with the record.
struct CountedCopy {
  char16_t* wide = nullptr;
  u32 units = 0;
  // The record only borrows this memory, so a copy has to outlive the call that reads the record.
  ~CountedCopy() {
    if (wide) SecureWipe(wide, units * sizeof(char16_t));
    std::free(wide);
  }
  bool Fill(const char* text, SsoCountedText* counted) {
    units = Utf8ToWide(text, &wide);
    // The counted length is a 16-bit number of bytes, so 32767 units (65534 bytes) are the most
    // that fit. Longer text is refused and not cut; the destructor still wipes and frees what was
    // converted.
    if (!wide || units * sizeof(char16_t) > 0xFFFF) return false;
    counted->length = static_cast<u16>(units * sizeof(char16_t));
    counted->maximumLength = counted->length;
    counted->buffer = wide;
    return true;
  }
};

// Returns false in every case so that callers can return it directly. The reason goes through
// "%s", so a percent sign in it stays plain text.
bool Fail(const char* trace, const char* reason) {
  TraceMessage("Helper - %s", trace);
  CommandSetReason("%s", reason);
  return false;
}

// On false the value keeps what it held before. Callers that need a text also test it for being
// empty.
bool ReadOption(const char* options, const char* name, std::string* value) {
  std::vector<char> buffer(ValueCapacity(options), 0);
  if (!HelperGetOption(options, name, buffer.data(), static_cast<u32>(buffer.size()))) return false;
  *value = buffer.data();
  return true;
}

// "-number": blanks removed, a braced GUID as its digits; anything that is
// not a braced GUID may hold no brace.
bool NumberFromText(std::string text, char* buffer, u32 size) {
  // Blanks go before any check, so "12 34" is judged and used as "1234".
  std::erase(text, ' ');
  if (text.find_first_of("{}") != std::string::npos) {
    GUID guid{};
    if (text.size() != kBracedGuidLength || text.front() != '{' || text.back() != '}' ||
        !ParseGuidText(text.c_str(), &guid))
      return Fail("Malformed GUID text of the token number", "the token number is not a braced GUID text");
  }
  // GuidTextToHex changes its text in place, hence the writable, terminated copy.
  std::vector<char> converted(text.begin(), text.end());
  converted.push_back(0);
  GuidTextToHex(converted.data());
  text = converted.data();
  if (text.empty()) return Fail("No token number", "\"-number\" is empty");
  // The two bounds also reject bytes above 0x7F, whether char is signed (negative values) or not.
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  // The last test leaves room for the terminator, which makes the copy below fit.
  if (!printable || text.size() > kNumberMax || text.size() >= size)
    return Fail("Malformed token number", "the token number is malformed");
  StrCopy(buffer, text.c_str());
  return true;
}

// "-slotid": the serial number of that slot's token.
bool NumberOfSlot(const std::string& text, char* buffer, u32 size) {
  // Ten digits are the most a 32-bit number can have.
  const bool digits = !text.empty() && text.size() < 11 && IsDigitString(text.c_str());
  // Zero doubles as the mark for malformed text, so a slot id of "0" is refused as well.
  const u32 slot = digits ? static_cast<u32>(TextToNumber(text.c_str())) : 0;
  if (!slot) return Fail("Malformed slot id", "\"-slotid\" is not a slot id");
  CConfig* config = GetConfig();
  const bool open = TokenListOpen(kTokenListDefaultMode, config, nullptr);
  // The configuration is needed only for opening the list and is released whether or not that
  // worked.
  if (config) ReleaseConfig(config);
  TokenListEntry entry{};
  const bool found = open && TokenListFind(slot, nullptr, &entry);
  // Released once for a successful open, also when the slot was not found.
  if (open) TokenListRelease(nullptr);
  if (!found) return Fail("No token in the slot", "no token is listed in that slot");
  if (!entry.serialNumber[0] || StrLength(entry.serialNumber) >= size)
    return Fail("No token number", "the slot's token has no serial number");
  StrCopy(buffer, entry.serialNumber);
  return true;
}

// Expanded into the buffer; false (traced) when it is too long or the
// result is not an absolute path, as a library found some other way
// would not be the one that was named.
bool LibraryPath(const std::string& library, char* path) {
  // The path buffer must hold kPathSize characters; the length is tested first so that the copy
  // fits with its terminator.
  if (library.size() >= kPathSize) return Fail("Library path too long", "the library path is too long");
  StrCopy(path, library.c_str());
  // The slash is tested after the expansion, so a macro may supply the start of the path.
  if (!HelperExpandPath(path, kPathSize) || path[0] != '/') {
    TraceMessage("Helper - Library '%s' is no absolute path", library.c_str());
    CommandSetReason("the library '%s' is no absolute path", library.c_str());
    return false;
  }
  return true;
}

// The call's numbers; a logoff has no launch flag.
void TraceNotifyCall(const char* path, const std::string& function, u32 shutdown, const u32* launch,
                     u32 timeout) {
  TraceMessage("Helper - Library:       '%s' (%s)", path, function.c_str());
  TraceMessage("Helper - Shutdown flag: 0x%.2X", shutdown);
  if (launch) TraceMessage("Helper - Launch flag:   0x%.2X", *launch);
  TraceMessage("Helper - Timeout:       %u", timeout);
}

// Loads the library through the loader, finds the function and hands it
// to the call, which answers the function's code.
template <typename Fn, typename Call>
bool CallNotify(const char* path, const char* function, const char* what, Call call) {
  CLoad library;
  if (!library.Load(path)) {
    CommandSetReason("the library '%s' cannot be loaded", path);
    return false;
  }
  // The cast takes the signature on the caller's word: Fn must match what the library exports.
  auto entry = reinterpret_cast<Fn>(library.GetProcAddress(function));
  bool ok = entry != nullptr;
  if (!ok) {
    TraceMessage("Helper - Function '%s' not found", function);
    CommandSetReason("the library exports no function '%s'", function);
  } else if (const u32 code = call(entry); code != 0) {
    TraceMessage("Helper - Failed to call %s notify (0x%.4X)", what, code);
    CommandSetReason("the %s notification answered 0x%.4X", what, code);
    ok = false;
  }
  // The entry pointer is invalid from here on, so the call has to be finished and nothing may keep
  // the pointer.
  library.Unload();
  return ok;
}

// Reads all three values from the cache before the library is touched, so a token without a cached
// password ends the command without loading anything.
bool SendLogon(const char* options, const std::string& library, const std::string& function) {
  char number[kNumberMax + 1];
  if (!SsoGetTokenNumber(options, true, number, sizeof number)) return false;
  SecretText password(kCachedValueSize);
  SecretText user(kCachedValueSize);
  SecretText domain(kCachedValueSize);
  // A failed read is turned into an empty text explicitly, so the buffer's content after a failure
  // does not matter. An empty user or domain is still sent; only the password is required.
  if (!CacheGetText(number, kSsoKindPassword, password.data(), password.size())) password.data()[0] = 0;
  if (!CacheGetText(number, kSsoKindUser, user.data(), user.size())) user.data()[0] = 0;
  if (!CacheGetText(number, kSsoKindDomain, domain.data(), domain.size())) domain.data()[0] = 0;
  if (!password.data()[0])
    return Fail("No password cached for the token", "no password is cached for the token");

  TraceMessage("Helper - Send logon information ...");
  char path[kPathSize];
  bool ok = LibraryPath(library, path);
  if (ok) {
    // "-parameters" is read by position: "1,0,5000" gives shutdown 1, launch 0 and timeout 5000.
    const u32 shutdown = SsoGetParameter(options, 0);
    const u32 launch = SsoGetParameter(options, 1);
    const u32 timeout = SsoGetParameter(options, 2);
    TraceMessage("Helper - Domain: '%s'", domain.data());
    TraceMessage("Helper - User: '%s'", user.data());
    // Only the length is traced, which keeps the password itself out of the log.
    TraceMessage("Helper - Password: %u bytes", StrLength(password.data()));
    TraceNotifyCall(path, function, shutdown, &launch, timeout);
    SsoLogonRecord record{};
    record.messageType = kMessageTypeInteractive;
    // Declared beside the record and outside the branches below, so the buffers live until the
    // notification has returned.
    CountedCopy wideDomain, wideUser, widePassword;
    ok = wideDomain.Fill(domain.data(), &record.domain) && wideUser.Fill(user.data(), &record.user) &&
         widePassword.Fill(password.data(), &record.password);
    if (!ok) {
      TraceMessage("Helper - Logon values cannot be converted");
      CommandSetReason("the logon values cannot be converted");
    } else {
      ok = CallNotify<SsoLogonNotify>(path, function.c_str(), "logon", [&](SsoLogonNotify notify) {
        return notify(&record, shutdown, launch, timeout);
      });
    }
  }
  TraceMessage("Helper - Send logon information ... %s", ok ? "OK" : "FAILED");
  return ok;
}

// Needs neither a token number nor the cache, only the library and the numbers.
bool SendLogoff(const char* options, const std::string& library, const std::string& function) {
  TraceMessage("Helper - Send logoff information ...");
  char path[kPathSize];
  bool ok = LibraryPath(library, path);
  if (ok) {
    const u32 shutdown = SsoGetParameter(options, 0);
    // Without a launch flag the timeout moves up to the second place: "1,5000" gives shutdown 1
    // and timeout 5000.
    const u32 timeout = SsoGetParameter(options, 1);
    TraceNotifyCall(path, function, shutdown, nullptr, timeout);
    ok = CallNotify<SsoLogoffNotify>(path, function.c_str(), "logoff",
                                     [&](SsoLogoffNotify notify) { return notify(shutdown, timeout); });
  }
  TraceMessage("Helper - Send logoff information ... %s", ok ? "OK" : "FAILED");
  return ok;
}

}  // namespace

// "-number" wins when both options are given, and a malformed one fails without falling back to
// the slot. The buffer is emptied first and filled only on success, so a failure leaves an empty
// text.
bool SsoGetTokenNumber(const char* options, bool allowSlot, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  std::string value;
  if (ReadOption(options, "-number", &value)) return NumberFromText(value, buffer, size);
  if (allowSlot && ReadOption(options, "-slotid", &value)) return NumberOfSlot(value, buffer, size);
  return Fail("No token number",
              allowSlot ? "\"-number\" or \"-slotid\" is required" : "\"-number\" is required");
}

// The index counts from zero. A missing option or field gives 0, which callers cannot tell from a
// written 0.
u32 SsoGetParameter(const char* options, u32 index) {
  std::string parameters;
  if (!ReadOption(options, "-parameters", &parameters)) return 0;
  // No field can be longer than the whole list, so this size always suffices.
  std::vector<char> field(parameters.size() + 1, 0);
  if (StrGetField(parameters.c_str(), ',', index, field.data(), static_cast<u32>(field.size())) == 0)
    return 0;
  return ParseNumber(field.data());
}

bool SsoSend(const char* options) {
  std::string mode, library, function;
  ReadOption(options, "-send", &mode);
  if (!ReadOption(options, "-library", &library) || library.empty() ||
      !ReadOption(options, "-function", &function) || function.empty())
    return Fail("No notify library or function", "\"-library\" and \"-function\" are required");
  // Any mode other than "login", in whatever case, is sent as a logoff.
  if (StrCompareNoCase(mode.c_str(), "login") == 0) return SendLogon(options, library, function);
  return SendLogoff(options, library, function);
}

// "-slotid" is not accepted here: the values are stored under a number given outright.
bool SsoSetLogin(const char* options) {
  if (!HelperHasOption(options, "-number") || !HelperHasOption(options, "-password"))
    return Fail("No token number or password", "\"-number\" and \"-password\" are required");
  char number[kNumberMax + 1];
  if (!SsoGetTokenNumber(options, false, number, sizeof number)) return false;
  // Large enough for a line from standard input as well as for a value as long as the options.
  SecretText password(std::max(ValueCapacity(options), kSecretLineSize));
  if (!HelperGetSecretOption(options, "-password", password.data(), password.size()))
    return Fail("No password read", "no password could be read");
  std::string domain, user;
  bool ok = true;
  // After the first failure the later calls do nothing, so its reason is kept. Values stored
  // before it stay in the cache; nothing is rolled back.
  const auto store = [&](u32 kind, const char* text, const char* what) {
    if (!ok) return;
    // An empty text is passed on as null, not as an empty string.
    ok = CacheSetText(number, kind, text[0] ? text : nullptr, nullptr, false);
    if (!ok) {
      TraceMessage("Helper - Cannot store the %s of token '%s'", what, number);
      CommandSetReason("the %s cannot be stored in the cache", what);
    }
  };
  if (ReadOption(options, "-domain", &domain)) store(kSsoKindDomain, domain.c_str(), "domain");
  if (ReadOption(options, "-user", &user)) store(kSsoKindUser, user.c_str(), "user name");
  // The password comes last, so a failed domain or user name keeps it from being stored. An empty
  // password makes no cache call, unlike an empty "-domain" or "-user".
  if (password.data()[0]) store(kSsoKindPassword, password.data(), "password");
  TraceMessage("Helper - Set logon information of token '%s' ... %s", number, ok ? "OK" : "FAILED");
  return ok;
}

bool SsoPushLogin(const char* options) {
  char number[kNumberMax + 1];
  if (!SsoGetTokenNumber(options, true, number, sizeof number)) return false;
  // The option text is stored as it stands, under the token number it names or the number of its
  // slot's token. Its length leaves out the terminator, so a reader has to go by the stored size.
  if (CacheSetValue(number, StrLength(number), kSsoKindPushed, reinterpret_cast<const u8*>(options),
                    StrLength(options)))
    return true;
  return Fail("Cannot store the pushed logon", "the command cannot be stored in the cache");
}

bool SsoCommand(const char* text) {
  if (!text) text = "";
  while (*text == ' ') ++text;
  // "sso" alone is handled first because the prefix test below requires a blank after it.
  if (StrCompareNoCase(text, "sso") == 0) {
    CommandSetUnknownSubcommand("");
    return false;
  }
  if (!StartsWithNoCase(text, "sso ")) {
    CommandSetUnknownSubcommand(text);
    return false;
  }
  const char* rest = text + 4;
  while (*rest == ' ') ++rest;
  // The blank in the prefix keeps longer words such as "-sender" from matching. "-send" stays in
  // the text because SsoSend reads the mode from it.
  if (StartsWithNoCase(rest, "-send ")) return SsoSend(rest);
  // 11 is the length of "-set login " and 12 below that of "-push login "; exactly one blank may
  // stand between the two words.
  if (StartsWithNoCase(rest, "-set login ")) return SsoSetLogin(rest + 11);
  if (StartsWithNoCase(rest, "-push login ")) return SsoPushLogin(rest + 12);
  CommandSetUnknownSubcommand(rest);
  return false;
}
