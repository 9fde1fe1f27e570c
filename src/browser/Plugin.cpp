/*
 * Carries the plug-in object's entry points: a page or host program reads and writes named
 * properties, walks lists and invokes methods, and the calls are passed to the object's own code
 * or to its signer, object and RegUtil faces. Values arriving from outside are percent-decoded and
 * checked against the access rules before they are used, and answers are encoded on the way out.
 * The answer text lives in result_, so a returned pointer lasts only until a later call replaces
 * it. A recursive lock guards the shared state, and Cryptoki is started on first need. With
 * InvokeThread set, one method at a time runs on a worker thread while the page polls
 * InvokeResult.
 */
#include "browser/Plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/dialogs/DlgDisplay.h"
#include "browser/PluginExports.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "pkcs11/NameTables.h"
#include "system/OsError.h"
#include "system/OsThread.h"

namespace {

constexpr char kSection[] = "Plugin";
// Longest value, in bytes, that LogValue writes in full; a longer one is cut here, and a longer
// TraceText moves to the form with a byte count.
constexpr u32 kLogLimit = 256;
// Ceiling in milliseconds for the configured InvokeThreadDelay, so a large setting cannot stall a
// polling page.
constexpr u32 kMaxInvokeDelay = 100;
constexpr u32 kStopPolls = 100;
constexpr u32 kStopPollMs = 99;
constexpr u32 kMaxVariableName = 255;
constexpr const char* kMask = "********";

bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

bool IsOneOf(const char* name, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (Is(name, word)) return true;
  }
  return false;
}

// Bytes from 0x7F up count as unsafe, so each byte of a UTF-8 sequence is coded by itself. A zero
// byte is caught by the first test and never reaches strchr, which would match it against the
// terminator.
bool IsUnsafe(u8 c) {
  if (c < 0x20 || c >= 0x7F) return true;
  return std::strchr("$'<>?^`~", c) != nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* NumberText(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return StrDuplicate(text);
}

u32 ParseNumberOrZero(const char* text) {
  u32 value = 0;
  PlgParseNumber(text, &value);
  return value;
}

// The methods by the face that carries them out.
enum class Face { kOwn, kSigner, kObject, kRegUtil };

// RunMethod searches this table without regard to case. "Reset" and "Abort" are absent because
// RunMethod and Invoke handle them before the lookup; a new method needs a row here to be
// reachable.
constexpr struct {
  const char* name;
  Face face;
} kMethods[] = {
    {"Refresh", Face::kOwn},          {"LoadContent", Face::kOwn},       {"LoadData", Face::kSigner},
    {"GenerateChallenge", Face::kOwn}, {"Login", Face::kOwn},            {"Logout", Face::kOwn},
    {"ChangePassword", Face::kOwn},   {"UnlockPassword", Face::kOwn},    {"Sign", Face::kSigner},
    {"Verify", Face::kSigner},        {"Encrypt", Face::kSigner},        {"Decrypt", Face::kSigner},
    {"Digest", Face::kSigner},        {"CreateObject", Face::kObject},   {"DestroyObject", Face::kObject},
    {"UpdateObject", Face::kObject},  {"FindObject", Face::kObject},     {"CreateRequest", Face::kRegUtil},
    {"GenerateKey", Face::kRegUtil},  {"WriteKey", Face::kRegUtil},      {"DeleteKey", Face::kRegUtil},
    {"DeriveKey", Face::kSigner},     {"WriteCertificate", Face::kRegUtil}, {"DeleteCertificate", Face::kRegUtil},
    {"ViewCertificate", Face::kSigner}, {"Export", Face::kOwn},          {"CreateToken", Face::kRegUtil},
    {"DeleteToken", Face::kRegUtil},  {"InitToken", Face::kOwn},         {"ResetToken", Face::kOwn},
    {"ShowMessage", Face::kOwn},      {"SetLocationData", Face::kRegUtil}, {"GetLocationData", Face::kRegUtil},
    {"EnableTrace", Face::kOwn},      {"DisableTrace", Face::kOwn},      {"OpenTrace", Face::kOwn},
    {"ClearTrace", Face::kOwn},       {"ResetUserData", Face::kOwn},     {"BrowseFolder", Face::kOwn},
    {"OpenFile", Face::kOwn},         {"SaveFile", Face::kOwn},          {"View", Face::kOwn},
    {"Action", Face::kOwn},           {"Compress", Face::kSigner},       {"Expand", Face::kSigner},
    {"WebAuthN", Face::kSigner},
};

}  // namespace

