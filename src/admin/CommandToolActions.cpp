/*
 * Runs the PIN, token and utility actions of the console tool. Work passes through one
 * CommandToolRun in two steps: a selection function turns the command text or the menu answers
 * into an action code with its slot, or its model and label, and CommandToolRunAction then
 * dispatches on that code. An abandoned selection leaves kActionNone, which the dispatcher answers
 * with CKR_OK. The PIN actions go through OnToken, which lends them a read-write session and
 * closes it afterwards, while Initialize, Reset and UpdateCounter open and close their own.
 * Default keys and PINs come from the configuration through FindProfileLine and Setting.
 */
#include "admin/CommandToolActions.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/Console.h"
#include "admin/UpdateCounter.h"
#include "agent/Taskbar.h"
#include "agent/service/ServiceMask.h"
#include "browser/ServiceSCS.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/PluginMessage.h"
#include "core/ServiceClient.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pkcs11/NameTables.h"
#include "pki/CapiNames.h"
#include "pki/CertStores.h"
#include "system/LoadCrypt32.h"
#include "tokens/VscAdmin.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspRegistration.h"
#include "winprov/ksp/KspSettings.h"

namespace {

// The signing service's certificate, before it is shown.
void PrintScsCertificate(const u8* der, u32 length) {
  ConsolePrintSeparator();
  // The -1 and the null label ask for the plain form, without number or label.
  CommandToolPrintCertificate(der, length, -1, nullptr);
}

// The user type handed to C_Login and C_SetPIN when the PUK is changed. Standard PKCS#11 uses the
// value 2 for CKU_CONTEXT_SPECIFIC, so do not swap in that name here.
constexpr CK_USER_TYPE kUserPuk = 2;
constexpr u32 kSecretRoom = 256;
// CERT_FRIENDLY_NAME_PROP_ID of CryptoAPI.
constexpr u32 kCertFriendlyNameProperty = 11;
constexpr CK_FLAGS kMechanismHardware = 1;  // CKF_HW
constexpr const char* kDefaultSoKey = "0x7c19e4a2d85b306f91ce27a4b8d3506e1f9a72c48be5d3a6";

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// A secret typed at the console, wiped when it goes.
struct Secret {
  // The destructor wipes the whole array and not just length characters, so the tail of a longer
  // earlier entry goes too when the same Secret is read into again.
  char text[kSecretRoom] = {};
  u32 length = 0;
  ~Secret() { SecureWipe(text, sizeof text); }
  u8* Bytes() { return reinterpret_cast<u8*>(text); }
};

// Reads a masked value with the prompt made for the user type; false on
// an abort.
bool ReadSecret(const char* prompt, CK_USER_TYPE type, Secret* secret) {
  char shown[96];
  ConsoleCredentialText(prompt, static_cast<u32>(type), shown, sizeof shown);
  bool abort = false;
  // The length is stored on an abort as well, so callers must look at the result before they use
  // the secret.
  secret->length = ConsoleReadLine(shown, true, secret->text, sizeof secret->text, &abort);
  return !abort;
}

// Callers write their texts for the PIN; ConsoleCredentialText makes the wording for the type, so
// one text serves the PIN, the PUK and the SO key.
void Error(const char* message, CK_USER_TYPE type, CK_RV code, CK_SLOT_ID slot, bool pinState) {
  char shown[128];
  ConsoleCredentialText(message, static_cast<u32>(type), shown, sizeof shown);
  ConsolePrintError(shown, static_cast<u32>(code), static_cast<u32>(slot), pinState);
}

void Info(const char* message, CK_USER_TYPE type) {
  char shown[128];
  ConsoleCredentialText(message, static_cast<u32>(type), shown, sizeof shown);
  ConsolePrintInfo(shown);
}

// The codes after which asking again makes sense. CKR_PIN_LOCKED is not among them, so a loop that
// tests this ends on a locked token instead of prompting on.
bool IsPinError(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

// PKCS#11 pads the label with blanks and puts no zero at its end, so the length must come from the
// field's size.
std::string Label32(const CK_TOKEN_INFO& info) {
  return std::string(reinterpret_cast<const char*>(info.label), sizeof info.label);
}

// PKCS#11 keeps one login state per token for the whole application and refuses a role while the
// other one is logged in. For CKU_SO this logs the user out; for the user and the PUK it logs the
// SO out. A login of the wanted role is left alone. Only the read-write states are tested, as the
// sessions passed in are opened read-write.
void LogoutOtherRole(CK_SESSION_HANDLE session, CK_USER_TYPE type) {
  CK_SESSION_INFO info{};
  if (W().C_GetSessionInfo(session, &info) != CKR_OK) return;
  if (type == CKU_SO ? info.state == CKS_RW_USER_FUNCTIONS : info.state == CKS_RW_SO_FUNCTIONS) W().C_Logout(session);
}

// Token information and a read-write session for an action.
bool Begin(CK_SLOT_ID slot, CK_TOKEN_INFO* info, CK_SESSION_HANDLE* session, CK_RV* rv) {
  *rv = W().C_GetTokenInfo(slot, info);
  if (*rv == CKR_OK) *rv = CommandToolOpenSession(slot, true, session);
  if (*rv != CKR_OK) ConsolePrintError("Unable to open session", static_cast<u32>(*rv));
  return *rv == CKR_OK;
}

// The action on the token's read-write session, after the separator and
// the heading with the token's label; the session is closed after it.
template <typename Action>
CK_RV OnToken(CK_SLOT_ID slot, const char* heading, Action action) {
  CK_TOKEN_INFO info{};
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = CKR_OK;
  // After a failure the message is already printed and there is no session to close.
  if (!Begin(slot, &info, &session, &rv)) return rv;
  ConsolePrintSeparator();
  // The heading is itself the format and must hold exactly one string place, such as %.32s, for
  // the label.
  ConsolePrint(heading, Label32(info).c_str());
  // A return inside the action, even from the middle of a retry loop, leaves only the lambda, so
  // the session below is still closed.
  rv = action(info, session);
  W().C_CloseSession(session);
  return rv;
}

// ---- sub-menus ----

const CommandToolMenuEntry kCredentialMenu[] = {
    {"    [%u] Login PIN    - Login token with PIN\n", "login", kActionLoginUser},
    {"    [%u] Login SOKEY  - Login token with SO-KEY\n", "login sokey", kActionLoginSo},
    {"    [%u] Logout       - Logout token \n", "logout", kActionLogout},
    {"    [%u] Change PIN   - Change token PIN\n", "change", kActionChangePin},
    {"    [%u] Change PUK   - Change token PUK\n", "change puk", kActionChangePuk},
    {"    [%u] Change SOKEY - Change token SO-KEY\n", "change sokey", kActionChangeSoKey},
    {"    [%u] Unlock PIN   - Unlock token PIN\n", "unlock", kActionUnlock},
};

// Reset has a null word, so "-option" cannot select it and it needs its menu number.
const CommandToolMenuEntry kTokenMenu[] = {
    {"    [%u] Initialize - Initialize an existing token\n", "initialize", kActionInitialize},
    {"    [%u] Reset      - Reset an existing token\n", nullptr, kActionReset},
    {"    [%u] Create     - Create a new token\n", "create", kActionCreate},
    {"    [%u] Delete     - Delete an existing token\n", "delete", kActionDelete},
    {"    [%u] Counter    - Update token update counter\n", "counter", kActionCounter},
    {"    [%u] Mechanisms - Show available mechanisms\n", "mechanisms", kActionMechanisms},
};

// Tests the user's MY store by opening it and closing it at once. Without it the CryptoAPI entries
// of the utility menu are left out.
bool MyStoreOpens() {
  void* store = CertStoreOpenUser("MY");
  if (!store) return false;
  CertStoreClose(store);
  return true;
}

// The PKCS#11 test is offered unless [Service] PingPong is 0; a missing value or a missing
// configuration counts as on.
bool PingPongEnabled() {
  CConfig* config = GetConfig();
  if (!config) return true;
  const u32 value = config->GetDwordDefault("Service", "PingPong", 1);
  ReleaseConfig(config);
  return value != 0;
}

// The utility entries shown now, in menu order.
std::vector<CommandToolMenuEntry> UtilityEntries() {
  // The list is built anew on each call from the stores, settings and service state of that
  // moment. An entry left out moves the numbers of those after it, so a menu number is not a
  // stable name for an action.
  std::vector<CommandToolMenuEntry> entries;
  const bool capi = MyStoreOpens();
  if (capi) entries.push_back({"    [%u] List CAPI            - List certificate in CryptoAPI store\n", "list capi",
                               kActionListCapi});
  // Registration can go to the CSP or the KSP, so the entry needs the CSP settings present and
  // enabled and the KSP settings present as well.
  const CspSettings* csp = CspGetSettings();
  if (capi && csp && csp->enabled && KspGetSettings())
    entries.push_back({"    [%u] Register CAPI        - Register certificate to CryptoAPI store\n",
                       "register capi", kActionRegister});
  const bool pkcs11Client = ServiceIsClientComponent(kComponentPkcs11);
  // One client component of the four is enough; they are the same four that RemoteState asks.
  if (pkcs11Client || ServiceIsClientComponent(kComponentCsp) || ServiceIsClientComponent(kComponentKsp) ||
      ServiceIsClientComponent(kComponentCache))
    entries.push_back({"    [%u] Remote state         - Check remote state\n", "remote state", kActionRemoteState});
  if (ServiceIsClientComponent(kComponentScs)) {
    entries.push_back({"    [%u] Open SCS site        - Open SCS local site in web-browser\n", "scs site",
                       kActionScsSite});
    entries.push_back({"    [%u] View SCS root CA     - View SCS local root CA certificate\n", "scs root-ca",
                       kActionScsRootCa});
    // Null word again: this one is reached by number only.
    entries.push_back({"    [%u] View SCS certificate - View SCS local web-server certificate\n", nullptr,
                       kActionScsCertificate});
  }
  if (pkcs11Client && PingPongEnabled())
    entries.push_back({"    [%u] Ping pong PKCS11     - Run ping pong test for remote PKCS11\n", "pingpong pkcs11",
                       kActionPingPkcs11});
  return entries;
}

u32 SelectUnlockMode(const char* text) {
  char mode[12] = {};
  // A "-mode" value that is neither word falls through to the menu, whereas an unknown "-cmd"
  // value in SelectRegisterTarget ends the selection.
  if (CommandToolGetOption(text, "-mode", mode, sizeof mode)) {
    if (StrCompareNoCase(mode, "puk") == 0) return kActionUnlockPuk;
    if (StrCompareNoCase(mode, "challenge") == 0) return kActionUnlockChallenge;
  }
  ConsolePrintSeparator();
  ConsolePrint("\n Select PIN unlock mode:\n\n");
  ConsolePrint("    [0] PUK       - Use normal PUK to unlock PIN\n");
  ConsolePrint("    [1] Challenge - Use challenge/response to unlock PIN\n");
  const i32 chosen = ConsoleSelectMenu(0, 1);
  // The action codes must follow the menu's order: answer 1 gives 18 + 1 = 19, which is
  // kActionUnlockChallenge. A negative answer is an abort.
  return chosen < 0 ? kActionNone : kActionUnlockPuk + static_cast<u32>(chosen);
}

u32 SelectRegisterTarget(const char* text) {
  // Seven characters and the zero, just enough for "default", the longest word. Unlike the unlock
  // mode, these words are compared with their case.
  char target[8] = {};
  if (CommandToolGetOption(text, "-cmd", target, sizeof target)) {
    if (std::strcmp(target, "default") == 0) return kActionRegisterDefault;
    if (std::strcmp(target, "csp") == 0) return kActionRegisterCsp;
    if (std::strcmp(target, "ksp") == 0) return kActionRegisterKsp;
    return kActionNone;
  }
  ConsolePrint("\n Select component to register:\n\n");
  ConsolePrint("    [0] Default - As specified in configuration\n");
  ConsolePrint("    [1] CSP     - All certificates to CSP\n");
  ConsolePrint("    [2] KSP     - All certificates to KSP\n");
  const i32 chosen = ConsoleSelectMenu(0, 2);
  // The three codes must stay consecutive and in menu order: answer 2 gives 28 + 2 = 30,
  // kActionRegisterKsp.
  return chosen < 0 ? kActionNone : kActionRegisterDefault + static_cast<u32>(chosen);
}

// ---- the model and label of a new token ----

bool SelectModel(CommandToolRun* run) {
  // When "-model" is present its value settles the matter: it is taken as given, and an empty one
  // ends the selection without showing the menu.
  if (CommandToolGetOption(run->text, "-model", run->model, sizeof run->model)) return run->model[0] != 0;
  VscTokenKind kinds[16];
  const u32 count = VscParseTokenKinds(kinds, 16);
  if (count == 0) return false;
  // The provider lists them in reverse order.
  std::vector<const VscTokenKind*> types;
  // Counting from count down to 1 and using i - 1 keeps the unsigned index from wrapping below
  // zero. The pointers refer into kinds, so types must not outlive it.
  for (u32 i = count; i > 0; --i) types.push_back(&kinds[i - 1]);
  u32 chosen = 0;
  // A single kind is taken without asking, since chosen is already 0.
  if (types.size() > 1) {
    size_t width = 0;
    // The longest name sets the column width, which "%-*s" uses below to line up the descriptions.
    for (const VscTokenKind* kind : types) width = std::strlen(kind->kind) > width ? std::strlen(kind->kind) : width;
    ConsolePrint("\n Select model:\n\n");
    for (size_t i = 0; i < types.size(); ++i)
      ConsolePrint("    [%u] %-*s - %s\n", static_cast<u32>(i), static_cast<int>(width), types[i]->kind,
                   types[i]->description);
    const i32 selected = ConsoleSelectMenu(0, static_cast<u32>(types.size() - 1));
    if (selected < 0) return false;
    chosen = static_cast<u32>(selected);
  }
  // The name is copied into the run because kinds ends with this function, while the model is
  // needed later by Create.
  std::snprintf(run->model, sizeof run->model, "%s", types[chosen]->kind);
  return true;
}

bool SelectLabel(CommandToolRun* run) {
  // As with the model, an option that is present but empty ends the selection instead of
  // prompting.
  if (CommandToolGetOption(run->text, "-label", run->label, sizeof run->label)) return run->label[0] != 0;
  ConsolePrint("\n Enter token label:\n\n");
  // A typed label is asked for again until VscIsValidTokenLabel accepts it or the user aborts.
  for (;;) {
    bool abort = false;
    ConsoleReadLine("   Label:", false, run->label, sizeof run->label, &abort);
    if (abort) return false;
    if (VscIsValidTokenLabel(run->label, true)) return true;
    ConsolePrintError("Label value not allowed");
  }
}

// ---- profiles and default credentials ----

// Matches the token's label or model (a pattern, an exact text or the text
// before " ("), or a card slot's ATR pattern.
bool ProfileMatches(const std::string& pattern, CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
  // Takes a copy because it trims the blank padding. An empty field never matches, not even "*".
  // Example: the label "Card 7 (User)" has " (" at position 6, so its first six characters, "Card
  // 7", equal the pattern "Card 7" although the whole label does not.
  auto matches = [&](std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty()) return false;
    if (StrMatchWildcard(text.c_str(), pattern.c_str())) return true;
    const size_t cut = text.find(" (");
    return cut != std::string::npos && text.substr(0, cut) == pattern;
  };
  if (matches(std::string(reinterpret_cast<const char*>(info.label), sizeof info.label))) return true;
  if (matches(std::string(reinterpret_cast<const char*>(info.model), sizeof info.model))) return true;
  // The ATR comes last and is asked only of card slots, once the label and the model have failed
  // to match.
  if (!HelperPkcs11IsSmartCardSlot(slot)) return false;
  char* atr = HelperPkcs11GetAtrHex(slot);
  // A null ATR simply does not match, and free accepts null.
  const bool atrMatches = atr && StrMatchWildcard(atr, pattern.c_str());
  std::free(atr);
  return atrMatches;
}

// The fields of the first matching line of the section; false when none.
bool FindProfileLine(const char* section, CK_SLOT_ID slot, std::vector<std::string>* fields) {
  CK_TOKEN_INFO info{};
  // A token that cannot be read counts as having no profile, so the callers go on with their
  // defaults.
  if (W().C_GetTokenInfo(slot, &info) != CKR_OK) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  bool found = false;
  // GetNumbered gets its place in the section through counter, so the variable must live outside
  // the loop. A null line ends the search.
  u32 counter = 0;
  while (!found) {
    const char* line = config->GetNumbered(section, &counter);
    if (!line) break;
    const std::string text = line;
    // A line without a bar is skipped even if its text would match, so a profile line has at least
    // two fields from here on.
    if (text.find('|') == std::string::npos) continue;
    std::vector<std::string> parts;
    size_t at = 0;
    // Cuts at each bar: "Card*|key,puk|x" gives "Card*", "key,puk" and "x". "Card*|" gives two
    // fields with the second one empty, so a field being there and a field having a value are
    // different things for the callers.
    for (size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1) parts.push_back(text.substr(at, bar - at));
    parts.push_back(text.substr(at));
    // The first matching line wins, so in the configuration a narrow pattern has to stand before a
    // broad one.
    if (!ProfileMatches(parts[0], slot, info)) continue;
    *fields = parts;
    found = true;
  }
  // Both ways out of the loop pass here; a return inside it would keep the configuration from
  // being released.
  ReleaseConfig(config);
  return found;
}

// An empty value counts as missing and gives byDefault. The heap copy is wiped before it is freed
// because these settings hold keys and PINs; wiping the returned string is left to the caller.
std::string Setting(const char* key, const char* byDefault) {
  char* value = GetConfigStringDup("CommandUtility", key, false);
  std::string result = value && value[0] ? value : byDefault;
  if (value) SecureWipe(value, StrLength(value));
  std::free(value);
  return result;
}

// What Initialize hands to HelperPkcs11InitToken. The key and the PUK are wiped by the destructor,
// so the early returns of Initialize need no cleanup of their own.
struct InitProfile {
  std::string profile = "Default";
  std::string soKey;
  std::string puk;
  std::string parameter;
  ~InitProfile() {
    SecureWipe(soKey.data(), static_cast<u32>(soKey.size()));
    SecureWipe(puk.data(), static_cast<u32>(puk.size()));
  }
};

void GetInitProfile(CK_SLOT_ID slot, InitProfile* profile) {
  std::vector<std::string> fields;
  if (!FindProfileLine("SmartCardProfile InitToken", slot, &fields)) {
    // Without a profile line the name stays "Default", and the PUK and the parameter stay empty.
    profile->soKey = Setting("DefaultSoKey", kDefaultSoKey);
    return;
  }
  // The line's pattern itself, not the token's label, serves as the profile's name.
  profile->profile = fields[0];
  if (fields.size() > 1) {
    // The second field is the SO key, optionally followed by a comma and the PUK. With no comma
    // find gives npos, substr(0, npos) takes the whole field as the key, and the PUK stays empty.
    const size_t comma = fields[1].find(',');
    profile->soKey = fields[1].substr(0, comma);
    if (comma != std::string::npos) profile->puk = fields[1].substr(comma + 1);
  }
  if (fields.size() > 2) profile->parameter = fields[2];
  // The split fields still hold the key and the PUK after they were copied into the profile.
  for (std::string& field : fields) SecureWipe(field.data(), static_cast<u32>(field.size()));
}

// The two default user PIN candidates for the token's PIN length.
void DefaultPins(const CK_TOKEN_INFO& info, std::string* first, std::string* second) {
  const std::string model(reinterpret_cast<const char*>(info.model), sizeof info.model);
  // Eight characters for models beginning with "TPM", else six, raised to the token's own minimum
  // when that is larger. Minimums of 64 and above are ignored.
  u32 length = model.compare(0, 3, "TPM") == 0 ? 8 : 6;
  if (info.ulMinPinLen > length && info.ulMinPinLen < 64) length = static_cast<u32>(info.ulMinPinLen);
  std::string configured = Setting("DefaultPins", "");
  const size_t semicolon = configured.find(';');
  // A configured "first;second" replaces both candidates, whatever the token's PIN length. Without
  // a semicolon the second is empty, and PrintCredentials then skips it.
  if (!configured.empty()) {
    *first = configured.substr(0, semicolon);
    *second = semicolon == std::string::npos ? std::string() : configured.substr(semicolon + 1);
    SecureWipe(configured.data(), static_cast<u32>(configured.size()));
    return;
  }
  first->clear();
  // The digits run from 1 to 9 and start over: a length of 6 gives "123456", and a length of 10
  // gives "1234567891", since 9 % 9 is 0. The second candidate is as many zeros.
  for (u32 i = 0; i < length; ++i) first->push_back(static_cast<char>('1' + i % 9));
  second->assign(length, '0');
}

// Shows a token's SO key and PUK, then finds out by trying whether one of the default PINs is in
// force. It is called after a token was initialized or created, and it can change the token, as
// the PUK step below sets a PIN.
void PrintCredentials(CK_SLOT_ID slot, const char* soKey, const char* puk) {
  if (CommandToolPrintTokenInfo(slot, false, false) != CKR_OK) return;
  // The credentials go to the console only, never to the trace.
  ConsolePrint("\n    SO-KEY:       %s", soKey && soKey[0] ? soKey : "N/A");
  ConsolePrint("\n    PUK:          %s", puk && puk[0] ? puk : "N/A");
  // On a card slot the PIN is looked for only when the next slot exists and holds no token. If
  // that slot cannot be queried or has a token, the output ends after the PUK.
  if (HelperPkcs11IsSmartCardSlot(slot)) {
    CK_TOKEN_INFO next{};
    CK_SLOT_INFO nextSlot{};
    if (W().C_GetSlotInfo(slot + 1, &nextSlot) != CKR_OK || (nextSlot.flags & CKF_TOKEN_PRESENT)) {
      ConsolePrint("\n");
      return;
    }
    (void)next;
  }
  CK_TOKEN_INFO info{};
  CK_SESSION_HANDLE session = 0;
  if (W().C_GetTokenInfo(slot, &info) != CKR_OK || CommandToolOpenSession(slot, true, &session) != CKR_OK) {
    ConsolePrint("\n");
    return;
  }
  std::string first, second;
  DefaultPins(info, &first, &second);
  // Points at first or second, so neither string may be changed or wiped before the PIN is
  // printed.
  const std::string* worked = nullptr;
  bool loggedIn = false;
  // Each candidate is a real login attempt, so a token that counts wrong PINs counts these too,
  // two at most.
  for (const std::string* candidate : {&first, &second}) {
    if (candidate->empty()) continue;
    const CK_RV rv = W().C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(candidate->data())),
                                 static_cast<CK_ULONG>(candidate->size()));
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
      worked = candidate;
      loggedIn = true;
      break;
    }
  }
  // When neither candidate logs in and a PUK is known, the PUK is used to make the second
  // candidate the PIN, which is then the one shown. No login follows from this, so loggedIn stays
  // false.
  if (!worked && puk && puk[0] && !second.empty() &&
      W().C_UnlockPIN(session, reinterpret_cast<u8*>(const_cast<char*>(puk)), StrLength(puk),
                      reinterpret_cast<u8*>(second.data()), static_cast<CK_ULONG>(second.size())) == CKR_OK)
    worked = &second;
  if (worked) ConsolePrint("\n    PIN:          %.*s\n", static_cast<int>(worked->size()), worked->c_str());
  else ConsolePrint("\n");
  if (loggedIn) W().C_Logout(session);
  W().C_CloseSession(session);
  SecureWipe(first.data(), static_cast<u32>(first.size()));
  SecureWipe(second.data(), static_cast<u32>(second.size()));
}

