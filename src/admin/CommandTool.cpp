/*
 * Runs the console tool that shows and manages PKCS#11 tokens, driven either by an option text or
 * by menus. CommandTool repeats one turn: pick a main option, pick a token where the option needs
 * one, pick an action, run it and trace the result. An option named in the text makes the run
 * one-shot, while a menu choice leads back to the menu. A name policy, read once from the
 * configuration and kept under a lock, decides which options exist for the user. Listings open a
 * session, log in where needed, collect object handles, then read and print the attributes of each
 * object.
 */
#include "admin/CommandTool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "admin/CommandToolActions.h"
#include "admin/Console.h"
#include "admin/UpdateCounter.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pkcs11/NameTables.h"
#include "pki/Certificate.h"
#include "system/OsIdentity.h"
#include "system/OsTime.h"
#include "tokens/VscAdmin.h"

namespace {

// Slot number that gets special treatment twice: its serial number is printed without grouping,
// and its object listings are narrowed by the hidden name.
constexpr u32 kSessionSlot = 1000;
// Column where values start and wrapped text continues: 9 blanks plus a label padded to 13
// characters. A numbered line such as "    [00] Label:       " also comes to 22, so a new label
// has to keep that width.
constexpr u32 kFieldIndent = 22;
constexpr CK_FLAGS kSlotExternal = 0x80000000;

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// One main menu entry: the name is what the policy lists are checked against and what is traced,
// the word is what follows -command, and the line is the menu format that takes the shown number.
struct MainOption {
  u32 code;
  const char* name;
  const char* word;
  const char* line;
};

// Entries have to stand in the order of their codes, because the menu and
// CommandToolMainOptionName use the code as an index into this table.
const MainOption kMainOptions[] = {
    {kOptionQuit, "Quit", "quit", "    [%u] Quit    - Quit with no action\n"},
    {kOptionSystem, "System", "system", "    [%u] System  - View system information\n"},
    {kOptionView, "View", "view", "    [%u] View    - View token information\n"},
    {kOptionList, "List", "list", "    [%u] List    - List token objects\n"},
    {kOptionPin, "PIN", "pin", "    [%u] PIN     - Manage token credentials\n"},
    {kOptionToken, "Token", "token", "    [%u] Token   - Manage token\n"},
    {kOptionUtility, "Utility", "utility", "    [%u] Utility - Utility commands\n"},
};
// Token comes before PIN in the menu.
const u32 kMenuOrder[] = {kOptionQuit, kOptionSystem, kOptionView, kOptionList,
                          kOptionToken, kOptionPin, kOptionUtility};

// Guards the policy state below. It is not recursive, so no function may call ReadPolicy while
// holding it.
std::mutex g_policyLock;
bool g_policyRead = false;
std::string g_nameAllow;
std::string g_nameDeny;
bool g_allowPresent = false;

// Loads the allow and deny lists on the first call and returns at once on later ones, until
// CommandToolResetPolicy clears the flag.
void ReadPolicy() {
  std::lock_guard<std::mutex> hold(g_policyLock);
  if (g_policyRead) return;
  // Set before the configuration is fetched, so a missing configuration is not looked for again on
  // every check.
  g_policyRead = true;
  CConfig* config = GetConfig();
  if (!config) return;
  char* allow = config->GetStringDup("CommandUtility", "NameAllow", nullptr, false);
  char* deny = config->GetStringDup("CommandUtility", "NameDeny", nullptr, false);
  ReleaseConfig(config);
  g_allowPresent = allow != nullptr;
  g_nameAllow = allow ? allow : "";
  // An allow list on its own leaves the deny list empty, so the allow list alone decides. With
  // neither list configured the deny list becomes "-".
  g_nameDeny = deny ? deny : (allow ? "" : "-");
  std::free(allow);
  std::free(deny);
}

// The leading part of a PKCS#11 text without its trailing blanks.
std::string Trimmed(const u8* text, u32 size) {
  // PKCS#11 text fields are padded with blanks and carry no terminating null, so the length has to
  // come from the field size and not from a string function.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(ConsoleTrimmedLength(text, size)));
}

// Takes the main option from -command or, failing that, from the menu. An unknown word is no
// error: it falls through to the menu and the run is then not one-shot. False means that the user
// aborted or gave no usable number.
bool SelectMainOption(const char* text, bool* oneShot, u32* option) {
  // Just large enough for the longest word, "utility", with its terminating null; a longer word in
  // kMainOptions needs a larger buffer.
  char word[8] = {};
  *oneShot = false;
  if (CommandToolGetOption(text, "-command", word, sizeof word)) {
    for (const MainOption& entry : kMainOptions) {
      if (StrCompareNoCase(word, entry.word) == 0) {
        *oneShot = true;
        *option = entry.code;
        return true;
      }
    }
  }
  // Maps the number on the screen to the option code. Hidden options leave no gaps: if System is
  // denied, View is printed as [1] and shown[1] holds kOptionView. The array must have room for
  // all of kMenuOrder.
  u32 shown[8];
  u32 count = 0;
  ConsolePrint("\n");
  for (u32 code : kMenuOrder) {
    if (!CommandToolMainOptionName(code)) continue;
    if (code == kOptionUtility && !CommandToolUtilityAvailable()) continue;
    ConsolePrint(kMainOptions[code].line, count);
    shown[count++] = code;
  }
  ConsolePrint("\n");
  // Without this exit count - 1 would wrap around to a huge upper limit for the number prompt.
  if (count == 0) {
    *option = kOptionQuit;
    return true;
  }
  bool abort = false;
  const i32 chosen = ConsoleSelectNumber(0, count - 1, &abort);
  if (abort || chosen < 0 || static_cast<u32>(chosen) >= count) return false;
  *option = shown[chosen];
  return true;
}

// CommandTool passes the number of these entries as a literal 4, so both places change together.
const CommandToolMenuEntry kObjectTypes[] = {
    {"    [%u] Certificate - List certificates\n", "certificate", kActionListCertificates},
    {"    [%u] Key         - List private keys\n", "key", kActionListKeys},
    {"    [%u] Data        - List data objects\n", "data", kActionListData},
    {"    [%u] All         - List all objects\n", "all", kActionListAll},
};

// ---- system information ----

// The provider's record (the serving process's in send mode); an external
// library has none, so this process's stands for it.
char* SystemInfo() {
  if (!W().IsBuiltIn()) return HelperGetSystemInfo();
  constexpr u32 kRoom = 4096;
  // Zero-filled, so the test of the first character also catches a call that succeeds without
  // writing anything. The caller releases the text with free.
  char* text = static_cast<char*>(std::calloc(kRoom, 1));
  if (text && (HelperPkcs11GetVariable("system-info", text, kRoom) != CKR_OK || !text[0])) {
    std::free(text);
    return HelperGetSystemInfo();
  }
  return text;
}

// Prints one block for each record of the system information. The text is split in place at each
// '|', which is why it has to be a private, writable copy.
void ShowSystem() {
  char* info = SystemInfo();
  ConsolePrintSeparator();
  ConsolePrint("\n System information:\n");
  ProcessContext* ctx = ContextGet();
  const char* product = ctx && ctx->productName[0] ? ctx->productName : "Vemox";
  u32 number = 0;
  for (char* record = info; record && *record;) {
    // The separator is overwritten so that the parser sees a single record; end is kept to find
    // the next one, and a null end marks the last.
    char* end = std::strchr(record, '|');
    if (end) *end = 0;
    char *platform = nullptr, *uniqueId = nullptr, *computer = nullptr, *user = nullptr, *version = nullptr,
         *engine = nullptr;
    if (HelperParseSystemInfo(record, &platform, &uniqueId, &computer, &user, &version, &engine)) {
      auto shown = [](const char* label, const char* value) {
        if (value && value[0]) ConsolePrint("\n         %s %s", label, value);
      };
      // The number advances only for records that could be parsed, so the printed numbering has no
      // gaps.
      ConsolePrint("\n    [%.2u] Version:  %s %s", number++, product, version ? version : "");
      ConsolePrint("\n         Platform: %s", platform ? platform : "");
      shown("Engine:  ", engine);
      shown("Computer:", computer);
      shown("UniqueId:", uniqueId);
      shown("UserName:", user);
      char sid[256] = {};
      u32 size = sizeof sid;
      // The SID line is optional: a user name that cannot be resolved to an account just leaves it
      // out.
      if (user && user[0] && OsGetAccountSid(user, reinterpret_cast<u8*>(sid), &size, true) && sid[0])
        ConsolePrint("\n         UserId:   %s", sid);
      ConsolePrint("\n");
    }
    record = end ? end + 1 : nullptr;
  }
  std::free(info);
}

// ---- objects ----

struct Attributes {
  // Three parallel lists, matched by position. The caller fills types, then ReadAttributes sizes
  // and fills the other two; Value and Has must not be asked for a listed type before that.
  std::vector<CK_ATTRIBUTE_TYPE> types;
  std::vector<std::vector<u8>> values;
  std::vector<bool> present;

