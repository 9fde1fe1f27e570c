/*
 * Writes the product's uninstall entry in the machine registry and manages shell links below the
 * common Programs folder. Links come from two sources, the configured start menu list and the
 * options of a single link command, and both end in SetupCreateLink, which builds the link through
 * COM. Removal works on whole folders, and the start menu is rebuilt from nothing each time.
 * Folder texts are closed with '/' before a name is added, and an empty text stands for a start
 * menu folder that could not be found.
 */
#include "admin/SetupLinks.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperText.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/Trace.h"
#include "platform/ComInterfaces.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/LoadOle32.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsPath.h"
#include "system/Registry.h"
#include "tokens/TokenEvent.h"

namespace {

constexpr u32 kPathRoom = 1040;
constexpr size_t kLinkPathMax = 260;
constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool SetText(const std::string& key, const char* name, const std::string& value) {
  return RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), name, kWinRegSz, value.c_str(),
                          static_cast<u32>(value.size() + 1)) == 0;
}

std::string WithSeparator(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// Each half of the byte is one decimal digit: 0x12 gives 1 * 10 + 2 = 12.
u32 Bcd(u32 byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

// The product's folder in the common Programs folder.
std::string StartMenuFolder() {
  ProcessContext* ctx = ContextGet();
  char folder[kPathRoom] = {};
  if (!ctx || !OsGetFolderPath(kCsidlCommonPrograms, folder, sizeof folder) || !folder[0]) return std::string();
  return WithSeparator(folder) + ctx->productName + "/";
}

std::string HostProgram(const char* folder) {
  ProcessContext* ctx = ContextGet();
  return ctx ? WithSeparator(OsNativePath(folder)) + ctx->hostProgramName : std::string();
}

// Refuses an empty text and a bare "/", so that neither reaches the delete. A folder that is
// already gone counts as removed.
bool RemoveFolder(const std::string& folder) {
  return folder.size() > 1 && (!HelperPathExists(folder.c_str()) || HelperDeletePath(folder.c_str()));
}

// A "folder/link" name of the common Programs folder: the folder and the
// link path.
bool LinkName(const std::string& name, std::string* folder, std::string* link) {
  // For "Tools/View" the folder is "Tools/" below Programs and the link is "View" plus the suffix
  // in it. ".." is refused anywhere in the name, since the folder is later created or deleted
  // whole.
  const size_t slash = name.find('/');
  char programs[kPathRoom] = {};
  if (slash == std::string::npos || slash == 0 || name.find("..") != std::string::npos ||
      !OsGetFolderPath(kCsidlCommonPrograms, programs, sizeof programs))
    return false;
  *folder = WithSeparator(programs) + name.substr(0, slash) + "/";
  *link = *folder + name.substr(slash + 1) + kSetupLinkSuffix;
  // A name that ends at the slash names no link. The outputs are filled even then and count only
  // when this is true.
  return slash + 1 < name.size() && link->size() < kLinkPathMax;
}

}  // namespace

std::string SetupPublisher() {
  ProcessContext* ctx = ContextGet();
  std::string maker = ctx ? ctx->companyName : "";
  const size_t oem = maker.find(", OEM ");
  if (oem != std::string::npos) {
    // Skips the word behind the marker: "A, OEM 7 B" gives "B", and with no further blank the
    // publisher is empty.
    const size_t blank = maker.find(' ', oem + 6);
    maker = blank == std::string::npos ? std::string() : maker.substr(blank + 1);
  }
  return maker.substr(0, 255);
}

u32 SetupEstimateSize(const char* folder) {
  struct Walk {
    u32 sum = 0;
    static void Folder(void* raw, const char* path) {
      // Folder passes itself as the callback for subfolders, which makes the walk recursive; raw
      // carries the Walk with the sum through it.
      OsEnumDirectory(path, "*", raw, Folder, File);
    }
    static void File(void* raw, const char* path) {
      const std::string name = path;
      const size_t dot = name.rfind('.');
      const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
      OsFileInfo info{};
      // Extensions count as written: "X.EXE" is no program here.
      if ((extension == ".exe" || extension == ".dll" || extension == ".so") && OsGetFileInfo(path, &info) &&
          !info.directory)
        static_cast<Walk*>(raw)->sum += static_cast<u32>(info.size);
    }
  } walk;
  if (folder && folder[0]) Walk::Folder(&walk, OsNativePath(folder).c_str());
  // Rounds to the nearest KB: 1535 bytes give 1, 1536 give 2.
  return (walk.sum + 512) / 1024;
}

bool SetupUninstallEntry(bool install, const char* folder, CConfig* config) {
  ProcessContext* ctx = ContextGet();
  TraceMessage("Setup - Update registry ...");
  bool ok = ctx && ctx->key[0];
  const std::string key = ok ? std::string(kUninstallKey) + ctx->key : std::string();
  if (ok && !install) {
    if (RegistryKeyExists(kWinHkeyLocalMachine, key.c_str())) RegistryDeleteKey(kWinHkeyLocalMachine, key.c_str());
  } else if (ok) {
    const std::string base = WithSeparator(OsNativePath(folder ? folder : ""));
    char support[kPathRoom] = {};
    if (config) config->GetStringCopy("Install", "ContactSupport", support, sizeof support, nullptr);
    char version[32] = {};
    HelperFormatVersion(4, true, version, sizeof version);
    const std::string program = HostProgram(base.c_str());
    // The uninstall string is a command line, so a blank in the path would split the program's
    // name without quotes. The icon below keeps the plain path.
    const std::string quoted = program.find(' ') != std::string::npos ? "\"" + program + "\"" : program;
    SetText(key, "DisplayName", ctx->productTitle[0] ? ctx->productTitle : ctx->productName);
    SetText(key, "DisplayVersion", version);
    RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "EstimatedSize", SetupEstimateSize(base.c_str()));
    SetText(key, "InstallLocation", base);
    SetText(key, "HelpLink", support);
    SetText(key, "Publisher", SetupPublisher());
    SetText(key, "UninstallString", quoted + " -uninstall");
    // The product version's first two parts, one binary-coded byte each.
    RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "VersionMajor", Bcd(ctx->version >> 24 & 0xFF));
    RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "VersionMinor", Bcd(ctx->version >> 16 & 0xFF));
    SetText(key, "DisplayIcon", program + ",0");
  }
  TraceMessage("Setup - Update registry ... %s", ok ? "OK" : "FAILED");
  return ok;
}

