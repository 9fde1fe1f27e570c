// The embedded data store: entry lists, the container format, where a
// module keeps its container, and the process-wide store and variables.
#include "system/DataStore.h"

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pki/Der.h"
#include "system/OsEnvironment.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsResource.h"
#include "system/Protect.h"

namespace {

constexpr u32 kCompressOwnForm = 1;

// Hooks supplied by other modules through DataStoreSetServices, null until then. Users load a hook
// once into a local and test that copy, so a change in between cannot make them call null. Without
// compress or expand, containers can be neither packed nor unpacked; the other hooks have a plain
// fallback.
struct Services {
  std::atomic<decltype(DataStoreServices::compress)> compress{nullptr};
  std::atomic<decltype(DataStoreServices::expand)> expand{nullptr};
  std::atomic<decltype(DataStoreServices::takeConfiguration)> takeConfiguration{nullptr};
  std::atomic<decltype(DataStoreServices::hasGlobalLink)> hasGlobalLink{nullptr};
  std::atomic<decltype(DataStoreServices::expandFile)> expandFile{nullptr};
  std::atomic<decltype(DataStoreServices::compressionMode)> compressionMode{nullptr};
};

// Initialised at compile time, so static initialisers elsewhere may register or use hooks before
// main without depending on initialisation order.
constinit Services gServices;

// Ends a module file that carries an appended container. ReadTrailer demands it in the last eight
// bytes, and AppendTrailer refuses a file that already has it.
constexpr u8 kTrailerMarker[8] = {'v', 'e', 'm', 'o', 'x', 0xFF, 0xFF, 0xFF};
// The key input of the protected container: the same for every
// installation, so that any of them opens a store written by another.
constexpr u8 kContainerKey[4] = {'v', 'x', 'D', 'S'};
// Smallest module file, in bytes, that AppendTrailer will extend.
constexpr u32 kMinTrailerModule = 65536;
constexpr u32 kMaxInstallDirectory = 243;
constexpr const char* kFileRootPrefix = "file:///";

// The built-in default configuration (six lines, CR LF).
constexpr const char* kDefaultConfiguration =
    "W0dlbmVyYWxdDQpDb25maWdDb25uZWN0ZWRNb2RlPTENCltJbnN0YWxsXQ0KQ29uZmlndXJhdGlvbkdsb2JhbD1IS0xNXFNPRlRXQVJF"
    "XFF1ZW5icmlkZ2VcVmVtb3hcQ2xpZW50DQpDb25maWd1cmF0aW9uTG9jYWw9SEtDVVxTT0ZUV0FSRVxRdWVuYnJpZGdlXFZlbW94XENs"
    "aWVudA0KRGlyZWN0b3J5PSVQcm9ncmFtRmlsZXMlXFF1ZW5icmlkZ2VcVmVtb3hcQ2xpZW50DQo=";

// ---- process-wide state ----
// The store list is only ever prepended to and freed only at release, so a
// reader holding any head walks a complete chain. The busy flags turn
// re-entrant calls, and calls from other threads while one loads, into
// "none" answers instead of waits (a load reads the configuration, which
// may itself be waiting for the store).
std::atomic<DataStoreEntry*> gStore{nullptr};
// Three separate flags, because the guarded functions nest: DataStoreGetList holds its own flag
// while it calls DataStoreLoad, which takes another. One shared flag would make that inner call
// fail.
std::atomic<bool> gGetListBusy{false};
std::atomic<bool> gLoadBusy{false};
std::atomic<bool> gLoadFileBusy{false};
// Guards gVariables only; the store list is handled with atomic operations instead.
std::mutex gVariableLock;
DataStoreEntry* gVariables = nullptr;  // under gVariableLock

// A try-lock for one scope that never waits. It is not recursive: a second attempt on the same
// thread also finds the flag set, which is how re-entrant loads are turned away. Callers must test
// Taken before going on.
class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    // The strong form is needed because the weak one may fail spuriously, which would turn away a
    // caller with no competitor.
    taken_ = flag_.compare_exchange_strong(expected, true);
  }
  ~BusyFlag() {
    // Only the holder clears the flag; a caller that was turned away would otherwise open it while
    // the first load still runs.
    if (taken_) flag_.store(false);
  }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  bool Taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_ = false;
};

// ---- small helpers ----

