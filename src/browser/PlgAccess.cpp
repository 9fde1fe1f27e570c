/*
 * Decides whether the calling program and site may read, set or enumerate a plugin property or
 * invoke a method, and can append calls to a log. A check validates the name, takes the first
 * matching rule from a table built on first use, tests the value against that rule, then compares
 * the level the rule needs with the level the caller holds. The caller's level comes from
 * configured program and site entries, tightened by process-wide floors, and is cached in the
 * object. SetServer fixes the site once and drops the cached level, so checks made before it are
 * judged without a site.
 */
#include "browser/PlgAccess.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/dialogs/DlgWebNotify.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/Language.h"
#include "core/PathMacro.h"
#include "core/PluginMessage.h"
#include "core/SafeLocation.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "system/OsModule.h"

namespace {

constexpr char kSection[] = "Plugin";
constexpr char kAllowApp[] = "Plugin AllowApp";
constexpr char kAllowUrl[] = "Plugin AllowURL";
constexpr char kAllowed[] = "Allowed";
constexpr u32 kMaxNameSize = 256;
constexpr u32 kMaxPattern = 260;
constexpr u32 kMaxNumberText = 16;
constexpr u32 kMaxIndex = 100;
constexpr u32 kQuestionText = 1500;
constexpr u32 k64K = 65536;
constexpr u32 k16M = 16777216;
constexpr const char* kMask = "********";

// Guards g_floors only, which all CPlgAccess objects share. The setter and getter copy the whole
// struct under the lock, so a reader never sees half of an update.
std::mutex g_floorsLock;
PlgSiteFloors g_floors;

// One line of a default table: the names that share level, type and range.
struct RuleGroup {
  u8 level;
  u32 type;
  // The unit of both limits depends on the type: characters for strings and base64 text, bytes for
  // hex, the value itself for numbers.
  u32 minimum;
  u32 maximum;
  const char* names;  // blank-separated
};

// A read carries no value, so these rules use the ignore type and matter only for their level. A
// name with '*' covers everything that begins with the part before it.
constexpr RuleGroup kReadRules[] = {
    {kPlgAlways, kPlgIgnore, 0, 0, "AccessLevel ProductInfo Scaling UserAgentId Version"},
    {kPlgUse, kPlgIgnore, 0, 0,
     "ActiveSlot ActiveToken Certificate CertificateInfo CertificatePresent Challenge CKA_* Data EventPresent "
     "FileName Issuer HasSlotEvent HostAddress KeyUsage LoggedIn MoreResponse PasswordStatus Path PrivateData|* "
     "Progress Protected|* PublicData|* Random Request Response SlotInfo Subject SupportInfo TokenInfo "
     "TokenPresent"},
    {kPlgLow, kPlgIgnore, 0, 0,
     "Algorithm CertificateChain Config:Language:Current Error* InvokeResult LanguageList ProtectedMode Signature "
     "String* TraceEnabled"},
    {kPlgFull, kPlgIgnore, 0, 0,
     "Cache|* ComponentConfig:mifare:* Config:* ConfigFileLocal ConfigFileGlobal ConfigGlobal:* ConfigLocal:* "
     "ExpandString* ExpandText|* Image:* KeyData* MachineInfo ResourceRoot TokenPath TokenTypeList Variable|mifare:* "
     "Web:*"},
};

// Order within the table is not final. "ConfigLocal:*" (full, 256 characters) stands before
// "ConfigLocal:Temp:*" (low, 64K) here, and PutNarrowFirst moves the longer prefix ahead when the
// table is built.
constexpr RuleGroup kWriteRules[] = {
    {kPlgAlways, kPlgString, 0, k64K, "Server"},
    {kPlgFull, kPlgBool, 0, 0, "AllowExternalCert Dialog ForceExternalCert Other"},
    {kPlgFull, kPlgString, 0, 256, "Command ComponentConfig:mifare:* ConfigLocal:* FileName Variable|*"},
    {kPlgFull, kPlgString, 0, k64K, "Config:* ConfigLocal:Reset:* TraceInfo TraceText"},
    {kPlgFull, kPlgString, 0, 64, "TokenNumber"},
    {kPlgFull, kPlgString, 0, 16, "TokenType"},
    {kPlgFull, kPlgBase64, 0, k16M, "Cache|*"},
    {kPlgUse, kPlgString, 0, 64, "ConfirmPassword NewPassword Password UnlockPassword"},
    {kPlgUse, kPlgString, 0, 256, "BrowseInfo CSP Path PinPad Policy Progress"},
    {kPlgUse, kPlgString, 0, k64K, "CKA_*"},
    {kPlgUse, kPlgString, 0, 8, "PasswordType"},
    {kPlgUse, kPlgString, 0, 1, "Drive"},
    {kPlgUse, kPlgNumber, 0, 0, "PasswordPolicy Size"},
    {kPlgUse, kPlgBool, 0, 0, "Quick"},
    {kPlgUse, kPlgBase64, 256, k16M, "Signature"},
    {kPlgLow, kPlgNumber, 0, 0,
     "ActiveSlot ActiveToken EnumLimit KeySize* KeyUsage* MaxResponse PasswordMaxLen PasswordMinLen Timeout"},
    {kPlgLow, kPlgNumber, 0, 256, "RenewMode"},
    {kPlgLow, kPlgBool, 0, 0,
     "AllowDuplicate AppendCert Authentication Base64 Compact Detached Digested Exportable Extractable "
     "IncludeCaCert IncludeHostInfo IncludeRootCaCert InvokeThread KeyReuse* MIME Raw Remove ShortSignTimeFormat "
     "Standalone Time URLEncode"},
    {kPlgLow, kPlgString, 0, 16, "AllowKeyType Config:Language:Current FileType"},
    {kPlgLow, kPlgString, 0, 64,
     "Algorithm CertificateLabel ImportPassword KeyLabel* Label Name OneTimePassword SignReturnName Template "
     "TokenLabel Type User"},
    {kPlgLow, kPlgString, 0, 256,
     "Information Issuers Link Location Profile PubKey* RequestInfo* RequestType Subject SubjectAltName Subjects "
     "Test Text Title"},
    {kPlgLow, kPlgString, 0, k64K,
     "AuthorityKeyId Certificate ConfigLocal:Temp:* KeyId* PrivateData PrivateData|* PublicData PublicData|* Seed "
     "TokenData Value"},
    {kPlgLow, kPlgString, 0, k16M, "Data DataToBeSigned"},
    {kPlgLow, kPlgString, 1, k16M, "MoreData MoreDataToBeSigned"},
    {kPlgLow, kPlgOid, 0, 16, "ExpectedVersion Version"},
    {kPlgLow, kPlgOid, 0, 64, "KeyCurve*"},
    {kPlgLow, kPlgBase64, 0, 64, "IV"},
    {kPlgLow, kPlgHex, 0, k64K, "Key"},
};

// The type is ignore because MayEnumProperty has already limited the index to 0..100 before the
// table is consulted.
constexpr RuleGroup kListRules[] = {
    {kPlgUse, kPlgIgnore, 0, 0,
     "Certificate CertificateEx Component Image Key Language Object PrivateData ProfileInitToken "
     "ProfileResetToken PublicData Slot SlotCard SlotSoft SlotVirtual Token TokenCard TokenSoft"},
};

constexpr RuleGroup kInvokeRules[] = {
    {kPlgLow, kPlgIgnore, 0, 0, "Abort Reset Sign"},
    {kPlgFull, kPlgIgnore, 0, 0,
     "Action BrowseFolder Compress Expand GetLocationData LoadData OpenFile ResetUserData SaveFile SetLocationData "
     "View WebAuthN"},
    {kPlgUse, kPlgIgnore, 0, 0,
     "ChangePassword ClearTrace CreateObject CreateRequest CreateToken Decrypt DeleteCertificate DeleteKey "
     "DeleteToken DeriveKey DestroyObject Digest DisableTrace EnableTrace Encrypt Export FindObject "
     "GenerateChallenge GenerateKey InitToken IsRefreshing LoadContent Login Logout OpenTrace Refresh ResetToken "
     "ShowMessage UnlockPassword UpdateObject Verify ViewCertificate WriteKey WriteCertificate"},
};

// Keeps each array's length beside its pointer, because the four rule arrays differ in size and
// lose their length once stored as pointers.
struct DefaultTable {
  const RuleGroup* groups;
  size_t count;
};

// Indexed by call kind: get, set, enumerate, invoke. kAccessKeys, kKindWords and tables_ use the
// same index, so a change of order must be made in all of them together.
constexpr DefaultTable kDefaults[4] = {
    {kReadRules, std::size(kReadRules)},
    {kWriteRules, std::size(kWriteRules)},
    {kListRules, std::size(kListRules)},
    {kInvokeRules, std::size(kInvokeRules)},
};

constexpr const char* kAccessKeys[4] = {"AccessGetProperty", "AccessSetProperty", "AccessEnumProperty",
                                        "AccessInvoke"};
constexpr const char* kKindWords[4] = {"GetProperty", "SetProperty", "EnumProperty", "Invoke"};

bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

// Compares without regard to case. Only the text before the first '*' counts and anything after it
// is ignored, so "CKA_*" matches "cka_label". A rule without a star must match the whole name.
bool RuleMatches(const ParameterRule& rule, const char* name) {
  const size_t star = rule.name.find('*');
  if (star == std::string::npos) return StrCompareNoCase(rule.name.c_str(), name) == 0;
  return StrCompareNoCaseN(name, rule.name.c_str(), static_cast<u32>(star)) == 0;
}

// A rule that another one's prefix covers goes before it, so that the
// narrower rule is the one found first.
void PutNarrowFirst(std::vector<ParameterRule>* table) {
  for (size_t i = 0; i < table->size(); ++i) {
    for (size_t j = i + 1; j < table->size(); ++j) {
      const ParameterRule& wide = (*table)[i];
      const ParameterRule& narrow = (*table)[j];
      if (wide.name.find('*') == std::string::npos || wide.name == narrow.name) continue;
      // The fixed part of the second rule must be strictly longer than the wide prefix.
      // "ConfigLocal:Reset:" has 18 characters against 12 for "ConfigLocal:", and begins with it,
      // so that rule moves up.
      const std::string concrete = narrow.name.substr(0, narrow.name.find('*'));
      if (concrete.size() > wide.name.find('*') && RuleMatches(wide, concrete.c_str())) {
        // The copy has to come first: narrow refers to an element of the vector, and the erase
        // shifts what lies there. After the insert the wide rule sits at i + 1 and gets its own
        // turn in the outer loop.
        ParameterRule moved = narrow;
        table->erase(table->begin() + static_cast<std::ptrdiff_t>(j));
        table->insert(table->begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
      }
    }
  }
}

// Splits the blank-separated names and gives each one the group's level, type and limits. Runs of
// blanks are skipped, so no empty name is added between two names.
void AddGroups(const DefaultTable& table, std::vector<ParameterRule>* rules) {
  for (size_t g = 0; g < table.count; ++g) {
    const RuleGroup& group = table.groups[g];
    const char* at = group.names;
    while (*at) {
      const char* end = std::strchr(at, ' ');
      const size_t n = end ? static_cast<size_t>(end - at) : std::strlen(at);
      rules->push_back({std::string(at, n), group.level, group.type, group.minimum, group.maximum});
      at += n;
      while (*at == ' ') ++at;
    }
  }
}

// Returns the text up to the next separator and moves the position past it. After the last field
// the position becomes size + 1, which ends the callers' "at <= size" loops; reading on from there
// gives empty fields. "a;" therefore yields "a" and then an empty field.
std::string Field(const std::string& text, size_t* at, char separator) {
  if (*at > text.size()) return std::string();
  const size_t end = text.find(separator, *at);
  std::string field = text.substr(*at, end == std::string::npos ? std::string::npos : end - *at);
  *at = end == std::string::npos ? text.size() + 1 : end + 1;
  return field;
}

// Configured rules: the named rule is changed, a new name added at the end.
void ApplyConfigured(const char* list, std::vector<ParameterRule>* rules) {
  const std::string text(list);
  size_t at = 0;
  while (at <= text.size()) {
    // An entry reads "name,level,type,minimum,maximum", and fields left off at the end come back
    // empty. An empty level parses as block, an empty type as ignore and empty limits as 0, so an
    // entry holding just a name blocks that name.
    const std::string entry = Field(text, &at, ';');
    size_t f = 0;
    const std::string name = Field(entry, &f, ',');
    if (name.empty()) continue;
    const std::string level = Field(entry, &f, ',');
    const std::string type = Field(entry, &f, ',');
    const std::string minimum = Field(entry, &f, ',');
    const std::string maximum = Field(entry, &f, ',');
    ParameterRule rule{name, PlgParseAccessLevel(level.c_str()), PlgParseValueType(type.c_str()), 0, 0};
    PlgParseNumber(minimum.c_str(), &rule.minimum);
    PlgParseNumber(maximum.c_str(), &rule.maximum);
    bool changed = false;
    for (ParameterRule& existing : *rules) {
      // The rule names are compared as text, star included, so "Config:*" changes that one rule
      // and not the names it covers. All four settings are replaced, even those the entry left
      // out, and the rule keeps its place in the search order.
      if (StrCompareNoCase(existing.name.c_str(), name.c_str()) == 0) {
        existing.level = rule.level;
        existing.type = rule.type;
        existing.minimum = rule.minimum;
        existing.maximum = rule.maximum;
        changed = true;
        break;
      }
    }
    if (!changed) rules->push_back(std::move(rule));
  }
}

// True for a length of 0, which lets an empty hex value pass when the rule's minimum is 0.
bool IsHexDigits(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool HasControl(const char* text) {
  for (const char* p = text; *p; ++p) {
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
    // otherwise be negative and count as control characters. Tabs and line breaks do count.
    if (static_cast<u8>(*p) < 0x20) return true;
  }
  return false;
}

// Limits of 0 and 0 mean no limit at all, not an empty range. Otherwise both ends are included.
bool InRange(size_t n, u32 minimum, u32 maximum) {
  if (minimum == 0 && maximum == 0) return true;
  return n >= minimum && n <= maximum;
}

// "pattern,level[;settings]" into its parts; false when it does not parse.
bool SplitEntry(const char* value, std::string* pattern, u8* level, std::string* settings) {
  if (std::strlen(value) >= kMaxPattern) return false;
  std::string text(value);
  // The settings are cut off at the first semicolon before the last comma is sought, so commas in
  // the settings cannot disturb the split and the pattern may hold commas itself. "/opt/a,b/app,
  // use;X=true" gives pattern "/opt/a,b/app", level use and settings "X=true".
  const size_t semicolon = text.find(';');
  if (settings) *settings = semicolon == std::string::npos ? std::string() : text.substr(semicolon + 1);
  if (semicolon != std::string::npos) text.resize(semicolon);
  const size_t comma = text.rfind(',');
  if (comma == std::string::npos) return false;
  *pattern = text.substr(0, comma);
  std::string levelText = text.substr(comma + 1);
  while (!levelText.empty() && levelText.front() == ' ') levelText.erase(0, 1);
  while (!levelText.empty() && levelText.back() == ' ') levelText.pop_back();
  *level = PlgParseAccessLevel(levelText.c_str());
  return true;
}

// Folds ASCII letters only and turns backslashes into slashes, so that file paths written either
// way compare equal in MatchSite.
std::string ToLowerSlashes(const char* text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void PlgSetSiteFloors(const PlgSiteFloors& floors) {
  std::lock_guard<std::mutex> hold(g_floorsLock);
  g_floors = floors;
}

PlgSiteFloors PlgGetSiteFloors() {
  std::lock_guard<std::mutex> hold(g_floorsLock);
  return g_floors;
}

const char* PlgLevelName(u32 level) {
  // Runs from the most access to the least, with full as 1 and block as 7. Other code relies on
  // that order: std::max of two levels picks the stricter one, and raising a level to a floor can
  // only take access away.
  static constexpr const char* kNames[] = {"full", "use", "ask-multi", "ask-once", "low", "always", "block"};
  return level >= 1 && level <= 7 ? kNames[level - 1] : "unknown";
}

// Matches whole words in lower case. Null and unknown text give block, which is also how the word
// "block" itself is understood, as it has no entry in the table.
u8 PlgParseAccessLevel(const char* text) {
  if (!text) return kPlgBlock;
  static constexpr struct {
    const char* name;
    u8 level;
  } kLevels[] = {{"full", kPlgFull},         {"use", kPlgUse},          {"ask", kPlgAskMulti},
                 {"ask-multi", kPlgAskMulti}, {"ask-once", kPlgAskOnce}, {"low", kPlgLow},
                 {"always", kPlgAlways}};
  for (const auto& entry : kLevels) {
    if (std::strcmp(entry.name, text) == 0) return entry.level;
  }
  return kPlgBlock;
}

u32 PlgParseValueType(const char* text) {
  // The position in this array is the returned type, so it must stay in step with the kPlg type
  // constants that CheckValue switches on.
  static constexpr const char* kTypes[] = {"ignore", "bool", "number", "hex", "base64", "oid", "string", "url"};
  if (!text) return kPlgIgnore;
  for (u32 i = 0; i < std::size(kTypes); ++i) {
    if (std::strcmp(kTypes[i], text) == 0) return i;
  }
  // Text that is no type word may give the type as a number. A failed parse leaves 0, the position
  // of "ignore"; a number that CheckValue does not know makes it refuse every value.
  u32 number = 0;
  PlgParseNumber(text, &number);
  return number;
}

// The whole text must be a decimal number, optionally with a minus, or hex after "0x"; on failure
// the value is 0. "0x1F" gives 31, and "-1" wraps to 0xFFFFFFFF, which an upper limit then
// rejects.
bool PlgParseNumber(const char* text, u32* value) {
  *value = 0;
  if (!text || !*text) return false;
  const char* p = text;
  bool negative = false;
  u64 number = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    if (!*p) return false;
    for (; *p; ++p) {
      if (!IsHexDigits(p, 1)) return false;
      number = (number << 4) | static_cast<u64>(HexPairToByte('0', *p));
      // Testing after each digit keeps the 64-bit sum far from overflow, however long the text is.
      if (number > 0xFFFFFFFFu) return false;
    }
  } else {
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (!*p) return false;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return false;
      number = number * 10 + static_cast<u64>(*p - '0');
      if (number > 0xFFFFFFFFu) return false;
    }
  }
  *value = negative ? static_cast<u32>(0u - static_cast<u32>(number)) : static_cast<u32>(number);
  return true;
}

CPlgAccess::CPlgAccess() = default;

CPlgAccess::~CPlgAccess() = default;

// Clearing tablesBuilt_ makes the next Table call load the defaults and the configuration again.
void CPlgAccess::FreeTables() {
  for (auto& table : tables_) table.clear();
  tablesBuilt_ = false;
}

// Builds each table from its defaults and then merges the configured rules into it. Without a
// configuration nothing is built and the result is false, which CheckParameter turns into block.
bool CPlgAccess::LoadTables() {
  FreeTables();
  CConfig* config = GetConfig();
  if (!config) return false;
  for (u32 kind = 0; kind < 4; ++kind) {
    AddGroups(kDefaults[kind], &tables_[kind]);
    PutNarrowFirst(&tables_[kind]);
    if (char* configured = config->GetStringDup(kSection, kAccessKeys[kind], nullptr, false)) {
      ApplyConfigured(configured, &tables_[kind]);
      // GetStringDup hands over a copy that belongs to the caller, so it is released here.
      std::free(configured);
    }
  }
  failMode_ = config->GetDwordDefault(kSection, "AccessFailMode", 1);
  ReleaseConfig(config);
  tablesBuilt_ = true;
  return true;
}

const std::vector<ParameterRule>* CPlgAccess::Table(u32 kind) {
  // Keeps the index within the four tables, as kPlgInvoke is the last kind.
  if (kind > kPlgInvoke) return nullptr;
  if (!tablesBuilt_ && !LoadTables()) return nullptr;
  return &tables_[kind];
}

// Tests a value against a rule's type and limits. Null is treated as empty text, so calls without
// a value pass only where the rule accepts an empty one.
bool CPlgAccess::CheckValue(u32 type, u32 minimum, u32 maximum, const char* value) {
  const char* text = value ? value : "";
  const size_t n = std::strlen(text);
  switch (type) {
    case kPlgIgnore:
      return true;
    case kPlgBool:
      for (const char* word : {"true", "false", "yes", "no", "1", "0"}) {
        if (StrCompareNoCase(text, word) == 0) return true;
      }
      return false;
    case kPlgNumber: {
      if (n >= kMaxNumberText) return false;
      if (minimum == 0 && maximum == 0) return true;
      u32 number = 0;
      if (!PlgParseNumber(text, &number)) return false;
      return number >= minimum && number <= maximum;
    }
    case kPlgHex: {
      const char* digits = text;
      // The prefix is dropped only if digits follow it. A bare "0x" keeps its 'x' and fails the
      // digit test.
      if (n > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) digits += 2;
      const size_t count = std::strlen(digits);
      // Two digits make a byte, so the limits are doubled: a maximum of 65536 allows 131072
      // digits. The multiplication is done in 64 bits because a configured limit could overflow
      // 32.
      return IsHexDigits(digits, count) && count >= 2ull * minimum && count <= 2ull * maximum;
    }
    case kPlgBase64:
      // Binary values may also arrive as hex with a "0x" prefix, and the limits then count bytes
      // instead of characters. For "Signature" with its minimum of 256, that means 512 hex digits
      // or 256 base64 characters.
      if (n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return CheckValue(kPlgHex, minimum, maximum, text);
      }
      return InRange(n, minimum, maximum) && IsBase64TextN(text, static_cast<u32>(n));
    case kPlgOid:
      for (const char* p = text; *p; ++p) {
        if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == ';')) return false;
      }
      return true;
    case kPlgString:
      return InRange(n, minimum, maximum) && !HasControl(text);
    case kPlgUrl:
      return CheckValue(kPlgString, minimum, maximum, text) && std::strchr(text, ' ') == nullptr;
    default:
      return false;
  }
}

