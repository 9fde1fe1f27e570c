/*
 * Keeps a list of process ids per token slot in the configuration store and stops those processes
 * once the slot is gone. The signature hooks add the signing process through NetControlRegister.
 * NetControlRound compares the host's slots with those of the last complete round and passes each
 * missing one to CloseSlot, from where StopList, ShouldStop and Close do the work. The recording
 * programs and the component share only the store, so its ids are checked again before a process
 * is stopped.
 */
#include "agent/service/NetControl.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/HelperProcess.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pkcs11/Session.h"
#include "pki/Certificate.h"
#include "platform/User32.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "system/OsWindow.h"

namespace {

constexpr const char* kSection = "Service NetControl";
constexpr const char* kStore = "NetControl Store";
constexpr const char* kDefaultTabNames = "TabWindowClass;MozillaUIWindowClass;MozillaWindowClass;Chrome_WidgetWin_1";
// Also the buffer size of StoredList, so NetControlRegister keeps what it writes below this
// length.
constexpr u32 kListMax = 1024;
constexpr u32 kFieldMax = 15;
constexpr u8 kDigitalSignature = 0x80;
// 16 bytes of MD5 followed by 20 bytes of SHA-1.
constexpr u32 kTlsDigestPair = 36;
constexpr u32 kAnswerYes = 6;
constexpr u32 kCheckStepMs = 299;
// 30 checks of 299 ms give a program about 9 seconds to close.
constexpr u32 kChecks = 30;
constexpr u32 kTitleKept = 60;
constexpr u32 kTitlePartMax = 50;
// 47 characters and "..." make up the 50 of kTitlePartMax.
constexpr u32 kTitlePartCut = 47;

struct NetControl {
  CServiceHost* host = nullptr;
  bool question = false;
  bool close = false;
  u32 textId = 0;
  std::string classes;
  std::string applications;  // lower case
  std::vector<u32> slots;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Split(const std::string& text, u32 itemMax = 0) { return TextListItems(text, ';', itemMax); }

// A setting of the component's section, else of section "Service".
std::string Setting(CConfig* config, const char* key, const char* fallback, u32 size) {
  std::vector<char> value(size, 0);
  if (config->GetStringCopy(kSection, key, value.data(), size, nullptr) ||
      config->GetStringCopy("Service", key, value.data(), size, nullptr))
    return value.data();
  return fallback;
}

// The first section whose read succeeds decides, whatever the number is; 0 is the result when
// neither has the key.
u32 Number(CConfig* config, const char* key) {
  u32 value = 0;
  if (config->GetDword(kSection, key, &value, nullptr) || config->GetDword("Service", key, &value, nullptr))
    return value;
  return 0;
}

// A text id other than 0 is what turns the question on. The application names are lowered here
// because ShouldStop compares them with plain equality.
void ReadSettings(NetControl* control, CConfig* config) {
  control->textId = Number(config, "AskStringId");
  control->question = control->textId != 0;
  control->close = Number(config, "CloseWindow") != 0;
  control->classes = Setting(config, "TabNames", kDefaultTabNames, 256);
  control->applications = Lower(Setting(config, "LogonApplications", "", kListMax));
}

std::string LogonApplications() {
  CConfig* config = GetConfig();
  if (!config) return {};
  std::string list = Setting(config, "LogonApplications", "", kListMax);
  ReleaseConfig(config);
  return list;
}

// An empty list means that no program is a logon application, so the process check is not asked.
bool IsLogonApplication() {
  const std::string list = LogonApplications();
  return !list.empty() && HelperIsProcessInList(list.c_str());
}

std::string SlotKey(u32 slot) { return "Slot" + std::to_string(slot); }

std::string StoredList(u32 slot) {
  char list[kListMax] = {};
  if (!GetConfigString(kStore, SlotKey(slot).c_str(), list, sizeof list, true)) return {};
  return list;
}

// The keys of the store with their values.
std::vector<std::pair<std::string, std::string>> StoreKeys() {
  // The entries are copied and the configuration is released before returning, so callers can
  // rewrite or delete keys while they walk the result.
  std::vector<std::pair<std::string, std::string>> keys;
  CConfig* config = GetWritableConfig(true);
  if (!config) return keys;
  u32 cursor = 0;
  const char* value = nullptr;
  while (const char* key = config->EnumValues(kStore, &value, &cursor))
    keys.emplace_back(key, value ? value : "");
  ReleaseConfig(config);
  return keys;
}

// "Slot12" gives 12 and the prefix may be in any case; "Slot" alone and "Slot1x" are refused, so
// other keys in the section are left alone.
bool IsSlotKey(const std::string& key, u32* slot) {
  if (key.size() <= 4 || strncasecmp(key.c_str(), "Slot", 4) != 0) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(key.c_str() + 4, &end, 10);
  if (!end || *end) return false;
  *slot = static_cast<u32>(value);
  return true;
}

void CleanStore() {
  for (const auto& [key, value] : StoreKeys()) {
    u32 slot = 0;
    if (!IsSlotKey(key, &slot)) continue;
    // Registering an id again is the cleaning: NetControlRegister refuses an ended process, and
    // for a running one it writes the slot's list back without the ended ones.
    for (const std::string& id : Split(value, kFieldMax)) NetControlRegister(slot, static_cast<u32>(std::strtoul(id.c_str(), nullptr, 10)));
  }
}

// The classes are tried in their configured order and the first one with a window wins.
void* FindWindow(const NetControl* control, u32 processId) {
  for (const std::string& name : Split(control->classes.substr(0, 255))) {
    if (void* window = OsFindProcessWindow(processId, nullptr, name.c_str(), 0)) {
      TraceMessage("NetControl - Found process window class '%s'", name.c_str());
      return window;
    }
  }
  return nullptr;
}

// Whether the process is to be stopped; its display name.
bool ShouldStop(const NetControl* control, u32 processId, std::string* display) {
  // Without configured applications no process is ever stopped, whatever the store holds.
  if (control->applications.empty()) return false;
  char path[kMaxPath] = {};
  if (!OsGetProcessPath(processId, path, sizeof path)) return false;
  const std::string name = Lower(HelperGetFileName(path));
  bool listed = false;
  // The whole file name must be equal, so an entry needs its extension if the program file has
  // one.
  for (const std::string& item : Split(control->applications)) listed = listed || item == name;
  if (!listed) return false;
  // Another user's process, or an id taken over by another program, is
  // never stopped on the word of the store.
  if (!OsIsProcessOfCurrentUser(processId)) {
    TraceMessage("NetControl - Process %u of another user not stopped", processId);
    return false;
  }
  *display = name;
  // The window title serves only the question; without a question, window or title the file name
  // stays as the display name.
  if (control->question) {
    if (void* window = FindWindow(control, processId)) {
      char title[512] = {};
      if (OsGetWindowText(window, title, sizeof title)) *display = NetControlShortTitle(title);
    }
  }
  TraceMessage("NetControl - Should stop process %u '%s' '%s'", processId, name.c_str(), display->c_str());
  return true;
}

// Asks the window to close if so configured, and terminates the process if that did not end it.
// With CloseWindow off, or no window found, termination comes at once.
void Close(const NetControl* control, u32 processId) {
  bool closed = false;
  if (control->close) {
    void* window = FindWindow(control, processId);
    if (!window) {
      TraceMessage("NetControl - Process main window not found");
    } else {
      OsSendWindowMessage(window, kWmClose, 0, 0, true);
      bool gone = false;
      for (u32 check = 1; check <= kChecks; ++check) {
        OsSleep(kCheckStepMs);
        if (!OsIsProcessRunning(processId)) {
          closed = true;
          break;
        }
        // The close message is repeated after about 3 and 6 seconds, for a program that did not
        // act on the first one.
        if (check == 10 || check == 20) {
          // The window is searched anew since the first may be gone by now. With none left there
          // is nothing to ask, so the wait ends and the termination below takes over.
          window = FindWindow(control, processId);
          if (!window) {
            gone = true;
            break;
          }
          OsSendWindowMessage(window, kWmClose, 0, 0, true);
        }
      }
      (void)gone;
      TraceMessage("NetControl - Close process main window %s", closed ? "OK" : "FAILED");
    }
  }
  // The process is checked once more because it may have ended after the last look.
  if (!closed && OsIsProcessRunning(processId)) {
    const bool ok = OsTerminateProcess(processId);
    TraceMessage("NetControl - Terminate process %s", ok ? "OK" : "FAILED");
  }
}

void StopList(const NetControl* control, const std::string& list) {
  std::vector<std::string> ids = Split(list, kFieldMax);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const u32 processId = static_cast<u32>(std::strtoul(it->c_str(), nullptr, 10));
    std::string display;
    // Text that is not a number reads as 0 and is skipped.
    if (!processId || !ShouldStop(control, processId, &display)) continue;
    // Any other answer spares this one process, and the loop goes on with the next id.
    if (control->question && DlgQuestion(nullptr, control->textId, display.c_str()) != kAnswerYes) continue;
    Close(control, processId);
  }
}

// Slot -1: every slot.
void CloseSlot(const NetControl* control, i64 slot) {
  for (const auto& [key, value] : StoreKeys()) {
    u32 keySlot = 0;
    if (!IsSlotKey(key, &keySlot) || value.empty()) continue;
    // The sign is tested first, so that -1 is not compared as a slot number.
    if (slot >= 0 && keySlot != static_cast<u32>(slot)) continue;
    StopList(control, value);
    // The key goes whatever became of its programs, so a declined question is not asked again for
    // this record.
    DeleteConfigValue(kStore, key.c_str(), true);
  }
}

// The tool command has no host and gets an empty list. The id array belongs to the caller and is
// freed after the copy.
std::vector<u32> HostSlots(CServiceHost* host) {
  std::vector<u32> slots;
  if (!host) return slots;
  u32 count = 0;
  u32* ids = ServiceGetSlotIds(host, &count);
  if (ids) slots.assign(ids, ids + count);
  std::free(ids);
  return slots;
}

NetControl* Make(CServiceHost* host, CConfig* config) {
  auto* control = new NetControl;
  control->host = host;
  control->slots = HostSlots(host);
  CConfig* shared = config ? config : GetConfig();
  if (shared) ReadSettings(control, shared);
  // Only a configuration fetched here is released; one passed in stays with the caller.
  if (shared && !config) ReleaseConfig(shared);
  CleanStore();
  DeleteConfigValue(kStore, nullptr, true);
  TraceMessage("NetControl - AskStringId       %u", control->textId);
  TraceMessage("NetControl - CloseWindow       %s", control->close ? "ON" : "OFF");
  TraceMessage("NetControl - LogonApplications '%s'", control->applications.c_str());
  TraceMessage("NetControl - TabNames          '%s'", control->classes.c_str());
  return control;
}

u32 RunCommand(void*, const char*, const char* rest) { return NetControlCommand(rest); }

void* Create(CServiceHost* host, CConfig* config) { return NetControlStart(host, config); }

const ServiceComponentCalls kCalls = {Create, nullptr, NetControlFree, NetControlRound, nullptr, nullptr};

[[maybe_unused]] const bool g_registered =
    (ServiceRegisterComponent(kComponentNetControl, &kCalls), CommandRegister("-netcontrol ", RunCommand), true);

}  // namespace