  // Returns a reference into this object, or to a shared empty value for a type that was not
  // requested. The reference is valid only as long as the Attributes object lives and is not read
  // again.
  const std::vector<u8>& Value(CK_ATTRIBUTE_TYPE type) const {
    static const std::vector<u8> kNone;
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) return values[i];
    }
    return kNone;
  }
  // Tells an attribute that is present but empty from one the object does not have; Value gives an
  // empty result for both.
  bool Has(CK_ATTRIBUTE_TYPE type) const {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) return present[i];
    }
    return false;
  }
  bool Bool(CK_ATTRIBUTE_TYPE type) const {
    const std::vector<u8>& value = Value(type);
    return !value.empty() && value[0] != 0;
  }
  // The bytes are copied because the buffer need not be aligned for a CK_ULONG. A value of any
  // other size, an absent one included, reads as 0, so a caller cannot tell that apart from a real
  // 0.
  CK_ULONG Ulong(CK_ATTRIBUTE_TYPE type) const {
    const std::vector<u8>& value = Value(type);
    CK_ULONG result = 0;
    if (value.size() == sizeof result) std::memcpy(&result, value.data(), sizeof result);
    return result;
  }
  std::string Text(CK_ATTRIBUTE_TYPE type) const {
    const std::vector<u8>& value = Value(type);
    return std::string(value.begin(), value.end());
  }
};