// ---- PIN actions ----

CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE type) {
  return OnToken(slot, "\n Login for %.32s\n\n", [&](const CK_TOKEN_INFO& info, CK_SESSION_HANDLE session) {
    // With the other role still logged in, C_Login would be refused. A login of the same role
    // stays, and the resulting CKR_USER_ALREADY_LOGGED_IN counts as success below.
    LogoutOtherRole(session, type);
    for (;;) {
      // Only the user PIN can be entered at the reader; the SO key is typed even on such a token.
      if (type == CKU_USER && (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
        ConsolePrint("    Enter PIN on PIN PAD reader\n");
        // A null PIN of length 0 is how PKCS#11 asks a token with a protected authentication path
        // to collect the PIN itself.
        const CK_RV rv = W().C_Login(session, type, nullptr, 0);
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
          ConsolePrintInfo("Token logged on");
          return CKR_OK;
        }
        ConsolePrintError("Login failed", static_cast<u32>(rv), static_cast<u32>(slot), true);
        if (rv == CKR_PIN_LOCKED || rv == CKR_CANCEL) return rv;
        ConsolePrint("\n");
        continue;
      }
      // Declared inside the loop so that a refused entry is wiped before the next prompt.
      Secret pin;
      // An abort gives CKR_FUNCTION_FAILED and prints no error, here and in the other typed PIN
      // actions.
      if (!ReadSecret("  Enter PIN: ", type, &pin)) return CKR_FUNCTION_FAILED;
      const CK_RV rv = W().C_Login(session, type, pin.Bytes(), pin.length);
      if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
        ConsolePrintInfo("Token logged on");
        return CKR_OK;
      }
      if (!IsPinError(rv)) ConsolePrintSeparator();
      Error("Login failed", type, rv, slot, true);
      // Only a wrong or malformed value is asked for again; a locked PIN or a device error ends
      // the action with its code.
      if (!IsPinError(rv)) return rv;
      ConsolePrint("\n");
    }
  });
}