bool CPlgAccess::CheckNameSize(const char* name) {
  // Looks at no more than 257 characters, enough to tell an overlong name from one of exactly 256,
  // which is still accepted. Null counts as length 0 and is refused.
  const size_t n = name ? strnlen(name, kMaxNameSize + 1) : 0;
  if (n == 0 || n > kMaxNameSize || HasControl(name)) {
    TraceMessage("Plugin - Parameter name BLOCKED (bad size)");
    return false;
  }
  return true;
}

// Returns the level a caller must hold for this name and value. An unknown name, a blocked rule, a
// bad value or a missing table all give block, so whatever no rule admits is refused.
u8 CPlgAccess::CheckParameter(u32 kind, const char* name, const char* value) {
  const std::vector<ParameterRule>* table = Table(kind);
  if (!table) return kPlgBlock;
  const ParameterRule* rule = nullptr;
  // The first match decides, which is why the order of the table matters.
  for (const ParameterRule& candidate : *table) {
    if (RuleMatches(candidate, name)) {
      rule = &candidate;
      break;
    }
  }
  if (!rule) {
    TraceMessage("Plugin - Parameter name '%s' BLOCKED (unknown)", name);
    return kPlgBlock;
  }
  if (rule->level == kPlgBlock) {
    TraceMessage("Plugin - Parameter name '%s' BLOCKED", name);
    return kPlgBlock;
  }
  if (!CheckValue(rule->type, rule->minimum, rule->maximum, value)) {
    TraceMessage("Plugin - Parameter name '%s' BLOCKED (bad value)", name);
    return kPlgBlock;
  }
  // Setting an option to the value it already has would change nothing, so the full or use level
  // of a bool rule can drop to low in that case.
  if (kind == kPlgSetProperty && (rule->level == kPlgFull || rule->level == kPlgUse) && rule->type == kPlgBool &&
      IsOptionUnchanged(name, value))
    return kPlgLow;
  return rule->level;
}