// The sizes first, then all values; an attribute the object does not have
// stays absent. False when the object cannot be read.
bool ReadAttributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, Attributes* attributes) {
  const size_t n = attributes->types.size();
  std::vector<CK_ATTRIBUTE> templ(n);
  for (size_t i = 0; i < n; ++i) templ[i] = {attributes->types[i], nullptr, 0};
  CK_RV rv = W().C_GetAttributeValue(session, object, templ.data(), static_cast<CK_ULONG>(n));
  // These two codes concern single attributes: the call has still filled in the lengths of the
  // others, so the object remains readable.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) return false;
  attributes->values.assign(n, {});
  attributes->present.assign(n, false);
  std::vector<CK_ATTRIBUTE> wanted;
  std::vector<size_t> index;
  for (size_t i = 0; i < n; ++i) {
    // PKCS#11 reports an attribute that is unknown or may not be revealed with a length of -1.
    // Leaving it out keeps the second call from failing because of it, and keeps the -1 from being
    // used as a size.
    if (templ[i].ulValueLen == static_cast<CK_ULONG>(-1)) continue;
    // The buffer gets its final size before its address goes into wanted; resizing it later would
    // leave the second call writing through a stale pointer.
    attributes->values[i].resize(templ[i].ulValueLen);
    attributes->present[i] = true;
    // An empty attribute counts as present but needs no second read.
    if (templ[i].ulValueLen == 0) continue;
    wanted.push_back({templ[i].type, attributes->values[i].data(), templ[i].ulValueLen});
    index.push_back(i);
  }
  if (wanted.empty()) return true;
  rv = W().C_GetAttributeValue(session, object, wanted.data(), static_cast<CK_ULONG>(wanted.size()));
  return rv == CKR_OK;
}

// The objects of the class on the token, with the filter when set.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                          const std::string& filter, bool* started) {
  CK_BBOOL token = 1;
  // The entries point at the local token flag, the parameter objectClass and the caller's filter,
  // which all outlive the search. The filter stands last so that passing a count of 2 drops it.
  CK_ATTRIBUTE templ[3] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_TOKEN, &token, sizeof token},
                           {CKA_HIDDEN_NAME, const_cast<char*>(filter.data()), static_cast<CK_ULONG>(filter.size())}};
  std::vector<CK_OBJECT_HANDLE> found;
  *started = W().C_FindObjectsInit(session, templ, filter.empty() ? 2 : 3) == CKR_OK;
  if (!*started) return found;
  // Handles are fetched one at a time until the count is 0. An error also ends the loop, and the
  // handles found so far are kept.
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    if (W().C_FindObjects(session, &object, 1, &count) != CKR_OK || count == 0) break;
    found.push_back(object);
  }
  // A session can have only one active search. Ending it here, before the handles are used, lets
  // the callers start another search in the same session while they print.
  W().C_FindObjectsFinal(session);
  return found;
}

// The label has to be 13 characters wide to make the value start at kFieldIndent.
void PrintBytesLine(const char* label, const std::vector<u8>& value) {
  char text[512];
  ConsoleFormatBytes(value.data(), static_cast<u32>(value.size()), text, sizeof text);
  ConsolePrint("         %s", label);
  ConsolePrintWrapped(text, kFieldIndent);
}

// Covers both a search that could not start and one whose objects were all unreadable, so a
// heading is never left without a line below it.
void PrintNone(bool started, bool printed) {
  if (!started || !printed) ConsolePrint("\n    None available\n");
}

void ListCertificates(CK_SESSION_HANDLE session, const std::string& filter) {
  ConsolePrintSeparator();
  ConsolePrint("\n Certificates\n");
  bool started = false, printed = false;
  u32 number = 0;
  // The search runs once, before the first pass, and sets started even when it returns no handles.
  for (CK_OBJECT_HANDLE object : FindObjects(session, CKO_CERTIFICATE, filter, &started)) {
    Attributes a;
    a.types = {CKA_LABEL, CKA_VALUE, CKA_ID, CKA_MODIFIABLE};
    if (!ReadAttributes(session, object, &a)) continue;
    const std::vector<u8>& value = a.Value(CKA_VALUE);
    const std::string label = a.Text(CKA_LABEL);
    if (CommandToolPrintCertificate(value.data(), static_cast<u32>(value.size()), static_cast<i32>(number),
                                    label.c_str())) {
      printed = true;
      if (a.Has(CKA_ID)) {
        PrintBytesLine("Key ID:      ", a.Value(CKA_ID));
        ConsolePrint("         Modifiable:  %s\n", a.Bool(CKA_MODIFIABLE) ? "true" : "false");
      }
      char* base64 = Base64Encode(value.data(), static_cast<u32>(value.size()));
      ConsolePrint("         Value:       ");
      ConsolePrintWrapped(base64 ? base64 : "", kFieldIndent);
      std::free(base64);
    }
    // A certificate that cannot be parsed still uses up a number, while one whose attributes
    // cannot be read does not. With an unparsable second certificate the shown numbers run 00, 02.
    ++number;
  }
  PrintNone(started, printed);
}