CK_RV Logout(CK_SLOT_ID slot) {
  return OnToken(slot, "\n Logout for %.32s\n", [&](const CK_TOKEN_INFO&, CK_SESSION_HANDLE session) {
    // In PKCS#11 a logout applies to the application's sessions with that token as a whole, so the
    // session just opened is enough to end a login made through another.
    const CK_RV rv = W().C_Logout(session);
    if (rv != CKR_OK) {
      ConsolePrintSeparator();
      ConsolePrintError("Logout failed", static_cast<u32>(rv), static_cast<u32>(slot), true);
    } else {
      ConsolePrintInfo("Token logged off");
    }
    return rv;
  });
}

// Two equal new values; false on an abort.
bool ReadNewValue(CK_USER_TYPE type, Secret* value) {
  // Loops until both entries agree. The confirmation is new in each round and wiped with it; the
  // value belongs to the caller and is overwritten by the next round.
  for (;;) {
    Secret confirm;
    if (!ReadSecret("  Enter new PIN:  ", type, value)) return false;
    if (!ReadSecret("  Confirm new PIN:", type, &confirm)) return false;
    // The lengths are compared first, so memcmp never runs past the shorter entry. Two empty
    // entries count as equal here.
    if (value->length == confirm.length && std::memcmp(value->text, confirm.text, value->length) == 0) return true;
    // Not a PKCS#11 code but one of the console's own, passed in the same place so that Error can
    // print it.
    Error("New and confirm PIN not equal", type, kConsolePinsNotEqual, 0, false);
    ConsolePrint("\n");
  }
}