u32 GetBig32(const u8* p) {
  // The bytes are widened before shifting, since a u8 promotes to int and a high byte of 0x80 or
  // more would not fit after a shift by 24. Bytes 00 00 01 02 give 258.
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

void PutBig32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// A null on either side is a mismatch, even null against null, so entries without a name are never
// found.
bool EqualsNoCase(const char* a, const char* b) { return a && b && StrCompareNoCase(a, b) == 0; }

// The file name's part from its first '.' ("" without one).
std::string FirstSuffix(const char* path) {
  std::string text = path ? path : "";
  // The search for the dot starts after the last separator, so a dot in a folder name does not
  // count. "C:/v1.2/core.dll" gives ".dll", while "core.1.dll" gives ".1.dll" and so is no library
  // to IsLibraryFile.
  size_t name = text.find_last_of("\\/");
  name = name == std::string::npos ? 0 : name + 1;
  size_t dot = text.find('.', name);
  return dot == std::string::npos ? "" : text.substr(dot);
}

// The part from the last '.' of the name ("" without one).
const char* LastSuffix(const char* name) {
  const char* dot = name ? StrFindLastChar(name, '.') : nullptr;
  // Points into name, or to a literal, so the result lives no longer than name does.
  return dot ? dot : "";
}

// Module files by their names: the Windows suffixes and this platform's.
bool IsLibraryFile(const char* path) {
  std::string suffix = FirstSuffix(path);
  return EqualsNoCase(suffix.c_str(), ".dll") || EqualsNoCase(suffix.c_str(), kOsLibrarySuffix);
}

bool IsModuleFile(const char* path) {
  std::string suffix = FirstSuffix(path);
  return IsLibraryFile(path) || EqualsNoCase(suffix.c_str(), ".exe") ||
         EqualsNoCase(suffix.c_str(), kOsProgramSuffix);
}

std::string OwnLibraryPath() {
  char path[kMaxPath];
  return OsGetLibraryPath(path, sizeof path) ? path : "";
}

std::string OwnLibraryFolder() {
  char folder[kMaxPath];
  return OsGetLibraryDirectory(folder, sizeof folder) ? folder : "";
}

std::string WithSeparator(std::string folder) {
  // An empty folder stays empty: adding '/' would turn an unknown folder into the root of the file
  // system. DataStoreLoad tells the two apart by the length.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder;
}

std::string Slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// A stored name stays inside the folder it is written to: relative, no
// ".." part, no empty name.
bool IsSafeName(const char* name) {
  if (!name || !name[0]) return false;
  std::string text = Slashes(name);
  // Rejects absolute paths and drive forms; "C:x" is caught too, although it has no slash.
  if (text[0] == '/' || (text.size() > 1 && text[1] == ':')) return false;
  size_t start = 0;
  // Walks the parts between slashes; end + 1 passes the text's size after the last part, which
  // ends the loop. "a/../b" is rejected at its second part, while "..a" is accepted because whole
  // parts are compared.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Copies name and data, so the caller keeps its own buffers. The result is a list of one, since
// calloc leaves next null.
DataStoreEntry* NewEntry(const char* name, const u8* data, u32 size) {
  auto* entry = static_cast<DataStoreEntry*>(std::calloc(1, sizeof(DataStoreEntry)));
  if (!entry) return nullptr;
  entry->name = StrDuplicate(name);
  // One byte more than size holds a closing zero, so text content can be read as a C string; size
  // does not count it.
  entry->data = static_cast<u8*>(std::malloc(static_cast<size_t>(size) + 1));
  // Either allocation may have failed; free ignores the null one, so a single path cleans up both
  // cases.
  if (!entry->name || !entry->data) {
    std::free(entry->name);
    std::free(entry->data);
    std::free(entry);
    return nullptr;
  }
  std::memcpy(entry->data, data, size);
  entry->data[size] = 0;
  entry->size = size;
  return entry;
}

// Case-sensitive, for the named variables; DataStoreFind ignores case for file names.
DataStoreEntry* FindExact(DataStoreEntry* list, const char* name) {
  for (DataStoreEntry* e = list; e && name; e = e->next) {
    if (e->name && StrCompare(e->name, name) == 0) return e;
  }
  return nullptr;
}

// DataStoreSerialize applies this in both its measuring and its writing pass. The two must agree,
// or the writing pass would run past the measured block.
bool Qualifies(const DataStoreEntry* e) {
  return e->name && e->data && e->size > 0 && StrLength(e->name) <= kDataStoreMaxName &&
         e->size <= kDataStoreMaxLength;
}

// The configuration file name of the context (<key>.cfg).
const char* ConfigFileName() {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->configFileName : "";
}

bool ReadWhole(const std::string& path, u8** data, u32* length) {
  *length = HelperReadFile(data, path.c_str());
  // An empty file counts as a failed read, so callers need only one check.
  return *length > 0;
}

// ---- trailer ----

// Only the tail is read: a library file can be tens of megabytes.
bool ReadTrailer(const std::string& path, u8** data, u32* length) {
  // The expected layout is module, container, container length (four bytes, high byte first),
  // marker (eight bytes). A 100000-byte module with a 500-byte container makes a file of 100512
  // bytes, and the container is read from offset 100000.
  FILE* file = OsFileOpen(path.c_str(), "rb");
  if (!file) return false;
  bool ok = false;
  u8 tail[kDataStoreTrailer];
  // A failed seek gives -1, which the size test below rejects together with files too short to
  // hold a trailer.
  off_t size = fseeko(file, 0, SEEK_END) == 0 ? ftello(file) : -1;
  if (size > off_t{kDataStoreTrailer} && size <= off_t{0xFFFFFFFF} &&
      fseeko(file, size - kDataStoreTrailer, SEEK_SET) == 0 &&
      std::fread(tail, 1, sizeof tail, file) == sizeof tail &&
      std::memcmp(tail + kDataStoreTrailer - 8, kTrailerMarker, 8) == 0) {
    u32 n = GetBig32(tail);
    // The length comes from the file, so it is bounded before it sizes an allocation: it must
    // leave at least one byte of module in front of the container.
    if (n > 0 && off_t{n} < size - kDataStoreTrailer &&
        fseeko(file, size - kDataStoreTrailer - n, SEEK_SET) == 0) {
      auto* block = static_cast<u8*>(std::malloc(n));
      if (block && std::fread(block, 1, n, file) == n) {
        *data = block;
        *length = n;
        ok = true;
      } else {
        // Reached after a failed allocation or a short read; *data is set only when the whole
        // container was read.
        std::free(block);
      }
    }
  }
  std::fclose(file);
  return ok;
}

bool AppendTrailer(const char* module, const u8* container, u32 length) {
  u8* file = nullptr;
  u32 size = 0;
  if (!ReadWhole(module, &file, &size)) return false;
  bool ok = false;
  // A file already ending in the marker is refused, so containers do not pile up behind one
  // another.
  bool marked = size >= 8 && std::memcmp(file + size - 8, kTrailerMarker, 8) == 0;
  // Summed in 64 bits: the parts can exceed 32 bits together, and a wrapped total would allocate
  // too little for the copies below.
  u64 total = u64{size} + length + kDataStoreTrailer;
  if (size >= kMinTrailerModule && !marked && total <= 0xFFFFFFFFu) {
    auto* out = static_cast<u8*>(std::malloc(total));
    if (out) {
      std::memcpy(out, file, size);
      std::memcpy(out + size, container, length);
      PutBig32(out + size + length, length);
      std::memcpy(out + size + length + 4, kTrailerMarker, 8);
      // The whole file is written anew from memory, module bytes first and unchanged, so the
      // trailer ends up at the very end where ReadTrailer looks.
      ok = HelperWriteFile(out, static_cast<u32>(total), module);
      std::free(out);
    }
  }
  std::free(file);
  return ok;
}

// ---- directory walk ----

void AddFolder(DataStoreEntry** list, const std::string& root, const char* folder) {
  char** files = nullptr;
  HelperListFiles(folder, "*", &files);
  for (char** f = files; f && *f; ++f) {
    std::string full = Slashes(*f);
    size_t slash = full.find_last_of('/');
    std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
    // Files whose own name starts with a dot are left out; the test looks at the last path part,
    // not at the folders above it.
    if (leaf.empty() || leaf[0] == '.') continue;
    // Entries are named relative to root. With root "data/setup/", the file "data/setup/img/a.png"
    // becomes "img/a.png"; a path that does not start with root keeps its full form.
    std::string name = full.compare(0, root.size(), root) == 0 ? full.substr(root.size()) : full;
    u8* data = nullptr;
    u32 size = HelperReadFile(&data, *f);
    // Empty and unreadable files give size 0 and add no entry. The entry holds a copy, so the
    // buffer is freed right after.
    if (size > 0) *list = DataStoreAddEntry(*list, name.c_str(), data, size);
    std::free(data);
  }
  TextListFree(&files);
  char** folders = nullptr;
  HelperListFolders(folder, "*", &folders);
  // root is passed down unchanged, so files in subfolders keep their folder in the entry name.
  for (char** d = folders; d && *d; ++d) AddFolder(list, root, *d);
  TextListFree(&folders);
}

// ---- dialog resource folder ----

// The "file:///" root of the dialog pages: the environment variable
// <key>resource, else "PathResource" of section "Dialog". Only a folder on
// the disk serves files by name; the path keeps its leading '/'.
std::string DialogFileRoot() {
  // The context is used without a test, so callers must have checked it, as DataStoreLoadFile
  // does.
  ProcessContext* ctx = ContextGet();
  std::string variable = std::string(ctx->key) + "resource";
  std::string root;
  const char* value = OsGetEnvironmentVariable(variable.c_str());
  // A non-empty variable wins outright; the configuration is asked only when the variable is
  // missing or empty, and not when its value turns out to be unusable below.
  if (value && value[0]) {
    root = value;
  } else if (CConfig* config = GetConfig()) {
    char buffer[kMaxPath];
    if (config->GetStringCopy("Dialog", "PathResource", buffer, sizeof buffer, nullptr)) root = buffer;
    ReleaseConfig(config);
  }
  size_t prefix = StrLength(kFileRootPrefix);
  // Other schemes and a bare prefix with nothing behind it give "", which callers take as no
  // folder.
  if (root.size() <= prefix || StrCompareNoCaseN(root.c_str(), kFileRootPrefix, prefix) != 0) return "";
  // "file:///C:/pages" names "C:/pages"; "file:///srv/pages" names "/srv/pages".
  std::string path = root.substr(prefix);
  return path.size() > 1 && path[1] == ':' ? path : "/" + path;
}

// ---- certificates (the fields the issuer search needs) ----

struct DerElement {
  // One decoded element. content points into the caller's bytes; total is header plus content, the
  // distance to the next sibling.
  u8 tag;
  const u8* content;
  u32 length;
  u32 total;
};

bool ReadElement(const u8* data, u32 available, DerElement* out) {
  const u8* content = nullptr;
  u32 length = 0;
  u32 header = 0;
  if (available < 2 || DerGetValue(data, available, &content, &length, &header) != kDerOk) return false;
  // Added in 64 bits so that a huge length cannot wrap round and pass. Because total never exceeds
  // available, callers can subtract it from their remaining count without underflow.
  if (u64{header} + length > available) return false;
  *out = {data[0], content, length, header + length};
  return true;
}

// The key identifiers are pointers into the certificate's bytes, not copies, so they are valid
// only as long as that buffer. Absent extensions leave length 0 and authority false.
struct CertificateKeys {
  DerValue subjectKeyId{nullptr, 0};
  DerValue authorityKeyId{nullptr, 0};
  bool authority = false;
};

// Content bytes only; OidIs checks the tag and the length separately.
constexpr u8 kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr u8 kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr u8 kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};

bool OidIs(const DerElement& oid, const u8* bytes, u32 n) {
  // The length is compared first, so memcmp cannot read past a shorter identifier.
  return oid.tag == 0x06 && oid.length == n && std::memcmp(oid.content, bytes, n) == 0;
}

// An X.509 extension holds an identifier, an optional critical flag and an octet string that wraps
// the real value. Anything that does not fit this shape is ignored and leaves keys as they were.
void ReadExtension(const DerElement& extension, CertificateKeys* keys) {
  DerElement oid{};
  if (!ReadElement(extension.content, extension.length, &oid)) return;
  const u8* at = extension.content + oid.total;
  u32 left = extension.length - oid.total;
  DerElement value{};
  if (!ReadElement(at, left, &value)) return;
  // DER omits the critical flag when it is false, so the second element may already be the octet
  // string. If it is a boolean, one step further leads to the octet string.
  if (value.tag == 0x01) {  // critical
    at += value.total;
    left -= value.total;
    if (!ReadElement(at, left, &value)) return;
  }
  if (value.tag != 0x04) return;
  DerElement inner{};
  if (!ReadElement(value.content, value.length, &inner)) return;
  if (OidIs(oid, kOidSubjectKeyId, sizeof kOidSubjectKeyId) && inner.tag == 0x04) {
    keys->subjectKeyId = {inner.content, inner.length};
  } else if (OidIs(oid, kOidAuthorityKeyId, sizeof kOidAuthorityKeyId) && inner.tag == 0x30) {
    DerElement id{};
    // Only a key identifier, context tag 0x80, in first place is taken. An extension that names
    // the issuer by other means leaves authorityKeyId empty, and no issuer will match.
    if (ReadElement(inner.content, inner.length, &id) && id.tag == 0x80) {
      keys->authorityKeyId = {id.content, id.length};
    }
  } else if (OidIs(oid, kOidBasicConstraints, sizeof kOidBasicConstraints) && inner.tag == 0x30) {
    DerElement flag{};
    // An empty sequence means the authority flag was left at its default of false; ReadElement
    // then fails and authority becomes false.
    keys->authority = ReadElement(inner.content, inner.length, &flag) && flag.tag == 0x01 &&
                      flag.length == 1 && flag.content[0] != 0;
  }
}

// Walks certificate, then its signed part, then that part's fields. True means the outer structure
// was readable, not that any identifier was found; a certificate without extensions also succeeds,
// with empty keys.
bool ReadCertificateKeys(const u8* der, u32 length, CertificateKeys* keys) {
  DerElement certificate{};
  DerElement tbs{};
  if (!der || !ReadElement(der, length, &certificate) || certificate.tag != 0x30) return false;
  if (!ReadElement(certificate.content, certificate.length, &tbs) || tbs.tag != 0x30) return false;
  const u8* at = tbs.content;
  u32 left = tbs.length;
  DerElement field{};
  // Stops quietly at the first unreadable field and keeps what was collected up to there.
  while (left > 0 && ReadElement(at, left, &field)) {
    // Context tag 0xA3 wraps the extension list in the signed part; the other fields are stepped
    // over by their total length.
    if (field.tag == 0xA3) {
      DerElement list{};
      if (!ReadElement(field.content, field.length, &list) || list.tag != 0x30) return false;
      const u8* e = list.content;
      u32 remaining = list.length;
      DerElement extension{};
      while (remaining > 0 && ReadElement(e, remaining, &extension)) {
        if (extension.tag == 0x30) ReadExtension(extension, keys);
        e += extension.total;
        remaining -= extension.total;
      }
    }
    at += field.total;
    left -= field.total;
  }
  return true;
}

// The candidate is an authority whose subject key identifier is the
// certificate's authority key identifier.
bool IsIssuedBy(const CertificateKeys& certificate, const CertificateKeys& candidate) {
  // The match rests on the key identifiers and the authority flag alone; signatures play no part
  // in it. The length test against 0 matters, because two certificates without identifiers would
  // otherwise compare equal.
  return candidate.authority && certificate.authorityKeyId.length > 0 &&
         certificate.authorityKeyId.length == candidate.subjectKeyId.length &&
         std::memcmp(certificate.authorityKeyId.data, candidate.subjectKeyId.data,
                     candidate.subjectKeyId.length) == 0;
}

}  // namespace