bool CPlgAccess::CheckAccess(u32 kind, const char* name, const char* value) {
  const u8 needed = CheckParameter(kind, name, value);
  bool allowed = false;
  // Answered before the caller's level is worked out, so these names stay open even to a blocked
  // caller. "Server" is such a name when set.
  if (needed == kPlgAlways) return true;
  if (needed != kPlgBlock) {
    const u8 caller = GetAccessLevel(false);
    if (caller != kPlgBlock) {
      // Any caller that is not blocked will do, including one whose level still depends on a
      // question; the user is not asked for this.
      if (needed == kPlgLow) {
        allowed = true;
      } else if (needed == kPlgUse) {
        if (caller == kPlgFull || caller == kPlgUse) {
          allowed = true;
        } else if (caller == kPlgAskMulti || caller == kPlgAskOnce) {
          // The user is asked only now, when a call really needs it. A yes is cached as use, so
          // later calls go through without a question; any other answer is cached as block, which
          // closes the low names as well.
          allowed = GetAccessLevel(true) == kPlgUse;
        }
      } else if (needed == kPlgFull) {
        // Asking cannot open these, since AskUser grants use at most.
        allowed = caller == kPlgFull;
      }
    }
  }
  if (!allowed) {
    // With AccessFailMode 0 a single refusal blocks the object: every later call fails except for
    // rules of level always, until SetServer takes a first site. With other values only the
    // refused call fails.
    if (failMode_ == 0) cachedLevel_ = kPlgBlock;
    TraceMessage("Plugin - Access BLOCKED");
  }
  return allowed;
}