CK_RV ChangeTyped(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_USER_TYPE type) {
  for (;;) {
    Secret old;
    if (!ReadSecret("  Enter old PIN:  ", type, &old)) return CKR_FUNCTION_FAILED;
    // Logging in first shows a wrong old value before the user has typed a new one twice.
    CK_RV rv = W().C_Login(session, type, old.Bytes(), old.length);
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
      if (!IsPinError(rv)) ConsolePrintSeparator();
      Error("Login failed", type, rv, slot, true);
      if (!IsPinError(rv)) return rv;
      ConsolePrint("\n");
      continue;
    }
    ConsolePrint("\n");
    // From here only the new value is asked for again. The old one stays in the outer loop's
    // Secret because C_SetPIN needs it in each round; success or an abort ends the loop.
    for (;;) {
      Secret value;
      if (!ReadNewValue(type, &value)) return CKR_FUNCTION_FAILED;
      rv = W().C_SetPIN(session, old.Bytes(), old.length, value.Bytes(), value.length);
      if (rv == CKR_OK) {
        Info("Token PIN changed", type);
        // A login as SO or with the PUK was made only for the change and is undone; the user's
        // login is kept.
        if (type != CKU_USER) W().C_Logout(session);
        return CKR_OK;
      }
      Error("Change token PIN failed", type, rv, slot, true);
      ConsolePrint("\n");
    }
  }
}