// ---- entry lists ----

DataStoreEntry* DataStoreAddEntry(DataStoreEntry* list, const char* name, const u8* data, u32 size) {
  // Unusable input and failed allocation both return the list unchanged. A caller that starts from
  // nullptr therefore sees failure as nullptr; others must compare heads or look the name up.
  if (!name || !name[0] || !data || size == 0) return list;
  DataStoreEntry* entry = NewEntry(name, data, size);
  if (!entry) return list;
  // New entries go to the front, so a later entry hides an earlier one of the same name in a
  // search.
  entry->next = list;
  return entry;
}

DataStoreEntry* DataStoreAddBase64(DataStoreEntry* list, const char* name, const char* text) {
  if (!text || !text[0]) return list;
  u8* bytes = nullptr;
  int n = Base64Decode(&bytes, text, StrLength(text));
  // A text that decodes to nothing, or fails to, adds no entry.
  if (n > 0) list = DataStoreAddEntry(list, name, bytes, static_cast<u32>(n));
  std::free(bytes);
  return list;
}

DataStoreEntry* DataStoreAddIcon(DataStoreEntry* list, u32 groupId, const char* name) {
  // The identifier is narrowed to 16 bits below; without this test 65537 would silently load
  // resource 1.
  if (groupId == 0 || groupId > 0xFFFF) return list;
  u8* data = nullptr;
  u32 length = 0;
  if (OsLoadResource(nullptr, kRtIcon, {static_cast<u16>(groupId), nullptr}, kIconFile, &data, &length)) {
    list = DataStoreAddEntry(list, name, data, length);
  }
  std::free(data);
  return list;
}

