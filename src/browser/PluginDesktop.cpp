// The plug-in object's desktop methods and configuration values: the
// message box and file dialogs, viewing and exporting files, the configured
// actions, the trace switches, wiping the user's data folder, reading and
// writing configuration values by "Config:section:key", cache entries and
// the protected password.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "browser/Plugin.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/HelperTraceSwitch.h"
#include "core/HelperView.h"
#include "core/Language.h"
#include "core/Memory.h"
#include "core/PathMacro.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "rpc/Communication.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/OsWindow.h"
#include "system/Protect.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kCancelled = 2;
constexpr u32 kInformation = 64;
constexpr u32 kMaxValue = 262144;
constexpr u32 kMaxFileName = 260;
constexpr u32 kMaxFileType = 16;
constexpr u32 kMaxTempFolder = 212;
constexpr u32 kMaxParents = 64;
constexpr u32 kProtectedSize = 1024;
constexpr u32 kDialogFolder = 1, kDialogOpen = 2, kDialogSave = 4;

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

// The length test comes first because the offset of the tail would wrap around for a text shorter
// than the suffix.
bool EndsNoCase(const std::string& text, const char* suffix) {
  const size_t m = std::strlen(suffix);
  return text.size() >= m && StrCompareNoCase(text.c_str() + text.size() - m, suffix) == 0;
}

enum class ConfigKind { kNone, kBoth, kLocal, kGlobal };

// "Config:", "ConfigLocal:" or "ConfigGlobal:", then the URL-coded section,
// ':' and the key; without the second ':' the rest names a data entry.
ConfigKind SplitConfigName(const char* name, std::string* section, std::string* key, bool* data) {
  ConfigKind kind = ConfigKind::kNone;
  const char* rest = nullptr;
  if (StartsNoCase(name, "Config:")) {
    kind = ConfigKind::kBoth;
    rest = name + 7;
  } else if (StartsNoCase(name, "ConfigLocal:")) {
    kind = ConfigKind::kLocal;
    rest = name + 12;
  } else if (StartsNoCase(name, "ConfigGlobal:")) {
    kind = ConfigKind::kGlobal;
    rest = name + 13;
  } else {
    return kind;
  }
  // The first colon divides, so a key may hold colons while a section must carry them URL-coded.
  // "Config:Plugin:FindParentWindow" gives section "Plugin" and key "FindParentWindow";
  // "ConfigLocal:Seal" has no second colon and gives the data entry "Seal" with an empty section.
  const char* colon = std::strchr(rest, ':');
  *data = colon == nullptr;
  if (*data) {
    *key = rest;
    section->clear();
    return kind;
  }
  char* decoded = nullptr;
  const std::string raw(rest, colon);
  const u32 n = UrlDecode(&decoded, raw.c_str());
  *section = decoded ? std::string(decoded, n) : raw;
  std::free(decoded);
  *key = colon + 1;
  return kind;
}

// An empty stored value counts as not found, which lets GetConfigValue go on from the local to the
// main configuration. A data entry is looked up by its key alone and comes back as Base64.
bool ReadConfigValue(bool main, const std::string& section, const std::string& key, bool data, std::string* value) {
  CConfig* config = AcquireConfig(main, false);
  if (!config) return false;
  std::vector<char> buffer(kMaxValue, '\0');
  const bool found = data ? config->GetDataBase64(key.c_str(), buffer.data(), kMaxValue)
                          : config->GetStringCopy(section.c_str(), key.c_str(), buffer.data(), kMaxValue, nullptr);
  ReleaseConfig(config);
  if (!found || !buffer[0]) return false;
  *value = buffer.data();
  return true;
}

}  // namespace