bool SetupCreateLink(const char* target, const char* arguments, const char* icon, i32 iconIndex,
                     const char* linkPath) {
  if (!target || !linkPath) return false;
  if (OsFileExists(linkPath)) OsDeleteFile(linkPath);
  CLoadOle32& ole = LoadOle32();
  // Zero or above counts as success, which covers COM being initialised on this thread already;
  // that case needs its CoUninitialize too, so the outcome is kept apart from ok.
  bool ok = ole.CoInitialize(nullptr) >= 0;
  const bool initialised = ok;
  WinShellLinkW* link = nullptr;
  ok = ok && ole.CoCreateInstance(&kClsidShellLink, nullptr, 1, &kIidShellLinkW, reinterpret_cast<void**>(&link)) ==
                 0 &&
       link;
  WinPersistFile* file = nullptr;
  if (ok) {
    // The chain stops at the first failure, so Save runs only on a link with its target, arguments
    // and icon set and its file interface at hand.
    ok = link->SetPath(PlatformToUtf16(target).c_str()) == 0 &&
         link->SetArguments(PlatformToUtf16(arguments ? arguments : "").c_str()) == 0 &&
         link->SetIconLocation(PlatformToUtf16(icon ? icon : "").c_str(), iconIndex) == 0 &&
         link->QueryInterface(&kIidPersistFile, reinterpret_cast<void**>(&file)) == 0 && file &&
         file->Save(PlatformToUtf16(linkPath).c_str(), 1) == 0;
  }
  // The interfaces go before CoUninitialize, which may unload the code behind them.
  if (file) file->Release();
  if (link) link->Release();
  if (initialised) ole.CoUninitialize();
  TraceMessage("Helper - Link '%s' install %s", linkPath, ok ? "OK" : "FAILED");
  return ok;
}