bool CPlgAccess::MayGetProperty(const char* name) {
  return CheckNameSize(name) && CheckAccess(kPlgGetProperty, name, nullptr);
}

bool CPlgAccess::MaySetProperty(const char* name, const char* value) {
  return CheckNameSize(name) && CheckAccess(kPlgSetProperty, name, value);
}

bool CPlgAccess::MayEnumProperty(const char* list, const char* index) {
  if (!CheckNameSize(list)) return false;
  u32 n = 0;
  // The range test alone refuses an index above 100 and also "-1", which parses as 0xFFFFFFFF.
  if (!CheckValue(kPlgNumber, 0, kMaxIndex, index) || !PlgParseNumber(index, &n)) return false;
  return CheckAccess(kPlgEnumProperty, list, index);
}

bool CPlgAccess::MayInvoke(const char* method) {
  return CheckNameSize(method) && CheckAccess(kPlgInvoke, method, nullptr);
}

// "Data" is the data to be signed: secret written as well as read.
bool CPlgAccess::IsSensitiveName(const char* name, bool) { return PluginIsSecretName(name); }

// Goes by the start of the name, so "PrivateData|x" is masked in the call log and "ProtectedMode"
// is too.
bool CPlgAccess::IsPrivateName(const char* name) {
  return name && (StartsNoCase(name, "Private") || StartsNoCase(name, "Protected"));
}