DataStoreEntry* DataStoreFind(DataStoreEntry* list, const char* name) {
  // The first match from the head wins, ignoring case. The pointer refers to the list's own entry
  // and must not be freed by itself.
  for (DataStoreEntry* e = list; e && name; e = e->next) {
    if (EqualsNoCase(e->name, name)) return e;
  }
  return nullptr;
}

DataStoreEntry* DataStoreCopyEntry(const DataStoreEntry* list, const char* name) {
  if (!name || !name[0]) return nullptr;
  const DataStoreEntry* found = DataStoreFind(const_cast<DataStoreEntry*>(list), name);
  // The copy is a separate list of one that the caller releases with DataStoreFree, independent of
  // the list it came from.
  return found ? DataStoreAddEntry(nullptr, found->name, found->data, found->size) : nullptr;
}

// Entries of second replace those of the same name in first and are otherwise added. second is
// only read and remains the caller's. The lists must not share entries, since the old data is
// freed before the new is copied.
DataStoreEntry* DataStoreMerge(DataStoreEntry* first, const DataStoreEntry* second) {
  for (const DataStoreEntry* e = second; e; e = e->next) {
    if (!e->name || !e->data || e->size == 0) continue;
    DataStoreEntry* same = DataStoreFind(first, e->name);
    if (!same) {
      first = DataStoreAddEntry(first, e->name, e->data, e->size);
      continue;
    }
    auto* copy = static_cast<u8*>(std::malloc(static_cast<size_t>(e->size) + 1));
    std::free(same->data);
    same->data = copy;
    // Size 0 is set before the copy, so after a failed allocation the entry stays in the list with
    // null data and no length, a state that Qualifies filters out.
    same->size = 0;
    if (copy) {
      std::memcpy(copy, e->data, e->size);
      copy[e->size] = 0;
      same->size = e->size;
    }
  }
  return first;
}

// Yields copies of what other adds or changes against base. Entries that exist only in base are
// not reported, so a removal does not show in the result.
DataStoreEntry* DataStoreDiff(const DataStoreEntry* base, const DataStoreEntry* other) {
  DataStoreEntry* out = nullptr;
  for (const DataStoreEntry* e = other; e; e = e->next) {
    if (!e->name || DataStoreIsDiffSkipped(e->name)) continue;
    const DataStoreEntry* b = DataStoreFind(const_cast<DataStoreEntry*>(base), e->name);
    // Sizes are compared before contents, so memcmp runs only over equally long data. Two empty
    // entries count as equal without touching their data pointers.
    if (b && b->size == e->size && (e->size == 0 || std::memcmp(b->data, e->data, e->size) == 0)) continue;
    out = DataStoreAddEntry(out, e->name, e->data, e->size);
  }
  return out;
}

bool DataStoreIsDiffSkipped(const char* name) {
  if (!name) return false;
  // The two icon names must match in exact case, whereas the suffixes below are compared without
  // regard to it.
  if (StrCompare(name, "logo.ico") == 0 || StrCompare(name, "logo2.ico") == 0) return true;
  const char* suffix = LastSuffix(name);
  return EqualsNoCase(suffix, ".dll") || EqualsNoCase(suffix, ".exe") ||
         EqualsNoCase(suffix, kOsLibrarySuffix);
}

DataStoreEntry* DataStoreLoadDirectory(DataStoreEntry* list, const char* base, const char* folder) {
  // base decides which leading part is cut from the entry names. Without it the folder itself is
  // cut, so its files are named from the folder down.
  const char* root = base ? base : folder;
  if (!folder || !folder[0] || !root || !root[0]) return list;
  try {
    // The list is passed by address, so entries gathered before an exception are still returned
    // and can be freed by the caller.
    AddFolder(&list, WithSeparator(Slashes(root)), folder);
  } catch (...) {
  }
  return list;
}