// This process's window, else the window of the nearest parent process
// that is trusted at "full"; none unless the configuration asks for it.
void* CPlugin::GetParentWindow(u32 processId) {
  CConfig* config = GetConfig();
  if (!config) return nullptr;
  void* window = nullptr;
  if (config->GetBoolDefault("Plugin", "FindParentWindow", false)) {
    // A process id of 0 means this process, whose own window is tried before any parent and needs
    // no trust level.
    u32 process = processId ? processId : OsGetCurrentProcessId();
    char path[kMaxPath] = "";
    window = OsFindProcessWindow(process, nullptr, nullptr, 0);
    // Climbs one parent at a time. A parent whose path can't be read or whose level is not full is
    // passed over, and the climb goes on above it. The first trusted parent ends the search even
    // if it has no window. The depth limit stops the loop should the parent ids ever form a
    // circle.
    for (u32 depth = 0; !window && depth < kMaxParents; ++depth) {
      process = OsGetParentProcessId(process);
      if (process == 0) break;
      bool found = false;
      if (!OsGetProcessPath(process, path, sizeof path) ||
          FindApplicationLevel(config, path, &found) != kPlgFull || !found)
        continue;
      window = OsFindProcessWindow(process, path, nullptr, 0);
      break;
    }
    if (window) {
      // Read again because the path is still empty when this process's own window was found
      // without entering the loop.
      if (!OsGetProcessPath(process, path, sizeof path)) path[0] = '\0';
      TraceMessage("Plg - Use main window from '%s' (%u)", path, process);
    }
  }
  ReleaseConfig(config);
  return window;
}

// A message is shown once: its text and type are cleared afterwards, so both must be set again for
// the next one. Without a text no box appears and the answer is that of a cancelled one. A type of
// 0 stands for the information box.
u32 CPlugin::ShowMessage() {
  if (messageText_.empty()) return kCancelled;
  const u32 answer =
      DlgMessageBox(GetParentWindow(0), messageText_.c_str(), messageType_ ? messageType_ : kInformation, true);
  messageType_ = 0;
  messageText_.clear();
  return answer;
}

