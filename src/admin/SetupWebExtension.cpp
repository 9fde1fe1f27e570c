/*
 * Writes or deletes small JSON files in browser folders, one table row per browser. A run makes
 * two passes, native hosts and then download locations; each row loads a stored manifest by name,
 * takes fields from it by plain text search, picks the user or machine folder, checks the names
 * and ends in the same write-or-delete step. A row that does not apply reports success, while a
 * refused or failed row turns its pass false without stopping the rows after it. Removal takes the
 * same path as installation, so it needs the same stored manifests to find the file names.
 */
#include "admin/SetupWebExtension.h"

#include <cstring>

#include "admin/SetupFolders.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/JsonText.h"
#include "core/Trace.h"
#include "system/DataStore.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

namespace {

// Size of the folder buffers; the row checks hold a finished path with its terminator to the same
// size.
constexpr u32 kPathRoom = 1040;
// Host names and extension identifiers become file names.
constexpr size_t kNameMax = 128;

// One browser's folders: below the home folder for the user, an absolute
// system folder for the machine.
struct BrowserFolders {
  // BrowserFolder puts the home folder before it and a slash after it, so it carries neither.
  const char* user;
  const char* machine;
};

// Both tables use this row type: it pairs a data store entry with the folders its file goes to.
struct NativeHostRow {
  const char* manifest;
  BrowserFolders folders;
};

// Both Mozilla entries of the design (the Mozilla-wide and the Firefox one)
// are one folder here.
const NativeHostRow kNativeHosts[] = {
    {"webext_chrome.json", {".config/chromium/NativeMessagingHosts", "/etc/chromium/native-messaging-hosts"}},
    {"webext_edge.json", {".config/microsoft-edge/NativeMessagingHosts", "/etc/opt/edge/native-messaging-hosts"}},
    {"webext_firefox.json", {".mozilla/native-messaging-hosts", "/usr/lib/mozilla/native-messaging-hosts"}},
};

// These rows read the same stored manifests as the native hosts but take other fields from them.
// Firefox has no row, so this pass writes nothing for it.
const NativeHostRow kDownloadLocations[] = {
    {"webext_chrome.json", {".config/chromium/External Extensions", "/usr/share/chromium/extensions"}},
    {"webext_edge.json", {".config/microsoft-edge/External Extensions", "/usr/share/microsoft-edge/extensions"}},
};

const char* RootName(bool currentUser) { return currentUser ? "HKCU" : "HKLM"; }

// A false answer means the folder could not be determined; the row functions then skip the row and
// do not count it as a failure.
bool BrowserFolder(const BrowserFolders& folders, bool currentUser, std::string* folder) {
  char buffer[kPathRoom] = {};
  if (currentUser) {
    if (!OsGetHomeDirectory(buffer, sizeof buffer)) return false;
    *folder = SetupFolderText(buffer) + folders.user + "/";
    return true;
  }
  // The file name is later appended directly to this answer, so it has to end in a slash.
  if (!OsGetSystemWideFolder(folders.machine, buffer, sizeof buffer)) return false;
  *folder = buffer;
  return true;
}

bool StoredManifest(const char* name, std::string* text) {
  DataStoreEntry* entry = DataStoreGetFile(name);
  if (!entry || !entry->data) {
    DataStoreFree(entry);
    return false;
  }
  // The entry's size sets the length, so the data needs no terminator. The copy must be made
  // before the entry is freed.
  text->assign(reinterpret_cast<const char*>(entry->data), entry->size);
  DataStoreFree(entry);
  return true;
}

// A name that a browser takes and that stays one file name.
bool PlainName(const std::string& name, bool dots) {
  if (name.empty() || name.size() > kNameMax) return false;
  for (char c : name) {
    // Capitals and hyphens are refused too. With dots allowed "com.example.host" passes, "../x"
    // fails at its slash and ".host" at the leading dot.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (dots && c == '.');
    if (!ok) return false;
  }
  return name.front() != '.' && name.back() != '.';
}

// JSON string text without its quotes: backslashes doubled, quotes and
// control characters escaped, so that no folder name changes the
// manifest's structure.
std::string JsonText(const std::string& text) {
  const std::string token = JsonEncodeString(text);
  // The size test keeps size() - 2 from wrapping around on a token too short to hold both quotes.
  return token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
}

// Replaces the first occurrence only; false means the placeholder is absent and the text is
// unchanged.
bool ReplaceOnce(std::string* text, const char* placeholder, const std::string& value) {
  const size_t at = text->find(placeholder);
  if (at == std::string::npos) return false;
  text->replace(at, std::strlen(placeholder), value);
  return true;
}

// Empty when the context, its key or the install folder is missing, which fails the whole native
// host pass.
std::string HostProgramPath() {
  const ProcessContext* ctx = ContextGet();
  char folder[kPathRoom] = {};
  if (!ctx || !ctx->key[0] || !OsGetInstallDirectory(folder, sizeof folder) || !folder[0]) return "";
  return SetupFolderText(folder) + ctx->key + kOsProgramSuffix;
}

// Writes the file into its folder (made when missing) or deletes it, with
// the "Add" or "Delete" line naming the place and what it holds.
bool PlaceFile(bool install, bool currentUser, const std::string& folder, const std::string& path,
               const std::string& place, const std::string& what, const std::string& text) {
  TraceMessage("Setup - %s '%s%s' '%s'", install ? "Add" : "Delete", RootName(currentUser), place.c_str(),
               what.c_str());
  // Only the file is deleted; its folder stays.
  if (!install) return OsDeleteFile(path.c_str());
  // The folder has to exist before the write, and a folder that cannot be made skips the write.
  const bool written =
      HelperCreatePath(folder.c_str()) &&
      HelperWriteFile(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), path.c_str());
  if (!written) TraceMessage("Setup - Write '%s' FAILED", path.c_str());
  return written;
}