// Returns a new text for the caller to free, or null when the value can be used as it stands. Null
// therefore has two meanings for incoming values, and only broken tells a malformed code from an
// unchanged text.
char* PlgEncodeValue(const char* value, PlgDirection direction, bool* broken) {
  if (broken) *broken = false;
  if (!value) return nullptr;
  const size_t n = std::strlen(value);
  if (direction == PlgDirection::kOutgoing) {
    bool encode = false;
    // A percent sign alone starts no coding: "URLEncode" answers reach the page coded once.
    for (size_t i = 0; i < n && !encode; ++i) encode = IsUnsafe(static_cast<u8>(value[i]));
    // Without an unsafe byte the value goes out untouched, even with percent signs: "50%" stays
    // "50%", while "50%<" becomes "50%25%3C".
    if (!encode) return nullptr;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n + n / 2);
    for (size_t i = 0; i < n; ++i) {
      const u8 c = static_cast<u8>(value[i]);
      // '+' too: the incoming side reads it as a blank.
      if (IsUnsafe(c) || c == '%' || c == '+') {
        out += '%';
        // High half first, then low half: the byte 0xC3 gives 12 and 3, written as "%C3".
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
      } else {
        out += static_cast<char>(c);
      }
    }
    return StrDuplicate(out.c_str());
  }
  // A plus sign is read as a blank only in a value that also holds a percent sign: "a+b" stays as
  // it is, "a+b%21" becomes "a b!". A value of kPluginMaxDecoded bytes or more is not decoded at
  // all and is not reported as broken.
  if (n >= kPluginMaxDecoded || std::strchr(value, '%') == nullptr) return nullptr;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] != '%') {
      out += value[i];
    } else {
      // Both digits must lie inside the text. In "a%4" the sign is at 1 and 1 + 2 is not below 3,
      // so the value is rejected instead of being read past its end.
      const int high = i + 2 < n ? HexDigit(value[i + 1]) : -1;
      const int low = high >= 0 ? HexDigit(value[i + 2]) : -1;
      if (low < 0) {
        SecureWipe(out.data(), static_cast<u32>(out.size()));
        if (broken) *broken = true;
        return nullptr;
      }
      // "%4A" gives 4 * 16 + 10 = 74, the letter J; the extra step of two then skips the digits.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  // A decoded zero byte would cut the value short.
  if (out.find('\0') != std::string::npos) {
    SecureWipe(out.data(), static_cast<u32>(out.size()));
    if (broken) *broken = true;
    return nullptr;
  }
  // Allocated with malloc because SetResult releases the text with std::free. The working string
  // is wiped afterwards, since the value may be a password.
  char* decoded = static_cast<char*>(std::malloc(out.size() + 1));
  if (decoded) std::memcpy(decoded, out.c_str(), out.size() + 1);
  SecureWipe(out.data(), static_cast<u32>(out.size()));
  return decoded;
}

CPlugin::CPlugin() = default;

CPlugin::~CPlugin() {
  Release();
  ClearTexts();
}

// ---- life cycle --------------------------------------------------------------

u32 CPlugin::Initialize() {
  // Without a context the object stays uninitialised although the answer is still 1; later
  // property and method calls are then refused by their initialised_ test.
  if (!ContextGet()) return 1;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (initialised_) return 1;
  initialised_ = true;
  CConfig* config = GetConfig();
  if (config) {
    if (char* log = config->GetStringDup(kSection, "LogFile", nullptr, false)) {
      char path[kMaxPath] = "";
      // A path that does not fit with its terminator is ignored, and the call log path is then
      // left unset here.
      if (std::strlen(log) < sizeof path) {
        std::memcpy(path, log, std::strlen(log) + 1);
        HelperExpandPathEx(path, sizeof path, false);
        SetCallLogPath(path);
      }
      std::free(log);
    }
    blockInvokeThread_ = config->GetBoolDefault(kSection, "BlockInvokeThread", false);
    invokeThreadDelay_ = std::min(config->GetDwordDefault(kSection, "InvokeThreadDelay", 10), kMaxInvokeDelay);
    // Both floors have a default word, "low" for unknown sites and "use" for untrusted ones.
    // "as-parent-app" is no level of its own: it grants full access and turns on the parent check.
    PlgSiteFloors floors;
    const char* unknown = nullptr;
    if (config->GetString(kSection, "SiteAccessUnknown", &unknown, "low") && unknown) {
      if (StrCompareNoCase(unknown, "as-parent-app") == 0) {
        floors.unknown = kPlgFull;
        floors.parentCheck = true;
      } else {
        floors.unknown = PlgParseAccessLevel(unknown);
      }
    }
    const char* untrusted = nullptr;
    if (config->GetString(kSection, "SiteAccessUntrusted", &untrusted, "use") && untrusted)
      floors.untrusted = PlgParseAccessLevel(untrusted);
    PlgSetSiteFloors(floors);
    ReleaseConfig(config);
  }
  return 1;
}