CK_RV Change(CK_SLOT_ID slot, CK_USER_TYPE type) {
  char heading[64];
  // The text is a format that OnToken fills later, so the rewording has to leave "%.32s" in place.
  ConsoleCredentialText("\n Change PIN for %.32s\n\n", static_cast<u32>(type), heading, sizeof heading);
  return OnToken(slot, heading, [&](const CK_TOKEN_INFO& info, CK_SESSION_HANDLE session) {
    LogoutOtherRole(session, type);
    // The PUK and the SO key are typed in any case; only the user PIN of a token with its own PIN
    // entry goes to the reader.
    if (type != CKU_USER || !(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH))
      return ChangeTyped(slot, session, type);
    for (;;) {
      ConsolePrint("    Change token PIN on PIN PAD reader\n");
      // With null values, the old and the new PIN are both entered at the reader.
      const CK_RV rv = W().C_SetPIN(session, nullptr, 0, nullptr, 0);
      if (rv == CKR_OK) {
        ConsolePrintInfo("Token PIN changed");
        return rv;
      }
      ConsolePrintError("Change token PIN failed", static_cast<u32>(rv), static_cast<u32>(slot), true);
      if (!IsPinError(rv)) return rv;
      ConsolePrint("\n");
    }
  });
}

CK_RV UnlockPuk(CK_SLOT_ID slot) {
  return OnToken(slot, "\n Unlock PIN for %.32s\n\n", [&](const CK_TOKEN_INFO&, CK_SESSION_HANDLE session) {
    for (;;) {
      Secret puk, value;
      if (!ReadSecret("  Enter PUK:      ", CKU_USER, &puk)) return CKR_FUNCTION_FAILED;
      ConsolePrint("\n");
      if (!ReadNewValue(CKU_USER, &value)) return CKR_FUNCTION_FAILED;
      // C_UnlockPIN is not a standard PKCS#11 function but an addition of the wrapper. It takes
      // the PUK directly, so there is no login before it.
      const CK_RV rv = W().C_UnlockPIN(session, puk.Bytes(), puk.length, value.Bytes(), value.length);
      if (rv == CKR_OK) {
        ConsolePrintInfo("Token PIN unlocked");
        return rv;
      }
      ConsolePrintError("Unlock token PIN failed", static_cast<u32>(rv));
      ConsolePrint("\n");
    }
  });
}

// The response "0x..." as its bytes, any other as its text.
std::vector<u8> ResponseBytes(const Secret& response) {
  // Only a lower-case "0x" marks hexadecimal; a response starting with "0X" is sent as text.
  if (std::strncmp(response.text, "0x", 2) != 0) return std::vector<u8>(response.text, response.text + response.length);
  // Half the length plus one is always enough room: "0x1A2B" has 6 characters, so 4 bytes are
  // reserved, the 4 digits fill 2 and the vector is cut to 2. A failed decoding gives an empty
  // response.
  std::vector<u8> bytes(response.length / 2 + 1);
  const int n = HexDecode(response.text + 2, response.length - 2, bytes.data(), static_cast<u32>(bytes.size()));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

CK_RV UnlockChallenge(CK_SLOT_ID slot) {
  return OnToken(slot, "\n Unlock PIN for %.32s\n\n", [&](const CK_TOKEN_INFO&, CK_SESSION_HANDLE session) {
    for (;;) {
      // The timeout is set anew in each round, because the end of the round sets it to 0.
      CK_RV rv = W().C_SetTokenTimeout(slot, 180);
      u8 challenge[16] = {};
      CK_ULONG challengeLength = sizeof challenge;
      if (rv == CKR_OK) rv = W().C_GenerateChallenge(session, challenge, &challengeLength);
      if (rv != CKR_OK) {
        ConsolePrintError("Unable to initiate unlock PIN", static_cast<u32>(rv));
        return rv;
      }
      char hex[40] = {}, grouped[48] = {};
      // 16 bytes give 32 digits, which fit into hex with the zero. The grouped text has room for
      // 15 separators besides.
      HexEncode(challenge, sizeof challenge, hex, sizeof hex);
      ConsoleGroupText(hex, grouped, sizeof grouped);
      ConsolePrint("    Challenge:       %s\n\n", grouped);
      Secret response, value;
      bool abort = false;
      // The response is shown while it is typed, unlike the PINs.
      response.length = ConsoleReadLine("  Enter response:", false, response.text, sizeof response.text, &abort);
      if (!abort) {
        ConsolePrint("\n");
        abort = !ReadNewValue(CKU_USER, &value);
      }
      if (!abort) {
        std::vector<u8> bytes = ResponseBytes(response);
        rv = W().C_UnlockPIN(session, bytes.data(), static_cast<CK_ULONG>(bytes.size()), value.Bytes(), value.length);
        // The decoded response is a second copy, which the destructor of Secret does not reach.
        SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
        if (rv == CKR_OK) {
          ConsolePrintInfo("Token PIN unlocked");
        } else {
          ConsolePrintError("Unlock token PIN failed", static_cast<u32>(rv));
          ConsolePrint("\n");
        }
      }
      // An abort is carried in a flag instead of returning at once, so that after a challenge has
      // been shown the timeout is set to 0 whatever the outcome.
      W().C_SetTokenTimeout(slot, 0);
      if (abort) return CKR_FUNCTION_FAILED;
      // A failed unlock begins again with a new challenge.
      if (rv == CKR_OK) return rv;
    }
  });
}

// ---- token actions ----

CK_RV Initialize(CK_SLOT_ID slot) {
  ConsolePrintSeparator();
  // Refused with a message when the PKCS#11 module is not the built-in one; the action still
  // returns CKR_OK.
  if (!W().IsBuiltIn()) {
    ConsolePrintError("Initialize token failed", CKR_FUNCTION_NOT_SUPPORTED);
    return CKR_OK;
  }
  CK_TOKEN_INFO info{};
  CK_RV rv = W().C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) {
    ConsolePrintError("Get token failed", static_cast<u32>(rv));
    return rv;
  }
  InitProfile profile;
  GetInitProfile(slot, &profile);
  ConsolePrint("\n Initialize token parameters:\n");
  ConsolePrint("\n    Profile - %s\n", profile.profile.c_str());
  if (!profile.soKey.empty()) ConsolePrint("    SO-KEY  - %s\n", profile.soKey.c_str());
  if (!profile.puk.empty()) ConsolePrint("    PUK     - %s\n", profile.puk.c_str());
  CommandToolPrintTokenInfo(slot, false, false);
  if (!ConsoleConfirm()) return CKR_OK;
  CK_SESSION_HANDLE session = 0;
  // This session serves only to find out whether someone is logged in and to log them out; it does
  // no part of the initialization.
  rv = CommandToolOpenSession(slot, true, &session);
  if (rv != CKR_OK) {
    ConsolePrintSeparator();
    ConsolePrintError("Unable to open session", static_cast<u32>(rv));
    return rv;
  }
  CK_SESSION_INFO sessionInfo{};
  rv = W().C_GetSessionInfo(session, &sessionInfo);
  if (rv != CKR_OK) {
    ConsolePrintSeparator();
    ConsolePrintError("Unable to get session info", static_cast<u32>(rv));
    W().C_CloseSession(session);
    return rv;
  }
  if (sessionInfo.state != CKS_RW_PUBLIC_SESSION) W().C_Logout(session);
  // An initialisation refuses a token with open sessions: the tool's own
  // goes first.
  W().C_CloseSession(session);
  ConsolePrintSeparator();
  rv = HelperPkcs11InitToken(slot, profile.profile.c_str(), profile.soKey.c_str(), profile.puk.c_str(),
                             profile.parameter.c_str(), "", "");
  if (rv != CKR_OK) {
    ConsolePrintError("Initialize token failed", static_cast<u32>(rv), static_cast<u32>(slot), true);
  } else {
    PrintCredentials(slot, profile.soKey.c_str(), profile.puk.c_str());
    ConsolePrintInfo("Token initialized");
  }
  // Done after a failed initialization as well.
  TaskbarRefresh();
  return rv;
}

