// The values of the placeholder names. The group of a name is chosen by its
// beginning with letter case significant; inside a group the names compare
// with ASCII case ignored.
#include "core/ExpandFamilies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "system/DataStore.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"
#include "system/OsTrust.h"
#include "system/Registry.h"

namespace expand_internal {
namespace {

constexpr u32 kTextExpired = 1255;
constexpr u32 kTextExpiresSoon = 1254;
// Used when the name is just "expire-status"; a number in the name, as in "expire-status:10",
// takes its place for that one call.
constexpr i64 kDefaultExpireWarningDays = 30;
// The CKF_PROTECTED_AUTHENTICATION_PATH bit of the PKCS#11 token flags, tested for
// "token-pin-pad".
constexpr u32 kTokenFlagProtectedPath = 0x100;

// What a family works with for one name.
struct Request {
  // Borrowed, as are the scope and the services below: a Request is valid only during the
  // ComputeValue call that builds it.
  const char* name;
  const ExpandScope& scope;
  const ExpandServices& services;
  // Longest value in bytes without the terminator, so the buffers handed to services are one byte
  // larger.
  u32 maxLength;
  // Written only by Literal and Template, and only when they accept the text; after kUnknown the
  // caller's string is as it was.
  std::string* value;
};

using Family = ValueKind (*)(const Request& request);

bool Equals(const char* a, const char* b) { return StrCompareNoCase(a, b) == 0; }

// The rest of the name after the prefix (ASCII case ignored), or null.
const char* After(const char* name, const char* prefix) {
  // The result points into the name itself. A name equal to the prefix gives an empty rest, not
  // null, so callers must tell "nothing follows" from "no match".
  u32 n = StrLength(prefix);
  return StrCompareNoCaseN(name, prefix, n) == 0 ? name + n : nullptr;
}

// The case-sensitive test that picks the group. "Token-label" therefore misses the "token" group,
// goes to GeneralFamily and ends as unknown there.
bool BeginsWith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// A text that is too long makes the placeholder unknown instead of being cut; one of exactly
// maxLength bytes still fits. kLiteral marks the value as one that must not be searched for
// placeholders.
ValueKind Literal(const Request& request, const std::string& text) {
  if (text.size() > request.maxLength) return ValueKind::kUnknown;
  *request.value = text;
  return ValueKind::kLiteral;
}

ValueKind Template(const Request& request, const std::string& text) {
  // Same limit as in Literal, but the kind lets placeholders inside the text be filled in turn.
  // Pass only results of TranslatedText here: a label or registry value sent this way would have
  // its braces expanded.
  if (text.size() > request.maxLength) return ValueKind::kUnknown;
  *request.value = text;
  return ValueKind::kTemplate;
}

ValueKind YesNo(const Request& request, bool yes) { return Literal(request, yes ? "yes" : "no"); }

// The i64 parameter keeps large u32 values such as token flags positive in the decimal text.
ValueKind Number(const Request& request, i64 number) { return Literal(request, std::to_string(number)); }

// Runs a writer into a buffer that holds one byte more than the longest
// value allowed; the value is what it wrote when it answered true.
template <typename Writer>
ValueKind FromBuffer(const Request& request, Writer writer) {
  std::vector<char> buffer(static_cast<size_t>(request.maxLength) + 1, 0);
  // The writer is told the full size including the terminator's byte. Its false answer discards
  // whatever it has already written.
  if (!writer(buffer.data(), static_cast<u32>(buffer.size()))) return ValueKind::kUnknown;
  // Ends the text even if the writer filled the whole buffer, since the next line reads up to the
  // first NUL.
  buffer.back() = 0;
  return Literal(request, buffer.data());
}

// A new text of the facade or the registry, freed here.
ValueKind FromOwned(const Request& request, char* text) {
  // Null means there is no value and gives unknown, while an empty text is a value and replaces
  // the placeholder by nothing.
  if (!text) return ValueKind::kUnknown;
  std::string copy = text;
  // Freed before the length check in Literal, so a text that is too long is released as well.
  std::free(text);
  return Literal(request, copy);
}

// The product's translated text n; false when there is none.
bool TranslatedText(const ExpandServices& services, u32 id, std::string* text) {
  if (!services.translatedText) return false;
  // This size is independent of maxLength; the limit of the request is applied later, when the
  // caller passes the text to Template.
  char buffer[2048] = {};
  if (!services.translatedText(id, buffer, sizeof buffer)) return false;
  buffer[sizeof buffer - 1] = 0;
  *text = buffer;
  return true;
}

bool IsDigitText(const char* text) { return text && text[0] && IsDigitString(text); }

// The number behind a prefix such as "string": directly, after ':' or
// after one blank.
bool NumberArgument(const char* rest, u32* number) {
  // Null is accepted so that the result of After can be passed in directly, without a check for a
  // missing prefix.
  if (!rest) return false;
  // Skips at most one separator: "string12", "string:12" and "string 12" all give 12, while
  // "string:" leaves nothing and fails.
  if (*rest == ':' || *rest == ' ') ++rest;
  if (!IsDigitText(rest)) return false;
  *number = static_cast<u32>(TextToNumber(rest));
  return true;
}

// ---- session ----

ValueKind SessionFamily(const Request& request) {
  // The group matches on the beginning only, so longer names such as "session-x" arrive here too
  // and have to be turned away.
  if (!Equals(request.name, "session") || !request.scope.session) return ValueKind::kUnknown;
  return Literal(request, request.scope.session);
}

// ---- slot and token ----

bool TokenService(const Request& request, const char* name, std::string* text) {
  // The name is a parameter of its own because some placeholders ask about another one:
  // "token-pin-number" first needs the answer to "token-single-pin". On false the text is left
  // unchanged.
  if (!request.services.tokenValue) return false;
  std::vector<char> buffer(static_cast<size_t>(request.maxLength) + 1, 0);
  if (!request.services.tokenValue(request.scope, name, buffer.data(), static_cast<u32>(buffer.size()))) {
    return false;
  }
  buffer.back() = 0;
  *text = buffer.data();
  return true;
}

// "yes" from the token service, absent counting as no.
bool TokenServiceSays(const Request& request, const char* name) {
  std::string text;
  return TokenService(request, name, &text) && text == "yes";
}

// Slots 1 to 90 are taken in groups of three, giving 0, 1 or 2: slots 1, 2 and 3 give 0, 1 and 2,
// slot 4 starts again at 0 and slot 90 gives 2. Slot 0 and slots above 90 give 0.
u32 PinIndex(u32 slotId) { return slotId >= 1 && slotId <= 90 ? (slotId - 1) % 3 : 0; }

// Constructing a std::string from null is undefined, so a missing token field is turned into an
// empty text first.
std::string Text(const char* text) { return text ? text : ""; }

ValueKind TokenName(const Request& request, const ExpandTokenFields& fields) {
  std::string label = Text(fields.label);
  // Cuts at the last " (", so "Card (A) (PIN)" becomes "Card (A)". A label without one is used
  // whole.
  size_t cut = label.rfind(" (");
  return Literal(request, cut == std::string::npos ? label : label.substr(0, cut));
}

ValueKind TokenVersion(const Request& request, const ExpandTokenFields& fields) {
  std::string model = Text(fields.model);
  // The version is the last word of the model: "Model 3.1" gives "3.1". A model that ends in a
  // blank leaves an empty word and is unknown.
  size_t blank = model.rfind(' ');
  std::string word = blank == std::string::npos ? model : model.substr(blank + 1);
  // Only the first character has to be a digit, so "3b" counts as a version while "X3" does not.
  if (word.empty() || word[0] < '0' || word[0] > '9') return ValueKind::kUnknown;
  return Literal(request, word);
}

ValueKind TokenNumberString(const Request& request, const ExpandTokenFields& fields) {
  std::string serial = Text(fields.serialNumber);
  // FormatNumberGroups works in place, so the buffer leaves room for the serial number to grow: 16
  // characters get 48 bytes. The zero fill also supplies the terminator that the copy below leaves
  // out.
  std::vector<char> buffer(serial.size() * 2 + 16, 0);
  std::memcpy(buffer.data(), serial.c_str(), serial.size());
  FormatNumberGroups(buffer.data(), static_cast<u32>(buffer.size()));
  buffer.back() = 0;
  return Literal(request, buffer.data());
}

ValueKind TokenPinLabel(const Request& request, const ExpandTokenFields& fields) {
  std::string label = Text(fields.label);
  size_t open = label.rfind(" (");
  // Requires a closing parenthesis at the very end and at least the three characters " ()".
  // Without the size test the length computed below could wrap around.
  if (open == std::string::npos || label.size() - open < 3 || label.back() != ')') return ValueKind::kUnknown;
  // Drops the two opening characters and the closing one. For "Card (Pin)" the cut is at 4 and the
  // size 10, so 3 characters from position 6 are taken: "Pin", which becomes "PIN".
  std::string inner = label.substr(open + 2, label.size() - open - 3);
  // Changes only ASCII letters; the bytes of multi-byte characters stay as they are.
  for (char& c : inner) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Literal(request, inner);
}

// The texts are numbered as a general one followed by one per PIN index. For id 2000 and slot 5
// the index is 1, so text 2002 is tried. Text 2000 is used for a token with a single PIN, or when
// the specific text does not exist.
ValueKind TokenPinLabelText(const Request& request, const ExpandTokenFields& fields, u32 id) {
  std::string text;
  if (!TokenServiceSays(request, "token-single-pin") &&
      TranslatedText(request.services, id + 1 + PinIndex(fields.slotId), &text)) {
    return Template(request, text);
  }
  return TranslatedText(request.services, id, &text) ? Template(request, text) : ValueKind::kUnknown;
}

// Token names whose values come from the token service as they are.
constexpr const char* kTokenServiceNames[] = {
    "token-empty", "token-temporary",  "token-expire",       "token-expire:days",
    "token-open",  "token-single-pin", "token-pin-attempts", "token-atr",
};

// Expects fields of a present token; TokenFamily checks that first. Names are compared whole,
// apart from "token-pin-label" with a number behind it.
ValueKind TokenFieldValue(const Request& request, const ExpandTokenFields& fields) {
  const char* name = request.name;
  if (Equals(name, "slotid")) return Number(request, fields.slotId);
  if (Equals(name, "slot-name")) return Literal(request, Text(fields.slotDescription));
  if (Equals(name, "token-manufacturer")) return Literal(request, Text(fields.manufacturer));
  if (Equals(name, "token-label")) return Literal(request, Text(fields.label));
  if (Equals(name, "token-name")) return TokenName(request, fields);
  if (Equals(name, "token-model")) return Literal(request, Text(fields.model));
  if (Equals(name, "token-version")) return TokenVersion(request, fields);
  if (Equals(name, "token-number")) return Literal(request, Text(fields.serialNumber));
  if (Equals(name, "token-number-string")) return TokenNumberString(request, fields);
  if (Equals(name, "token-flags")) return Number(request, fields.flags);
  if (Equals(name, "token-pin-index")) return Number(request, PinIndex(fields.slotId));
  if (Equals(name, "token-pin-pad")) return YesNo(request, fields.flags & kTokenFlagProtectedPath);
  if (Equals(name, "token-pin-label")) return TokenPinLabel(request, fields);
  if (Equals(name, "token-pin-number")) {
    // The empty literal is a value, so with a single PIN the placeholder disappears instead of
    // counting as unknown.
    if (TokenServiceSays(request, "token-single-pin")) return Literal(request, "");
    // Counted from 1 for display, unlike "token-pin-index": slot 6 has index 2 and number 3.
    return Number(request, PinIndex(fields.slotId) + 1);
  }
  u32 id = 0;
  // Reached by forms such as "token-pin-label:2000"; the bare name was answered above from the
  // label itself.
  if (NumberArgument(After(name, "token-pin-label"), &id)) return TokenPinLabelText(request, fields, id);
  for (const char* serviceName : kTokenServiceNames) {
    std::string text;
    if (Equals(name, serviceName)) {
      // Passes the spelling of the table, not that of the template, so the service gets lower-case
      // names however the placeholder was written.
      return TokenService(request, serviceName, &text) ? Literal(request, text) : ValueKind::kUnknown;
    }
  }
  return ValueKind::kUnknown;
}

ValueKind TokenFamily(const Request& request) {
  const ExpandServices& services = request.services;
  ExpandTokenFields fields{};
  // Without a context, or when its fields cannot be read, every name of this family is unknown,
  // "token-present" included.
  if (!request.scope.token || !services.tokenFields || !services.tokenFields(request.scope.token, &fields)) {
    return ValueKind::kUnknown;
  }
  // Has to come before the presence check below, otherwise it could never answer "no".
  if (Equals(request.name, "token-present")) return YesNo(request, fields.present);
  // Also asked before the presence check, so the service decides the answer even for a slot
  // without a token.
  if (Equals(request.name, "token-empty")) {
    std::string text;
    return TokenService(request, "token-empty", &text) ? Literal(request, text) : ValueKind::kUnknown;
  }
  // From here on the fields describe a real token; without one the remaining names are unknown
  // rather than empty.
  if (!fields.present) return ValueKind::kUnknown;
  return TokenFieldValue(request, fields);
}

// ---- certificate ----

bool CertificateService(const Request& request, const char* name, std::string* text) {
  // Works like TokenService but also needs a certificate in the scope. The text is changed only on
  // success.
  if (!request.scope.certificate || !request.services.certificateValue) return false;
  std::vector<char> buffer(static_cast<size_t>(request.maxLength) + 1, 0);
  if (!request.services.certificateValue(request.scope, name, buffer.data(),
                                         static_cast<u32>(buffer.size()))) {
    return false;
  }
  buffer.back() = 0;
  *text = buffer.data();
  return true;
}

// Text 1255 when expired, text 1254 when at most the given days are left;
// both are filled with the certificate in turn.
ValueKind ExpireStatus(const Request& request, const char* rest) {
  i64 warningDays = kDefaultExpireWarningDays;
  if (*rest) {
    u32 days = 0;
    // Something that is not a number after the separator makes the whole placeholder unknown; it
    // does not fall back to the default days.
    if (!NumberArgument(rest, &days)) return ValueKind::kUnknown;
    warningDays = days;
  }
  std::string seconds;
  std::string days;
  // Both values are fetched before anything is decided, so a certificate service that lacks either
  // one gives unknown even for an expired certificate.
  if (!CertificateService(request, "expire", &seconds) ||
      !CertificateService(request, "expire:days", &days)) {
    return ValueKind::kUnknown;
  }
  std::string text;
  // Expiry is decided by "expire" alone, before the days are looked at, so an expired certificate
  // never gets the "soon" text.
  if (TextToNumber(seconds.c_str()) <= 0) {
    return TranslatedText(request.services, kTextExpired, &text) ? Template(request, text)
                                                                 : ValueKind::kUnknown;
  }
  // With the default of 30, 31 days left give unknown and 30 days give the text. A certificate
  // that is still valid long enough thus has no status text, and the engine treats the placeholder
  // like any unknown one.
  if (TextToNumber(days.c_str()) > warningDays) return ValueKind::kUnknown;
  return TranslatedText(request.services, kTextExpiresSoon, &text) ? Template(request, text)
                                                                   : ValueKind::kUnknown;
}

// "upn:user" and "upn:domain": the parts around the first at sign.
ValueKind UpnPart(const Request& request, bool user) {
  std::string upn;
  if (!CertificateService(request, "upn", &upn)) return ValueKind::kUnknown;
  // Splits at the first at sign only, so any later one stays in the domain part. A name without
  // one has neither part.
  size_t at = upn.find('@');
  if (at == std::string::npos) return ValueKind::kUnknown;
  return Literal(request, user ? upn.substr(0, at) : upn.substr(at + 1));
}

// Derived names are handled first because they are built here from simpler service values;
// everything else goes to the service under the name as written. GeneralFamily also calls this for
// "keytype".
ValueKind CertificateFamily(const Request& request) {
  if (!request.scope.certificate) return ValueKind::kUnknown;
  if (const char* rest = After(request.name, "expire-status")) {
    // Only an exact name or one with a separator counts as a status request; a longer word with
    // the same beginning goes on to the service.
    if (!*rest || *rest == ':' || *rest == ' ') return ExpireStatus(request, rest);
  }
  if (Equals(request.name, "upn:user")) return UpnPart(request, true);
  if (Equals(request.name, "upn:domain")) return UpnPart(request, false);
  std::string text;
  return CertificateService(request, request.name, &text) ? Literal(request, text) : ValueKind::kUnknown;
}

// ---- process ----

// "process-id", "application-path", "application-name", each behind any
// number of "parent-".
ValueKind ProcessFamily(const Request& request) {
  const char* name = request.name;
  u32 processId = OsGetCurrentProcessId();
  bool current = true;
  // Each "parent-" climbs one level: "parent-parent-process-id" takes the parent of this process,
  // then the parent of that one, and then compares "process-id".
  while (const char* rest = After(name, "parent-")) {
    // The first step passes 0 for the calling process, later steps the id found before.
    processId = OsGetParentProcessId(current ? 0 : processId);
    // An id of 0 means no parent was found. It must stop here, because a further query with 0
    // would start again at the calling process.
    if (!processId) return ValueKind::kUnknown;
    current = false;
    name = rest;
  }
  if (Equals(name, "process-id")) return Number(request, processId);
  bool path = Equals(name, "application-path");
  if (!path && !Equals(name, "application-name")) return ValueKind::kUnknown;
  // The own process is answered without its id; only ancestors need the queries by id further
  // down.
  if (current) {
    char buffer[kMaxPath] = {};
    if (!OsGetProgramPath(buffer, sizeof buffer)) return ValueKind::kUnknown;
    const char* programName = OsGetProgramName();
    return Literal(request, path ? buffer : Text(programName));
  }
  return FromBuffer(request, [&](char* buffer, u32 size) {
    return path ? OsGetProcessPath(processId, buffer, size) : OsGetProcessName(processId, buffer, size);
  });
}

// ---- general ----

ValueKind ContextField(const Request& request, const char* field) {
  // Without a process context the name is unknown, so an absent context is not mistaken for an
  // empty field.
  if (!ContextGet()) return ValueKind::kUnknown;
  return Literal(request, field);
}

// The version digits of the context version: four parts of two digits.
std::string VersionPart(u32 index) {
  // Index 0 is the highest byte. Each half byte is one decimal digit, so 0x12 gives "12" and not
  // "18"; the constant must therefore hold only half bytes from 0 to 9.
  u32 byte = (kContextVersion >> (24 - 8 * index)) & 0xFF;
  char digits[3] = {static_cast<char>('0' + (byte >> 4)), static_cast<char>('0' + (byte & 0xF)), 0};
  return digits;
}

// Keeps the leading zeros, so the result has a fixed width of eight digits: 0x01020304 gives
// "01020304".
ValueKind VersionNumber(const Request& request) {
  std::string text;
  for (u32 i = 0; i < 4; ++i) text += VersionPart(i);
  return Literal(request, text);
}

ValueKind VersionString(const Request& request) {
  std::string text;
  for (u32 i = 0; i < 4; ++i) {
    std::string part = VersionPart(i);
    if (i) text += '.';
    text += part[0] == '0' ? part.substr(1) : part;
  }
  return Literal(request, text);
}

ValueKind UserAgentId(const Request& request) {
  ProcessContext* ctx = ContextGet();
  char version[16] = {};
  if (!ctx || !HelperFormatVersion(3, true, version, sizeof version)) return ValueKind::kUnknown;
  return Literal(request, std::string(ctx->productName) + "/" + version);
}

ValueKind ProductImage(const Request& request) {
  if (!ContextGet()) return ValueKind::kUnknown;
  const ExpandServices& services = request.services;
  struct Image {
    const char* name;
    const char* type;
  };
  // The order is the preference: the PNG is tried first and the SVG only if that gives no result.
  for (Image image : {Image{"logo.png", "image/png"}, Image{"logo.svg", "image/svg+xml"}}) {
    if (services.dataUrlOfStoreFile) {
      ValueKind kind = FromBuffer(request, [&](char* buffer, u32 size) {
        return services.dataUrlOfStoreFile(image.name, buffer, size);
      });
      // An image whose URL is longer than the limit also counts as unknown here, so the next one
      // gets its chance.
      if (kind != ValueKind::kUnknown) return kind;
      // A registered service replaces the direct reading of the store below; the two are not
      // mixed.
      continue;
    }
    DataStoreEntry* file = DataStoreGetFile(image.name);
    if (!file) continue;
    char* base64 = Base64Encode(file->data, file->size);
    // The entry is no longer needed once its bytes are encoded, and freeing it here covers the
    // failure path after it too.
    DataStoreFree(file);
    if (!base64) continue;
    std::string url = std::string("data:") + image.type + ";base64," + base64;
    std::free(base64);
    return Literal(request, url);
  }
  return ValueKind::kUnknown;
}

ValueKind TimeNow(const Request& request) {
  return FromBuffer(request,
                    [](char* buffer, u32 size) { return HelperFormatGeneralizedTime(0, buffer, size); });
}

// "time-string", "date-string", with "-local" and ":" t.
ValueKind TimeText(const Request& request) {
  struct Form {
    const char* prefix;
    bool local;
    bool dateOnly;
  };
  static constexpr Form kForms[] = {
      {"time-string-local", true, false},
      {"time-string", false, false},
      {"date-string-local", true, true},
      {"date-string", false, true},
  };
  for (const Form& form : kForms) {
    const char* rest = After(request.name, form.prefix);
    // The rest must be empty or start with ':'. This is why "time-string-local" does not match
    // "time-string", whose rest would be "-local", and the order of the forms does not matter.
    if (!rest || (*rest && *rest != ':')) continue;
    i64 value = 0;
    if (*rest == ':') {
      value = OsParseTimeValue(rest + 1);
      // 0 already stands for "no time given", so a parsed result of 0 is refused instead of being
      // formatted as if the argument were absent.
      if (!value) return ValueKind::kUnknown;
    }
    return FromBuffer(request, [&](char* buffer, u32 size) {
      return form.dateOnly ? OsFormatDate(value, form.local, buffer, size)
                           : OsFormatDateTime(value, form.local, buffer, size);
    });
  }
  return ValueKind::kUnknown;
}

ValueKind Platform(const Request& request, bool uniqueId) {
  char name[256] = {};
  char address[64] = {};
  // One query delivers both texts, so "system" and "uniqueid" succeed or fail together.
  if (!OsGetPlatformName(name, sizeof name, address, sizeof address)) return ValueKind::kUnknown;
  return Literal(request, uniqueId ? address : name);
}

// Format 0 selects the plain user name query; other formats are handed on. "username" and
// "user:sam" share format 2 and so give the same value.
ValueKind UserName(const Request& request, u32 format) {
  return FromBuffer(request, [&](char* buffer, u32 size) {
    return format ? OsGetUserNameFormat(buffer, size, format) : OsGetUserName(buffer, size);
  });
}

ValueKind UserId(const Request& request, const char* account) {
  // Declared outside the branch because the account may point into it until the writer below has
  // run.
  char user[kMaxPath] = {};
  if (!account) {
    if (!OsGetUserName(user, sizeof user)) return ValueKind::kUnknown;
    account = user;
  }
  return FromBuffer(request, [&](char* buffer, u32 size) {
    // The call takes the length by pointer, so it gets a local copy; the text is later read up to
    // its terminator.
    u32 length = size;
    return OsGetAccountSid(account, reinterpret_cast<u8*>(buffer), &length, true);
  });
}

ValueKind ConfigEmpty(const Request& request, const char* path) {
  if (!ContextGet()) return ValueKind::kUnknown;
  char* value = GetConfigValueByPath(path, false);
  // A missing value and an empty one both count as empty. This must be decided before the value is
  // freed.
  bool empty = !value || !value[0];
  std::free(value);
  return YesNo(request, empty);
}

ValueKind ConfigValue(const Request& request, const char* path) {
  if (!ContextGet()) return ValueKind::kUnknown;
  // Unlike "config-empty:", this tells the two cases apart: a missing value is unknown, an empty
  // one inserts nothing.
  return FromOwned(request, GetConfigValueByPath(path, false));
}

ValueKind Component(const Request& request, const char* component) {
  // Built from the product name, so it needs the process context but no registered service.
  if (Equals(component, "pkcs11")) {
    ProcessContext* ctx = ContextGet();
    return ctx ? Literal(request, std::string(ctx->productName) + " PKCS#11") : ValueKind::kUnknown;
  }
  // Limits what the provider service can be asked, so it is not called with arbitrary text from a
  // template.
  if (!Equals(component, "csp") && !Equals(component, "ksp") && !Equals(component, "md")) {
    return ValueKind::kUnknown;
  }
  auto provider = request.services.componentProviderName;
  if (!provider) return ValueKind::kUnknown;
  return FromBuffer(request, [&](char* buffer, u32 size) { return provider(component, buffer, size); });
}

ValueKind RemoteSession(const Request& request, const char* item) {
  auto query = request.services.sessionText;
  if (!query ||
      !(Equals(item, "win-station-name") || Equals(item, "user-name") || Equals(item, "domain-name"))) {
    return ValueKind::kUnknown;
  }
  return FromBuffer(request, [&](char* buffer, u32 size) { return query(item, buffer, size); });
}

ValueKind Language(const Request& request) {
  auto current = request.services.currentLanguage;
  if (!current) return ValueKind::kUnknown;
  return FromBuffer(request, [&](char* buffer, u32 size) { return current(buffer, size); });
}

ValueKind StringText(const Request& request, u32 id) {
  std::string text;
  return TranslatedText(request.services, id, &text) ? Template(request, text) : ValueKind::kUnknown;
}

// Names that must match as a whole. The functions are plain pointers, so a lambda in the table
// cannot capture anything.
struct ExactName {
  const char* name;
  ValueKind (*value)(const Request& request);
};

const ExactName kExactNames[] = {
    {"name", [](const Request& r) { return ContextField(r, ContextText(&ProcessContext::key)); }},
    {"client-name",
     [](const Request& r) { return ContextField(r, ContextText(&ProcessContext::shortProductName)); }},
    {"product-name",
     [](const Request& r) { return ContextField(r, ContextText(&ProcessContext::productName)); }},
    {"product-image", ProductImage},
    {"user-agent-id", UserAgentId},
    {"library-path",
     [](const Request& r) { return FromBuffer(r, [](char* b, u32 s) { return OsGetLibraryPath(b, s); }); }},
    {"library-name",
     [](const Request& r) {
       // The name can be null, which must not reach the std::string parameter of Literal.
       return OsGetLibraryName() ? Literal(r, OsGetLibraryName()) : ValueKind::kUnknown;
     }},
    {"language", Language},
    {"time", TimeNow},
    {"system", [](const Request& r) { return Platform(r, false); }},
    {"uniqueid", [](const Request& r) { return Platform(r, true); }},
    {"user", [](const Request& r) { return UserName(r, 0); }},
    {"username", [](const Request& r) { return UserName(r, 2); }},
    {"user:sam", [](const Request& r) { return UserName(r, 2); }},
    {"user:display", [](const Request& r) { return UserName(r, 3); }},
    {"user:uniqueid", [](const Request& r) { return UserName(r, 6); }},
    {"user:canonical", [](const Request& r) { return UserName(r, 7); }},
    {"userid", [](const Request& r) { return UserId(r, nullptr); }},
    {"version-number", VersionNumber},
    {"version-string", VersionString},
    {"space", [](const Request& r) { return Literal(r, " "); }},
    {"empty", [](const Request& r) { return Literal(r, ""); }},
};

// Names with a free argument: the function gets the part after the prefix, which is empty when
// nothing follows.
struct PrefixName {
  const char* prefix;
  ValueKind (*value)(const Request& request, const char* rest);
};

// No prefix here is the beginning of another, so the order is free. A new entry that broke this
// would have to stand after the longer one, because the first match is final.
const PrefixName kPrefixNames[] = {
    {"userid:",
     [](const Request& r, const char* rest) { return *rest ? UserId(r, rest) : ValueKind::kUnknown; }},
    {"wts:", RemoteSession},
    {"config-empty:", ConfigEmpty},
    {"config-value:", ConfigValue},
    {"registry-key:", [](const Request& r, const char* rest) { return YesNo(r, RegistryPathExists(rest)); }},
    {"registry:",
     [](const Request& r, const char* rest) { return FromOwned(r, RegistryGetPathValue(rest)); }},
    {"component-", Component},
};

// Whole names come before prefixes, and the numbered and time forms last. Once a table entry
// matches, its answer stands even when it is unknown.
ValueKind GeneralFamily(const Request& request) {
  for (const ExactName& entry : kExactNames) {
    if (Equals(request.name, entry.name)) return entry.value(request);
  }
  for (const PrefixName& entry : kPrefixNames) {
    if (const char* rest = After(request.name, entry.prefix)) return entry.value(request, rest);
  }
  u32 id = 0;
  if (NumberArgument(After(request.name, "string"), &id)) return StringText(request, id);
  if (After(request.name, "time-string") || After(request.name, "date-string")) return TimeText(request);
  // The beginning "keytype" is in no group, so this one certificate name is passed on from here.
  if (Equals(request.name, "keytype")) return CertificateFamily(request);
  return ValueKind::kUnknown;
}

struct Group {
  const char* prefix;
  Family family;
};

// A name with one of these beginnings never reaches GeneralFamily, so an entry such as "token-x"
// in the general tables would not be found. The beginnings do not overlap, so their order does not
// matter.
const Group kGroups[] = {
    {"session", SessionFamily},         {"slot", TokenFamily},         {"token", TokenFamily},
    {"certificate", CertificateFamily}, {"issuer", CertificateFamily}, {"subject", CertificateFamily},
    {"upn", CertificateFamily},         {"expire", CertificateFamily}, {"valid", CertificateFamily},
    {"keyusage", CertificateFamily},    {"input", CertificateFamily},  {"process-", ProcessFamily},
    {"application-", ProcessFamily},    {"parent-", ProcessFamily},
};

}  // namespace

ValueKind ComputeValue(const char* name, const ExpandScope& scope, const ExpandServices& services,
                       u32 maxLength, std::string* value) {
  Request request{name, scope, services, maxLength, value};
  // The first matching group decides alone; when its family answers unknown, no other family is
  // asked.
  for (const Group& group : kGroups) {
    if (BeginsWith(name, group.prefix)) return group.family(request);
  }
  return GeneralFamily(request);
}

}  // namespace expand_internal