// One native-messaging row; false when it was to be handled and failed.
bool NativeHostRowRun(const NativeHostRow& row, bool install, bool currentUser, const std::string& hostPath) {
  std::string manifest;
  if (!StoredManifest(row.manifest, &manifest)) return true;
  const std::string name = WebExtField(manifest, "name");
  if (name.empty()) return true;
  std::string folder;
  if (!BrowserFolder(row.folders, currentUser, &folder)) return true;
  // The 5 is the length of ".json". With a folder of 1000 characters a name of 34 gives 1039 and
  // passes; one of 35 gives 1040 and is refused, as the terminator would no longer fit.
  if (!PlainName(name, true) || folder.size() + name.size() + 5 >= kPathRoom) {
    TraceMessage("Setup - Host name of '%s' refused", row.manifest);
    return false;
  }
  const size_t stored = manifest.size();
  std::string filled = manifest;
  // This runs on removal as well, so a manifest without both placeholders is skipped in either
  // direction.
  if (!ReplaceOnce(&filled, "{path}", JsonText(hostPath)) || !ReplaceOnce(&filled, "{name}", name)) return true;
  // The limit is on net growth: a path of 100 characters in place of the six of "{path}" adds 94.
  // Escaping done by JsonText counts as well.
  if (filled.size() > stored + kWebExtManifestRoom) {
    TraceMessage("Setup - Manifest '%s' too long with '%s'", row.manifest, hostPath.c_str());
    return false;
  }
  const std::string path = folder + name + ".json";
  return PlaceFile(install, currentUser, folder, path, folder, path, filled);
}

bool DownloadRowRun(const NativeHostRow& row, bool install, bool currentUser) {
  std::string manifest;
  if (!StoredManifest(row.manifest, &manifest)) return true;
  const std::string update = WebExtField(manifest, "update_url");
  const std::string id = WebExtExtensionId(manifest);
  if (update.empty() || id.empty()) return true;
  std::string folder;
  if (!BrowserFolder(row.folders, currentUser, &folder)) return true;
  // The identifier becomes the file name, so it may hold no dot here, unlike a host name.
  if (!PlainName(id, false) || update.size() > kWebExtManifestRoom || folder.size() + id.size() + 5 >= kPathRoom) {
    TraceMessage("Setup - Extension of '%s' refused", row.manifest);
    return false;
  }
  const std::string path = folder + id + ".json";
  // JsonText keeps a character in the address from ending the string early.
  const std::string text = "{\n  \"external_update_url\": \"" + JsonText(update) + "\"\n}\n";
  return PlaceFile(install, currentUser, folder, path, path, update, text);
}

}  // namespace

// This is a text search and no JSON parser: nesting is ignored, and exactly one blank must follow
// the colon. `"name": "com.x"` gives com.x, while `"name":"com.x"` gives an empty text.
std::string WebExtField(const std::string& manifest, const char* field) {
  const std::string key = std::string("\"") + field + "\": \"";
  const size_t at = manifest.find(key);
  if (at == std::string::npos) return "";
  const size_t begin = at + key.size();
  const size_t end = manifest.find('"', begin);
  if (end == std::string::npos) return "";
  return manifest.substr(begin, end - begin);
}

std::string WebExtExtensionId(const std::string& manifest) {
  static const char kOrigin[] = "chrome-extension://";
  const size_t at = manifest.find(kOrigin);
  if (at == std::string::npos) return "";
  const size_t begin = at + sizeof kOrigin - 1;
  const size_t end = manifest.find('/', begin);
  if (end == std::string::npos) return "";
  return manifest.substr(begin, end - begin);
}

bool WebExtSetupNativeHosts(bool install, bool currentUser) {
  TraceMessage("Setup - Register native messaging hosts ...");
  const std::string host = HostProgramPath();
  bool ok = !host.empty();
  // Without a host path no row is tried, not even for a removal.
  if (ok) {
    for (const NativeHostRow& row : kNativeHosts) {
      if (!NativeHostRowRun(row, install, currentUser, host)) ok = false;
    }
  }
  TraceMessage("Setup - Register native messaging hosts ... done");
  return ok;
}

bool WebExtSetupDownloadLocations(bool install, bool currentUser) {
  TraceMessage("Setup - Register download location ...");
  bool ok = true;
  for (const NativeHostRow& row : kDownloadLocations) {
    if (!DownloadRowRun(row, install, currentUser)) ok = false;
  }
  TraceMessage("Setup - Register download location ... done");
  return ok;
}

bool SetupWebExtension(bool install, bool currentUser) {
  u32 type = kOsBinary32Bit;
  const bool allowed = OsGetBinaryType(nullptr, &type) && type == kOsBinary64Bit &&
                       (currentUser || OsIsAdministrator());
  const char* action = install ? "Install" : "Uninstall";
  if (!allowed) {
    TraceMessage("Setup - %s plugin web-extension %s", action, "SKIPPED");
    return false;
  }
  bool ok = WebExtSetupNativeHosts(install, currentUser);
  // The second pass runs even when the first one failed, so one bad manifest does not block the
  // rest.
  if (!WebExtSetupDownloadLocations(install, currentUser)) ok = false;
  TraceMessage("Setup - %s plugin web-extension %s", action, ok ? "OK" : "FAILED");
  return ok;
}