// Every token object of the session's slot by class, certificates first.
u32 DeleteTokenObjects(CK_SESSION_HANDLE session) {
  u32 deleted = 0;
  for (CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_DATA}) {
    // Limits the search to objects stored on the token, so session objects are left alone.
    CK_BBOOL token = 1;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_TOKEN, &token, sizeof token}};
    // The handles are collected before the first object goes, so deleting does not disturb a
    // running search. Private objects are found only when the user is logged in, which Reset sees
    // to first.
    for (CK_OBJECT_HANDLE object : HelperPkcs11FindObjects(session, search, 2)) {
      // An object that cannot be deleted is passed over, so the result may be smaller than the
      // number found.
      if (W().C_DestroyObject(session, object) == CKR_OK) ++deleted;
    }
  }
  return deleted;
}

CK_RV Reset(CK_SLOT_ID slot) {
  std::vector<std::string> fields;
  std::string profile = "Default";
  std::vector<u8> value, nextValue;
  if (FindProfileLine("SmartCardProfile ResetToken", slot, &fields)) {
    profile = fields[0];
    // Decodes a Base64 field. Empty or undecodable text leaves the output empty, and the decoder's
    // heap buffer is freed either way.
    auto decode = [](const std::string& text, std::vector<u8>* out) {
      u8* bytes = nullptr;
      const int n = Base64Decode(&bytes, text.c_str(), static_cast<u32>(text.size()));
      if (bytes && n > 0) out->assign(bytes, bytes + n);
      std::free(bytes);
    };
    // The second field belongs to this slot and the third to the slot after it.
    if (fields.size() > 1) decode(fields[1], &value);
    if (fields.size() > 2) decode(fields[2], &nextValue);
  }
  ConsolePrintSeparator();
  ConsolePrint("\n Reset token parameter:\n");
  ConsolePrint("\n    Profile - %s\n", profile.c_str());
  CommandToolPrintTokenInfo(slot, false, false);
  if (!ConsoleConfirm()) return CKR_FUNCTION_FAILED;
  CK_SESSION_HANDLE session = 0, nextSession = 0;
  CK_RV rv = CommandToolOpenSession(slot, true, &session);
  if (rv != CKR_OK) {
    ConsolePrintError("Unable to open session", static_cast<u32>(rv));
    return rv;
  }
  // A third field, even an empty one, draws the next slot into the reset. If no session opens
  // there, the reset goes on with this slot alone.
  const bool withNext = fields.size() > 2 && CommandToolOpenSession(slot + 1, true, &nextSession) == CKR_OK;
  // Both logins come before the first change, so an abort at the second one leaves both tokens as
  // they were.
  rv = CommandToolEnsureLogin(slot, session, true);
  if (rv == CKR_OK && withNext) rv = CommandToolEnsureLogin(slot + 1, nextSession, true);
  if (rv == CKR_OK) {
    if (W().IsBuiltIn()) {
      const std::string text(value.begin(), value.end()), nextText(nextValue.begin(), nextValue.end());
      rv = HelperPkcs11ResetToken(slot, nullptr, text.c_str());
      // The next slot is touched only after this one succeeded, and its code then becomes the
      // result.
      if (rv == CKR_OK && withNext) rv = HelperPkcs11ResetToken(slot + 1, nullptr, nextText.c_str());
      if (rv != CKR_OK) {
        ConsolePrintSeparator();
        ConsolePrintError("Reset token failed", static_cast<u32>(rv));
      } else {
        ConsolePrintInfo("Token reset");
      }
    } else {
      // Another PKCS#11 module has no reset function to call here, so the objects are deleted one
      // by one through standard calls. The result stays CKR_OK even when nothing was deleted.
      u32 deleted = DeleteTokenObjects(session);
      if (withNext) deleted += DeleteTokenObjects(nextSession);
      ConsolePrintInfo(deleted ? "Token objects deleted" : "Token not updated");
    }
  }
  if (withNext) W().C_CloseSession(nextSession);
  W().C_CloseSession(session);
  return rv;
}

CK_RV Create(CommandToolRun* run) {
  const CK_SLOT_ID existing = HelperPkcs11FindSlotByLabel(run->label);
  // Slot 0 means that no token has the label. A label already in use shows that token and returns
  // 1 instead of creating a second one.
  if (existing != 0) {
    ConsolePrintInfo("Token already exist");
    CommandToolViewToken(existing);
    return 1;
  }
  CK_SLOT_ID slot = 0;
  const CK_RV rv = HelperPkcs11CreateToken(run->model, 3, run->label, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, nullptr,
                                           nullptr, nullptr, &slot);
  // The value 1, CKR_CANCEL in PKCS#11, ends the action without a message; other failures are
  // printed.
  if (rv == 1) return rv;
  ConsolePrintSeparator();
  if (rv != CKR_OK) {
    ConsolePrintError("Create token failed", static_cast<u32>(rv));
    return rv;
  }
  // Only the exact model "TPM" gets a key to show, while DefaultPins goes by the prefix. For other
  // models the empty text is printed as "N/A", as is the null PUK.
  std::string soKey = std::strcmp(run->model, "TPM") == 0 ? Setting("DefaultSoKey", kDefaultSoKey) : "";
  PrintCredentials(slot, soKey.c_str(), nullptr);
  SecureWipe(soKey.data(), static_cast<u32>(soKey.size()));
  ConsolePrintInfo("Token created");
  return CKR_OK;
}

CK_RV Delete(CK_SLOT_ID slot) {
  ConsolePrintSeparator();
  ConsolePrint("\n Token will be deleted:\n");
  CommandToolPrintTokenInfo(slot, false, false);
  // Declining returns CKR_FUNCTION_FAILED, as in Reset, whereas Initialize returns CKR_OK for the
  // same answer.
  if (!ConsoleConfirm()) return CKR_FUNCTION_FAILED;
  const CK_RV rv = HelperPkcs11DeleteToken(slot);
  if (rv != CKR_OK) {
    ConsolePrintSeparator();
    ConsolePrintError("Delete token failed", static_cast<u32>(rv));
  } else {
    ConsolePrintInfo("Token deleted");
  }
  return rv;
}