void CPlugin::Release() {
  // Waits before taking the lock, because the worker needs that lock to finish its method.
  StopInvokeThread();
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A second Release skips this block, so Cryptoki and the tables are given up once. The Reset
    // below finds cryptokiStarted_ false and selects no slot.
    if (initialised_) {
      initialised_ = false;
      EndCryptoki();
      FreeTables();
    }
  }
  Reset();
}

// The bytes are overwritten before clear(), which only sets the length to zero and would leave
// passwords and challenges in the buffers.
void CPlugin::ClearTexts() {
  for (std::string* text : {&profile_, &browseInfo_, &path_, &challenge_, &password_, &newPassword_,
                            &confirmPassword_, &policy_, &messageText_, &moreResponse_}) {
    SecureWipe(text->data(), static_cast<u32>(text->size()));
    text->clear();
  }
  hasMoreResponse_ = false;
  passwordSet_ = newPasswordSet_ = confirmPasswordSet_ = false;
  SetResult(nullptr);
}

// Takes ownership of text, which must come from malloc or be null. The old text is wiped and
// freed, so pointers returned earlier by GetProperty or EnumProperty become invalid, except the
// number for InvokeResult, which has its own buffer.
void CPlugin::SetResult(char* text) {
  if (result_) {
    SecureWipe(result_, static_cast<u32>(std::strlen(result_)));
    std::free(result_);
  }
  result_ = text;
}

void CPlugin::Reset() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  StopInvokeThread();
  CloseSession();
  ClearTexts();
  messageType_ = 0;
  timeout_ = 0;
  pinPad_ = false;
  enumLimit_ = 0;
  maxResponse_ = 0;
  ObjectClear();
  RegUtilReset();
  SignerReset();
  signerSlot_ = 0;
  // Comes after SignerReset so that the site's level is worked out again and the Dialog option is
  // turned back on when the level is below full access.
  if (GetSite()) SetServer(GetSite());
  // As at the start: the first present token becomes active.
  if (cryptokiStarted_) CheckActiveSlot();
}

// The flag is set only when C_Initialize succeeds, so after a failure the next call that needs the
// library tries again. It is set before CheckActiveSlot, which works on the started library.
bool CPlugin::EnsureCryptoki() {
  if (!cryptokiStarted_ && WrapperPkcs11Get().C_Initialize(nullptr) == 0) {
    cryptokiStarted_ = true;
    CheckActiveSlot();
  }
  return cryptokiStarted_;
}

void CPlugin::EndCryptoki() {
  if (!cryptokiStarted_) return;
  // The session has to be closed while the library is still running, as C_Finalize ends it for all
  // further calls.
  CloseSession();
  cryptokiStarted_ = false;
  WrapperPkcs11Get().C_Finalize(nullptr);
}

// ---- access and options ------------------------------------------------------

u8 CPlugin::SetServer(const char* site) {
  // A null or empty site leaves the access level set earlier in place; only the return value says
  // that nothing was determined.
  if (!site || !*site) return kPlgUndetermined;
  const u8 level = CPlgAccess::SetServer(site);
  if (level != kPlgFull) {
    // Below full access the confirmation dialog is forced on for the signer face; the option is
    // written only when it is not already set.
    if (SignerOptions() & kPlgOptionDialog) {
      TraceMessage("Plugin - Show dialog active");
    } else {
      SignerSetProperty("Dialog", "true");
      TraceMessage("Plugin - Show dialog enabled");
    }
  }
  return level;
}

bool CPlugin::ParseOption(const char* word, const char* value, u32* bit, bool* flag) {
  return PlgParseOption(word, value, bit, flag);
}

bool CPlugin::IsOptionUnchanged(const char* name, const char* value) {
  u32 bit = 0;
  bool flag = false;
  // An unknown word counts as changed. A known one is unchanged only when the signer and RegUtil
  // faces both already have the wanted state, so if one has the bit and the other does not, the
  // answer is false for either value.
  if (!ParseOption(name, value, &bit, &flag)) return false;
  const bool inSigner = (SignerOptions() & bit) != 0;
  const bool inRegUtil = (RegUtilOptions() & bit) != 0;
  return flag ? inSigner && inRegUtil : !inSigner && !inRegUtil;
}