bool NetControlIsClientAuthentication(const u8* data, u32 dataLength, u32 signatureLength) {
  if (!data) return false;
  if (dataLength == kTlsDigestPair) return true;
  // A padded block is exactly as long as the signature. The minimum of 41 bytes puts the separator
  // at index 3 or later, so it cannot overlap the three leading bytes tested below.
  if (dataLength <= kTlsDigestPair + 4 || dataLength != signatureLength) return false;
  // For a 256-byte signature this is 218: the last padding byte is at 218, the zero at 219, and
  // the 36 digest bytes fill 220 to 255.
  const u32 separator = dataLength - kTlsDigestPair - 2;
  return data[0] == 0x00 && data[1] == 0x01 && data[2] == 0xFF && data[separator] == 0xFF &&
         data[separator + 1] == 0x00;
}

std::string NetControlShortTitle(const char* title) {
  std::string text = title ? title : "";
  if (text.size() <= kTitleKept) return text;
  // The last " - " is taken as the border between page and program name, so dashes inside the page
  // title stay with the page.
  const size_t separator = text.rfind(" - ");
  if (separator == std::string::npos) return text.substr(0, kTitlePartCut) + "...";
  std::string page = text.substr(0, separator);
  if (page.size() > kTitlePartMax) page = page.substr(0, kTitlePartCut) + "...";
  // The three skipped characters are the separator; the question shows the program name on a line
  // of its own.
  return page + "\n" + text.substr(separator + 3);
}

