/*
 * Finds what the HTML dialogs display: the root address of their pages, the image for a token or
 * certificate, and the texts of dialog fields. DlgGetResourceRoot settles the address and falls
 * back to DlgPreparePages, which unpacks the bundled page into a private folder. Images and pages
 * load by bare name through LoadNamedData, from the configuration first and the data store second;
 * DlgFindImage picks the name from the "Dialog Image" lines. Field texts come from "Dialog Field"
 * and end in DlgExpandAlternatives. The section walks, that expansion and the scale cache share
 * one global lock, and loaded data blocks belong to the caller.
 */
#include "agent/dialogs/DlgResources.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Compress.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/GlobalLockTable.h"
#include "core/Match.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/Trace.h"
#include "system/DataStore.h"
#include "system/OsFileSecurity.h"
#include "system/OsFolder.h"
#include "system/OsEnvironment.h"
#include "system/OsIdentity.h"
#include "system/OsResource.h"
#include "system/OsWindow.h"

namespace {

constexpr const char* kSection = "Dialog";
constexpr const char* kImageSection = "Dialog Image";
constexpr const char* kFieldSection = "Dialog Field";
constexpr const char* kBundleName = "index.html.gz";
constexpr const char* kPageName = "index.html";
constexpr u32 kPathLimit = 260;

// The shared configuration when the caller gives none.
class ConfigRef {
 public:
  // A configuration fetched here is released by the destructor; one passed in stays the caller's.
  // get() can still be null when GetConfig gives none, so the users of this class test it.
  explicit ConfigRef(CConfig* given) : config_(given), owned_(!given) {
    if (!config_) config_ = GetConfig();
  }
  ~ConfigRef() {
    if (owned_ && config_) ReleaseConfig(config_);
  }
  ConfigRef(const ConfigRef&) = delete;
  ConfigRef& operator=(const ConfigRef&) = delete;
  CConfig* get() const { return config_; }

 private:
  CConfig* config_;
  bool owned_;
};

// Holds the global lock kDlgLockIndex for one scope. held_ keeps the outcome of taking it, so a
// failed LockByIndex is not followed by an unlock.
class DialogLock {
 public:
  DialogLock() : held_(LockByIndex(kDlgLockIndex)) {}
  ~DialogLock() {
    if (held_) UnlockByIndex(kDlgLockIndex);
  }
  DialogLock(const DialogLock&) = delete;
  DialogLock& operator=(const DialogLock&) = delete;