// Writes to the same three faces as SetProperty, but without the percent decoding, the access
// check and the object's own fields.
void CPlugin::ApplySiteSetting(const char* name, const char* value) {
  ObjectSetProperty(name, value);
  SignerSetProperty(name, value);
  RegUtilSetProperty(name, value);
}

// GetProperty answers these names without starting Cryptoki first, so version, language or
// configuration queries work without loading token support. A name that needs the library must not
// be added here.
bool CPlugin::IsInfoProperty(const char* name) {
  if (IsOneOf(name, {"AccessLevel", "HostAddress", "InvokeResult", "LanguageList", "MachineInfo", "ProductInfo",
                     "ProtectedMode", "ResourceRoot", "Scaling", "TraceEnabled", "Version"}))
    return true;
  return StartsNoCase(name, "Config") || StartsNoCase(name, "Error") || StartsNoCase(name, "Image") ||
         StartsNoCase(name, "String");
}

// InvokeResult has to be readable while the worker holds the lock for the whole run of its method;
// a poll that locked would block until the method ended. A null name is locked like the ordinary
// ones.
bool CPlugin::NeedsLock(const char* name) const { return !name || !Is(name, "InvokeResult"); }

// ---- logging -----------------------------------------------------------------

void CPlugin::LogValue(const char* name, const char* value, bool write) {
  if (Is(name, "TraceInfo")) {
    TraceMessage("PluginApp - Info %u bytes\n%s", static_cast<u32>(std::strlen(value ? value : "")),
                 value ? value : "");
    return;
  }
  if (Is(name, "TraceText")) {
    const char* text = value ? value : "";
    if (std::strlen(text) > kLogLimit) {
      TraceMessage("PluginApp - Info %u bytes\n%s", static_cast<u32>(std::strlen(text)), text);
    } else {
      TraceMessage("PluginApp - %s", text);
    }
    return;
  }
  // A written value with a control byte such as a line feed is left out entirely, which keeps the
  // trace entry on one line. Answers that are read are not filtered this way.
  if (write) {
    if (!TraceIsMessageOn() || !value) return;
    for (const char* p = value; *p; ++p) {
      if (static_cast<u8>(*p) < 0x20) return;
    }
  }
  if (!value) {
    TraceMessage("Plugin - Value '%s'='[null]'", name);
  } else if (IsSensitiveName(name, write)) {
    TraceMessage("Plugin - Value '%s'='%s'", name, kMask);
  } else if (std::strlen(value) > kLogLimit) {
    if (write) {
      TraceMessage("Plugin - Value '%s'='%.*s...' (%u bytes)", name, static_cast<int>(kLogLimit), value,
                   static_cast<u32>(std::strlen(value)));
    } else {
      TraceMessage("Plugin - Value '%s'='%.*s...'", name, static_cast<int>(kLogLimit), value);
    }
  } else {
    TraceMessage("Plugin - Value '%s'='%s'", name, value);
  }
}

// ---- properties --------------------------------------------------------------

const char* CPlugin::GetProperty(const char* name) {
  std::unique_lock<std::recursive_mutex> hold(lock_, std::defer_lock);
  if (NeedsLock(name)) hold.lock();
  char* answer = nullptr;
  bool own = false;  // the answer is result_ already
  if (initialised_ && MayGetProperty(name)) {
    // Started before routing, because token properties depend on the active slot chosen when the
    // library starts.
    if (!IsInfoProperty(name)) EnsureCryptoki();
    if (Is(name, "InvokeResult")) {
      // Lock-free: kept apart from result_, which a locked call may free.
      static thread_local char number[32];
      std::snprintf(number, sizeof number, "%u", GetInvokeResult());
      LogValue(name, number, false);
      LogCall(kPlgGetProperty, name, nullptr, nullptr, number);
      return number;
    }
    answer = Route(name);
    // With a limit of 100, an answer of 250 bytes returns 100 and keeps 150. Reading MoreResponse
    // passes here again, returning 100 and keeping 50, then 50, then an empty text. The limit
    // counts bytes before encoding, so the text sent out can be longer.
    if (answer && maxResponse_ != 0 && std::strlen(answer) > maxResponse_) {
      SecureWipe(moreResponse_.data(), static_cast<u32>(moreResponse_.size()));
      moreResponse_.assign(answer + maxResponse_);
      hasMoreResponse_ = true;
      answer[maxResponse_] = '\0';
    }
    own = true;
  }
  if (own) SetResult(answer);
  LogValue(name ? name : "", answer, false);
  // The encoded copy is made while the plain answer is still held; SetResult then wipes and frees
  // the plain one, so answer must be moved to the copy at once.
  if (answer) {
    if (char* encoded = PlgEncodeValue(answer, PlgDirection::kOutgoing)) {
      SetResult(encoded);
      answer = encoded;
    }
  }
  LogCall(kPlgGetProperty, name ? name : "", nullptr, nullptr, answer ? answer : "");
  return answer;
}