// Puts the process at the front of the slot's list and rewrites the rest without duplicates and
// ended processes. Slot 0 is refused, as is a process that is not running.
bool NetControlRegister(u32 slot, u32 processId) {
  if (!ServiceIsClientComponent(kComponentNetControl) || slot == 0) return false;
  if (!processId) processId = OsGetCurrentProcessId();
  if (!OsIsProcessRunning(processId)) return false;
  std::string list = std::to_string(processId);
  for (const std::string& id : Split(StoredList(slot), kFieldMax)) {
    const u32 other = static_cast<u32>(std::strtoul(id.c_str(), nullptr, 10));
    if (!other || other == processId || !OsIsProcessRunning(other)) continue;
    const std::string longer = list + ";" + std::to_string(other);
    // The list ends at 1023 characters, which leaves room for the terminator in StoredList's
    // buffer. What no longer fits is dropped from the back, away from the newest entry.
    if (longer.size() >= kListMax) break;
    list = longer;
  }
  if (!SetConfigValue(kStore, SlotKey(slot).c_str(), list.c_str(), true)) return false;
  TraceMessage("NetControl - Monitor slot %u updated (process list: %s)", slot, list.c_str());
  return true;
}

void NetControlOnSignature(u32 slot, const u8* certificate, u32 certificateLength, const u8* data, u32 dataLength,
                           u32 signatureLength) {
  if (!ServiceIsClientComponent(kComponentNetControl)) return;
  u8 usage = 0;
  // A certificate whose key usage cannot be read, or lacks digital signature, records nothing.
  if (!CertificateGetKeyUsage(certificate, certificateLength, &usage) || !(usage & kDigitalSignature)) return;
  if (IsLogonApplication() || NetControlIsClientAuthentication(data, dataLength, signatureLength))
    NetControlRegister(slot, 0);
}