 private:
  bool held_;
};

// Copies whole or not at all. The terminator needs a byte too, so a buffer of 5 takes "abcd" but
// refuses "abcde" and stays untouched.
bool CopyFits(const std::string& text, char* buffer, u32 size) {
  if (!buffer || !size || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  return text && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool HasSeparator(const char* name) { return std::strchr(name, '/') || std::strchr(name, '\\'); }

// The last dot decides, case ignored: "index.HTML" passes, "index.html.gz" does not.
bool IsPageName(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot && (!strcasecmp(dot, ".html") || !strcasecmp(dot, ".js") || !strcasecmp(dot, ".css"));
}

// A bare name as a data entry of the configuration, else a data-store file.
bool LoadNamedData(const char* name, u8** data, u32* length) {
  {
    ConfigRef config(nullptr);
    const u8* bytes = nullptr;
    u32 count = 0;
    if (config.get() && config.get()->GetData(name, &bytes, &count) && bytes && count) {
      // The bytes belong to the configuration, which ConfigRef releases at the end of this block,
      // so the caller gets a copy. The extra zero byte ends text data and is not counted in the
      // length.
      u8* copy = static_cast<u8*>(std::malloc(count + 1));
      if (!copy) return false;
      std::memcpy(copy, bytes, count);
      copy[count] = 0;
      *data = copy;
      *length = count;
      return true;
    }
  }
  DataStoreEntry* entry = DataStoreGetFile(name);
  if (!entry) return false;
  bool found = entry->data && entry->size;
  if (found) {
    *data = entry->data;
    *length = entry->size;
    // The block changes hands without a copy; clearing the entry's pointer keeps DataStoreFree
    // away from what the caller now owns.
    entry->data = nullptr;
  }
  DataStoreFree(entry);
  return found;
}

// True for a real directory, not a link, that the current user owns and that gives group and
// others no permission bit: mode 0700 passes, 0750 fails because 0750 & 077 is 050. The trailing
// "/" is stripped first, since a path ending in one makes the system follow a symbolic link
// instead of reporting it.
bool PrivateFolderOfUser(const std::string& folder) {
  OsFileOwnerInfo info{};
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return OsGetFileOwner(path.c_str(), &info) && info.directory && !info.link && info.owner == OsGetUserId() &&
         (info.mode & 077) == 0;
}

}  // namespace

// ---- pages ----

bool DlgGetPageFolder(char* buffer, u32 size) {
  ProcessContext* ctx = ContextGet();
  char temp[kMaxPath];
  if (!ctx || !HelperGetUserTempPath(true, temp, sizeof temp)) return false;
  std::string folder = temp;
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += "gui/";
  // Takes the version bytes from the highest down and drops zero bytes at the end, keeping at
  // least one: 0x01020000 gives "gui/0102/", 0x01000200 gives "gui/010002/" and 0 gives "gui/00/".
  u8 parts[4] = {u8(ctx->version >> 24), u8(ctx->version >> 16), u8(ctx->version >> 8), u8(ctx->version)};
  u32 count = 4;
  while (count > 1 && parts[count - 1] == 0) --count;
  for (u32 i = 0; i < count; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", parts[i]);
    folder += digits;
  }
  folder += '/';
  return CopyFits(folder, buffer, size);
}

// Reuses the folder when it is private and its page equals the bundle's, else deletes it and
// unpacks again. Without a readable bundle an existing private page is still accepted, as there is
// nothing to compare it with; with neither, the call fails and leaves the buffer empty.
bool DlgPreparePages(char* buffer, u32 size) {
  if (!buffer || size < 15) return false;
  buffer[0] = 0;
  char folderText[kMaxPath];
  if (!DlgGetPageFolder(folderText, sizeof folderText)) return false;
  const std::string folder = folderText;
  const std::string page = folder + kPageName;
  if (folder.size() + std::strlen(kBundleName) >= kPathLimit) return false;

  DataStoreEntry* bundle = DataStoreGetFile(kBundleName);
  u8* pages = nullptr;
  u32 pagesLength = 0;
  if (bundle && bundle->data && bundle->size) {
    // ExpandData takes the address of the block and may replace it, so it works on a heap copy and
    // the entry keeps its own data for DataStoreFree.
    pages = static_cast<u8*>(std::malloc(bundle->size));
    if (pages) {
      std::memcpy(pages, bundle->data, bundle->size);
      pagesLength = bundle->size;
      if (!ExpandData(&pages, &pagesLength, false)) {
        std::free(pages);
        pages = nullptr;
        pagesLength = 0;
      }
    }
  }
  DataStoreFree(bundle);

  // A folder of another account, one that others may change, or pages that
  // are not the bundle's are never shown.
  const bool kept = PrivateFolderOfUser(folder) && HelperPathExists(page.c_str()) &&
                    (!pages || HelperFileEquals(page.c_str(), pages, pagesLength));
  bool ready = kept;
  if (!kept && pages) {
    // The old folder goes first, so no earlier content is kept. Owner and mode are tested again
    // before the page is written, because a folder that could not be deleted may still be there
    // with another owner.
    HelperDeletePath(folder.c_str());
    ready = OsCreateFolderPath(folder.c_str(), 0700) && PrivateFolderOfUser(folder) &&
            HelperWriteFile(pages, pagesLength, page.c_str());
    // Removes a folder that is only partly set up, so the next call does not start from it.
    if (!ready) HelperDeletePath(folder.c_str());
  }
  std::free(pages);
  if (!ready) return false;
  TraceMessage("Dlg - Pages '%s'", folder.c_str());
  return CopyFits(folder, buffer, size);
}

bool DlgGetResourceRoot(char* buffer, u32 size, CConfig* config) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  std::string root;
  const char* variable = OsGetEnvironmentVariable(ctx->resourceName);
  if (variable && variable[0] && std::strlen(variable) < size) root = variable;
  if (root.empty()) {
    ConfigRef ref(config);
    const char* value = nullptr;
    if (ref.get() && ref.get()->GetString(kSection, "PathResource", &value, nullptr) && value) root = value;
    if (root.empty()) root = "res:///";
  }
  bool keep = root.compare(0, 6, "res://") == 0;
  if (!keep && StartsWithNoCase(root.c_str(), "file:///")) {
    char path[kMaxPath];
    const std::string rest = root.substr(7);
    if (rest.size() < sizeof path) {
      std::memcpy(path, rest.c_str(), rest.size() + 1);
      keep = HelperExpandPath(path, sizeof path) && HelperPathExists(path);
    }
  }
  if (keep) return CopyFits(root, buffer, size);
  char folder[kMaxPath];
  if (!DlgPreparePages(folder, sizeof folder - 8) || !HelperAddFileUrl(folder, sizeof folder)) return false;
  return CopyFits(folder, buffer, size);
}

// ---- MIME types and data URLs ----

const char* DlgGetMimeType(const char* name) {
  static const struct {
    const char* extension;
    const char* mime;
  } kTypes[] = {{".bmp", "image/bmp"},  {".gif", "image/gif"},     {".ico", "image/ico"}, {".jpg", "image/jpeg"},
                {".png", "image/png"},  {".svg", "image/svg+xml"}, {".tif", "image/tiff"}};
  if (!name) return nullptr;
  // The extension is sought after the last separator, so a dot in a folder name does not count:
  // "a.png/file" has no type. Extensions outside the table, such as ".jpeg", give null as well.
  const char* file = name;
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || *p == '\\') file = p + 1;
  }
  const char* dot = std::strrchr(file, '.');
  if (!dot) return nullptr;
  for (const auto& type : kTypes) {
    if (!strcasecmp(dot, type.extension)) return type.mime;
  }
  return nullptr;
}