// Does nothing until a log path is set. A secret or private name keeps its place in the log, but
// its value and any non-empty comment are written as a fixed mask whose length tells nothing about
// the text.
void CPlgAccess::LogCall(u32 kind, const char* name, const char* argument, const char* value, const char* comment) {
  if (callLogPath_.empty() || kind > kPlgInvoke || !name) return;
  const bool secret = IsSensitiveName(name, kind == kPlgSetProperty) || IsPrivateName(name);
  // One line per call: a line break inside a text would forge another.
  const auto clean = [](const char* text) {
    std::string out(text);
    for (char& c : out) {
      if (static_cast<u8>(c) < 0x20) c = ' ';
    }
    return out;
  };
  std::string line = std::string(kKindWords[kind]) + " " + clean(name);
  if (argument) line += " " + clean(argument);
  if (value) line += " " + (secret ? std::string(kMask) : clean(value));
  line += "\n";
  if (comment) line += "# " + (secret && *comment ? std::string(kMask) : clean(comment)) + "\n";
  HelperAppendFile(reinterpret_cast<const u8*>(line.data()), static_cast<u32>(line.size()), callLogPath_.c_str());
}

// Accepts one site per object; later values are traced and ignored, so a page cannot change the
// site it is judged by. An empty or null site is not stored and leaves the place open. Returns the
// resulting level without asking the user.
u8 CPlgAccess::SetServer(const char* site) {
  if (!site_.empty()) {
    TraceMessage("PlgAccess - Server value already set (%s)", site_.c_str());
  } else if (site && *site) {
    std::string kept(site);
    if (!StartsNoCase(site, "file:///")) {
      const size_t scheme = kept.find("://");
      if (scheme != std::string::npos) {
        const size_t slash = kept.find('/', scheme + 3);
        if (slash != std::string::npos) kept.resize(slash);
      }
    }
    site_ = kept;
    // A level worked out earlier did not take the site into account and must not be used any more.
    cachedLevel_ = kPlgUndetermined;
  }
  return GetAccessLevel(false);
}