void DataStoreFree(DataStoreEntry* list) {
  while (list) {
    // The successor is saved first, because the node that holds it is about to be freed.
    DataStoreEntry* next = list->next;
    std::free(list->name);
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

void DataStoreFreeList(DataStoreEntry* list) { DataStoreFree(list); }

void DataStorePrint(const DataStoreEntry* list) {
  for (const DataStoreEntry* e = list; e; e = e->next) {
    TraceMessage("DataStore - Resource '%s' %u bytes", e->name ? e->name : "", e->size);
  }
}

bool DataStoreIsExtractable(const DataStoreEntry* entry) {
  ProcessContext* ctx = ContextGet();
  if (!entry || !entry->name || !ctx || !ctx->key[0]) return true;
  // Only configuration files named after the key are questioned. With key "app", "app.cfg" and
  // "app-x.conf" go on to the hook, while "app.ico" and "other.cfg" are extractable at once.
  if (StrCompareNoCaseN(entry->name, ctx->key, StrLength(ctx->key)) != 0) return true;
  const char* suffix = LastSuffix(entry->name);
  if (!EqualsNoCase(suffix, ".cfg") && !EqualsNoCase(suffix, ".conf")) return true;
  auto hasGlobalLink = gServices.hasGlobalLink.load(std::memory_order_acquire);
  // Without the hook the file counts as extractable; with it, the hook's reading of the content
  // decides.
  return !hasGlobalLink || hasGlobalLink(reinterpret_cast<const char*>(entry->data), entry->size);
}

// ---- containers ----

u8* DataStoreSerialize(const DataStoreEntry* list, bool protect, u32* length) {
  if (length) *length = 0;
  u64 total = 0;
  for (const DataStoreEntry* e = list; e; e = e->next) {
    // A record is one byte of name length, the name, four bytes of size and the data. "a.txt" with
    // 10 bytes of data takes 5 + 5 + 10 = 20 bytes.
    if (Qualifies(e)) total += 5 + StrLength(e->name) + u64{e->size};
  }
  // A list with no qualifying entry yields null, the same answer as one that is too large.
  if (total == 0 || total > kDataStoreMaxLength) return nullptr;
  // The block is sized for the packed container, not just for the records, because packing happens
  // in place and may lengthen the content.
  const u32 room = DataStoreContainerRoom(static_cast<u32>(total));
  auto* block = static_cast<u8*>(std::malloc(room));
  if (!block) return nullptr;
  u8* at = block;
  for (const DataStoreEntry* e = list; e; e = e->next) {
    if (!Qualifies(e)) continue;
    u32 l = StrLength(e->name);
    *at++ = static_cast<u8>(l);
    std::memcpy(at, e->name, l);
    at += l;
    PutBig32(at, e->size);
    at += 4;
    std::memcpy(at, e->data, e->size);
    at += e->size;
  }
  u32 n = static_cast<u32>(total);
  // n goes in as the length of the records and comes out as the length of the container.
  if (!DataStorePackContainer(protect, block, &n, room)) {
    std::free(block);
    return nullptr;
  }
  if (length) *length = n;
  return block;
}

DataStoreEntry* DataStoreParse(const u8* container, u32 length) {
  if (!container || length == 0) return nullptr;
  // Unpacking frees the block it is given and replaces it, so it works on a copy and the caller's
  // container stays intact.
  auto* copy = static_cast<u8*>(std::malloc(length));
  if (!copy) return nullptr;
  std::memcpy(copy, container, length);
  u32 plain = length;
  // On failure the copy is still ours and is freed here; on success copy points to the expanded
  // records and plain is their length.
  if (!DataStoreUnpackContainer(&copy, &plain)) {
    std::free(copy);
    return nullptr;
  }
  DataStoreEntry* list = nullptr;
  // Kept in 64 bits so that a position plus a stored 32-bit size cannot wrap and slip past the end
  // checks.
  u64 at = 0;
  while (at < plain) {
    u32 l = copy[at];
    // Five is the length byte plus the four size bytes. A cut-off record ends the loop here or
    // below, and the entries read before it are kept.
    if (at + 5 + l > plain) break;
    std::string name(reinterpret_cast<const char*>(copy + at + 1), l);
    u32 s = GetBig32(copy + at + 1 + l);
    u64 end = at + 5 + l + u64{s};
    if (end > plain) break;
    // Adding at the front reverses the container's order, so of two records with equal names the
    // later one is found first.
    list = DataStoreAddEntry(list, name.c_str(), copy + at + 5 + l, s);
    at = end;
  }
  std::free(copy);
  return list;
}

void DataStoreSetServices(const DataStoreServices& services) {
  // The hooks are published one by one, not as a set, so a call running at the same time may see a
  // mixture. The release stores pair with the acquire loads at the places of use.
  gServices.compress.store(services.compress, std::memory_order_release);
  gServices.expand.store(services.expand, std::memory_order_release);
  gServices.takeConfiguration.store(services.takeConfiguration, std::memory_order_release);
  gServices.hasGlobalLink.store(services.hasGlobalLink, std::memory_order_release);
  gServices.expandFile.store(services.expandFile, std::memory_order_release);
  gServices.compressionMode.store(services.compressionMode, std::memory_order_release);
}

bool DataStoreExpandFile(const char* path, u32* length) {
  auto expand = gServices.expandFile.load(std::memory_order_acquire);
  return expand && expand(path, length);
}

bool DataStoreIsCompressedExtension(const char* extension) {
  auto mode = gServices.compressionMode.load(std::memory_order_acquire);
  return mode && extension && mode(extension, nullptr);
}

bool DataStorePackContainer(bool protect, u8* buffer, u32* length, u32 capacity) {
  // The input must fit the limit and the buffer. capacity is the buffer's real size and may exceed
  // the input length, leaving room for growth.
  if (!buffer || !length || *length == 0 || *length > kDataStoreMaxLength || capacity < *length) return false;
  const u32 n = *length;
  // zlib writes what does not compress as stored blocks, a few bytes
  // longer than their content.
  const u32 room = DataStoreContainerRoom(n);
  // Room for the header, the largest compressed form and up to 8 bytes of padding. Working here
  // means the caller's buffer is unchanged on any failure.
  auto* work = static_cast<u8*>(std::malloc(u64{room} + kDataStoreHeader + 8));
  if (!work) return false;
  bool ok = false;
  std::memcpy(work + kDataStoreHeader, buffer, n);
  // Holds the input length on entry to the hook and the compressed length afterwards.
  u32 c = n;
  auto compress = gServices.compress.load(std::memory_order_acquire);
  if (compress && compress(work + kDataStoreHeader, &c, room, kCompressOwnForm, false)) {
    u16 magic = protect ? kDataStoreMagicProtected : kDataStoreMagicPlain;
    work[0] = static_cast<u8>(magic >> 8);
    work[1] = static_cast<u8>(magic);
    PutBig32(work + 2, n);
    // Always adds 1 to 8 bytes, each holding the number added: 13 bytes become 16 with three bytes
    // of 3, and 16 become 24 with eight bytes of 8. Unpacking can therefore read the amount from
    // the last byte.
    u32 padded = (c / 8 + 1) * 8;
    std::memset(work + kDataStoreHeader + c, static_cast<int>(padded - c), padded - c);
    // The size is tested before enciphering, and only padded data is enciphered, so the cipher
    // gets a multiple of 8.
    ok = u64{kDataStoreHeader} + padded <= capacity &&
         (!protect || DataStoreCipherContainer(true, magic, work + kDataStoreHeader, padded));
    if (ok) {
      u32 total = kDataStoreHeader + padded;
      std::memcpy(buffer, work, total);
      // When the container is shorter than the input, the rest is cleared so that no tail of the
      // plain content stays behind it.
      if (total < n) std::memset(buffer + total, 0, n - total);
      *length = total;
    }
  }
  std::free(work);
  return ok;
}

bool DataStorePackContainer(bool protect, u8* buffer, u32* length) {
  // With the input length as capacity, this succeeds only when the container, header and padding
  // included, is no longer than the input.
  return DataStorePackContainer(protect, buffer, length, length ? *length : 0);
}

bool DataStoreUnpackContainer(u8** block, u32* length) {
  // At least one payload byte is required, so the payload length computed below cannot underflow.
  if (!block || !*block || !length || *length <= kDataStoreHeader) return false;
  const u8* in = *block;
  u16 magic = static_cast<u16>(in[0] << 8 | in[1]);
  // The expanded length claimed by the header; it is bounded below before the expand hook receives
  // it.
  u32 plain = GetBig32(in + 2);
  u32 payloadLength = *length - kDataStoreHeader;
  if (plain > kDataStoreMaxLength || payloadLength % 8 != 0) return false;
  if (magic != kDataStoreMagicPlain && magic != kDataStoreMagicProtected) return false;
  auto* payload = static_cast<u8*>(std::malloc(payloadLength));
  if (!payload) return false;
  std::memcpy(payload, in + kDataStoreHeader, payloadLength);
  bool ok = magic == kDataStoreMagicPlain || DataStoreCipherContainer(false, magic, payload, payloadLength);
  // The payload is a non-empty multiple of 8 by now, so a last byte exists and a padding of at
  // most 8 cannot exceed the length.
  u32 pad = payload[payloadLength - 1];
  ok = ok && pad <= 8;
  u32 n = ok ? payloadLength - pad : 0;
  auto expand = gServices.expand.load(std::memory_order_acquire);
  // The hook may exchange the payload for a larger block, so it gets the pointer's address. Only
  // after it succeeds is the caller's block freed and replaced; on failure the caller still owns
  // the original.
  if (ok && expand && expand(&payload, &n, false, plain)) {
    std::free(*block);
    *block = payload;
    *length = n;
    return true;
  }
  std::free(payload);
  return false;
}

bool DataStoreCipherContainer(bool encipher, u16 magic, u8* payload, u32 length) {
  (void)magic;
  // Works in place and keeps the length. Packing and unpacking use the same fixed key and differ
  // only in the direction flag.
  return payload && ProtectBuffer(encipher, kContainerKey, sizeof kContainerKey, payload, length, false);
}

// ---- modules ----

bool DataStoreReadModuleData(const char* module, u8** data, u32* length) {
  // Tries three places in turn: a resource inside the module, the <key>.db file beside the own
  // library, and a trailer on a library file. The first hit wins; the caller frees *data.
  if (!data || !length) return false;
  *data = nullptr;
  *length = 0;
  if (!ContextGet()) return false;
  try {
    std::string own = OwnLibraryPath();
    if (!module || IsModuleFile(module)) {
      if (OsLoadResource(module, kRtRcData, {kDataStoreResourceId, nullptr}, 0, data, length)) return true;
    }
    // The .db file belongs to the own library alone, so it is tried only for a null module or for
    // exactly that path.
    if (!module || (!own.empty() && own == module)) {
      ProcessContext* ctx = ContextGet();
      std::string folder = OwnLibraryFolder();
      if (!folder.empty() && ReadWhole(WithSeparator(folder) + ctx->key + ".db", data, length)) return true;
    }
    std::string path = module ? module : own;
    return !path.empty() && IsLibraryFile(path.c_str()) && ReadTrailer(path, data, length);
  } catch (...) {
    // A std::string can throw after a reader has already allocated; the outputs are reset so that
    // the caller sees neither a leak nor a stale pointer.
    std::free(*data);
    *data = nullptr;
    *length = 0;
    return false;
  }
}

bool DataStoreWriteModuleData(const char* module, const u8* container, u32 length) {
  if (!ContextGet() || !module || !module[0] || !container || length == 0 || length > kDataStoreMaxLength) {
    return false;
  }
  try {
    std::string backup = std::string(module) + ".bak";
    // An old backup is removed first so that the move below finds its target name free.
    if (HelperPathExists(backup.c_str())) HelperDeleteFile(backup.c_str());
    // The module is renamed and then copied back, so the changes below go to the copy while the
    // .bak file remains the original. For "x.dll" the backup is "x.dll.bak".
    if (!HelperMoveFile(module, backup.c_str())) return false;
    if (!HelperCopyFile(backup.c_str(), module, false)) {
      // The module is never left missing.
      HelperMoveFile(backup.c_str(), module);
      return false;
    }
    // Embedding as a resource is preferred; if that fails, a library file can still take the
    // container as a trailer. ReadModuleData looks in the same order.
    if (IsModuleFile(module) &&
        OsUpdateResource(module, kRtRcData, {kDataStoreResourceId, nullptr}, 0, container, length)) {
      return true;
    }
    return IsLibraryFile(module) && AppendTrailer(module, container, length);
  } catch (...) {
    return false;
  }
}

// A null module stands for the own library. The result is a fresh list owned by the caller; null
// covers both missing data and a container that could not be parsed.
DataStoreEntry* DataStoreLoadResource(const char* module) {
  u8* data = nullptr;
  u32 length = 0;
  if (!DataStoreReadModuleData(module, &data, &length)) {
    std::string path = module ? module : OwnLibraryPath();
    TraceMessage("DataStore - Resource data missing '%s'", path.c_str());
    return nullptr;
  }
  TraceMessage("DataStore - Resource data %u bytes", length);
  DataStoreEntry* list = DataStoreParse(data, length);
  std::free(data);
  return list;
}

u8* DataStorePackDirectory(const char* folder, u32* length) {
  if (length) *length = 0;
  DataStoreEntry* list = DataStoreLoadDirectory(nullptr, nullptr, folder);
  // Packed without protection, unlike DataStoreSave. The caller frees the block; an empty folder
  // gives null and length 0.
  u8* block = DataStoreSerialize(list, false, length);
  DataStoreFree(list);
  return block;
}

// Returns how many files were written. Existing files are written again here, whereas
// DataStoreExtractList skips them and also asks DataStoreIsExtractable.
u32 DataStoreExtractContainer(const u8* container, u32 length, const char* folder) {
  if (!folder || !folder[0]) return 0;
  try {
    std::string base = WithSeparator(Slashes(folder));
    if (!HelperCreatePath(base.c_str())) return 0;
    DataStoreEntry* list = DataStoreParse(container, length);
    u32 count = 0;
    for (DataStoreEntry* e = list; e; e = e->next) {
      // A name that would leave the folder is never written.
      if (!IsSafeName(e->name)) continue;
      std::string target = base + Slashes(e->name);
      // The write is tried first, and the parent folders are created only when it fails, which
      // spares the extra step for names without a subfolder.
      bool written =
          HelperWriteFile(e->data, e->size, target.c_str()) ||
          (HelperCreateParentPath(target.c_str()) && HelperWriteFile(e->data, e->size, target.c_str()));
      if (written) ++count;
    }
    DataStoreFree(list);
    return count;
  } catch (...) {
    return 0;
  }
}

bool DataStoreSave(const char* module, const char* target) {
  if (!ContextGet() || !target || !target[0]) return false;
  // Both branches return a list private to this call, so freeing it below does not touch the
  // shared store.
  DataStoreEntry* list = module ? DataStoreLoadResource(module) : DataStoreLoad();
  u32 n = 0;
  u8* block = DataStoreSerialize(list, true, &n);
  DataStoreFree(list);
  // An empty list yields no block, so nothing is written and the result is false.
  bool ok = block && HelperWriteFile(block, n, target);
  std::free(block);
  return ok;
}

bool DataStoreExtractList(const DataStoreEntry* list, const char* folder) {
  if (!ContextGet() || !folder || !folder[0]) return false;
  try {
    std::string base = WithSeparator(Slashes(folder));
    HelperCreatePath(base.c_str());
    // Becomes true for written and for skipped files alike, so a second run over the same folder
    // still reports success.
    bool any = false;
    for (const DataStoreEntry* e = list; e; e = e->next) {
      std::string target = base + (e->name ? e->name : "");
      const char* path = target.c_str();
      if (!IsSafeName(e->name)) {
        TraceMessage("DataStore - Extract '%s' FAILED", path);
      } else if (!DataStoreIsExtractable(e) || HelperPathExists(path)) {
        TraceMessage("DataStore - Extract '%s' SKIPPED", path);
        any = true;
      } else if (HelperWriteFile(e->data, e->size, path)) {
        TraceMessage("DataStore - Extract '%s' OK", path);
        any = true;
      } else {
        TraceMessage("DataStore - Extract '%s' FAILED", path);
      }
    }
    return any;
  } catch (...) {
    return false;
  }
}

bool DataStoreExtract(const char* module, const char* folder) {
  if (!ContextGet() || !folder || !folder[0]) return false;
  // DataStoreLoad builds a new list rather than returning the shared one, which is why it is freed
  // here.
  DataStoreEntry* list = module ? DataStoreLoadResource(module) : DataStoreLoad();
  const bool any = DataStoreExtractList(list, folder);
  DataStoreFree(list);
  return any;
}

// ---- the process-wide store ----

DataStoreEntry* DataStoreLoad() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  // Busy means null, the same as nothing found, so a caller cannot tell the two apart and should
  // not remember the answer.
  BusyFlag busy(gLoadBusy);
  if (!busy.Taken()) return nullptr;
  DataStoreEntry* list = nullptr;
  try {
    std::string own = OwnLibraryPath();
    if (!own.empty()) list = DataStoreLoadResource(own.c_str());
    std::string folder = WithSeparator(OwnLibraryFolder());
    std::string program = folder + ctx->hostProgramName;
    // The program is consulted only when the library itself gave a list. folder must be longer
    // than one character, which rules out an unknown folder and the root.
    if (list && ctx->hostProgramName[0] && folder.size() > 1 && HelperPathExists(program.c_str())) {
      if (DataStoreEntry* second = DataStoreLoadResource(program.c_str())) {
        // The program's entries override the library's. The merge copies them, so second is freed
        // straight away.
        list = DataStoreMerge(list, second);
        DataStoreFree(second);
        // If the list has an entry named after the program, its content is replaced by the program
        // file now on the disk; the new buffer passes to the entry.
        if (DataStoreEntry* host = DataStoreFind(list, ctx->hostProgramName)) {
          u8* bytes = nullptr;
          u32 n = HelperReadFile(&bytes, program.c_str());
          if (n > 0) {
            std::free(host->data);
            host->data = bytes;
            host->size = n;
          }
        }
      }
    }
    if (!list) {
      char directory[kMaxPath];
      if (OsGetProgramDirectory(directory, sizeof directory)) {
        // Last resort when no module carries data: a "setup" folder beside the program, read file
        // by file.
        std::string setup = WithSeparator(directory) + "setup/";
        if (HelperPathExists(setup.c_str())) list = DataStoreLoadDirectory(nullptr, nullptr, setup.c_str());
      }
    }
    // Stored icons take precedence; the library's icon groups 130 and 131 only fill the gaps, and
    // only in a list that exists.
    if (list && !DataStoreFind(list, "logo.ico")) list = DataStoreAddIcon(list, 130, "logo.ico");
    if (list && !DataStoreFind(list, "logo2.ico")) list = DataStoreAddIcon(list, 131, "logo2.ico");
  } catch (...) {
  }
  return list;
}

DataStoreEntry* DataStoreGetList() {
  if (!ContextGet()) return nullptr;
  // Once loaded, the list is answered to every caller; only the load itself
  // turns concurrent and re-entrant calls away.
  if (DataStoreEntry* head = gStore.load()) return head;
  BusyFlag busy(gGetListBusy);
  if (!busy.Taken()) return nullptr;
  // Tested again under the flag, because another thread may have finished loading between the
  // first test and taking it; a second load would overwrite and lose that list.
  if (!gStore.load()) {
    if (DataStoreEntry* list = DataStoreLoad()) {
      // The configuration is handed over before the list is published. Should the receiver ask for
      // the store meanwhile, it gets null instead of waiting on itself.
      if (DataStoreEntry* config = DataStoreCopyEntry(list, ConfigFileName())) {
        if (auto take = gServices.takeConfiguration.load(std::memory_order_acquire))
          take(reinterpret_cast<const char*>(config->data), config->size);
        DataStoreFree(config);
      }
      gStore.store(list);
    }
  }
  // Read again rather than returning the local list, since entries may have been put in front by
  // now. After a failed load it is null, and the next call tries again.
  return gStore.load();
}

// Looks in the store, then in module resources, then in the dialog folder, and last, for the
// configuration file, at the built-in default. The entry returned is always the caller's own.
DataStoreEntry* DataStoreGetFile(const char* name) {
  if (!ContextGet() || !name || !name[0]) return nullptr;
  if (DataStoreEntry* list = DataStoreGetList()) {
    if (DataStoreEntry* copy = DataStoreCopyEntry(list, name)) return copy;
    if (DataStoreEntry* module = DataStoreLoadModuleResource(name)) return module;
  }
  if (DataStoreEntry* file = DataStoreLoadFile(name)) {
    // The store receives a copy, so later requests for the name are answered from memory and the
    // caller can free its entry.
    DataStoreInsert(DataStoreCopyEntry(file, name));
    return file;
  }
  if (StrCompare(name, ConfigFileName()) == 0)
    return DataStoreAddBase64(nullptr, name, kDefaultConfiguration);
  return nullptr;
}

DataStoreEntry* DataStoreLoadModuleResource(const char* name) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !name || !name[0]) return nullptr;
  char directory[kMaxPath];
  // A directory of 243 characters is accepted and one of 244 refused, before any path is put
  // together.
  if (!OsGetInstallDirectory(directory, sizeof directory) || StrLength(directory) > kMaxInstallDirectory) {
    return nullptr;
  }
  try {
    std::string folder = WithSeparator(directory);
    DataStoreEntry* entry = nullptr;
    // The first module that holds the resource decides; empty names and missing files are passed
    // over.
    for (const char* module :
         {ctx->libraryFileName, ctx->dialogLibraryName, ctx->hostProgramName, ctx->dialogHostName}) {
      if (!module[0]) continue;
      std::string path = folder + module;
      if (!HelperPathExists(path.c_str())) continue;
      u8* data = nullptr;
      u32 length = 0;
      if (OsLoadResourceByName(path.c_str(), name, &data, &length)) {
        entry = DataStoreAddEntry(nullptr, name, data, length);
        std::free(data);
        break;
      }
    }
    // The test needs the loaded content, so an entry it refuses is freed and reported as not
    // found; no further module is tried.
    if (entry && !DataStoreIsExtractable(entry)) {
      DataStoreFree(entry);
      entry = nullptr;
    }
    return entry;
  } catch (...) {
    return nullptr;
  }
}