bool DlgIsImageName(const char* name, const char** mime) {
  const char* type = DlgGetMimeType(name);
  if (mime) *mime = type;
  return type != nullptr;
}

// The result is a malloc block that the caller frees. The bytes of "AB" with "image/png" give
// "data:image/png;base64,QUI="; without a MIME the Base64 block itself is handed on. Null when the
// encoding or the allocation fails.
char* DlgMakeDataUrl(const char* mime, const u8* data, u32 length) {
  char* base64 = Base64Encode(data, length);
  if (!base64 || !mime) return base64;
  std::string url = std::string("data:") + mime + ";base64," + base64;
  std::free(base64);
  char* text = static_cast<char*>(std::malloc(url.size() + 1));
  if (text) std::memcpy(text, url.c_str(), url.size() + 1);
  return text;
}

// ---- loading ----

bool DlgLoadImageData(const char* name, char** mime, u8** data, u32* length) {
  if (mime) *mime = nullptr;
  if (!data || !length) return false;
  *data = nullptr;
  *length = 0;
  // The type is settled before any loading: a name without a known image extension fails even when
  // data of that name exists.
  const char* type = DlgGetMimeType(name);
  if (!type) return false;
  if (StartsWithNoCase(name, "file:///")) {
    char path[kMaxPath];
    // Skipping 7 characters keeps the slash that begins the path. The macros are expanded in the
    // local buffer, so the caller's name stays as it was.
    const char* rest = name + 7;
    if (std::strlen(rest) >= 259 || std::strlen(rest) >= sizeof path) return false;
    std::strcpy(path, rest);
    if (!HelperExpandPath(path, sizeof path)) return false;
    u8* bytes = nullptr;
    const u32 count = HelperReadFile(&bytes, path);
    // A count of 0 is treated as a failure, so an empty file does not pass as an image.
    if (!count) {
      std::free(bytes);
      return false;
    }
    *data = bytes;
    *length = count;
  } else if (HasSeparator(name) || !LoadNamedData(name, data, length)) {
    return false;
  }
  // Set last, so a failed load leaves no MIME text for the caller to free.
  if (mime) *mime = strdup(type);
  return true;
}