bool SetupCreateShortcuts(CConfig* config, const char* folder) {
  const std::string menu = StartMenuFolder();
  if (!config || !folder || menu.empty()) return false;
  const std::string target = HostProgram(folder);
  RemoveFolder(menu);
  // The list reads "action,name;action,name". An empty entry ends it, so in "a,b;;c,d" the last
  // pair is not reached; an entry without a comma is only skipped.
  char* entries = config->GetStringDup("Menu", "Start", nullptr, false);
  u32 made = 0;
  bool stopped = false;
  for (const char* at = entries ? entries : ""; *at && !stopped;) {
    const char* end = std::strchr(at, ';');
    const std::string entry = end ? std::string(at, end) : std::string(at);
    at = end ? end + 1 : at + entry.size();
    if (entry.empty()) break;
    const size_t comma = entry.find(',');
    if (comma == std::string::npos) continue;
    char action[kPathRoom] = {};
    // Only actions that resolve to "self ..." become links; the text behind these five characters
    // is the argument line for the host program.
    if (!TokenEventGetAction(entry.substr(0, comma).c_str(), action, sizeof action) ||
        std::strncmp(action, "self ", 5) != 0)
      continue;
    char name[kPathRoom] = {};
    const std::string linkName = entry.substr(comma + 1);
    if (linkName.size() >= sizeof name) continue;
    // The copy gives ExpandVariables room to work in place. A '/' in the result would name a
    // subfolder, so such an entry is skipped.
    std::memcpy(name, linkName.c_str(), linkName.size() + 1);
    if (!ExpandVariables(name, sizeof name) || !name[0] || std::strchr(name, '/')) continue;
    const std::string link = menu + name + kSetupLinkSuffix;
    if (link.size() >= kLinkPathMax) continue;
    // The folder is made when the first usable entry turns up; without it no link can be saved, so
    // the loop stops.
    if (made == 0 && !OsCreateFolderPath(menu.c_str(), 0755)) {
      stopped = true;
      break;
    }
    if (SetupCreateLink(target.c_str(), action + 5, target.c_str(), 0, link.c_str())) ++made;
  }
  std::free(entries);
  if (made == 0) RemoveFolder(menu);
  return made > 0;
}

bool SetupShortcutsCommand() {
  CConfig* config = GetConfig();
  char folder[kPathRoom] = {};
  const bool ok = config && OsGetInstallDirectory(folder, sizeof folder) && SetupCreateShortcuts(config, folder);
  if (config) ReleaseConfig(config);
  return ok;
}

bool SetupDeleteShortcuts() {
  const std::string menu = StartMenuFolder();
  return !menu.empty() && RemoveFolder(menu);
}

bool SetupLinkCreate(const char* options) {
  char name[130] = {};
  char app[kPathRoom] = {};
  char cmd[kPathRoom] = {};
  // "-app" and "-cmd" are read with a limit of 260 although the buffers are larger; the spare room
  // lets HelperExpandPath lengthen app in place.
  if (!HelperGetOption(options, "-name", name, sizeof name) || !ExpandVariables(name, sizeof name) ||
      !HelperGetOption(options, "-app", app, 260) || !app[0] || !HelperGetOption(options, "-cmd", cmd, 260))
    return false;
  if (!HelperExpandPath(app, sizeof app)) return false;
  std::string folder, link;
  if (!LinkName(name, &folder, &link) || !OsCreateFolderPath(folder.c_str(), 0755)) return false;
  const std::string program = OsNativePath(app);
  return SetupCreateLink(program.c_str(), cmd, program.c_str(), 0, link.c_str());
}

// The whole folder of the name goes, with any other links in it: "Tools/View" removes "Tools".
bool SetupLinkDelete(const char* options) {
  char name[130] = {};
  std::string folder, link;
  if (!HelperGetOption(options, "-name", name, sizeof name) || !LinkName(name, &folder, &link)) return false;
  return RemoveFolder(folder);
}