// Prints the Type line for RSA and EC keys, and for the built-in library also the Engine line. Any
// other key type prints neither.
void PrintKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, const Attributes& a) {
  const CK_ULONG type = a.Ulong(CKA_KEY_TYPE);
  char text[32] = {};
  if (type == CKK_RSA) {
    Attributes modulus;
    modulus.types = {CKA_MODULUS};
    // The size is derived from the modulus length in bytes: 256 bytes give "rsa-2048". An
    // unreadable modulus shows as "rsa-0".
    const u32 bits = ReadAttributes(session, object, &modulus)
                         ? static_cast<u32>(modulus.Value(CKA_MODULUS).size() * 8)
                         : 0;
    std::snprintf(text, sizeof text, "rsa-%u", bits);
  } else if (type == CKK_EC) {
    // Stays as the text when the curve is not known to EccGetCurveBitsByOid.
    std::snprintf(text, sizeof text, "ecc");
    Attributes params;
    params.types = {CKA_EC_PARAMS};
    bool read = ReadAttributes(session, object, &params) && !params.Value(CKA_EC_PARAMS).empty();
    // A key object may lack the curve parameters, so they are then taken from the matching key of
    // the pair, which is looked up in the same session.
    if (!read) {
      CK_OBJECT_HANDLE other = 0;
      Attributes cls;
      cls.types = {CKA_CLASS};
      const bool isPrivate = ReadAttributes(session, object, &cls) && cls.Ulong(CKA_CLASS) == CKO_PRIVATE_KEY;
      read = HelperPkcs11FindKeyForObject(session, object, !isPrivate, &other) &&
             ReadAttributes(session, other, &params) && !params.Value(CKA_EC_PARAMS).empty();
    }
    u32 bits = 0;
    const std::vector<u8>& oid = params.Value(CKA_EC_PARAMS);
    if (read && EccGetCurveBitsByOid(oid.data(), static_cast<u32>(oid.size()), &bits) && bits)
      std::snprintf(text, sizeof text, "ecc-%u", bits);
  } else {
    return;
  }
  ConsolePrint("         Type:        %s\n", text);
  // The generator name is asked only of the built-in library.
  if (!W().IsBuiltIn()) return;
  Attributes engine;
  engine.types = {CKA_GENERATOR_NAME};
  if (ReadAttributes(session, object, &engine) && !engine.Value(CKA_GENERATOR_NAME).empty()) {
    ConsolePrint("         Engine:      ");
    ConsolePrintQuoted(engine.Text(CKA_GENERATOR_NAME).c_str(), kFieldIndent);
  }
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void ListPrivateKeys(CK_SESSION_HANDLE session, const std::string& filter) {
  ConsolePrintSeparator();
  ConsolePrint("\n Private Keys\n");
  bool started = false, printed = false;
  u32 number = 0;
  for (CK_OBJECT_HANDLE object : FindObjects(session, CKO_PRIVATE_KEY, filter, &started)) {
    Attributes a;
    a.types = {CKA_LABEL, CKA_ID, CKA_SIGN, CKA_UNWRAP, CKA_DECRYPT, CKA_DERIVE, CKA_MODIFIABLE, CKA_KEY_TYPE,
               CKA_EXTRACTABLE};
    if (!ReadAttributes(session, object, &a)) continue;
    // Asked for separately, so that a failure here only shows Single-Use as false instead of
    // dropping the whole key from the list.
    Attributes single;
    single.types = {CKA_ALWAYS_AUTHENTICATE};
    const bool singleUse = ReadAttributes(session, object, &single) && single.Bool(CKA_ALWAYS_AUTHENTICATE);
    ConsolePrint("\n    [%.2u] Label:       ", number++);
    ConsolePrintQuoted(a.Text(CKA_LABEL).c_str(), kFieldIndent);
    PrintBytesLine("Key ID:      ", a.Value(CKA_ID));
    ConsolePrint("         Sign:        %s\n", TrueFalse(a.Bool(CKA_SIGN)));
    ConsolePrint("         Decrypt:     %s\n", TrueFalse(a.Bool(CKA_DECRYPT)));
    ConsolePrint("         Unwrap:      %s\n", TrueFalse(a.Bool(CKA_UNWRAP)));
    ConsolePrint("         Derive:      %s\n", TrueFalse(a.Bool(CKA_DERIVE)));
    ConsolePrint("         Extractable: %s\n", TrueFalse(a.Bool(CKA_EXTRACTABLE)));
    ConsolePrint("         Modifiable:  %s\n", TrueFalse(a.Bool(CKA_MODIFIABLE)));
    ConsolePrint("         Single-Use:  %s\n", TrueFalse(singleUse));
    PrintKeyType(session, object, a);
    printed = true;
  }
  PrintNone(started, printed);
}

void ListPublicKeys(CK_SESSION_HANDLE session, const std::string& filter) {
  ConsolePrintSeparator();
  ConsolePrint("\n Public Keys\n");
  bool started = false, printed = false;
  u32 number = 0;
  for (CK_OBJECT_HANDLE object : FindObjects(session, CKO_PUBLIC_KEY, filter, &started)) {
    Attributes a;
    a.types = {CKA_LABEL, CKA_ID, CKA_VERIFY, CKA_WRAP, CKA_ENCRYPT, CKA_DERIVE, CKA_MODIFIABLE, CKA_KEY_TYPE};
    if (!ReadAttributes(session, object, &a)) continue;
    ConsolePrint("\n    [%.2u] Label:       ", number++);
    ConsolePrintQuoted(a.Text(CKA_LABEL).c_str(), kFieldIndent);
    PrintBytesLine("Key ID:      ", a.Value(CKA_ID));
    ConsolePrint("         Verify:      %s\n", TrueFalse(a.Bool(CKA_VERIFY)));
    ConsolePrint("         Encrypt:     %s\n", TrueFalse(a.Bool(CKA_ENCRYPT)));
    ConsolePrint("         Wrap:        %s\n", TrueFalse(a.Bool(CKA_WRAP)));
    ConsolePrint("         Derive:      %s\n", TrueFalse(a.Bool(CKA_DERIVE)));
    ConsolePrint("         Modifiable:  %s\n", TrueFalse(a.Bool(CKA_MODIFIABLE)));
    PrintKeyType(session, object, a);
    printed = true;
  }
  PrintNone(started, printed);
}

// Prints no separator of its own; ListObjects prints it before either path that leads here.
void ListDataObjects(CK_SESSION_HANDLE session, const std::string& filter) {
  ConsolePrint("\n Data objects\n");
  bool started = false, printed = false;
  u32 number = 0;
  for (CK_OBJECT_HANDLE object : FindObjects(session, CKO_DATA, filter, &started)) {
    Attributes a;
    a.types = {CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_PRIVATE, CKA_MODIFIABLE};
    if (!ReadAttributes(session, object, &a)) continue;
    ConsolePrint("\n    [%.2u] Label:       ", number++);
    ConsolePrintQuoted(a.Text(CKA_LABEL).c_str(), kFieldIndent);
    ConsolePrint("         Application: ");
    ConsolePrintQuoted(a.Text(CKA_APPLICATION).c_str(), kFieldIndent);
    ConsolePrint("         Private:     %s\n", TrueFalse(a.Bool(CKA_PRIVATE)));
    ConsolePrint("         Modifiable:  %s\n", TrueFalse(a.Bool(CKA_MODIFIABLE)));
    const std::vector<u8>& value = a.Value(CKA_VALUE);
    char text[2048] = {};
    ConsoleFormatBytes(value.data(), static_cast<u32>(value.size()), text, sizeof text);
    // An empty result means that the bytes were not turned into text, so only their number is
    // shown.
    if (text[0]) {
      ConsolePrint("         Value:       ");
      ConsolePrintWrapped(text, kFieldIndent);
    } else {
      ConsolePrint("         Value:       %u bytes\n", static_cast<u32>(value.size()));
    }
    printed = true;
  }
  PrintNone(started, printed);
}

// Opens one session for the whole listing, so a login made for the private keys also holds for the
// lists after it, and closes it on every path once it is open.
CK_RV ListObjects(const CommandToolRun& run) {
  if (run.action == kActionListData) ConsolePrintSeparator();
  CK_SESSION_HANDLE session = 0;
  if (CommandToolOpenSession(run.slot, false, &session) != CKR_OK) return CKR_OK;
  CK_RV rv = CKR_OK;
  switch (run.action) {
    case kActionListCertificates:
      ListCertificates(session, run.filter);
      break;
    case kActionListKeys:
      // Without a login the public keys are still shown.
      if (CommandToolEnsureLogin(run.slot, session, false) == CKR_OK) ListPrivateKeys(session, run.filter);
      ListPublicKeys(session, run.filter);
      break;
    case kActionListData:
      ListDataObjects(session, run.filter);
      break;
    case kActionListAll:
      // Unlike the key listing, listing everything depends on the login: without it nothing is
      // listed and the login error becomes the result.
      rv = CommandToolEnsureLogin(run.slot, session, false);
      if (rv == CKR_OK) {
        ListCertificates(session, run.filter);
        ListPrivateKeys(session, run.filter);
        ListPublicKeys(session, run.filter);
        ConsolePrintSeparator();
        ListDataObjects(session, run.filter);
      }
      break;
    default:
      break;
  }
  W().C_CloseSession(session);
  return rv;
}

}  // namespace