bool DlgLoadPageData(const char* name, u8** data, u32* length) {
  if (!data || !length) return false;
  *data = nullptr;
  *length = 0;
  if (!name || !IsPageName(name) || HasSeparator(name)) return false;
  return LoadNamedData(name, data, length);
}

char* DlgGetImageDataUrl(const char* name, bool withMime) {
  char* mime = nullptr;
  u8* data = nullptr;
  u32 length = 0;
  if (!DlgLoadImageData(name, &mime, &data, &length)) return nullptr;
  char* url = DlgMakeDataUrl(withMime ? mime : nullptr, data, length);
  std::free(mime);
  std::free(data);
  return url;
}

bool DlgGetFileDataUrl(const char* name, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  DataStoreEntry* entry = DataStoreGetFile(name);
  if (!entry) return false;
  const char* mime = DlgGetMimeType(name);
  // A file without a known image type is labelled "application/octet-stream". An empty entry gives
  // false, and a URL that does not fit leaves the buffer empty instead of cut short.
  char* url = entry->data && entry->size ? DlgMakeDataUrl(mime ? mime : "application/octet-stream", entry->data,
                                                          entry->size)
                                         : nullptr;
  DataStoreFree(entry);
  const bool fits = url && CopyFits(url, buffer, size);
  std::free(url);
  return fits;
}

u8* DlgLoadDialogFile(const char* name, u32* length) {
  if (!name || !length) return nullptr;
  u8* data = nullptr;
  *length = 0;
  // The extension alone picks the loader: page names go to DlgLoadPageData and the rest to
  // DlgLoadImageData, which refuses unknown types.
  if (IsPageName(name) ? DlgLoadPageData(name, &data, length) : DlgLoadImageData(name, nullptr, &data, length)) {
    return data;
  }
  return nullptr;
}

void DlgRegisterFileLoader() { OsSetDialogFileLoader(&DlgLoadDialogFile); }

namespace {
// Runs during static initialisation, so the loader is installed without an explicit call. The
// comma expression turns the void call into a value for the constant.
[[maybe_unused]] const bool g_fileLoader = (DlgRegisterFileLoader(), true);
}  // namespace

// ---- images of tokens and certificates ----

namespace {

// The first word of an image line, expanded; "," and ";" become "?".
bool ExpandImageName(const char* line, TokenListEntry* token, const CertListEntry* certificate, char* name) {
  // Cuts at the first blank, so "card.png -size 48" yields "card.png". An empty first word, or one
  // of 256 characters or more, is refused. ExpandVariablesFor is asked only when both braces
  // occur, and its failure drops the line.
  const char* end = std::strchr(line, ' ');
  const size_t count = end ? size_t(end - line) : std::strlen(line);
  if (!count || count >= 256) return false;
  std::memcpy(name, line, count);
  name[count] = 0;
  if (std::strchr(name, '{') && std::strchr(name, '}') && !ExpandVariablesFor(name, 256, token, certificate, nullptr)) {
    return false;
  }
  for (char* p = name; *p; ++p) {
    if (*p == ',' || *p == ';') *p = '?';
  }
  return name[0] != 0;
}

bool TryImage(const char* name, char** mime, char* nameBuffer, u32 nameSize, u8** data, u32* length) {
  if (!DlgLoadImageData(name, mime, data, length)) return false;
  // A name too long for the caller's buffer is no error: the data still loads and the name stays
  // empty, which DlgGetImageName then reports as false.
  if (nameBuffer && nameSize && std::strlen(name) < nameSize) std::strcpy(nameBuffer, name);
  return true;
}

}  // namespace