// "BrowseFolder", "OpenFile" and "SaveFile": the chosen path becomes the
// file name of every face; an opened file is the input data, a saved one
// gets the output.
u32 CPlugin::BrowseFile(bool file, bool open) {
  // Clearing a string leaves its bytes in the buffer, so they are wiped first. From here until the
  // end path_ is empty, and so it stays when the dialog is cancelled or fails.
  SecureWipe(path_.data(), static_cast<u32>(path_.size()));
  path_.clear();
  if (browseInfo_.empty()) return kFailed;
  std::string fields[4];
  size_t at = 0;
  // Splits at the first three semicolons; the fourth field takes all the rest, so a title may
  // contain semicolons. ";*.txt;txt;Open a;b" gives the filter "*.txt", the extension "txt" and
  // the title "Open a;b". Fields that are missing stay empty.
  for (u32 i = 0; i < 4; ++i) {
    const size_t end = i < 3 ? browseInfo_.find(';', at) : std::string::npos;
    fields[i] = browseInfo_.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const std::string& filter = fields[1];
  const std::string extension = fields[2].substr(0, 7);
  const std::string& title = fields[3];
  char chosen[kMaxPath] = "";
  const std::string& initial = RegUtilFileName();
  // The current file name is offered as the starting choice, copied with its terminator. A name of
  // 260 bytes or more is not offered, and a folder dialog starts with nothing.
  if (file && initial.size() < kMaxFileName) std::memcpy(chosen, initial.c_str(), initial.size() + 1);
  const u32 kind = !file ? kDialogFolder : open ? kDialogOpen : kDialogSave;
  if (!OsFileDialog(GetParentWindow(0), nullptr, title.c_str(), kind, file ? filter.c_str() : nullptr,
                    file ? extension.c_str() : nullptr, chosen, sizeof chosen) ||
      !chosen[0])
    return kFailed;
  if (file) {
    // Straight to every face: a path is no page value to decode or check.
    ObjectSetProperty("FileName", chosen);
    SignerSetProperty("FileName", chosen);
    RegUtilSetProperty("FileName", chosen);
    if (open) {
      LoadData(true);
    } else {
      SaveData(true);
    }
  }
  path_ = chosen;
  return 0;
}

namespace {

// Shows the file only with a viewer that the configuration names for its
// kind: a file of another kind is never handed to the shell.
void ViewWithConfiguredViewer(const char* path) {
  char command[1024] = "";
  // Two different refusals: a file that may not be viewed ends here silently, while one that is
  // allowed but has no viewer command leaves a trace.
  if (!HelperIsViewAllowed(path, command, sizeof command)) return;
  if (!command[0]) {
    TraceMessage("Plugin - No viewer configured for '%s'", path);
    return;
  }
  HelperViewFile(path);
}

// The type becomes the suffix of a temporary file's name. Admitting just 1 to 16 letters and
// digits keeps separators and further dots out of that path.
bool IsFileType(const std::string& type) {
  if (type.empty() || type.size() > kMaxFileType) return false;
  for (char c : type) {
    // The cast is needed because isalnum is undefined for the negative values a plain char may
    // have.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// A named file takes precedence; otherwise the input data is written to a temporary file, which
// needs a valid file type. The result is 0 in every case, so a caller can't tell from it whether
// anything was shown.
u32 CPlugin::View() {
  const std::string& file = RegUtilFileName();
  if (!file.empty()) {
    ViewWithConfiguredViewer(file.c_str());
    return 0;
  }
  const std::string type = RegUtilFileType();
  if (!IsFileType(type) || !HasInputData()) return 0;
  char folder[kMaxPath] = "";
  if (!HelperGetUserTempPath(true, folder, sizeof folder) || std::strlen(folder) > kMaxTempFolder) return 0;
  // A fresh file of our own: never one that another user put there.
  char path[kMaxPath] = "";
  const std::string prefix = std::string("~") + ContextGetKey();
  const std::string suffix = "." + type;
  if (!OsMakeTempFile(folder, prefix.c_str(), suffix.c_str(), path, sizeof path)) return 0;
  const std::string& data = InputData();
  // The viewer starts only after the whole content has been written.
  if (HelperWriteFile(reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size()), path))
    ViewWithConfiguredViewer(path);
  return 0;
}

u32 CPlugin::Action() {
  const std::string& names = NameList();
  // The selected certificate fills the actions' certificate placeholders.
  if (!names.empty()) DlgRunActions(names.c_str(), signerSlot_, Selected(), nullptr, nullptr);
  return 0;
}

u32 CPlugin::EnableTrace(bool on) {
  const std::string& connection = RegUtilFileName();
  // The file name property serves as the connection text here. It is passed on only when tracing
  // is being switched on and its protocol is usable; otherwise the switch gets null.
  const bool server = on && !connection.empty() && CommunicationIsProtocolUsable(connection.c_str());
  return HelperTraceSwitch(on, server ? connection.c_str() : nullptr) == 0 ? 0 : kFailed;
}

namespace {

// Reading and writing must build the same name, so both go through here. The product id keeps the
// entries of different products apart; without one, "x" becomes "cache_default_x".
std::string MakeCacheName(const char* name) {
  const ProcessContext* context = ContextGet();
  const char* product = context && context->productId[0] ? context->productId : "default";
  return std::string("cache_") + product + "_" + name;
}

}  // namespace

char* CPlugin::GetCacheValue(const char* name) { return HelperCacheGet(MakeCacheName(name).c_str()); }

bool CPlugin::SetCacheValue(const char* name, const char* value) {
  return HelperCacheSet(MakeCacheName(name).c_str(), value) == 0;
}

char* CPlugin::GetProtectedValue(const char* name) {
  // The password must be shorter than 512 bytes, half the buffer, because ProtectText replaces the
  // text in place and its result may be longer than its input.
  if (!Is(name, "Password") || !passwordSet_ || password_.size() >= kProtectedSize / 2) return nullptr;
  std::vector<char> text(kProtectedSize, '\0');
  std::memcpy(text.data(), password_.c_str(), password_.size());
  const std::string& key = KeyBytes();
  // The object's key bytes, in hexadecimal, name the key for the protection; without any, a null
  // name is passed.
  char* keyName = key.empty() ? nullptr : HexEncodeDup(key.data(), static_cast<u32>(key.size()));
  char* answer = nullptr;
  if (ProtectText(true, keyName, text.data(), kProtectedSize, true)) answer = StrDuplicate(text.data());
  std::free(keyName);
  // If the protection failed, the buffer may still hold the plain password, so it is wiped on both
  // outcomes.
  SecureWipe(text.data(), kProtectedSize);
  return answer;
}

u32 CPlugin::Export() {
  const std::string& file = RegUtilFileName();
  // Only a name ending in ".cer", in any case, is written to, and a certificate must be selected.
  // The file receives the DER bytes as Base64 text.
  if (!EndsNoCase(file, ".cer") || !Selected() || !Selected()->certificate) return kFailed;
  u8* der = nullptr;
  u32 length = 0;
  if (Selected()->certificate->cert.GetData(&der, &length) != 0 || !der) return kFailed;
  char* base64 = Base64Encode(der, length);
  if (!base64) return kFailed;
  const bool written = HelperWriteFile(reinterpret_cast<const u8*>(base64), static_cast<u32>(std::strlen(base64)),
                                       file.c_str());
  std::free(base64);
  return written ? 0 : kFailed;
}

u32 CPlugin::ResetUserData() {
  if (IsProtectedMode()) {
    TraceMessage("Plugin - Unable to reset will running in protected mode");
  } else {
    char folder[kMaxPath] = "";
    if (OsGetUserDataDirectory(false, folder, sizeof folder - 1, false) && folder[0]) {
      std::string path = folder;
      if (path.back() != '/') path += '/';
      HelperDeletePath(path.c_str());
      HelperCreatePath(folder);
    }
  }
  // The object's own state is refreshed and reset in protected mode too, where the folder is left
  // alone.
  Refresh();
  Reset();
  return 0;
}

char* CPlugin::GetConfigValue(const char* name) {
  std::string section, key;
  bool data = false;
  const ConfigKind kind = SplitConfigName(name, &section, &key, &data);
  if (kind == ConfigKind::kNone) return nullptr;
  // The current language is answered by the language object, which may know it without a stored
  // value. If it has none, the ordinary lookup below follows.
  if (kind != ConfigKind::kGlobal && !data && StrCompareNoCase(section.c_str(), "Language") == 0 &&
      Is(key.c_str(), "Current")) {
    char code[32] = "";
    LanguageObject().EnsureLoaded();
    if (LanguageObject().GetCurrent(code, sizeof code) && code[0]) return StrDuplicate(code);
  }
  std::string value;
  // The order makes a local value hide the main one: "Config:" tries both, "ConfigLocal:" stops
  // after this step and "ConfigGlobal:" skips it.
  if (kind != ConfigKind::kGlobal && ReadConfigValue(false, section, key, data, &value))
    return StrDuplicate(value.c_str());
  if (kind != ConfigKind::kLocal && ReadConfigValue(true, section, key, data, &value))
    return StrDuplicate(value.c_str());
  return nullptr;
}

bool CPlugin::SetConfigValue(const char* name, const char* value) {
  std::string section, key;
  bool data = false;
  const ConfigKind kind = SplitConfigName(name, &section, &key, &data);
  // Writing reaches the local configuration alone, so a "ConfigGlobal:" name is refused. Data
  // entries and empty sections are refused as well.
  if ((kind != ConfigKind::kBoth && kind != ConfigKind::kLocal) || data || section.empty()) return false;
  // The language object is told directly, besides the value being stored below.
  if (StrCompareNoCase(section.c_str(), "Language") == 0 && Is(key.c_str(), "Current") && value && *value)
    LanguageObject().Select(value);
  CConfig* config = AcquireConfig(false, true);
  if (!config) return false;
  bool done = false;
  // A null or empty value deletes the key. An empty key, as in "Config:Plugin:", leads to Delete
  // without a key, whatever the value.
  if (!key.empty() && value && *value) {
    done = config->SetString(section.c_str(), key.c_str(), value);
  } else {
    done = config->Delete(section.c_str(), key.empty() ? nullptr : key.c_str());
  }
  // ReleaseConfig must stand first: with the operands swapped, a failed change would skip the call
  // and leave the configuration acquired.
  return ReleaseConfig(config) && done;
}