// Copies the value of a named option into the buffer, cut to its capacity. True only means that
// the option is there: with a missing value the buffer is empty, so callers that need one check
// its first character too.
bool CommandToolGetOption(const char* text, const char* name, char* buffer, u32 capacity) {
  if (!buffer || capacity == 0) return false;
  buffer[0] = 0;
  // No value can be longer than the whole text, so this room is enough without a fixed limit.
  const u32 room = StrLength(text) + 1;
  std::vector<char> value(room, 0);
  if (!HelperGetOption(text, name, value.data(), room)) return false;
  // A value that starts with '-' is taken for the next option, which means this one was given
  // without a value.
  if (value[0] != '-') std::snprintf(buffer, capacity, "%s", value.data());
  // Option values can be secrets such as a PIN, so the working copy is wiped before its memory is
  // released.
  SecureWipe(value.data(), room);
  return true;
}

// Resolves the -option word to an action, or shows the menu when the word is absent or matches no
// entry. An entry without a word can be reached through the menu only. At least one entry is
// required, because the upper limit is count - 1.
u32 CommandToolSelectFromMenu(const char* text, const char* heading, const CommandToolMenuEntry* entries,
                              u32 count) {
  char word[32] = {};
  if (CommandToolGetOption(text, "-option", word, sizeof word)) {
    for (u32 i = 0; i < count; ++i) {
      if (entries[i].word && StrCompareNoCase(word, entries[i].word) == 0) return entries[i].action;
    }
  }
  ConsolePrintSeparator();
  ConsolePrint("%s", heading);
  for (u32 i = 0; i < count; ++i) ConsolePrint(entries[i].line, i);
  const i32 chosen = ConsoleSelectMenu(0, count - 1);
  return chosen < 0 ? kActionNone : entries[chosen].action;
}

// The deny list wins over the allow list: a name in both is refused. An empty allow list restricts
// nothing.
bool CommandToolIsAllowed(const char* name) {
  if (!name) return false;
  // Has to come before the lock is taken, since ReadPolicy takes the same lock itself.
  ReadPolicy();
  std::lock_guard<std::mutex> hold(g_policyLock);
  if (!g_nameAllow.empty() && !IsNameInList(name, g_nameAllow.c_str(), false)) return false;
  return !IsNameInList(name, g_nameDeny.c_str(), false);
}