DataStoreEntry* DataStoreLoadFile(const char* name) {
  ProcessContext* ctx = ContextGet();
  // The name is joined to the folder below, so absolute names and ".." parts are refused first.
  if (!ctx || !ctx->key[0] || !IsSafeName(name)) return nullptr;
  BusyFlag busy(gLoadFileBusy);
  // DialogFileRoot may read the configuration, which can lead back here; the nested call gets null
  // instead of recursing.
  if (!busy.Taken()) return nullptr;
  try {
    std::string root = DialogFileRoot();
    if (root.empty()) return nullptr;
    std::string path = WithSeparator(root) + name;
    u8* bytes = nullptr;
    u32 n = HelperPathExists(path.c_str()) ? HelperReadFile(&bytes, path.c_str()) : 0;
    DataStoreEntry* entry = n > 0 ? DataStoreAddEntry(nullptr, name, bytes, n) : nullptr;
    std::free(bytes);
    return entry;
  } catch (...) {
    return nullptr;
  }
}

// Takes ownership of entry in every case: it either joins the store or is freed, so the caller
// must not use it afterwards.
void DataStoreInsert(DataStoreEntry* entry) {
  if (!entry) return;
  DataStoreEntry* head = DataStoreGetList();
  if (!head) {
    DataStoreFree(entry);
    return;
  }
  // One entry joins; whatever followed it in the caller's list is freed.
  DataStoreFree(entry->next);
  entry->next = head;
  // When another thread changed the head, the failed exchange writes the new head into
  // entry->next, so the next attempt links to it. Nothing inserted meanwhile is lost.
  while (!gStore.compare_exchange_weak(entry->next, entry)) {
  }
}

