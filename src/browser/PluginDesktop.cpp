// The plug-in object's desktop methods and configuration values: the
// message box, the certificate export, wiping the user's data folder, and
// reading and writing configuration values by "Config:section:key".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "browser/Plugin.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/Language.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kFailed = 6;
constexpr u32 kCancelled = 2;
constexpr u32 kInformation = 64;
constexpr u32 kMaxValue = 262144;

bool Is(const char* name, const char* word) { return StrCompareNoCase(name, word) == 0; }

bool StartsNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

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

u32 CPlugin::ShowMessage() {
  if (messageText_.empty()) return kCancelled;
  const u32 answer = DlgMessageBox(nullptr, messageText_.c_str(), messageType_ ? messageType_ : kInformation, true);
  messageType_ = 0;
  messageText_.clear();
  return answer;
}

u32 CPlugin::Export() {
  const std::string& file = RegUtilFileName();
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
  Refresh();
  Reset();
  return 0;
}

char* CPlugin::GetConfigValue(const char* name) {
  std::string section, key;
  bool data = false;
  const ConfigKind kind = SplitConfigName(name, &section, &key, &data);
  if (kind == ConfigKind::kNone) return nullptr;
  if (kind != ConfigKind::kGlobal && !data && StrCompareNoCase(section.c_str(), "Language") == 0 &&
      Is(key.c_str(), "Current")) {
    char code[32] = "";
    LanguageObject().EnsureLoaded();
    if (LanguageObject().GetCurrent(code, sizeof code) && code[0]) return StrDuplicate(code);
  }
  std::string value;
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
  if ((kind != ConfigKind::kBoth && kind != ConfigKind::kLocal) || data || section.empty()) return false;
  if (StrCompareNoCase(section.c_str(), "Language") == 0 && Is(key.c_str(), "Current") && value && *value)
    LanguageObject().Select(value);
  CConfig* config = AcquireConfig(false, true);
  if (!config) return false;
  bool done = false;
  if (!key.empty() && value && *value) {
    done = config->SetString(section.c_str(), key.c_str(), value);
  } else {
    done = config->Delete(section.c_str(), key.empty() ? nullptr : key.c_str());
  }
  return ReleaseConfig(config) && done;
}
