/*
 * Builds the icon's popup menu from the configuration, the tokens and the certificates, and
 * carries out what the user picks. TaskbarWindowProc receives the clicks: a right click leads to
 * TaskbarPopup, and a picked item comes back as a command for TaskbarCommand. The low byte of a
 * command says what to do, and the bytes above it carry list indexes or part of a certificate's
 * hash. Nothing else is kept between menu and command, so the command reads the lists again and
 * has to split and check them just as the menu did.
 */
#include "agent/taskbar/TaskbarMenu.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/service/ServiceControl.h"
#include "agent/service/ServiceHost.h"
#include "agent/taskbar/Taskbar.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/GlobalLockTable.h"
#include "core/HelperTraceSwitch.h"
#include "core/Language.h"
#include "core/Match.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "system/LoadUser32.h"
#include "system/OsWindow.h"
#include "tokens/CertList.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"
#include "winprov/certs/CertificateMover.h"

namespace {

constexpr u32 kWmQueryEndSession = 0x0011;
constexpr u32 kWmLButtonDblClk = 0x0203;
constexpr u32 kWmRButtonDown = 0x0204;
constexpr u32 kExpandLock = 20;
constexpr u32 kMaxLinks = 100;
constexpr u32 kLabelSize = 512;
constexpr i32 kGreyed = -1;
constexpr u32 kDefaultItem = 0x80000000u;
// The non-repudiation bit in the first byte of an X.509 key usage.
constexpr u32 kNonRepudiation = 0x40;

// Menu texts.
constexpr u32 kTextTrace = 1130;
constexpr u32 kTextTraceStart = 1131;
constexpr u32 kTextTraceStop = 1132;
constexpr u32 kTextTraceOpen = 1133;
constexpr u32 kTextTraceClear = 1134;
constexpr u32 kTextExit = 1137;
constexpr u32 kTextAbout = 1138;
constexpr u32 kTextHelp = 1139;
constexpr u32 kTextPause = 1140;
constexpr u32 kTextContinue = 1141;
constexpr u32 kTextRefresh = 1142;
constexpr u32 kTextSupport = 1143;
constexpr u32 kTextAdmin = 1144;
constexpr u32 kTextCertificates = 1145;

// "ModeMenu" bits.
constexpr u32 kMenuAbout = 0x01;
constexpr u32 kMenuExit = 0x02;
constexpr u32 kMenuPause = 0x04;
constexpr u32 kMenuRefresh = 0x08;
constexpr u32 kMenuTokens = 0x10;
constexpr u32 kMenuCertificates = 0x20;
constexpr u32 kMenuTrace = 0x40;

// Empty fields are kept, so "a;;b" gives three fields and "a;" gives two, while an empty text
// gives none. Commands store positions in these lists, so dropping empty fields on one side only
// would run the wrong item.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    fields.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return fields;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A missing key and an empty value both give an empty text. The configuration returns a copy,
// which is freed here.
std::string ConfigText(const char* section, const char* key) {
  CConfig* config = GetConfig();
  if (!config) return "";
  char* value = config->GetStringDup(section, key, nullptr, false);
  ReleaseConfig(config);
  std::string text = value ? value : "";
  std::free(value);
  return text;
}

// The command text of the named entry of section "Action"; empty when none.
std::string ActionCommand(const std::string& name) {
  if (name.empty()) return "";
  std::vector<char> command(kTokenEventCommandMax, 0);
  if (!TokenEventGetAction(name.c_str(), command.data(), kTokenEventCommandMax)) return "";
  return command.data();
}

std::string Text(u32 id) {
  char text[256] = "";
  LanguageObject().GetText(id, text, sizeof text);
  return text;
}

const char* MenuName(u32 id) {
  switch (id) {
    case kTaskbarAbout:
      return "about";
    case kTaskbarTokenView:
      return "view-token";
    case kTaskbarTokenLogon:
      return "logon-token";
    case kTaskbarTokenLogout:
      return "logout-token";
    case kTaskbarHelp:
      return "help";
    case kTaskbarSupport:
      return "support";
    case kTaskbarAdmin:
      return "admin";
    default:
      return nullptr;
  }
}

const char* DefaultAction(u32 id) {
  switch (id) {
    case kTaskbarAbout:
      return "application self -new -dialog about";
    case kTaskbarTokenView:
      return "application self -new -dialog viewtoken -number {token-number}";
    case kTaskbarTokenLogon:
      return "application self -new -dialog enterpin -number {token-number} -force";
    case kTaskbarTokenLogout:
      return "application self -logout -number {token-number}";
    default:
      return nullptr;
  }
}

// The placeholders of the label expanded for the token and certificate;
// false when they cannot be.
bool ExpandLabel(std::string* label, TokenListEntry* token, const CertListEntry* node) {
  char text[kLabelSize];
  // The buffer also holds the terminating zero, so 511 characters is the longest label. On failure
  // the label keeps its old text, which AddCustomMenu relies on.
  if (label->size() >= sizeof text) return false;
  std::strcpy(text, label->c_str());
  IndexLock hold(kExpandLock);
  if (!ExpandVariablesFor(text, sizeof text, token, node, nullptr)) return false;
  *label = text;
  return true;
}

// Owns a popup menu and appends to it. The count is also the next insert position and grows only
// when an insert succeeds, so a failed one leaves no gap. If the menu could not be created, all
// additions do nothing and the count stays 0.
class Menu {
 public:
  Menu() : menu_(OsCreatePopupMenu()) {}
  ~Menu() { OsDestroyPopupMenu(menu_); }
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void Item(i32 id, const std::string& text, void* bitmap = nullptr) {
    if (menu_ && OsInsertMenuItem(menu_, count_, id, text.c_str(), bitmap, nullptr)) ++count_;
  }
  void Separator() {
    if (menu_ && OsInsertMenuItem(menu_, count_, 0, nullptr, nullptr, nullptr)) ++count_;
  }
  // The submenu passes to this menu.
  void Submenu(const std::string& text, Menu* submenu) {
    if (!menu_ || !submenu->menu_) return;
    if (OsInsertMenuItem(menu_, count_, 0, text.c_str(), nullptr, submenu->menu_)) ++count_;
    // Windows destroys submenus together with their parent, so the submenu object gives up its
    // handle and does not destroy it a second time.
    submenu->menu_ = nullptr;
  }
  u32 Count() const { return count_; }
  OsPopupMenu* Handle() const { return menu_; }