void DataStoreAddCertificate(const u8* certificate, u32 length) {
  // All certificates added here share the name ".crt". DataStoreFindIssuers goes by suffix and
  // visits them all, whereas a search by name would find only the newest.
  DataStoreInsert(DataStoreAddEntry(nullptr, ".crt", certificate, length));
}

// On entry certificates[0] is the start and *count the room in the array; on success *count is the
// number held. With room 4, a certificate, its intermediate and a root give 3. Entries from index
// 1 on are allocated copies that the caller frees.
bool DataStoreFindIssuers(DataStoreCertificate* certificates, u32* count) {
  if (!certificates || !count || *count < 2) return false;
  DataStoreEntry* list = DataStoreGetList();
  if (!list) return false;
  u32 room = *count;
  u32 held = 1;
  CertificateKeys current{};
  if (!ReadCertificateKeys(certificates[0].data, certificates[0].length, &current)) return false;
  bool found = true;
  while (found && held < room) {
    found = false;
    for (DataStoreEntry* e = list; e; e = e->next) {
      CertificateKeys candidate{};
      if (!EqualsNoCase(LastSuffix(e->name), ".crt") || !ReadCertificateKeys(e->data, e->size, &candidate) ||
          !IsIssuedBy(current, candidate)) {
        continue;
      }
      auto* copy = static_cast<u8*>(std::malloc(e->size));
      // Without memory the search stops, since found is still false, and the issuers gathered so
      // far are kept.
      if (!copy) break;
      std::memcpy(copy, e->data, e->size);
      certificates[held++] = {copy, e->size};
      // A self-issued authority ends the chain instead of repeating itself.
      found = !IsIssuedBy(candidate, candidate);
      // The candidate's key pointers refer to the store entry, which stays in place until release,
      // so they outlive this pass of the loop.
      current = candidate;
      break;
    }
  }
  *count = held;
  return held > 1;
}