// Walks the lines in order and returns the first whose filters pass and whose image loads; an
// image that fails to load just moves the search on. A null field leaves out the "-credential"
// lines. A field name leaves out the "-dialog" lines and those of other credentials, and an empty
// field name matches nothing.
bool DlgFindImage(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                  const CertListEntry* certificate, u32 imageSize, char** mime, char* name, u32 nameSize,
                  u8** data, u32* length) {
  if (mime) *mime = nullptr;
  if (name && nameSize) name[0] = 0;
  if (!data || !length) return false;
  *data = nullptr;
  *length = 0;
  ConfigRef ref(config);
  if (!ref.get()) return false;
  DialogLock lock;
  std::string fallback;
  u32 cursor = 0;
  char option[256];
  const char* line = nullptr;
  while (ref.get()->EnumValues(kImageSection, &line, &cursor)) {
    if (!line || !line[0]) continue;
    const bool hasCredential = HelperGetOption(line, "-credential", option, sizeof option);
    if (field) {
      if (!field[0] || HelperHasOption(line, "-dialog")) continue;
      if (hasCredential && strcasecmp(option, field) != 0) continue;
    } else if (hasCredential) {
      continue;
    }
    u32 lineSize = 0;
    // A line without "-size" suits whatever size is asked. For a request of 48, "-size 32" is
    // passed over while "-size 48" goes on.
    if (imageSize && HelperGetOptionNumber(line, "-size", &lineSize) && lineSize != imageSize) continue;
    char image[256];
    if (!ExpandImageName(line, token, certificate, image)) continue;
    // The order of these tests matters. A "-loading" line serves loading requests alone and its
    // "-match" is not evaluated. The first "-default" line is only remembered, for loading
    // requests too and also without its "-match". The remaining lines serve normal requests,
    // filtered by "-match".
    if (HelperHasOption(line, "-loading")) {
      if (!loading) continue;
    } else if (HelperHasOption(line, "-default")) {
      if (fallback.empty()) fallback = image;
      continue;
    } else if (loading) {
      continue;
    } else if (HelperGetOption(line, "-match", option, sizeof option) &&
               !EvaluateConditionList(token, certificate, option)) {
      continue;
    }
    if (TryImage(image, mime, name, nameSize, data, length)) return true;
  }
  // Tried after the walk, so a default line at the top of the section still yields to a matching
  // line further down.
  return !fallback.empty() && TryImage(fallback.c_str(), mime, name, nameSize, data, length);
}

bool DlgGetImageName(CConfig* config, TokenListEntry* token, const CertListEntry* certificate, char* buffer,
                     u32 size) {
  u8* data = nullptr;
  u32 length = 0;
  // The data is thrown away, but loading it proves that the returned name leads to an image.
  const bool found = DlgFindImage(config, nullptr, false, token, certificate, 0, nullptr, buffer, size, &data,
                                  &length);
  std::free(data);
  return found && buffer && buffer[0];
}

char* DlgGetImageUrl(CConfig* config, TokenListEntry* token, const CertListEntry* certificate, u32 imageSize,
                     bool withMime) {
  char* mime = nullptr;
  u8* data = nullptr;
  u32 length = 0;
  if (!DlgFindImage(config, nullptr, false, token, certificate, imageSize, &mime, nullptr, 0, &data, &length)) {
    return nullptr;
  }
  char* url = DlgMakeDataUrl(withMime ? mime : nullptr, data, length);
  std::free(mime);
  std::free(data);
  return url;
}

bool DlgGetTransparentImage(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                            const CertListEntry* certificate, u32 imageSize, u8** data, u32* length) {
  char name[256];
  // A null field becomes "", which matches no line; passing null on would select the dialog images
  // instead. DlgFindImage limits names to 256 bytes too, so the name is sure to fit here for the
  // extension test.
  if (!DlgFindImage(config, field ? field : "", loading, token, certificate, imageSize, nullptr, name, sizeof name,
                    data, length)) {
    return false;
  }
  const char* dot = std::strrchr(name, '.');
  if (dot && !strcasecmp(dot, ".png")) {
    TraceMessage("Dlg - Image '%s' data loaded", name);
    return true;
  }
  TraceMessage("Dlg - Image '%s' not allowed for transparent", name);
  // The refused block is freed and the outputs are cleared, so false means that the caller has
  // nothing to free.
  std::free(*data);
  *data = nullptr;
  *length = 0;
  return false;
}