 private:
  OsPopupMenu* menu_;
  u32 count_ = 0;
};

// The host's entries with their details, freed at the end of the scope.
struct TokenEntries {
  explicit TokenEntries(CServiceHost* host) {
    if (host) entries = ServiceGetTokenEntries(host, true, false, &count);
  }
  ~TokenEntries() { std::free(entries); }
  TokenEntries(const TokenEntries&) = delete;
  TokenEntries& operator=(const TokenEntries&) = delete;
  // Null without a host, without entries or past the end, so an index taken from a command can be
  // passed unchecked.
  TokenListEntry* At(u32 index) const { return entries && index < count ? &entries[index] : nullptr; }
  TokenListEntry* entries = nullptr;
  u32 count = 0;
};

// Owns the copied certificate list, which is empty without a host. Nodes found in it, such as the
// one from FindForCondition, must not be used after the end of the scope.
struct Certificates {
  explicit Certificates(CServiceHost* host) : list(host ? ServiceCopyCertificates(host) : nullptr) {}
  ~Certificates() { CertListFree(list); }
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;
  CertListEntry* list;
};

bool Der(const CertListEntry* node, u8** der, u32* length) {
  *der = nullptr;
  *length = 0;
  return node && node->certificate && node->certificate->cert.GetData(der, length) == 0 && *der && *length;
}

// The token submenu item applies to the entry for the PIN index: its
// command, "{token-pin-index}" filled in, into *command.
bool ItemApplies(const std::vector<std::string>& fields, TokenListEntry* entry, u32 pinIndex, std::string* command) {
  // The fields are action, label and condition. Both the menu and RunTokenItem come through here,
  // so a picked item is checked again against the token as it is then.
  const std::string action = fields.empty() ? "" : Trimmed(fields[0]);
  if (action.empty()) return true;  // a greyed item for every slot
  const std::string condition = fields.size() > 2 ? Trimmed(fields[2]) : "";
  if (!condition.empty() && !EvaluateCondition(entry, nullptr, condition.c_str())) return false;
  *command = ActionCommand(action);
  if (command->empty()) return false;
  // The main entry needs no index. Its command is returned as it stands, with the placeholder if
  // it has one.
  if (pinIndex == 0) return true;
  const size_t at = command->find("{token-pin-index}");
  // For a further PIN, a command without the placeholder would only repeat the main entry's item,
  // so it is not offered again.
  if (at == std::string::npos) return false;
  // 17 is the length of "{token-pin-index}"; for PIN index 1, "-pin {token-pin-index}" becomes
  // "-pin 1".
  command->replace(at, 17, std::to_string(pinIndex));
  return true;
}

// The entries of one token: the main entry and the consecutive entries with
// its serial number.
u32 SlotsOfToken(const TokenEntries& tokens, u32 index) {
  // With the serial numbers A, A, B, index 0 gives 2 slots and index 2 gives 1. Entries of one
  // token that do not follow each other are not joined.
  u32 slots = 1;
  while (index + slots < tokens.count && tokens.entries[index + slots].present &&
         !std::strcmp(tokens.entries[index + slots].serialNumber, tokens.entries[index].serialNumber))
    ++slots;
  return slots;
}

// Adds an item or a submenu for each token, followed by a separator if there was any token.
// Without an action for viewing a token the whole section is left out.
void AddTokens(CTaskbar* taskbar, Menu* menu, const TokenEntries& tokens) {
  if (!TaskbarHasAction(kTaskbarTokenView)) return;
  const std::vector<std::string> items = Split(ConfigText("Menu", "TaskbarToken"), ';');
  u32 added = 0;
  // The index has 8 bits in the command, hence the limit of 0xFF here and for the items and PINs
  // below.
  for (u32 index = 0; index < tokens.count && index <= 0xFF; ++index) {
    TokenListEntry* entry = &tokens.entries[index];
    // Only main slots get a line in the menu; a token's further slots appear as PINs in its
    // submenu.
    if (entry->slotId != GetMainSlotId(entry->slotId)) continue;
    ++added;
    if (!entry->present || !entry->label[0]) {
      menu->Item(kGreyed, entry->description);
      continue;
    }
    std::string label = entry->label;
    // Cuts what follows the name in parentheses: "Card (PIN 2)" is shown as "Card".
    if (const size_t cut = label.find(" ("); cut != std::string::npos) label.resize(cut);
    if (!entry->serialNumber[0]) {
      menu->Item(kGreyed, label);
      continue;
    }
    Menu submenu;
    const u32 slots = SlotsOfToken(tokens, index);
    for (u32 item = 0; item < items.size() && item <= 0xFF; ++item) {
      const std::vector<std::string> fields = Split(items[item], ',');
      const bool separator = Trimmed(items[item]) == "-";
      // The PINs run inside the item loop, so the variants of one item for different PINs stand
      // next to each other. A separator is added just once, for PIN 0.
      for (u32 pin = 0; pin < slots && pin <= 0xFF; ++pin) {
        if (separator) {
          if (pin == 0) submenu.Separator();
          continue;
        }
        std::string command;
        if (!ItemApplies(fields, &tokens.entries[index + pin], pin, &command)) continue;
        std::string text = fields.size() > 1 ? Trimmed(fields[1]) : "";
        if (!ExpandLabel(&text, &tokens.entries[index + pin], nullptr)) continue;
        if (command.empty()) {
          submenu.Item(kGreyed, text);
          continue;
        }
        // Token index 2, PIN 1 and item 3 give 0x03010200 plus the command in the low byte.
        // RunTokenItem takes it apart in the same way.
        submenu.Item(static_cast<i32>(kTaskbarTokenItem | (index << 8) | (pin << 16) | (item << 24)), text);
      }
    }
    // A token with no fitting item gets a plain line that opens its view, and the unused submenu
    // is destroyed at the end of the scope.
    if (submenu.Count()) menu->Submenu(label, &submenu);
    else menu->Item(static_cast<i32>(kTaskbarTokenView | (index << 8)), label);
  }
  if (added) menu->Separator();
  (void)taskbar;
}

// Lists the certificates that have a friendly name and do not belong to a CA, in a submenu of
// their own. With none to show, the menu gets neither the submenu nor a separator.
void AddCertificates(CTaskbar* taskbar, Menu* menu, const Certificates& certificates) {
  Menu submenu;
  u32 lastSlot = 0;
  bool any = false;
  for (const CertListEntry* node = certificates.list; node; node = node->next) {
    if (!node->certificate || CertificateIsCa(node->certificate)) continue;
    char name[256] = "";
    if (!CspCertificateFriendlyName(node->certificate, name, sizeof name) || !name[0]) continue;
    u8* der = nullptr;
    u32 length = 0;
    Der(node, &der, &length);
    u8 usage = 0;
    // The key usage only chooses the picture. A certificate whose usage cannot be read gets the
    // ordinary one.
    const bool signature = der && CertificateGetKeyUsage(der, length, &usage) && (usage & kNonRepudiation);
    const u32 slot = GetMainSlotId(node->slotId);
    // Separates the certificates of different tokens. Slots of one token share a main slot and
    // stay together as long as they follow each other in the list.
    if (any && slot != lastSlot) submenu.Separator();
    lastSlot = slot;
    any = true;
    // The id comes from the certificate's hash, not from its position, so the right one is found
    // even if the list has changed by the time of the click.
    submenu.Item(static_cast<i32>(TaskbarCertificateId(der, length)), name,
                 taskbar->icons[signature ? kTaskbarBitmapSignature : kTaskbarBitmapOther]);
  }
  if (!any) return;
  menu->Submenu(Text(kTextCertificates), &submenu);
  menu->Separator();
}

// The first certificate for which the condition holds, with its token, else
// the first present token; an empty condition matches without token.
bool FindForCondition(CServiceHost* host, const std::string& condition, const Certificates& certificates,
                      const TokenEntries& tokens, TokenListEntry* token, bool* hasToken, const CertListEntry** node) {
  *hasToken = false;
  *node = nullptr;
  if (condition.empty()) return true;
  for (const CertListEntry* c = certificates.list; c; c = c->next) {
    TokenListEntry entry{};
    // The condition sees the certificate together with its token. A certificate for which no token
    // entry is found is still tried, with a null token.
    const bool found = host && ServiceFindTokenEntry(host, c, &entry);
    if (!EvaluateCondition(found ? &entry : nullptr, c, condition.c_str())) continue;
    *node = c;
    if (found) {
      *token = entry;
      *hasToken = true;
    }
    return true;
  }
  // Reached when no certificate fits. The condition is now evaluated for a token alone, with a
  // null certificate.
  for (u32 i = 0; i < tokens.count; ++i) {
    if (!tokens.entries[i].present) continue;
    if (!EvaluateCondition(&tokens.entries[i], nullptr, condition.c_str())) continue;
    *token = tokens.entries[i];
    *hasToken = true;
    return true;
  }
  return false;
}

void AddLinks(CTaskbar* taskbar, Menu* menu, const Certificates& certificates, const TokenEntries& tokens) {
  const std::vector<std::string> links = Split(ConfigText("Menu", "Taskbar"), ';');
  u32 added = 0;
  // The position n goes into the command, so separators and entries left out below count too.
  // RunLink uses it to index the same list.
  for (u32 n = 0; n < links.size() && n < kMaxLinks; ++n) {
    if (Trimmed(links[n]) == "-") {
      menu->Separator();
      ++added;
      continue;
    }
    // An entry is "action[:condition],label". It is cut at its first comma, so a label may contain
    // commas but a condition may not.
    const size_t comma = links[n].find(',');
    std::string action = Trimmed(links[n].substr(0, comma));
    std::string label = comma == std::string::npos ? "" : Trimmed(links[n].substr(comma + 1));
    std::string condition;
    if (const size_t colon = action.find(':'); colon != std::string::npos) {
      condition = Trimmed(action.substr(colon + 1));
      action = Trimmed(action.substr(0, colon));
    }
    TokenListEntry token{};
    bool hasToken = false;
    const CertListEntry* node = nullptr;
    const bool found = FindForCondition(taskbar->host, condition, certificates, tokens, &token, &hasToken, &node);
    // An entry whose label cannot be expanded is left out, for example when a placeholder finds no
    // value.
    if (!ExpandLabel(&label, hasToken ? &token : nullptr, node)) continue;
    // If the condition fails or the action has no command, the entry is still shown, but greyed.
    const bool enabled = found && !ActionCommand(action).empty();
    menu->Item(enabled ? static_cast<i32>(kTaskbarLink | (n << 8)) : kGreyed, label);
    ++added;
  }
  if (added) menu->Separator();
}

// Clearing and opening the trace are offered only while a trace is active; otherwise the submenu
// holds nothing but the start item.
void AddTrace(Menu* menu) {
  Menu submenu;
  if (IsTraceActiveAnywhere()) {
    submenu.Item(kTaskbarTraceToggle, Text(kTextTraceStop));
    submenu.Separator();
    submenu.Item(kTaskbarTraceClear, Text(kTextTraceClear));
    submenu.Separator();
    submenu.Item(kTaskbarTraceOpen, Text(kTextTraceOpen));
  } else {
    submenu.Item(kTaskbarTraceToggle, Text(kTextTraceStart));
  }
  menu->Submenu(Text(kTextTrace), &submenu);
  menu->Separator();
}

void AddFullMenu(CTaskbar* taskbar, Menu* menu) {
  // One copy of the tokens and certificates serves all sections and is freed on return, before the
  // menu is shown. That works because the items carry only numbers, no pointers.
  TokenEntries tokens(taskbar->host);
  Certificates certificates(taskbar->host);
  if (taskbar->modeMenu & kMenuTokens) AddTokens(taskbar, menu, tokens);
  if (taskbar->modeMenu & kMenuCertificates) AddCertificates(taskbar, menu, certificates);
  AddLinks(taskbar, menu, certificates, tokens);
  if (TaskbarHasAction(kTaskbarAdmin)) {
    menu->Item(kTaskbarAdmin, Text(kTextAdmin));
    menu->Separator();
  }
  if (taskbar->modeMenu & kMenuTrace) AddTrace(menu);
  if (taskbar->modeMenu & kMenuPause) menu->Item(kTaskbarPause, Text(kTextPause));
  if (taskbar->modeMenu & kMenuRefresh) menu->Item(kTaskbarRefreshCommand, Text(kTextRefresh));
  if (taskbar->modeMenu & (kMenuPause | kMenuRefresh)) menu->Separator();
}

// Each item of the "-taskbar" menu: action, label[, "default"].
void AddCustomMenu(CTaskbar* taskbar, Menu* menu) {
  const std::vector<std::string> items = Split(taskbar->customMenu, ';');
  // The ids must fit into the low byte, so items whose id would pass 0xFF are dropped from the end
  // of the menu.
  for (u32 n = 0; n < items.size() && kTaskbarExternFirst + n <= 0xFF; ++n) {
    const std::vector<std::string> fields = Split(items[n], ',');
    std::string label = fields.size() > 1 ? Trimmed(fields[1]) : "";
    ExpandLabel(&label, nullptr, nullptr);  // what cannot be expanded stays
    const bool isDefault = fields.size() > 2 && !strcasecmp(Trimmed(fields[2]).c_str(), "default");
    const u32 id = kTaskbarExternFirst + n;
    menu->Item(static_cast<i32>(isDefault ? id | kDefaultItem : id), label);
  }
}

// The index of the "-taskbar" menu's default item, or -1.
i32 CustomDefault(const CTaskbar* taskbar) {
  const std::vector<std::string> items = Split(taskbar->customMenu ? taskbar->customMenu : "", ';');
  for (u32 n = 0; n < items.size(); ++n) {
    const std::vector<std::string> fields = Split(items[n], ',');
    if (fields.size() > 2 && !strcasecmp(Trimmed(fields[2]).c_str(), "default")) return static_cast<i32>(n);
  }
  return -1;
}

// Runs the action configured or built in for the id, and nothing if it is switched off. A null
// entry runs it without a token.
void RunMenuAction(u32 id, TokenListEntry* entry) {
  char* action = TaskbarGetAction(id);
  if (!action) return;
  TokenEventRunCommand(action, entry, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::free(action);
}

void RunTokenItem(CTaskbar* taskbar, u32 command) {
  TokenEntries tokens(taskbar->host);
  // The reverse of the packing in AddTokens: 0x030102 above the low byte gives index 2, PIN 1 and
  // item 3.
  const u32 index = (command >> 8) & 0xFF;
  const u32 pin = (command >> 16) & 0xFF;
  const u32 item = command >> 24;
  // A token may have been removed while the menu was open, so both the main entry and the PIN's
  // entry must still exist.
  if (!tokens.At(index) || index + pin >= tokens.count) return;
  const std::vector<std::string> items = Split(ConfigText("Menu", "TaskbarToken"), ';');
  if (item >= items.size()) return;
  std::string text;
  TokenListEntry* entry = &tokens.entries[index + pin];
  // An item without an action passes ItemApplies with an empty command, but there is nothing to
  // run.
  if (!ItemApplies(Split(items[item], ','), entry, pin, &text) || text.empty()) return;
  TokenEventRunCommand(text.c_str(), entry, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Computes the id of each certificate again until one equals the whole command. If the certificate
// is gone by now, nothing is shown.
void ShowCertificate(CTaskbar* taskbar, u32 command) {
  Certificates certificates(taskbar->host);
  for (CertListEntry* node = certificates.list; node; node = node->next) {
    u8* der = nullptr;
    u32 length = 0;
    if (!Der(node, &der, &length) || TaskbarCertificateId(der, length) != command) continue;
    CertificateShow(node->certificate);
    return;
  }
}

// Finds the link by its position and splits it as AddLinks did; a change in how entries are
// written has to be made in both.
void RunLink(CTaskbar* taskbar, u32 index) {
  const std::vector<std::string> links = Split(ConfigText("Menu", "Taskbar"), ';');
  if (index >= links.size() || index >= kMaxLinks || Trimmed(links[index]) == "-") return;
  std::string action = Trimmed(links[index].substr(0, links[index].find(',')));
  std::string condition;
  if (const size_t colon = action.find(':'); colon != std::string::npos) {
    condition = Trimmed(action.substr(colon + 1));
    action = Trimmed(action.substr(0, colon));
  }
  TokenEntries tokens(taskbar->host);
  Certificates certificates(taskbar->host);
  TokenListEntry token{};
  bool hasToken = false;
  const CertListEntry* node = nullptr;
  // The condition is evaluated again, so the command gets the token and certificate present now,
  // and nothing runs if it no longer holds.
  if (!FindForCondition(taskbar->host, condition, certificates, tokens, &token, &hasToken, &node)) return;
  const std::string command = ActionCommand(action);
  if (command.empty()) return;
  TokenEventRunCommand(command.c_str(), hasToken ? &token : nullptr, node, nullptr, nullptr, nullptr, nullptr);
}

void PauseOrContinue(CTaskbar* taskbar, bool pause) {
  // Pausing needs token events to be on and continuing needs them off, so repeating either command
  // does nothing.
  if (!taskbar->host || ServiceTokenEventsEnabled(taskbar->host) != pause) return;
  ServiceEnableTokenEvents(taskbar->host, !pause);
  if (pause) CertificateMoverRemoveAll(nullptr);
  else CertificateMoverMoveOnce(nullptr);
  // TaskbarCurrentIcon asks the host for its state, so the icon is drawn after the switch.
  TaskbarShowIcon(taskbar, TaskbarCurrentIcon(taskbar), nullptr);
}

}  // namespace

// Puts part of the certificate's SHA-1 hash into a command. The result is 0 when there is no data
// or the hash fails.
u32 TaskbarCertificateId(const u8* der, u32 length) {
  u8 digest[20];
  u32 size = sizeof digest;
  if (!der || !length || !CertificateGetSha1(der, length, digest, &size) || size < 4) return 0;
  const u32 value = digest[0] | (digest[1] << 8) | (digest[2] << 16) | (static_cast<u32>(digest[3]) << 24);
  // Clears bit 31, which marks default items, and gives the low byte to the command. A hash
  // starting 12 34 56 F8 reads as 0xF8563412 and leaves 0x78563400. 23 bits of the hash remain; if
  // two certificates share them, ShowCertificate takes the first.
  return ((value & 0x7FFFFFFFu) & ~0xFFu) | kTaskbarCertView;
}

const char* TaskbarCommandName(u32 id) {
  static const char* const kNames[] = {nullptr,        "ABOUT",        "REFRESH",     "EXIT",        "TOKEN VIEW",
                                       "TOKEN LOGON",  "TOKEN LOGOUT", "TOKEN VIEW",  "CERT VIEW",   "HELP",
                                       "SUPPORT",      "ADMIN",        "LINK",        "TRACE TOGGLE", "TRACE OPEN",
                                       "TRACE CLEAR",  "PAUSE",        "CONTINUE",    "HIDE ICON",   "SHOW ICON",
                                       "IN PROGRESS"};
  // The names stand in the order of the command ids, so a new id needs its name at the same place
  // in the table.
  if (id >= 1 && id <= kTaskbarInProgress) return kNames[id];
  return "EXTERN";
}

// Looks for the menu name in "ActionList", a list of "name,action" pairs, and falls back to the
// built-in command if it is not there. The first pair with the name decides. The caller frees the
// returned text.
char* TaskbarGetAction(u32 id) {
  const char* name = MenuName(id);
  if (!name) return nullptr;
  for (const std::string& pair : Split(ConfigText("Service Taskbar", "ActionList"), ';')) {
    const size_t comma = pair.find(',');
    if (strcasecmp(Trimmed(pair.substr(0, comma)).c_str(), name) != 0) continue;
    const std::string action = comma == std::string::npos ? "" : Trimmed(pair.substr(comma + 1));
    // An entry with "none" or no action switches the item off: "help,none" returns null here and
    // never reaches the built-in command.
    if (action.empty() || !strcasecmp(action.c_str(), "none")) return nullptr;
    const std::string command = ActionCommand(action);
    // The action may name an entry of section "Action"; if there is none, its text is itself the
    // command.
    return StrDuplicate(command.empty() ? action.c_str() : command.c_str());
  }
  const char* fallback = DefaultAction(id);
  return fallback ? StrDuplicate(fallback) : nullptr;
}

bool TaskbarHasAction(u32 id) {
  char* action = TaskbarGetAction(id);
  std::free(action);
  return action != nullptr;
}

void TaskbarPopup(CTaskbar* taskbar) {
  TraceMessage("Taskbar - TaskbarPopup menu ...");
  LanguageObject().Reload();
  {
    Menu menu;
    // The command line's menu replaces all the sections, and while token events are paused the
    // item to continue is all that remains of them. The common items below follow in each case.
    if (taskbar->customMenu) AddCustomMenu(taskbar, &menu);
    else if (!taskbar->host || ServiceTokenEventsEnabled(taskbar->host)) AddFullMenu(taskbar, &menu);
    else if (taskbar->modeMenu & kMenuPause) {
      menu.Item(kTaskbarContinue, Text(kTextContinue));
      menu.Separator();
    }
    if ((taskbar->modeMenu & kMenuAbout) && TaskbarHasAction(kTaskbarAbout)) {
      // Looks only at the stored setting, without reading the notification area's pixel again;
      // anything but 2 gets the dark picture.
      const bool light = taskbar->logoColor == 2;
      menu.Item(static_cast<i32>(kTaskbarAbout | kDefaultItem), Text(kTextAbout) + " " + ContextGet()->productName,
                taskbar->icons[light ? kTaskbarBitmapAboutLight : kTaskbarBitmapAboutDark]);
    }
    if (TaskbarHasAction(kTaskbarSupport)) menu.Item(kTaskbarSupport, Text(kTextSupport));
    if (TaskbarHasAction(kTaskbarHelp)) menu.Item(kTaskbarHelp, Text(kTextHelp));
    // TaskbarClose refuses an unforced exit while the host has a monitor client, so the item is
    // not offered then.
    if ((taskbar->modeMenu & kMenuExit) && !(taskbar->host && ServiceHasMonitorClient(taskbar->host)))
      menu.Item(kTaskbarExit, Text(kTextExit));
    OsTrackPopupMenu(menu.Handle(), taskbar->window);
  }
  TaskbarShowIcon(taskbar, TaskbarCurrentIcon(taskbar), nullptr);
  TraceMessage("Taskbar - TaskbarPopup menu ... done");
}

// Closes the icon's window and, with a host, the agent's window too. Force, used at the end of the
// session, overrides the refusal. The messages are posted, so the command being handled can finish
// first.
void TaskbarClose(CTaskbar* taskbar, bool force) {
  if (!force && taskbar->host && ServiceHasMonitorClient(taskbar->host)) return;
  CLoadUser32& user = LoadUser32();
  if (taskbar->window) user.PostMessageW(taskbar->window, kWmClose, 0, 0);
  if (taskbar->host) {
    if (void* agent = ServiceFindWindow(nullptr, true)) user.PostMessageW(agent, kWmClose, 0, 0);
  }
}

intptr_t TaskbarCommand(CTaskbar* taskbar, u32 command) {
  // Only the low byte selects the action; the functions that need the rest get the whole command
  // or cut out their index.
  const u32 id = command & 0xFF;
  TraceMessage("Taskbar - Command '%s'", TaskbarCommandName(id));
  switch (id) {
    case kTaskbarAbout:
    case kTaskbarHelp:
    case kTaskbarSupport:
    case kTaskbarAdmin:
      RunMenuAction(id, nullptr);
      break;
    case kTaskbarTokenView:
    case kTaskbarTokenLogon:
    case kTaskbarTokenLogout: {
      TokenEntries tokens(taskbar->host);
      // At gives null for a token that is gone, and the action then runs without a token.
      RunMenuAction(id, tokens.At((command >> 8) & 0xFF));
      break;
    }
    case kTaskbarTokenItem:
      RunTokenItem(taskbar, command);
      break;
    case kTaskbarCertView:
      ShowCertificate(taskbar, command);
      break;
    case kTaskbarRefreshCommand:
      if (taskbar->host) ServiceStartRoundThread(taskbar->host);
      break;
    case kTaskbarExit:
      TaskbarClose(taskbar, false);
      break;
    case kTaskbarLink:
      RunLink(taskbar, (command >> 8) & 0xFF);
      break;
    case kTaskbarTraceToggle:
      HelperTraceToggle();
      break;
    case kTaskbarTraceOpen:
      HelperTraceOpen();
      break;
    case kTaskbarTraceClear:
      HelperTraceClear();
      break;
    case kTaskbarPause:
    case kTaskbarContinue:
      PauseOrContinue(taskbar, id == kTaskbarPause);
      break;
    case kTaskbarHideIcon:
      TaskbarRemoveIcon(taskbar);
      break;
    case kTaskbarShowIconCommand:
      TaskbarShowIcon(taskbar, TaskbarCurrentIcon(taskbar), nullptr);
      break;
    case kTaskbarInProgress:
      // The one command with an answer: whoever sends it instead of posting it learns whether a
      // progress is active.
      return TaskbarProgressActive(taskbar) ? 1 : 0;
    default:
      // The inverse of AddCustomMenu: the distance from kTaskbarExternFirst is the item's position
      // in the menu text. Without such a text, unknown ids are ignored.
      if (id >= kTaskbarExternFirst && taskbar->customMenu)
        RunTokenActionByIndex(taskbar->window, taskbar->customMenu, id - kTaskbarExternFirst);
      break;
  }
  return 0;
}

intptr_t TaskbarWindowProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  CTaskbar* taskbar = TaskbarPublished();
  // Messages that arrive while the window is being created, before the taskbar is published, go to
  // the default procedure.
  if (!taskbar || taskbar->window != window) return OsDefWindowProc(window, message, wparam, lparam);
  switch (message) {
    case kWmQueryEndSession:
      // Only tells the host; the answer to Windows comes from the default procedure below.
      ServiceEndSession(taskbar->host, true);
      break;
    case kWmEndSession:
      TraceMessage("Taskbar - End session (now %s, flags 0x%.8X)", wparam ? "TRUE" : "FALSE",
                   static_cast<u32>(lparam));
      TaskbarClose(taskbar, true);
      ServiceEndSession(taskbar->host, false);
      return 0;
    case kWmCopyData: {
      const auto* copy = reinterpret_cast<const WinCopyData*>(lparam);
      // Kind 0 carries text that is appended to the trace file. The length is passed along, so the
      // text needs no terminating zero. Other kinds go to the default procedure.
      if (copy && copy->kind == 0 && copy->data && copy->length) {
        TraceAppendToFile(static_cast<const char*>(copy->data), copy->length);
        return 0;
      }
      break;
    }
    case kWmCommand:
      return TaskbarCommand(taskbar, static_cast<u32>(wparam));
    case kWmWtsSessionChange:
      ServiceSessionEvent(taskbar->host, static_cast<u32>(wparam), nullptr);
      return 0;
    case kTaskbarCallbackMessage:
      // The low word of lparam holds the mouse message from the icon.
      if ((lparam & 0xFFFF) == kWmRButtonDown) {
        TaskbarPopup(taskbar);
      } else if ((lparam & 0xFFFF) == kWmLButtonDblClk) {
        // A double click runs the item marked "default", or nothing if none is marked. The agent's
        // own icon opens "about" instead.
        if (taskbar->customMenu) {
          const i32 item = CustomDefault(taskbar);
          if (item >= 0) TaskbarCommand(taskbar, kTaskbarExternFirst + static_cast<u32>(item));
        } else {
          TaskbarCommand(taskbar, kTaskbarAbout);
        }
      }
      return 0;
    default:
      break;
  }
  return OsDefWindowProc(window, message, wparam, lparam);
}