// Null stands for both an unknown code and a denied option, so callers treat the two alike.
const char* CommandToolMainOptionName(u32 code) {
  if (code >= sizeof kMainOptions / sizeof kMainOptions[0]) return nullptr;
  return CommandToolIsAllowed(kMainOptions[code].name) ? kMainOptions[code].name : nullptr;
}

// Clears only the flag; the old lists stay in place until the next check reads the configuration
// again.
void CommandToolResetPolicy() {
  std::lock_guard<std::mutex> hold(g_policyLock);
  g_policyRead = false;
}

// A read-only request falls back to a read-write session, because PKCS#11 refuses read-only
// sessions while the security officer is logged in. A read-write request has no fallback.
CK_RV CommandToolOpenSession(CK_SLOT_ID slot, bool readWrite, CK_SESSION_HANDLE* session) {
  *session = 0;
  const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  if (readWrite) return W().C_OpenSession(slot, rw, nullptr, nullptr, session);
  CK_RV rv = W().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, session);
  if (rv != CKR_OK) rv = W().C_OpenSession(slot, rw, nullptr, nullptr, session);
  return rv;
}

// Asks for the user PIN until the login succeeds, the user aborts or the PIN is locked; other
// errors are printed and lead to a new prompt. A session already in a user state returns at once,
// without a prompt.
CK_RV CommandToolEnsureLogin(CK_SLOT_ID slot, CK_SESSION_HANDLE session, bool showLabel) {
  CK_SESSION_INFO info{};
  if (W().C_GetSessionInfo(session, &info) == CKR_OK &&
      (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS))
    return CKR_OK;
  ConsolePrintSeparator();
  if (showLabel) {
    char label[40] = {};
    HelperPkcs11GetTokenLabel(slot, label, sizeof label, false);
    ConsolePrint(" \n %s\n", label);
  }
  for (;;) {
    char pin[64] = {};
    bool abort = false;
    const u32 length = ConsoleReadLine("\n    Enter PIN:", true, pin, sizeof pin, &abort);
    if (abort) {
      SecureWipe(pin, sizeof pin);
      return CKR_FUNCTION_FAILED;
    }
    const CK_RV rv = W().C_Login(session, CKU_USER, reinterpret_cast<u8*>(pin), length);
    // Wiped right after the call and before the result is looked at, so no path leaves the PIN on
    // the stack.
    SecureWipe(pin, sizeof pin);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return CKR_OK;
    ConsolePrintError("Login failed", rv, static_cast<u32>(slot), true);
    if (rv == CKR_PIN_LOCKED) return rv;
  }
}

// Returns the slot to work on, or 0 when there is none or the user cancels. A -slotid value is
// used as given, without the filters below.
CK_SLOT_ID CommandToolSelectToken(const char* text, u32 action) {
  char given[8] = {};
  if (CommandToolGetOption(text, "-slotid", given, sizeof given) && given[0])
    return static_cast<CK_SLOT_ID>(ParseNumber(given));
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  // For these actions a smart card that shows up as several slots is offered once, through its
  // main slot.
  const bool mainSlotOnly = action == kActionLoginSo || action == kActionChangeSoKey || action == kActionUnlock ||
                            action == kActionInitialize || action == kActionReset || action == kActionCounter ||
                            action == kActionMechanisms;
  const bool hardwareOnly = action == kActionLoginSo || action == kActionChangePuk ||
                            action == kActionChangeSoKey || action == kActionInitialize;
  const bool administrator = OsIsAdministrator();
  struct Entry {
    CK_SLOT_ID slot;
    std::string label;
    std::string description;
  };
  std::vector<Entry> entries;
  for (u32 i = 0; i < count; ++i) {
    const CK_SLOT_ID slot = slots[i];
    if (mainSlotOnly && HelperPkcs11IsSmartCardSlot(slot) && GetMainSlotId(static_cast<u32>(slot)) != slot) continue;
    if (action == kActionDelete && !(slot >= 91 && slot <= 199)) continue;
    CK_SLOT_INFO info{};
    if (W().C_GetSlotInfo(slot, &info) == CKR_OK) {
      // An administrator who initializes may pick a virtual slot that would otherwise be dropped
      // as empty. The hardware test on the next line still applies to it.
      const bool keepVirtual = action == kActionInitialize && administrator && HelperPkcs11IsVirtualSlot(info);
      if (hardwareOnly && !(info.flags & CKF_HW_SLOT)) continue;
      if (!keepVirtual && HelperPkcs11IsEmptySlot(info, administrator)) continue;
    }
    CK_TOKEN_INFO token{};
    if (W().C_GetTokenInfo(slot, &token) != CKR_OK) continue;
    std::string label = Trimmed(token.label, sizeof token.label);
    if (mainSlotOnly) {
      // ConsoleTrimLabel edits its text in place, so it gets a writable copy with a terminating
      // null, and the label is then taken back up to the first null.
      std::vector<char> copy(label.begin(), label.end());
      copy.push_back(0);
      ConsoleTrimLabel(copy.data());
      label = copy.data();
    }
    entries.push_back({slot, label, Trimmed(info.slotDescription, sizeof info.slotDescription)});
  }
  std::free(slots);
  if (entries.empty()) {
    ConsolePrintInfo("No suitable token available");
    return 0;
  }
  // With a single candidate there is nothing to ask, so no menu appears.
  if (entries.size() == 1) return entries[0].slot;
  // The longest label sets the column width, so that the descriptions line up.
  size_t width = 0;
  for (const Entry& entry : entries) width = entry.label.size() > width ? entry.label.size() : width;
  ConsolePrintSeparator();
  ConsolePrint("\n Select token:\n\n");
  for (size_t i = 0; i < entries.size(); ++i)
    ConsolePrint("    [%u] %-*s - %s\n", static_cast<u32>(i), static_cast<int>(width), entries[i].label.c_str(),
                 entries[i].description.c_str());
  const i32 chosen = ConsoleSelectMenu(0, static_cast<u32>(entries.size() - 1));
  return chosen < 0 ? 0 : entries[static_cast<size_t>(chosen)].slot;
}