u8 CPlgAccess::GetAccessLevel(bool mayAsk) {
  // The cached level is final unless it is one of the two ask levels and the caller now allows a
  // question. The answer then replaces it, so one object asks at most once.
  if (cachedLevel_ != kPlgUndetermined &&
      !(mayAsk && (cachedLevel_ == kPlgAskMulti || cachedLevel_ == kPlgAskOnce)))
    return cachedLevel_;
  cachedLevel_ = DetermineAccessLevel(mayAsk);
  return cachedLevel_;
}

// Turns an ask level into use or block. For ask-once a yes is stored in the configuration under
// the site and spares the question next time; a refusal is not stored.
u8 CPlgAccess::AskUser(u8 level) {
  if (level == kPlgAskOnce && !site_.empty()) {
    u32 stored = kPlgAskOnce;
    if (GetConfigNumber(kAllowed, site_.c_str(), &stored, true) && stored == kPlgUse) return kPlgUse;
  }
  // Without a site there is no key to store an answer under, so this is handled as ask-multi.
  if (site_.empty()) level = kPlgAskMulti;
  char text[2048] = "";
  LanguageObject().EnsureLoaded();
  LanguageObject().GetText(kQuestionText, text, sizeof text);
  std::string question(text[0] ? text : "Allow the site {site} to use your certificates and tokens?");
  const std::string shown = site_.empty() ? "???" : site_;
  // The search goes on behind the inserted text. A site that itself contained "{site}" would
  // otherwise be replaced again without end.
  for (size_t at = question.find("{site}"); at != std::string::npos; at = question.find("{site}", at + shown.size()))
    question.replace(at, 6, shown);
  std::vector<char> expanded(question.begin(), question.end());
  // ExpandVariables works in place, so the buffer gets 4096 further bytes for growth; being zero,
  // they also end the string.
  expanded.resize(question.size() + 4096, '\0');
  ExpandVariables(expanded.data(), static_cast<u32>(expanded.size()));
  if (DlgMessageBox(nullptr, expanded.data(), 0x24, false) != kDlgYes) return kPlgBlock;
  if (level == kPlgAskOnce) SetConfigDword(kAllowed, site_.c_str(), kPlgUse, true);
  return kPlgUse;
}