// Returns a new text that GetProperty hands to result_, or null for no answer. The order of the
// tests matters: prefixes such as "Cache|" are taken before the token names, and whatever is left
// goes to the signer face.
char* CPlugin::Route(const char* name) {
  SetResult(nullptr);
  bool known = false;
  // known separates a name that belongs to this reader but has no value, which ends the search
  // with null, from a name that is not its own.
  if (char* info = ReadInfoProperty(name, &known); known) return info;
  if (Is(name, "ProtectedMode")) return StrDuplicate(IsProtectedMode() ? "true" : "false");
  if (StartsNoCase(name, "Cache|")) return GetCacheValue(name + 6);
  if (StartsNoCase(name, "Protected|")) return GetProtectedValue(name + 10);
  if (StartsNoCase(name, "Config:") || StartsNoCase(name, "ConfigLocal:") || StartsNoCase(name, "ConfigGlobal:"))
    return GetConfigValue(name);
  if (StartsNoCase(name, "ComponentConfig:") || StartsNoCase(name, "Variable|")) {
    // The offsets are the prefix lengths, 9 for "Variable|" and 16 for "ComponentConfig:", so only
    // the variable's name is passed on.
    const char* variable = name + (StartsNoCase(name, "Variable|") ? 9 : 16);
    char value[1024] = "";
    if (std::strlen(variable) > kMaxVariableName) return nullptr;
    return WrapperPkcs11Get().C_GetVariable(variable, value, sizeof value) == 0 ? StrDuplicate(value) : nullptr;
  }
  if (StartsNoCase(name, "Version")) {
    char version[32] = "";
    return HelperFormatVersion(4, true, version, sizeof version) ? StrDuplicate(version) : nullptr;
  }
  if (Is(name, "Challenge")) return challenge_.empty() ? nullptr : StrDuplicate(challenge_.c_str());
  if (Is(name, "Path")) return path_.empty() ? nullptr : StrDuplicate(path_.c_str());
  if (Is(name, "ActiveSlot") || Is(name, "ActiveToken")) return NumberText(activeSlot_);
  if (char* token = ReadTokenProperty(name, &known); known) return token;
  if (StartsNoCase(name, "PublicData|")) return GetData(false, name + 11);
  if (StartsNoCase(name, "PrivateData|")) return GetData(true, name + 12);
  // Reading hands out the remainder once and wipes it. With nothing left the answer is an empty
  // text and not null, which lets a page loop until it gets no more.
  if (Is(name, "MoreResponse")) {
    char* rest = hasMoreResponse_ ? StrDuplicate(moreResponse_.c_str()) : StrDuplicate("");
    SecureWipe(moreResponse_.data(), static_cast<u32>(moreResponse_.size()));
    moreResponse_.clear();
    hasMoreResponse_ = false;
    return rest;
  }
  if (StartsNoCase(name, "CKA_")) return ObjectReadProperty(name);
  if (Is(name, "Request") || Is(name, "Response") || StartsNoCase(name, "KeyData")) return RegUtilReadProperty(name);
  return SignerReadProperty(name);
}

void CPlugin::SetProperty(const char* name, const char* value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const char* shown = name ? name : "";
  if (!initialised_ || !name) {
    LogCall(kPlgSetProperty, shown, nullptr, value ? value : "", nullptr);
    return;
  }
  // Drops the previous answer, so a write also ends the life of the last returned text.
  SetResult(nullptr);
  bool broken = false;
  char* decoded = PlgEncodeValue(value ? value : "", PlgDirection::kIncoming, &broken);
  // A malformed code blocks the whole write; neither the object nor a face sees a partly decoded
  // value.
  if (broken) {
    TraceMessage("Plugin - Parameter name '%s' BLOCKED (bad percent code)", name);
    LogCall(kPlgSetProperty, shown, nullptr, value, nullptr);
    return;
  }
  if (decoded) {
    // Parking the decoded text in result_ gives it an owner: value points into it for the rest of
    // this call, and the next SetResult wipes and frees it.
    SetResult(decoded);
    value = decoded;
  }
  if (!value) value = "";
  // The access check sees the decoded value, the same text the handlers will use, so coding a
  // value does not change the decision.
  if (!MaySetProperty(name, value)) {
    LogCall(kPlgSetProperty, name, nullptr, value, nullptr);
    return;
  }
  // These names act on a token or its random generator, so the library must be running before
  // HandleWrite. Other names can be set without starting it.
  if (Is(name, "ActiveSlot") || Is(name, "ActiveToken") || Is(name, "Certificate") || Is(name, "Seed") ||
      StartsNoCase(name, "PrivateData") || StartsNoCase(name, "PublicData"))
    EnsureCryptoki();
  LogValue(name, value, true);
  // The return value is not used: the three faces receive the write even when the object has
  // handled the name, since several of them may keep the same property.
  HandleWrite(name, value);
  ObjectSetProperty(name, value);
  SignerSetProperty(name, value);
  RegUtilSetProperty(name, value);
  LogCall(kPlgSetProperty, name, nullptr, value, nullptr);
}