// Prints the summary of one token. Nothing is printed when the slot or token information cannot be
// read; that error is returned. With detailed set, the counters, ATR and status are added.
CK_RV CommandToolPrintTokenInfo(CK_SLOT_ID slot, bool detailed, bool rawLabel) {
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO info{};
  CK_RV rv = W().C_GetSlotInfo(slot, &slotInfo);
  if (rv == CKR_OK) rv = W().C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) return rv;
  ConsolePrint("\n");
  char label[40] = {};
  if (!HelperPkcs11GetTokenLabel(slot, label, sizeof label, rawLabel))
    std::snprintf(label, sizeof label, "%s", Trimmed(info.label, sizeof info.label).c_str());
  if (!rawLabel) {
    size_t n = std::strlen(label);
    while (n > 0 && label[n - 1] == ' ') label[--n] = 0;
  }
  ConsolePrint("    Label:        %s\n", label);
  const std::string serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
  char grouped[64] = {};
  if (slot == kSessionSlot) {
    std::snprintf(grouped, sizeof grouped, "%s", serial.c_str());
  } else {
    ConsoleGroupText(serial.c_str(), grouped, sizeof grouped);
  }
  ConsolePrint("    Number:       %s\n", grouped);
  // The external flag is tested first, so a slot that carries both flags shows as External.
  const char* type = (slotInfo.flags & kSlotExternal) ? "External"
                     : (slotInfo.flags & CKF_HW_SLOT) ? "Hardware"
                                                      : "Software";
  ConsolePrint("    Type:         %s\n", type);
  const std::string model = Trimmed(info.model, sizeof info.model);
  char version[32] = {};
  HelperPkcs11FormatVersion(model.c_str(), info.hardwareVersion, "", version, sizeof version);
  ConsolePrint("    Model:        %s %s\n", model.c_str(), version);
  ConsolePrint("    Manufacturer: %s\n", Trimmed(info.manufacturerID, sizeof info.manufacturerID).c_str());
  if (detailed) {
    std::vector<std::string> counters;
    if (HelperPkcs11ReadUpdateCounters(slot, &counters) == CKR_OK) {
      for (size_t i = 0; i < counters.size(); ++i)
        ConsolePrint("    %s %s\n", i == 0 ? "Update count:" : "             ",
                     CommandToolCounterText(counters[i].c_str()).c_str());
    }
    if (char* atr = HelperPkcs11GetAtrHex(slot)) {
      ConsolePrint("    ATR:          %s\n", atr);
      std::free(atr);
    }
    bool status = false;
    const struct {
      CK_FLAGS flag;
      const char* text;
    } kStates[] = {{CKF_USER_PIN_LOCKED, "PIN LOCKED"},
                   {CKF_USER_PIN_FINAL_TRY, "PIN FINAL TRY"},
                   {CKF_USER_PIN_COUNT_LOW, "PIN COUNT LOW"},
                   {CKF_USER_PIN_TO_BE_CHANGED, "PIN TO BE CHANGED"}};
    // Several PIN flags can be set at once, and each gets its own line. Only when none is set is a
    // session opened to find the login state.
    for (const auto& state : kStates) {
      if (!(info.flags & state.flag)) continue;
      ConsolePrint("    Status:       %s\n", state.text);
      status = true;
    }
    if (!status) {
      CK_SESSION_HANDLE session = 0;
      CK_SESSION_INFO sessionInfo{};
      const char* text = "Closed";
      // A read-write session can only be in the public, user or security officer state, so the two
      // tests below cover every login; the public state keeps the text "Closed".
      if (CommandToolOpenSession(slot, true, &session) == CKR_OK) {
        if (W().C_GetSessionInfo(session, &sessionInfo) == CKR_OK) {
          if (sessionInfo.state == CKS_RW_USER_FUNCTIONS) text = "Open";
          if (sessionInfo.state == CKS_RW_SO_FUNCTIONS) text = "Open (SO)";
        }
        // Read again while the session is open, so the printed session count includes this one. If
        // no session could be opened, the counts from the first read are shown.
        W().C_GetTokenInfo(slot, &info);
        W().C_CloseSession(session);
      }
      ConsolePrint("    Status:       %s (%u/%u)\n", text, static_cast<u32>(info.ulSessionCount),
                   static_cast<u32>(info.ulMaxSessionCount));
    }
  }
  ConsolePrint("    Slot:         %s (%u)\n", Trimmed(slotInfo.slotDescription, sizeof slotInfo.slotDescription).c_str(),
               static_cast<u32>(slot));
  return CKR_OK;
}

CK_RV CommandToolViewToken(CK_SLOT_ID slot) {
  ConsolePrintSeparator();
  ConsolePrint("\n Token Information\n");
  return CommandToolPrintTokenInfo(slot, true, false);
}