void* DlgGetImageBitmap(CConfig* config, const char* field, bool loading, TokenListEntry* token,
                        const CertListEntry* certificate, u32 imageSize) {
  char name[256];
  u8* data = nullptr;
  u32 length = 0;
  if (!DlgFindImage(config, field, loading, token, certificate, imageSize, nullptr, name, sizeof name, &data,
                    &length)) {
    return nullptr;
  }
  TraceMessage("Dlg - Image '%s' (size %u)", name, imageSize);
  void* image = OsLoadIconFromData(name, data, length, imageSize);
  std::free(data);
  return image;
}

// ---- field texts ----

namespace {

// The index-th item of a list separated by the character; false when the
// list has fewer items.
bool ListItem(const std::string& list, char separator, u32 index, std::string* item) {
  // For "a,,c" index 1 gives an empty item and true, index 2 gives "c" and index 3 gives false. An
  // empty list still has one empty item at index 0.
  size_t start = 0;
  for (u32 i = 0; i < index; ++i) {
    const size_t next = list.find(separator, start);
    if (next == std::string::npos) return false;
    start = next + 1;
  }
  const size_t end = list.find(separator, start);
  *item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

// The named values of "Dialog Field"; its other lines hold the texts.
bool IsFieldKey(const char* name) {
  return !strcasecmp(name, "Text") || !strcasecmp(name, "Info") || !strcasecmp(name, "Edit");
}

bool FieldValue(CConfig* config, const char* key, std::string* value) {
  const char* text = nullptr;
  if (!config->GetString(kFieldSection, key, &text, nullptr) || !text) return false;
  *value = text;
  return true;
}

}  // namespace

// The buffer is both source and result. False means no usable buffer; when no alternative expands,
// the result is true with an empty text, so GetFieldTextsFor goes on to the next index instead of
// stopping.
bool DlgExpandAlternatives(TokenListEntry* token, const CertListEntry* certificate, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  DialogLock lock;
  // The leading placeholder may itself give the list of alternatives.
  if (buffer[0] == '{' && !ExpandVariablesWithToken(buffer, size, token, certificate, nullptr, false, false)) {
    buffer[0] = 0;
    return true;
  }
  const std::string whole = buffer;
  buffer[0] = 0;
  if (whole.empty()) return true;
  size_t start = 0;
  // The bound includes the size itself, so "a;" has a second, empty alternative. Each try starts
  // from the saved copy, because a failed expansion may have changed the buffer.
  while (start <= whole.size()) {
    size_t end = whole.find(';', start);
    if (end == std::string::npos) end = whole.size();
    const std::string alternative = whole.substr(start, end - start);
    if (alternative.size() < size) {
      std::memcpy(buffer, alternative.c_str(), alternative.size() + 1);
      if (ExpandVariablesWithToken(buffer, size, token, certificate, nullptr, false, true)) {
        return true;
      }
    }
    buffer[0] = 0;
    start = end + 1;
  }
  return true;
}

// Two lookups lead to the text. With "Text" holding "dlg-PIN:pin;dlg-PUK:puk" and a line
// "pin:Enter PIN,{label}", the name "dlg-PIN" gives the key "pin", and index 1 gives "{label}",
// which is then expanded. An index past the list returns false, which ends the loop in
// GetFieldTextsFor.
bool DlgGetFieldText(const char* name, u32 index, TokenListEntry* token, const CertListEntry* certificate,
                     char* buffer, u32 size) {
  if (!name || !buffer || !size) return false;
  buffer[0] = 0;
  std::string texts;
  {
    ConfigRef config(nullptr);
    if (!config.get()) return false;
    DialogLock lock;
    std::string pairs;
    if (!FieldValue(config.get(), "Text", &pairs)) return false;
    std::string key;
    const size_t nameLength = std::strlen(name);
    for (u32 i = 0;; ++i) {
      std::string pair;
      if (!ListItem(pairs, ';', i, &pair)) return false;
      const size_t colon = pair.find(':');
      // Comparing the colon's place with the length of the name demands the whole name: "dlg-PIN"
      // does not match "dlg-PIN2:x".
      if (colon == nameLength && strncasecmp(pair.c_str(), name, nameLength) == 0) {
        key = pair.substr(colon + 1);
        break;
      }
    }
    if (key.empty()) return false;
    u32 cursor = 0;
    bool found = false;
    const char* line = nullptr;
    // Inside the loop name is the value's own name and hides the parameter. Unlike the field name,
    // the key is compared with its case.
    while (const char* name = config.get()->EnumValues(kFieldSection, &line, &cursor)) {
      if (!line || IsFieldKey(name)) continue;
      if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') {
        texts = line + key.size() + 1;
        found = true;
        break;
      }
    }
    // The whole list must fit the caller's buffer, not just the item asked for.
    if (!found || texts.size() >= size) return false;
  }
  std::string text;
  if (!ListItem(texts, ',', index, &text) || text.size() >= size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  // The block above has released the lock and the configuration; DlgExpandAlternatives takes the
  // lock itself.
  return DlgExpandAlternatives(token, certificate, buffer, size);
}

bool DlgGetFieldInfo(u32 index, TokenListEntry* token, const CertListEntry* certificate, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  std::string info;
  {
    ConfigRef config(nullptr);
    if (!config.get() || !FieldValue(config.get(), "Info", &info)) return false;
  }
  if (info.size() <= 1 || !strcasecmp(info.c_str(), "none")) return false;
  std::string text;
  // A one-character item or "none" means no information, which lets a list keep its positions: in
  // "none;Card {label}" index 1 still finds its text.
  if (!ListItem(info, ';', index, &text) || text.size() < 2 || !strcasecmp(text.c_str(), "none") ||
      text.size() >= size) {
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  if (!ExpandVariablesFor(buffer, size, token, certificate, nullptr) || !buffer[0]) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

bool DlgGetEditText(u32 field, u32 pinIndex, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  std::string edit;
  {
    ConfigRef config(nullptr);
    if (!config.get() || !FieldValue(config.get(), "Edit", &edit)) return false;
  }
  std::string text;
  std::string variant;
  if (!ListItem(edit, ';', field, &text)) return false;
  // A PIN index without a variant of its own uses the first one. With "PIN,Sign PIN;PUK", field 0
  // and index 1 give "Sign PIN", while field 1 and index 1 fall back to "PUK".
  if (!ListItem(text, ',', pinIndex, &variant)) ListItem(text, ',', 0, &variant);
  return !variant.empty() && CopyFits(variant, buffer, size);
}

// The manifest is read once per process and its value cached under the lock; the scale is asked
// for again on later calls. Without a manifest or a usable tag the cache keeps "-" and the result
// is 0.
u32 DlgGetDisplayScale() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return 0;
  static char awareness[16];
  static bool read = false;
  static u32 lastScale = 0;
  DialogLock lock;
  if (!read) {
    read = true;
    std::strcpy(awareness, "-");
    u8* data = nullptr;
    u32 length = 0;
    if (OsLoadResource(ctx->programPath, kRtManifest, OsResourceId{1, nullptr}, 0, &data, &length) && data &&
        length > 16) {
      const std::string manifest(reinterpret_cast<const char*>(data), length);
      // The tag is sought without its closing bracket, since attributes may follow the name. The
      // value then lies between the next two brackets and must be under 16 characters to fit with
      // its terminator.
      const size_t tag = manifest.find("<dpiAware");
      const size_t open = tag == std::string::npos ? tag : manifest.find('>', tag);
      const size_t close = open == std::string::npos ? open : manifest.find('<', open);
      if (close != std::string::npos && close - open - 1 < 16) {
        const std::string value = manifest.substr(open + 1, close - open - 1);
        std::memcpy(awareness, value.c_str(), value.size() + 1);
      }
    }
    std::free(data);
  }
  // Four characters are compared, so "true/pm" counts as aware just like "true".
  if (strncasecmp(awareness, "true", 4) != 0) return 0;
  const u32 scale = OsGetDpiScale();
  if (scale != lastScale) {
    TraceMessage("Dlg - Scale '%s' %u%%", awareness, scale);
    lastScale = scale;
  }
  return scale;
}