u8 CPlgAccess::DetermineAccessLevel(bool mayAsk) {
  CConfig* config = GetConfig();
  // Without a configuration there are no rules to grant anything, hence block.
  u8 level = config ? LevelForApplication(config) : static_cast<u8>(kPlgBlock);
  if (config) ReleaseConfig(config);
  if (mayAsk && (level == kPlgAskMulti || level == kPlgAskOnce)) level = AskUser(level);
  // Levels outside full to block are turned into block, so the comparisons in CheckAccess only
  // meet values they know.
  if (level < kPlgFull || level > kPlgBlock) level = kPlgBlock;
  TraceMessage("Plugin - Access level '%s'", PlgLevelName(level));
  return level;
}

// If the path cannot be found, the text "UNKNOWN" takes its place, which a '*' entry still
// matches.
std::string CPlgAccess::HostProgramPath() {
  char path[kMaxPath] = "";
  if (!OsGetProgramPath(path, sizeof path) || !path[0]) return "UNKNOWN";
  return path;
}

// Combines the program's entry with that of the site. A listed program and a site give the
// stricter of the two: use (2) and ask-multi (3) make ask-multi. A program listed as block ends
// the matter whatever the site says.
u8 CPlgAccess::LevelForApplication(CConfig* config) {
  const std::string program = HostProgramPath();
  bool found = false;
  const u8 application = FindApplicationLevel(config, program.c_str(), &found);
  if (found && application != kPlgBlock) {
    u8 level = application;
    if (!site_.empty()) {
      const u8 site = FindSiteLevel(config, site_.c_str());
      const bool valid = (application >= 1 && application <= 7) || (site >= 1 && site <= 7);
      level = valid ? std::max(application, site) : static_cast<u8>(kPlgUndetermined);
      if (level == kPlgBlock) return kPlgBlock;
    }
    return ApplyLevelLimits(config, level);
  }
  if (found) return kPlgBlock;
  // An unlisted program is judged by its site alone and starts from full if there is none, but the
  // untrusted floor then applies. With that floor at low, a site listed as full ends at low.
  u8 level = site_.empty() ? static_cast<u8>(kPlgFull) : FindSiteLevel(config, site_.c_str());
  const PlgSiteFloors floors = PlgGetSiteFloors();
  if (level < floors.untrusted) {
    level = floors.untrusted;
    TraceMessage("Plugin - WARNING: Unknown application (access limited %s)", PlgLevelName(level));
  }
  return level;
}

// The longest matching entry wins, and the earlier one among equals. A pattern matches as the
// beginning of the path regardless of case, so a directory entry covers all programs below it and
// an entry for one of them overrides it. found tells a listed block from no entry at all.
u8 CPlgAccess::FindApplicationLevel(CConfig* config, const char* path, bool* found) {
  *found = false;
  size_t best = 0;
  u8 level = kPlgBlock;
  u32 counter = 0;
  while (const char* value = config->GetNumbered(kAllowApp, &counter)) {
    std::string pattern;
    u8 entryLevel = kPlgBlock;
    if (!SplitEntry(value, &pattern, &entryLevel, nullptr) || entryLevel < 1 || entryLevel > 7) continue;
    char expanded[kMaxPath] = "";
    if (pattern.size() >= sizeof expanded) continue;
    std::memcpy(expanded, pattern.c_str(), pattern.size() + 1);
    if (pattern != "*") {
      HelperExpandPath(expanded, sizeof expanded);
      // An empty pattern would be a prefix of every path, so an entry that expands to nothing is
      // dropped.
      if (!expanded[0]) continue;
    }
    const size_t n = std::strlen(expanded);
    const bool matches = std::strcmp(expanded, "*") == 0 || StrCompareNoCaseN(path, expanded, static_cast<u32>(n)) == 0;
    if (matches && (!*found || n > best)) {
      *found = true;
      best = n;
      level = entryLevel;
    }
  }
  return level;
}

// Picks the entry with the longest pattern as configured, before expansion; the first one wins a
// tie. With no match the result is block, so a site needs an entry, if only '*', to get anything.
u8 CPlgAccess::FindSiteLevel(CConfig* config, const char* site) {
  // A site without a scheme is none a face verified: no rule admits it.
  if (!site || !std::strstr(site, "://")) return kPlgBlock;
  size_t best = 0;
  bool found = false;
  u8 level = kPlgBlock;
  std::string settings;
  u32 counter = 0;
  while (const char* value = config->GetNumbered(kAllowUrl, &counter)) {
    std::string pattern;
    std::string entrySettings;
    u8 entryLevel = kPlgBlock;
    if (!SplitEntry(value, &pattern, &entryLevel, &entrySettings) || entryLevel < 1 || entryLevel > 7) continue;
    bool matches = pattern == "*";
    if (!matches) {
      char expanded[kMaxPath] = "";
      if (pattern.size() >= sizeof expanded) continue;
      std::memcpy(expanded, pattern.c_str(), pattern.size() + 1);
      HelperExpandPathEx(expanded, sizeof expanded, false);
      matches = expanded[0] && MatchSite(site, expanded);
    }
    if (matches && (!found || pattern.size() > best)) {
      found = true;
      best = pattern.size();
      level = entryLevel;
      settings = entrySettings;
    }
  }
  size_t at = 0;
  // Runs after the search so that only the winning entry's settings take effect. They are
  // "name=value" pairs separated by commas, and a pair whose value is neither true nor false is
  // skipped.
  while (found && at <= settings.size()) {
    const std::string setting = Field(settings, &at, ',');
    const size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = setting.substr(0, equals);
    const std::string value = setting.substr(equals + 1);
    if (StrCompareNoCase(value.c_str(), "true") != 0 && StrCompareNoCase(value.c_str(), "false") != 0) continue;
    TraceMessage("Plugin - Update '%s'='%s'", name.c_str(), value.c_str());
    ApplySiteSetting(name.c_str(), value.c_str());
  }
  return level;
}