// Reads the counter, lets CommandToolAdvanceCounter move it on in the buffer and writes that
// buffer back, all after a login on a session of its own.
CK_RV UpdateCounter(CK_SLOT_ID slot) {
  if (!W().IsBuiltIn()) {
    ConsolePrintSeparator();
    ConsolePrintError("Set update counter failed", CKR_FUNCTION_NOT_SUPPORTED);
    return CKR_OK;
  }
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = CommandToolOpenSession(slot, true, &session);
  if (rv != CKR_OK) {
    ConsolePrintSeparator();
    ConsolePrintError("Unable to open session", static_cast<u32>(rv));
    return rv;
  }
  rv = CommandToolEnsureLogin(slot, session, false);
  if (rv == CKR_OK) {
    u8 value[32] = {};
    u32 length = sizeof value;
    rv = HelperPkcs11GetUpdateCounter(slot, value, &length);
    // Filled only for a counter in the form of a DER GeneralizedTime: the tag 0x18, a length byte
    // and the 15 characters of YYYYMMDDhhmmssZ, hence the 17 bytes asked for below. For other
    // forms it stays empty when it reaches CommandToolAdvanceCounter.
    char now[32] = {};
    if (rv != CKR_OK) {
      ConsolePrintSeparator();
      ConsolePrintError("Get update counter failed", static_cast<u32>(rv));
    } else if (length >= 17 && value[0] == 0x18 && !HelperFormatGeneralizedTime(0, now, sizeof now)) {
      ConsolePrintSeparator();
      ConsolePrintError("Set update counter failed", CKR_FUNCTION_FAILED);
      rv = CKR_FUNCTION_FAILED;
    } else if (!CommandToolAdvanceCounter(value, length, now)) {
      ConsolePrintSeparator();
      ConsolePrintError("Unsupported update counter format");
      rv = 1;
    } else {
      // The code 1 is passed on without a message; other failures are printed.
      rv = HelperPkcs11SetUpdateCounter(slot, value, length);
      if (rv == CKR_OK) {
        ConsolePrintInfo("Update counter successfully set");
      } else if (rv != 1) {
        ConsolePrintSeparator();
        ConsolePrintError("Set update counter failed", static_cast<u32>(rv));
      }
    }
  }
  W().C_CloseSession(session);
  return rv;
}

CK_RV ShowMechanisms(CK_SLOT_ID slot) {
  CK_ULONG count = 0;
  CK_RV rv = W().C_GetMechanismList(slot, nullptr, &count);
  // The first call, with a null list, only gives the number, which sizes the list for the second.
  std::vector<CK_MECHANISM_TYPE> list(count);
  if (rv == CKR_OK && count) rv = W().C_GetMechanismList(slot, list.data(), &count);
  // The second call may report fewer entries than the first, so the list is cut to what was filled
  // in, or emptied after a failure.
  list.resize(rv == CKR_OK ? count : 0);
  ConsolePrintSeparator();
  CommandToolPrintTokenInfo(slot, false, false);
  if (rv != CKR_OK) {
    ConsolePrintError("Get mechanisms failed", static_cast<u32>(rv));
    return rv;
  }
  std::vector<CK_MECHANISM_INFO> infos(list.size());
  u32 hardware = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // A mechanism whose information cannot be read stays in the list with zeroed details, so it
    // appears under software and without a key size.
    if (W().C_GetMechanismInfo(slot, list[i], &infos[i]) != CKR_OK) infos[i] = {};
    if (infos[i].flags & kMechanismHardware) ++hardware;
  }
  // Two passes over the same list, hardware first. With 30 mechanisms of which 12 are hardware,
  // the second heading counts 18; a group without members gets no heading.
  for (bool group : {true, false}) {
    const u32 members = group ? hardware : static_cast<u32>(list.size()) - hardware;
    if (members == 0) continue;
    ConsolePrint("\n Found %u %s mechanisms:\n\n", members, group ? "hardware" : "software");
    for (size_t i = 0; i < list.size(); ++i) {
      if (((infos[i].flags & kMechanismHardware) != 0) != group) continue;
      const char* name = Pkcs11MechanismName(static_cast<u32>(list[i]));
      const u32 low = static_cast<u32>(infos[i].ulMinKeySize), high = static_cast<u32>(infos[i].ulMaxKeySize);
      // Sizes of 0 and 0 print the name alone, 256 and 256 print "(256 bits)", and 2048 and 4096
      // print "(2048-4096 bits)".
      if (low == 0 && high == 0) {
        ConsolePrint("    %s\n", name);
      } else if (low == high) {
        ConsolePrint("    %s (%u bits)\n", name, low);
      } else {
        ConsolePrint("    %s (%u-%u bits)\n", name, low, high);
      }
    }
  }
  return CKR_OK;
}

// ---- utility actions ----

const char* ProviderTypeText(u32 type, char* buffer, u32 size) {
  // 1, 12 and 24 are CryptoAPI's PROV_RSA_FULL, PROV_RSA_SCHANNEL and PROV_RSA_AES; 0 is the type
  // given for a key held by a CNG provider. Other values are written into the caller's buffer, so
  // the result must be used while that buffer lives.
  switch (type) {
    case 0:
      return "KSP";
    case 1:
      return "CSP/RSA-FULL";
    case 12:
      return "CSP/RSA-SCHANNEL";
    case 24:
      return "CSP/RSA-AES";
    default:
      std::snprintf(buffer, size, "0x%.8X", type);
      return buffer;
  }
}

std::string FriendlyName(const WinCertContext* context) {
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 size = 0;
  // The first call gives only the size, in bytes and with the closing zero.
  if (crypt.CertGetCertificateContextProperty(context, kCertFriendlyNameProperty, nullptr, &size) && size > 1) {
    // One place more than needed, so the text ends in a zero in any case: 10 bytes are 5
    // characters and give 6 places.
    std::vector<char16_t> wide(size / 2 + 1, 0);
    if (crypt.CertGetCertificateContextProperty(context, kCertFriendlyNameProperty, wide.data(), &size)) {
      std::string narrow;
      for (char16_t c : wide) {
        if (!c) break;
        // Characters outside ASCII become a question mark.
        narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      }
      if (!narrow.empty()) return narrow;
    }
  }
  char text[256] = {};
  // Used when the certificate has no friendly name property or an empty one.
  CspGetCertificateFriendlyName(context->pbCertEncoded, context->cbCertEncoded, text, sizeof text);
  return text;
}

CK_RV ListCapi() {
  CLoadCrypt32& crypt = LoadCrypt32();
  bool any = false;
  for (bool machine : {false, true}) {
    void* store = machine ? CertStoreOpenMachine("MY") : CertStoreOpenUser("MY");
    if (!store) continue;
    u32 number = 0;
    const WinCertContext* context = nullptr;
    // The enumeration frees the context passed back to it, so skipping a certificate with continue
    // leaks nothing. Leaving the loop early would require freeing the current context by hand.
    while ((context = crypt.CertEnumCertificatesInStore(store, context)) != nullptr) {
      CertKeyProvData provider;
      // Certificates without a link to a private key's provider are left out.
      if (!CertGetKeyProvInfo(context, &provider)) continue;
      char* base64 = Base64Encode(context->pbCertEncoded, context->cbCertEncoded);
      if (!base64) continue;
      // The store's heading waits for the first certificate actually listed, so a store with none
      // prints nothing.
      if (number == 0) {
        ConsolePrintSeparator();
        ConsolePrint("\n CryptoAPI %s store\n", machine ? "machine" : "user");
      }
      char type[16];
      ConsolePrint("\n    [%.2u] Name:        ", number++);
      ConsolePrintQuoted(FriendlyName(context).c_str(), 22);
      ConsolePrint("         Provider:    ");
      ConsolePrintQuoted(provider.providerName.c_str(), 22);
      ConsolePrint("         Type:        %s\n", ProviderTypeText(provider.providerType, type, sizeof type));
      ConsolePrint("         Container:   ");
      ConsolePrintQuoted(provider.containerName.c_str(), 22);
      ConsolePrint("         Value:       ");
      ConsolePrintWrapped(base64, 22);
      std::free(base64);
      any = true;
    }
    crypt.CertCloseStore(store, 0);
  }
  if (!any) {
    ConsolePrintSeparator();
    ConsolePrintError("No certificates found in CryptoAPI store");
  }
  return CKR_OK;
}