bool CPlugin::HandleWrite(const char* name, const char* value) {
  // Wipes the old content first, because a shorter new value would leave the tail of the old one
  // in the buffer.
  const auto copy = [&](std::string* field) {
    SecureWipe(field->data(), static_cast<u32>(field->size()));
    *field = value;
  };
  if (Is(name, "Server")) {
    SetServer(value);
  } else if (Is(name, "TraceInfo") || Is(name, "TraceText")) {
    // only the log lines
  } else if (Is(name, "Test")) {
    WrapperPkcs11Get().C_SetVariable("test", value);
  } else if (StartsNoCase(name, "Config:") || StartsNoCase(name, "ConfigLocal:")) {
    SetConfigValue(name, value);
  } else if (StartsNoCase(name, "ComponentConfig:")) {
    WrapperPkcs11Get().C_SetVariable(name + 16, value);
  } else if (StartsNoCase(name, "Variable|")) {
    WrapperPkcs11Get().C_SetVariable(name + 9, value);
  } else if (StartsNoCase(name, "Cache|")) {
    SetCacheValue(name + 6, value);
  } else if (Is(name, "Type")) {
    static constexpr struct {
      const char* word;
      u32 type;
    } kTypes[] = {{"Information", 64}, {"Error", 16}, {"Exclamation", 48}, {"Question", 32}};
    // An unknown word matches no row and leaves the earlier message type in force.
    for (const auto& type : kTypes) {
      if (Is(value, type.word)) messageType_ = type.type;
    }
  } else if (Is(name, "ActiveSlot") || Is(name, "ActiveToken")) {
    SelectSlot(value);
  } else if (Is(name, "Certificate")) {
    SetCertificate(value);
  } else if (Is(name, "Seed")) {
    SeedRandom(value);
  } else if (Is(name, "Information") || Is(name, "BrowseInfo")) {
    copy(&browseInfo_);
  } else if (Is(name, "Timeout")) {
    timeout_ = ParseNumberOrZero(value);
  } else if (Is(name, "Password")) {
    copy(&password_);
    // Recorded separately so that an empty password can be told from one that was never set.
    passwordSet_ = true;
  } else if (Is(name, "NewPassword")) {
    copy(&newPassword_);
    newPasswordSet_ = true;
  } else if (Is(name, "ConfirmPassword")) {
    copy(&confirmPassword_);
    confirmPasswordSet_ = true;
  } else if (Is(name, "Policy")) {
    copy(&policy_);
  } else if (Is(name, "Profile")) {
    copy(&profile_);
  } else if (Is(name, "Text")) {
    copy(&messageText_);
  } else if (Is(name, "Command")) {
    // What is written as "Command" is read back under the name "Path".
    copy(&path_);
  } else if (Is(name, "PinPad")) {
    u32 bit = 0;
    PlgParseOption(name, value, &bit, &pinPad_);
  } else if (Is(name, "PrivateData") || Is(name, "PublicData")) {
    const char* bar = std::strchr(value, '|');
    // Splits at the first bar only: "note|a|b" stores "a|b" under "note". A value without a bar is
    // ignored.
    if (bar) SetData(Is(name, "PrivateData"), std::string(value, bar).c_str(), bar + 1);
  } else if (StartsNoCase(name, "PrivateData|") || StartsNoCase(name, "PublicData|")) {
    const bool isPrivate = StartsNoCase(name, "PrivateData|");
    SetData(isPrivate, name + (isPrivate ? 12 : 11), value);
  } else if (Is(name, "InvokeThread")) {
    u32 bit = 0;
    bool on = false;
    PlgParseOption(name, value, &bit, &on);
    // The BlockInvokeThread setting overrides the page: the write is accepted, but methods keep
    // running inside the Invoke call.
    if (on && blockInvokeThread_) {
      TraceMessage("Plugin - Invoke thread disabled");
      on = false;
    }
    invokeThread_ = on;
  } else if (Is(name, "EnumLimit")) {
    enumLimit_ = ParseNumberOrZero(value);
  } else if (Is(name, "MaxResponse")) {
    maxResponse_ = ParseNumberOrZero(value);
  } else {
    // "Link", "FileName" and the rest: kept
    // by the faces that use them.
    return false;
  }
  return true;
}