// Compares scheme and remainder separately, ignoring case. The schemes must be equal, so a
// wildcard in the host part cannot reach across to another scheme.
bool CPlgAccess::MatchSite(const char* site, const char* pattern) {
  if (!site || !pattern) return false;
  std::string s(site);
  std::string p(pattern);
  if (!StartsNoCase(site, "file://")) {
    const size_t patternScheme = p.find("://");
    if (patternScheme != std::string::npos && p.find(':', patternScheme + 3) == std::string::npos) {
      const size_t siteScheme = s.find("://");
      if (siteScheme != std::string::npos) {
        const size_t colon = s.find(':', siteScheme + 3);
        if (colon != std::string::npos) s.resize(colon);
      }
    }
  } else if (StartsNoCase(pattern, "file://") && p.find('*') == std::string::npos) {
    // A file pattern without a star stands for everything that begins with it, so a folder covers
    // the files inside.
    p += '*';
  }
  s = ToLowerSlashes(s.c_str());
  p = ToLowerSlashes(p.c_str());
  const size_t siteScheme = s.find("://");
  const size_t patternScheme = p.find("://");
  if (siteScheme == std::string::npos || patternScheme == std::string::npos) return false;
  if (s.compare(0, siteScheme, p, 0, patternScheme) != 0 || siteScheme != patternScheme) return false;
  const std::string siteRest = s.substr(siteScheme + 3);
  const std::string patternRest = p.substr(patternScheme + 3);
  if (StrMatchWildcard(siteRest.c_str(), patternRest.c_str())) return true;
  // "*.example.org" is also meant to cover the bare domain: the second try drops the first two
  // characters and compares with "example.org".
  return patternRest.compare(0, 2, "*.") == 0 && StrMatchWildcard(siteRest.c_str(), patternRest.c_str() + 2);
}

// Can only tighten the level: each step replaces it with a larger number or leaves it alone. The
// unknown floor and the parent check apply to the native channel only.
u8 CPlgAccess::ApplyLevelLimits(CConfig* config, u8 level) {
  const PlgSiteFloors floors = PlgGetSiteFloors();
  if (IsProtectedMode() && level < floors.untrusted) {
    level = floors.untrusted;
    TraceMessage("Plugin - WARNING: Untrusted site (access limited %s)", PlgLevelName(level));
  }
  if (!PluginIsNativeChannel()) return level;
  if (level < floors.unknown) {
    level = floors.unknown;
    TraceMessage("Plugin - WARNING: Unknown site (access limited %s)", PlgLevelName(level));
  }
  // A level that is already block cannot get stricter, so the walk over the processes is spared.
  if (floors.parentCheck && level != kPlgBlock) {
    const u8 walk = WalkParents(config);
    if (walk > level) {
      level = walk;
      TraceMessage("Plugin - WARNING: Parent application access limited (%s)", PlgLevelName(level));
    }
  }
  return level;
}

// Follows the chain of parent processes, beginning with the second node, up to the first one with
// an entry in the configuration, whose level is the result. Unlisted parents before it must lie in
// a safe location or the result is block. If the chain ends without a listed program, the result
// is full, which limits nothing.
u8 CPlgAccess::WalkParents(CConfig* config) {
  HelperProcessNode* chain = HelperListParents(0, false);
  if (!chain) {
    TraceMessage("Plugin - Unable to get parent application info");
    return kPlgBlock;
  }
  u8 walk = kPlgFull;
  for (const HelperProcessNode* node = chain->next; node; node = node->next) {
    const char* path = node->path ? node->path : "";
    TraceMessage("Plugin - Parent application '%s' (%u)", path, node->processId);
    // A path without a slash, such as the empty one used for a null path, does not say where the
    // program lies, so it cannot be judged and blocks.
    if (!std::strchr(path, '/')) {
      walk = kPlgBlock;
      break;
    }
    bool found = false;
    const u8 listed = FindApplicationLevel(config, path, &found);
    if (found) {
      walk = std::max(walk, listed);
      break;
    }
    if (!HelperIsSafeLocation(path)) {
      walk = kPlgBlock;
      break;
    }
  }
  // The loop is left with break and not return, so that the chain is freed on every way out.
  HelperFreeParents(chain);
  return walk;
}

void CPlgAccess::ApplySiteSetting(const char*, const char*) {}

// With false, CheckParameter leaves the level of a bool rule as the table gives it.
bool CPlgAccess::IsOptionUnchanged(const char*, const char*) { return false; }