void DataStoreReleaseProcessLists() {
  // Detaches the list before freeing it, so new callers find an empty store and may load again.
  // Readers still walking the old list must have finished, because nothing here waits for them.
  DataStoreFree(gStore.exchange(nullptr));
  std::lock_guard<std::mutex> guard(gVariableLock);
  DataStoreFree(gVariables);
  gVariables = nullptr;
}

// ---- named variables ----

const char* NamedValueFind(const DataStoreEntry* list, const char* name) {
  const DataStoreEntry* e = FindExact(const_cast<DataStoreEntry*>(list), name);
  // Returns the text inside the entry, valid until that variable is changed or removed;
  // DataStoreGetVariable copies it for this reason.
  return e ? reinterpret_cast<const char*>(e->data) : nullptr;
}

DataStoreEntry* NamedValueRemove(DataStoreEntry* list, const char* name) {
  if (!name) return list;
  // link points at the pointer that leads to the current entry, so removing the head works like
  // removing any other.
  for (DataStoreEntry** link = &list; *link; link = &(*link)->next) {
    if ((*link)->name && StrCompare((*link)->name, name) == 0) {
      DataStoreEntry* found = *link;
      *link = found->next;
      // Cut off from its successors first, because DataStoreFree would otherwise release the rest
      // of the list too.
      found->next = nullptr;
      DataStoreFree(found);
      break;
    }
  }
  return list;
}

DataStoreEntry* NamedValueSet(DataStoreEntry* list, const char* name, const char* value) {
  // The old entry is freed before the new value is copied, so value must not point into it. A null
  // value stops here and amounts to removal.
  list = NamedValueRemove(list, name);
  if (!value) return list;
  // The closing zero is counted, so "on" is stored as 3 bytes and an empty text as 1, which
  // DataStoreAddEntry would refuse with size 0.
  return DataStoreAddEntry(list, name, reinterpret_cast<const u8*>(value), StrLength(value) + 1);
}

char* DataStoreGetVariable(const char* name) {
  std::lock_guard<std::mutex> guard(gVariableLock);
  const char* value = NamedValueFind(gVariables, name);
  // Copied while the lock is held, since another thread could free the value right after; the
  // caller frees the copy.
  return value ? StrDuplicate(value) : nullptr;
}

bool DataStoreSetVariable(const char* name, const char* value) {
  if (!name || !name[0]) return false;
  std::lock_guard<std::mutex> guard(gVariableLock);
  gVariables = NamedValueSet(gVariables, name, value);
  // Adding fails silently by returning the list unchanged, so a lookup confirms the value was
  // stored. Removing succeeds even when the name was not set.
  return !value || NamedValueFind(gVariables, name) != nullptr;
}