// ---- lists -------------------------------------------------------------------

const char* CPlugin::EnumProperty(const char* list, const char* index) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const char* shown = list ? list : "";
  if (!initialised_ || !MayEnumProperty(list, index)) {
    LogCall(kPlgEnumProperty, shown, index, nullptr, "");
    return nullptr;
  }
  EnsureCryptoki();
  SetResult(nullptr);
  u32 n = 0;
  PlgParseNumber(index, &n);
  SetResult(EnumItem(list, n));
  // The field filter works on the plain item, before encoding, so that its semicolons still mark
  // the fields.
  if (result_ && enumLimit_ != 0) ApplyEnumLimit();
  char label[300];
  std::snprintf(label, sizeof label, "%s:%u", list, n);
  if (result_ && IsPrivateName(list)) {
    TraceMessage("Plugin - Value '%s'='%s'", label, kMask);
  } else {
    TraceMessage("Plugin - Value '%s'='%s'", label, result_ ? result_ : "[null]");
  }
  if (result_) {
    if (char* encoded = PlgEncodeValue(result_, PlgDirection::kOutgoing)) SetResult(encoded);
  }
  LogCall(kPlgEnumProperty, list, index, nullptr, result_ ? result_ : "");
  return result_;
}

char* CPlugin::EnumItem(const char* list, u32 index) {
  if (Is(list, "PrivateData")) return EnumData(true, index);
  if (Is(list, "PublicData")) return EnumData(false, index);
  bool known = false;
  // The certificate, component, image, object and profile lists come with
  // their own work.
  return EnumList(list, index, &known);
}

// Each bit of enumLimit_ keeps one field of a ';' list. With 5, bits 0 and 2, "A;B;C;D" gives
// "A;C;" and, after trimming, "A;C". Fields from the 33rd on are dropped, as are empty ones at the
// end; if no bit matches, the result is an empty text, not null.
void CPlugin::ApplyEnumLimit() {
  std::string item(result_);
  std::string kept;
  size_t at = 0;
  for (u32 field = 0; field < 32 && at <= item.size(); ++field) {
    size_t end = item.find(';', at);
    if (end == std::string::npos) end = item.size();
    if (enumLimit_ & (1u << field)) kept += item.substr(at, end - at) + ";";
    at = end + 1;
  }
  while (!kept.empty() && kept.back() == ';') kept.pop_back();
  SecureWipe(item.data(), static_cast<u32>(item.size()));
  SetResult(StrDuplicate(kept.c_str()));
}

// ---- methods -----------------------------------------------------------------

u32 CPlugin::Invoke(const char* method) {
  const char* shown = method ? method : "";
  if (!initialised_ || !MayInvoke(method)) {
    LogCall(kPlgInvoke, shown, nullptr, nullptr, "1");
    return kPluginRefused;
  }
  // Handled before the lock is taken: a method waiting in a dialog holds the lock, and Abort could
  // not close that dialog if it had to wait for it.
  if (Is(method, "Abort")) {
    DlgCloseAll();
    LogCall(kPlgInvoke, method, nullptr, nullptr, "0");
    return 0;
  }
  u32 result = kPluginRefused;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // When a worker was started the caller gets kPluginStarted at once and fetches the real code
    // through InvokeResult. In the other cases the method runs here, under the lock.
    if (StartInvokeThread(method)) {
      result = kPluginStarted;
    } else {
      EnsureCryptoki();
      bool known = false;
      result = RunMethod(method, &known);
      // The token list refresh after a method comes with the token methods.
    }
  }
  char number[16];
  std::snprintf(number, sizeof number, "%u", result);
  LogCall(kPlgInvoke, method, nullptr, nullptr, number);
  return result;
}

// Shared by the direct path in Invoke and by the worker; both call it with the lock held and
// Cryptoki started if possible. A name missing from the table gives kPluginRefused and clears
// known.
u32 CPlugin::RunMethod(const char* method, bool* known) {
  *known = true;
  if (Is(method, "Reset")) {
    Reset();
    return 0;
  }
  for (const auto& entry : kMethods) {
    if (!Is(method, entry.name)) continue;
    switch (entry.face) {
      case Face::kSigner:
        return SignerInvoke(method);
      case Face::kObject:
        return ObjectInvoke(method);
      case Face::kRegUtil:
        return RegUtilInvoke(method);
      case Face::kOwn:
        // The desktop and trace methods come with their own work.
        return RunOwnMethod(method);
    }
  }
  *known = false;
  return kPluginRefused;
}