// Prints one certificate and returns false, with nothing printed, when the bytes cannot be parsed.
// A negative number leaves out the numbered label line.
bool CommandToolPrintCertificate(const u8* der, u32 length, i32 number, const char* label) {
  CertificateRecord* record = CertificateCreate(der, length);
  if (!record) return false;
  ConsolePrint("\n");
  if (number >= 0) {
    ConsolePrint("    [%.2u] Label:       ", static_cast<u32>(number));
    ConsolePrintQuoted(label ? label : "", kFieldIndent);
  }
  char name[256] = {};
  CertificateGetFriendlyName("{subject:2.5.4.3}", record, name, sizeof name);
  ConsolePrint("         User:        ");
  ConsolePrintQuoted(name, kFieldIndent);
  char alt[256] = {};
  if (CertificateGetAltName(record, alt, sizeof alt, false) && alt[0]) {
    ConsolePrint("%*s", static_cast<int>(kFieldIndent), "");
    ConsolePrintQuoted(alt, kFieldIndent);
    char sid[256] = {};
    u32 size = sizeof sid;
    // The alternative name is tried as an account name; the SID is shown only when it resolves.
    if (OsGetAccountSid(alt, reinterpret_cast<u8*>(sid), &size, true) && sid[0]) {
      ConsolePrint("%*s", static_cast<int>(kFieldIndent), "");
      ConsolePrintQuoted(sid, kFieldIndent);
    }
  }
  char notBefore[64] = {}, notAfter[64] = {};
  CertificateGetValidityText(record, notBefore, sizeof notBefore, notAfter, sizeof notAfter, false);
  i64 total = 0;
  const i64 remaining = CertificateGetRemainingValidity(record, false, &total);
  // The order of the tests matters: expiry comes first, then a negative remainder, which prints no
  // state. A remainder above the total means that the validity has not begun: 375 left of a total
  // of 365 gives "future".
  const char* state = CertificateIsExpired(record) ? "expired"
                      : remaining < 0              ? nullptr
                      : remaining > total          ? "future"
                                                   : "valid";
  if (state) {
    ConsolePrint("         Validity:    %s > %s (%s)\n", notBefore, notAfter, state);
  } else {
    ConsolePrint("         Validity:    %s > %s\n", notBefore, notAfter);
  }
  char thumbprint[48] = {};
  CertificateGetThumbprintText(der, length, thumbprint, sizeof thumbprint);
  ConsolePrint("         Thumbprint:  %s\n", thumbprint);
  CertificateFree(record);
  return true;
}

u32 CommandTool(const char* text) {
  if (!text) text = "";
  u32 result = 0;
  for (;;) {
    // A fresh record for each turn, so no slot, filter or action carries over from the previous
    // one.
    CommandToolRun run;
    run.text = text;
    ConsolePrintBanner();
    u32 option = kOptionQuit;
    if (!SelectMainOption(text, &run.oneShot, &option)) return 0;
    const char* name = CommandToolMainOptionName(option);
    TraceMessage("CommandTool - Execute '%s' ...", name ? name : "[null]");
    if (!name) {
      // A denied option runs nothing.
      TraceMessage("CommandTool - Execute '[null]' ... %s", Pkcs11ReturnCodeName(0));
      if (run.oneShot) return 0;
      continue;
    }
    if (option == kOptionQuit) {
      TraceMessage("CommandTool - Execute '%s' ... %s", name, Pkcs11ReturnCodeName(0));
      return 0;
    }
    result = 0;
    bool selected = true;
    // These two options need a token before an action is chosen. Without one the turn runs no
    // action and ends with 1, which PKCS#11 names CKR_CANCEL.
    if (option == kOptionView || option == kOptionList) {
      run.slot = CommandToolSelectToken(text, option);
      if (run.slot == 0) {
        result = 1;
        selected = false;
      }
    }
    if (selected) {
      switch (option) {
        case kOptionSystem:
          run.action = kActionSystem;
          break;
        case kOptionView:
          run.action = kActionView;
          break;
        case kOptionList:
          run.action = CommandToolSelectFromMenu(text, "\n Select object type:\n\n", kObjectTypes, 4);
          // Limits the listing on this slot to objects that carry the hidden name. Without such a
          // name the filter stays empty, and FindObjects then leaves it out of the search.
          if (run.slot == kSessionSlot) {
            char* hidden = VscHiddenName();
            run.filter = hidden ? hidden : "";
            std::free(hidden);
          }
          break;
        case kOptionPin:
          CommandToolSelectCredentialAction(&run);
          break;
        case kOptionToken:
          CommandToolSelectTokenAction(&run);
          break;
        case kOptionUtility:
          CommandToolSelectUtilityAction(&run);
          break;
        default:
          break;
      }
    }
    if (run.action != kActionNone) {
      TraceMessage("CommandTool - Option %u", run.action);
      if (run.slot != 0) TraceMessage("CommandTool - Slot %u", static_cast<u32>(run.slot));
      switch (run.action) {
        case kActionSystem:
          ShowSystem();
          result = 0;
          break;
        case kActionView:
          result = CommandToolViewToken(run.slot);
          break;
        case kActionListCertificates:
        case kActionListKeys:
        case kActionListData:
        case kActionListAll:
          result = ListObjects(run);
          break;
        default:
          result = CommandToolRunAction(&run);
          break;
      }
    }
    TraceMessage("CommandTool - Execute '%s' ... %s", name, Pkcs11ReturnCodeName(result));
    // Only a one-shot run hands its result to the caller. After a menu choice the result is just
    // traced and the next turn begins.
    if (run.oneShot) {
      if (HelperHasOption(text, "-wait")) ConsoleWaitKey();
      return result;
    }
  }
}