CK_RV RegisterCapi(u32 action) {
  if (action == kActionRegisterKsp) {
    KspAdminCommand("move");
    return CKR_OK;
  }
  // The CryptoAPI and CSP registration commands are not part of this build.
  ConsolePrintSeparator();
  ConsolePrintError("Register certificates not available", CKR_FUNCTION_NOT_SUPPORTED);
  return CKR_OK;
}

CK_RV RemoteState() {
  ConsolePrintSeparator();
  u32 connections = 0, contexts = 0;
  // The query runs only for a component that is a client of the service. One that does not answer
  // is left out of the output without an error.
  if (ServiceIsClientComponent(kComponentPkcs11) && W().QueryStatus(&connections, &contexts))
    ConsolePrint("\n Remote PKCS11\n    Connections: %u\n    Sessions:    %u\n", connections, contexts);
  if (ServiceIsClientComponent(kComponentCsp) && WrapperCspGet().QueryStatus(&connections, &contexts))
    ConsolePrint("\n Remote CSP\n    Connections: %u\n    Contexts:    %u\n", connections, contexts);
  if (ServiceIsClientComponent(kComponentKsp) && WrapperKspGet().QueryStatus(&connections, &contexts))
    ConsolePrint("\n Remote KSP\n    Connections: %u\n    Contexts:    %u\n", connections, contexts);
  char* reply = nullptr;
  if (ServiceIsClientComponent(kComponentCache) && SendServiceRequest("proxy", "status", &reply) == 0)
    ConsolePrint("\n Proxy\n    Connections: %s\n", reply ? reply : "");
  // Still null when no request was sent, which free accepts.
  std::free(reply);
  return CKR_OK;
}

CK_RV PingPong(u32 kind) {
  const u32 rv = PingPongTest(kind);
  if (rv == 0) {
    ConsolePrintInfo("Ping pong test successful");
    return CKR_OK;
  }
  ConsolePrintSeparator();
  ConsolePrintError("Ping pong test failed");
  return rv;
}

}  // namespace


void CommandToolSelectCredentialAction(CommandToolRun* run) {
  run->action = CommandToolSelectFromMenu(run->text, "\n Manage token credentials:\n\n", kCredentialMenu,
                               sizeof kCredentialMenu / sizeof kCredentialMenu[0]);
  if (run->action == kActionNone) return;
  // The slot is chosen while the action is still the general kActionUnlock; the unlock mode is
  // settled only afterwards.
  run->slot = CommandToolSelectToken(run->text, run->action);
  if (run->slot == 0) {
    run->action = kActionNone;
    return;
  }
  // CommandToolRunAction has no case for kActionUnlock, so it must become one of the two modes
  // here. An abort turns it into kActionNone although the slot is already set.
  if (run->action == kActionUnlock) run->action = SelectUnlockMode(run->text);
}

void CommandToolSelectTokenAction(CommandToolRun* run) {
  run->action =
      CommandToolSelectFromMenu(run->text, "\n Manage token:\n\n", kTokenMenu, sizeof kTokenMenu / sizeof kTokenMenu[0]);
  if (run->action == kActionNone) return;
  // A new token has no slot yet; it needs a model and a label instead. The label is asked for only
  // once there is a model.
  if (run->action == kActionCreate) {
    if (!SelectModel(run) || StrLength(run->model) > 255 || !SelectLabel(run)) run->action = kActionNone;
    return;
  }
  run->slot = CommandToolSelectToken(run->text, run->action);
  if (run->slot == 0) run->action = kActionNone;
}

void CommandToolSelectUtilityAction(CommandToolRun* run) {
  std::vector<CommandToolMenuEntry> entries = UtilityEntries();
  char word[32] = {};
  run->action = kActionNone;
  // The cache test has no menu line and is known only by this word. It is checked before the test
  // for an empty list, so it works even when the menu has nothing to show.
  if (CommandToolGetOption(run->text, "-option", word, sizeof word) && StrCompareNoCase(word, "pingpong cache") == 0) {
    run->action = kActionPingCache;
    return;
  }
  if (entries.empty()) return;
  run->action = CommandToolSelectFromMenu(run->text, "\n Select action:\n\n", entries.data(), static_cast<u32>(entries.size()));
  // Like kActionUnlock, kActionRegister has no case in the dispatcher and must be replaced by its
  // target here.
  if (run->action == kActionRegister) run->action = SelectRegisterTarget(run->text);
}

// Uses the same list as the menu itself, so the two cannot disagree on whether there is anything
// to show.
bool CommandToolUtilityAvailable() { return !UtilityEntries().empty(); }

CK_RV CommandToolRunAction(CommandToolRun* run) {
  switch (run->action) {
    case kActionLoginUser:
      return Login(run->slot, CKU_USER);
    case kActionLoginSo:
      return Login(run->slot, CKU_SO);
    case kActionLogout:
      return Logout(run->slot);
    case kActionChangePin:
      return Change(run->slot, CKU_USER);
    case kActionChangePuk:
      // With this type Change always takes the typed path, even on a token with a PIN pad.
      return Change(run->slot, kUserPuk);
    case kActionChangeSoKey:
      return Change(run->slot, CKU_SO);
    case kActionUnlockPuk:
      return UnlockPuk(run->slot);
    case kActionUnlockChallenge:
      return UnlockChallenge(run->slot);
    case kActionInitialize:
      return Initialize(run->slot);
    case kActionReset:
      return Reset(run->slot);
    case kActionCreate:
      return Create(run);
    case kActionDelete:
      return Delete(run->slot);
    case kActionCounter:
      return UpdateCounter(run->slot);
    case kActionMechanisms:
      return ShowMechanisms(run->slot);
    case kActionListCapi:
      return ListCapi();
    case kActionRegisterDefault:
    case kActionRegisterCsp:
    case kActionRegisterKsp:
      return RegisterCapi(run->action);
    case kActionRemoteState:
      return RemoteState();
    case kActionScsSite:
      // The three SCS actions return CKR_OK whatever ScsCommand came to; the certificate ones hand
      // it PrintScsCertificate to show what it obtains.
      ScsCommand("site", nullptr);
      return CKR_OK;
    case kActionScsRootCa:
      ScsCommand("root-ca", PrintScsCertificate);
      return CKR_OK;
    case kActionScsCertificate:
      ScsCommand("certificate", PrintScsCertificate);
      return CKR_OK;
    case kActionPingCache:
      return PingPong(kPingPongCache);
    case kActionPingPkcs11:
      return PingPong(kPingPongPkcs11);
    default:
      // A code without a case above, kActionNone included, does nothing and counts as success.
      return CKR_OK;
  }
}