// False means the caller should run the method itself: for Reset, with the thread mode off, while
// a worker is still running, or for a name of 32 characters or more, which would not fit with its
// terminator.
bool CPlugin::StartInvokeThread(const char* method) {
  if (Is(method, "Reset") || !invokeThread_ || invokeThreadHandle_.load() || std::strlen(method) >= 32) return false;
  std::memcpy(invokeMethod_, method, std::strlen(method) + 1);
  invokeSlot_ = activeSlot_;
  // Stored before the thread exists, so a poll made before the handle is set reads "started" and
  // not the code of an earlier method.
  invokeResult_.store(kPluginStarted);
  OsThread* thread = StartThread(
      [](void* self) -> u32 {
        static_cast<CPlugin*>(self)->RunInvokeThread();
        return 0;
      },
      this);
  if (!thread) return false;
  // The worker cannot clear the handle before it is stored here, because it first needs the lock
  // that Invoke holds during this call.
  invokeThreadHandle_.store(thread);
  return true;
}

void CPlugin::RunInvokeThread() {
  PluginTraceCall("Invoke", invokeMethod_, nullptr, "");
  u32 result = 0;
  {
    // The starting call still holds the lock: this waits until it returned.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    bool known = false;
    EnsureCryptoki();
    result = RunMethod(invokeMethod_, &known);
    char number[16];
    std::snprintf(number, sizeof number, "%u", result);
    LogCall(kPlgInvoke, invokeMethod_, nullptr, nullptr, number);
  }
  PluginTraceCall("Invoke", invokeMethod_, nullptr, Pkcs11ReturnCodeName(result));
  // The result must be in place before the handle is cleared: GetInvokeResult reads it as final as
  // soon as it sees no handle.
  invokeResult_.store(result);
  // Thread mode lasts for one method; the page has to set InvokeThread again before the next one.
  invokeThread_ = false;
  invokeSlot_ = 0;
  OsThread* thread = invokeThreadHandle_.exchange(nullptr);
  // Nothing of the object may be touched from here on.
  ThreadClose(thread);
}

// Returns at once when no worker runs. Otherwise it polls up to 100 times at 99 ms, so the wait is
// limited to about 9.9 seconds.
void CPlugin::StopInvokeThread() {
  for (u32 i = 0; i < kStopPolls && invokeThreadHandle_.load(); ++i) OsSleep(kStopPollMs);
}

u32 CPlugin::GetInvokeResult() {
  if (!invokeThreadHandle_.load()) return invokeResult_.load();
  // Slows down a page that polls in a tight loop. The sleep happens without the lock, so it does
  // not hold up the worker; a delay of 0 turns it off.
  if (invokeThreadDelay_) OsSleep(invokeThreadDelay_);
  return kPluginStarted;
}

// ---- external registrations --------------------------------------------------

u32 CPlugin::AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // The slot is registered with a library that has already been started, which is why this call,
  // unlike the other registrations below, starts it.
  EnsureCryptoki();
  return WrapperPkcs11Get().C_AddExternalSlot(reader, firstSlotId, slotCount);
}

u32 CPlugin::RemoveExternalSlot(u32 slotId) { return WrapperPkcs11Get().C_RemoveExternalSlot(slotId); }

u32 CPlugin::AddExternalGenerator(u32 kind, const char* name, void (*callback)()) {
  // The callback arrives as a plain function pointer and is cast back. It must really have the
  // ExternalGenerator signature, since calling a function through a different type is undefined;
  // the same holds for the protector and storage callbacks.
  return WrapperPkcs11Get().C_AddExternalGenerator(kind, name, reinterpret_cast<ExternalGenerator>(callback));
}

u32 CPlugin::AddExternalProtector(void (*protect)(), void (*unprotect)()) {
  return WrapperPkcs11Get().C_AddExternalProtector(reinterpret_cast<ProtectorCallback>(protect),
                                                    reinterpret_cast<ProtectorCallback>(unprotect));
}

u32 CPlugin::AddExternalStorage(void (*read)(), void (*write)()) {
  return WrapperPkcs11Get().C_AddExternalStorage(reinterpret_cast<ExternalStorageRead>(read),
                                                  reinterpret_cast<ExternalStorageWrite>(write));
}