void NetControlOnSessionSignature(CSession* session, const u8*, u32, u32) {
  // This path does not look at the signed data: only a listed logon application is recorded, never
  // a program recognised by the TLS shape alone.
  if (!session || !ServiceIsClientComponent(kComponentNetControl) || !IsLogonApplication()) return;
  if (session->GetEngineKeyUsage() & kDigitalSignature) NetControlRegister(session->GetSlotId(), 0);
}

void* NetControlStart(CServiceHost* host, CConfig* config) { return Make(host, config); }

void NetControlRound(void* component, bool complete) {
  auto* control = static_cast<NetControl*>(component);
  // An incomplete round changes nothing. The remembered slots stay, so a token that left meanwhile
  // is still noticed in the next complete round.
  if (!control || !complete) return;
  CleanStore();
  const std::vector<u32> current = HostSlots(control->host);
  // With slots 1 and 2 remembered and only 2 present now, slot 1 is closed. A new slot needs no
  // action and is just remembered below.
  for (u32 slot : control->slots) {
    bool present = false;
    for (u32 now : current) present = present || now == slot;
    if (!present) CloseSlot(control, slot);
  }
  control->slots = current;
}

void NetControlFree(void* component) { delete static_cast<NetControl*>(component); }

// Works on a temporary component without a host, so the slots come from the command text alone.
// Null or an unknown word fails.
u32 NetControlCommand(const char* text) {
  if (!text) return kCommandFailed;
  NetControl* control = Make(nullptr, nullptr);
  u32 result = 0;
  if (std::strncmp(text, "remove ", 7) == 0) {
    CloseSlot(control, std::strtoul(text + 7, nullptr, 10));
  } else if (std::strncmp(text, "stop ", 5) == 0) {
    StopList(control, text + 5);
  } else if (std::strncmp(text, "find ", 5) == 0) {
    const u32 processId = static_cast<u32>(std::strtoul(text + 5, nullptr, 10));
    char path[kMaxPath] = {};
    OsGetProcessPath(processId, path, sizeof path);
    TraceMessage("NetControl - Application '%s'", path);
    // This text stays in place when the process has no window of the configured classes.
    char title[512] = "[not found]";
    if (void* window = FindWindow(control, processId)) OsGetWindowText(window, title, sizeof title);
    TraceMessage("NetControl - Main window '%s'", title);
  } else {
    result = kCommandFailed;
  }
  NetControlFree(control);
  return result;
}
