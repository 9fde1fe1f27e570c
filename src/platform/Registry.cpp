// The registry stand-in: hives as text files under the state root.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "system/OsEnvironment.h"
#include "system/OsFolder.h"

namespace {

using Name = std::u16string;

// ---- names ----

// Simple upper-case folding of the letters that key names commonly hold.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0xE0) return c;
  if (c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

int CompareNames(const Name& a, const Name& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameName(const Name& a, const Name& b) { return a.size() == b.size() && CompareNames(a, b) == 0; }

Name NameOf(const char16_t* text) { return text ? Name(text) : Name(); }

// Strict UTF-16 to UTF-8; false for an unpaired surrogate.
bool ToUtf8(const Name& name, std::string* out) {
  out->clear();
  for (size_t i = 0; i < name.size(); ++i) {
    u32 c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Strict UTF-8 to UTF-16; false for malformed, overlong or surrogate forms.
bool FromUtf8(std::string_view text, Name* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    u8 b = static_cast<u8>(text[i]);
    u32 c = 0, extra = 0, minimum = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, extra = 1, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3, minimum = 0x10000;
    } else {
      return false;
    }
    if (extra && i + extra >= text.size()) return false;
    for (u32 k = 1; k <= extra; ++k) {
      u8 next = static_cast<u8>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return true;
}

bool IsValidName(const Name& name) {
  std::string unused;
  return ToUtf8(name, &unused);
}

// ---- the tree ----

struct Value {
  Name name;
  u32 type = 0;
  std::vector<u8> data;
};

struct Key {
  Name name;
  Name className;
  i64 time = 0;
  std::vector<Value> values;               // in the order they were first set
  std::vector<std::unique_ptr<Key>> keys;  // sorted by name, case folded

  Key* Find(const Name& child) const {
    auto at = Position(child);
    return at != keys.end() && SameName((*at)->name, child) ? at->get() : nullptr;
  }
  std::vector<std::unique_ptr<Key>>::const_iterator Position(const Name& child) const {
    return std::lower_bound(
        keys.begin(), keys.end(), child,
        [](const std::unique_ptr<Key>& k, const Name& n) { return CompareNames(k->name, n) < 0; });
  }
  Key* Add(const Name& child) {
    auto key = std::make_unique<Key>();
    key->name = child;
    Key* added = key.get();
    keys.insert(keys.begin() + (Position(child) - keys.begin()), std::move(key));
    return added;
  }
  bool Remove(const Name& child) {
    auto at = Position(child);
    if (at == keys.end() || !SameName((*at)->name, child)) return false;
    keys.erase(keys.begin() + (at - keys.begin()));
    return true;
  }
  Value* FindValue(const Name& value) {
    for (Value& v : values) {
      if (SameName(v.name, value)) return &v;
    }
    return nullptr;
  }
};

using Path = std::vector<Name>;

i64 Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

WinFileTime ToFileTime(i64 seconds) {
  u64 ticks = static_cast<u64>(seconds + 11644473600LL) * 10000000ULL;
  return WinFileTime{static_cast<u32>(ticks), static_cast<u32>(ticks >> 32)};
}

Key* Walk(Key* from, const Path& path) {
  for (const Name& part : path) {
    if (!from) return nullptr;
    from = from->Find(part);
  }
  return from;
}

// A subkey argument into its names. A leading or doubled "\" is a bad path;
// one trailing "\" is allowed.
i32 SplitSubKey(const char16_t* subKey, Path* parts) {
  parts->clear();
  if (!subKey) return 0;
  Name text(subKey);
  if (!text.empty() && text.back() == u'\\') text.pop_back();
  if (text.empty()) return 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find(u'\\', start);
    Name part = text.substr(start, end == Name::npos ? Name::npos : end - start);
    if (part.empty()) return kWinErrorRegBadPathname;
    if (part.size() > kWinRegMaxKeyName || !IsValidName(part)) return kWinErrorRegInvalidParameter;
    parts->push_back(std::move(part));
    if (parts->size() > kWinRegMaxDepth) return kWinErrorRegInvalidParameter;
    if (end == Name::npos) break;
    start = end + 1;
  }
  return 0;
}

// ---- the hive file format ----

constexpr const char* kHeader = "vemox-hive 1";

bool NeedsEscape(u8 c) { return c < 0x21 || c == 0x7F || c == '%' || c == '-' || c == '\\'; }

void PutText(const Name& name, std::string* out) {
  if (name.empty()) {
    out->push_back('-');
    return;
  }
  std::string utf8;
  ToUtf8(name, &utf8);  // names are checked when they come in
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : utf8) {
    u8 c = static_cast<u8>(ch);
    if (NeedsEscape(c)) {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(ch);
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool GetText(std::string_view field, Name* out) {
  out->clear();
  if (field == "-") return true;
  if (field.empty()) return false;
  std::string utf8;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      if (NeedsEscape(static_cast<u8>(field[i]))) return false;
      utf8.push_back(field[i]);
      continue;
    }
    if (i + 2 >= field.size()) return false;
    int high = HexDigit(field[i + 1]), low = HexDigit(field[i + 2]);
    if (high < 0 || low < 0) return false;
    utf8.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return FromUtf8(utf8, out);
}

void PutPath(const Path& path, std::string* out) {
  if (path.empty()) {
    out->push_back('\\');
    return;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out->push_back('\\');
    PutText(path[i], out);
  }
}

bool GetPath(std::string_view field, Path* path) {
  path->clear();
  if (field == "\\") return true;
  size_t start = 0;
  while (true) {
    size_t end = field.find('\\', start);
    std::string_view part =
        field.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    Name name;
    if (part == "-" || !GetText(part, &name) || name.empty() || name.size() > kWinRegMaxKeyName) return false;
    path->push_back(std::move(name));
    if (path->size() > kWinRegMaxDepth) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool GetNumber(std::string_view field, u64 limit, u64* out) {
  if (field.empty() || field.size() > 20) return false;
  u64 n = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    u64 digit = static_cast<u64>(c - '0');
    if (n > (limit - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *out = n;
  return true;
}

void PutBytes(const std::vector<u8>& data, std::string* out) {
  if (data.empty()) {
    out->push_back('-');
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (u8 b : data) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
}

bool GetBytes(std::string_view field, std::vector<u8>* data) {
  data->clear();
  if (field == "-") return true;
  if (field.empty() || field.size() % 2) return false;
  data->reserve(field.size() / 2);
  for (size_t i = 0; i < field.size(); i += 2) {
    int high = HexDigit(field[i]), low = HexDigit(field[i + 1]);
    if (high < 0 || low < 0) return false;
    data->push_back(static_cast<u8>(high * 16 + low));
  }
  return true;
}

void WriteKey(const Key& key, Path* path, std::string* out, u64* records) {
  out->append("K ");
  PutPath(*path, out);
  out->push_back(' ');
  PutText(key.className, out);
  out->push_back(' ');
  out->append(std::to_string(key.time < 0 ? 0 : key.time));
  out->push_back('\n');
  ++*records;
  for (const Value& v : key.values) {
    out->append("V ");
    PutText(v.name, out);
    out->push_back(' ');
    out->append(std::to_string(v.type));
    out->push_back(' ');
    PutBytes(v.data, out);
    out->push_back('\n');
    ++*records;
  }
  for (const auto& child : key.keys) {
    path->push_back(child->name);
    WriteKey(*child, path, out, records);
    path->pop_back();
  }
}

std::string Serialize(const Key& root) {
  std::string out = kHeader;
  out.push_back('\n');
  Path path;
  u64 records = 0;
  WriteKey(root, &path, &out, &records);
  out.append("end ");
  out.append(std::to_string(records));
  out.push_back('\n');
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t end = line.find(' ', start);
    fields.push_back(
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// The tree of a hive file; false for anything but a whole, well-formed file.
bool Parse(std::string_view text, Key* root) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;  // cut short
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 3 || lines.front() != kHeader) return false;
  Key* current = nullptr;
  u64 records = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i, ++records) {
    std::vector<std::string_view> f = Fields(lines[i]);
    if (f.size() != 4) return false;
    if (f[0] == "K") {
      Path path;
      u64 time = 0;
      Name className;
      if (!GetPath(f[1], &path) || !GetText(f[2], &className) || !GetNumber(f[3], INT64_MAX, &time))
        return false;
      if (i == 1) {
        if (!path.empty()) return false;
        current = root;
      } else {
        if (path.empty()) return false;
        Name last = path.back();
        path.pop_back();
        Key* parent = Walk(root, path);
        if (!parent || parent->Find(last)) return false;
        current = parent->Add(last);
      }
      current->className = std::move(className);
      current->time = static_cast<i64>(time);
    } else if (f[0] == "V" && current) {
      Value v;
      u64 type = 0;
      if (!GetText(f[1], &v.name) || v.name.size() > kWinRegMaxValueName ||
          !GetNumber(f[2], UINT32_MAX, &type) || !GetBytes(f[3], &v.data) || current->FindValue(v.name)) {
        return false;
      }
      v.type = static_cast<u32>(type);
      current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  std::vector<std::string_view> last = Fields(lines.back());
  u64 count = 0;
  return last.size() == 2 && last[0] == "end" && GetNumber(last[1], UINT64_MAX, &count) && count == records;
}

// ---- hives on disk ----

constexpr int kHiveCount = 4;
constexpr const char* kHiveNames[kHiveCount] = {"HKCR", "HKCU", "HKLM", "HKU"};

int HiveOf(OsHandle root) {
  for (int i = 0; i < kHiveCount; ++i) {
    if (root == reinterpret_cast<OsHandle>(static_cast<intptr_t>(INT32_MIN) + i)) return i;
  }
  return -1;
}

bool IsPerUser(int hive) { return hive == 1; }

bool HiveFolder(int hive, std::string* folder) {
  char root[4096];
  if (!OsGetStateRoot(IsPerUser(hive), root, sizeof root) || !root[0]) return false;
  *folder = root;
  if (folder->back() != '/') folder->push_back('/');
  folder->append("registry");
  return true;
}

i32 ErrnoResult(int error) {
  return (error == EACCES || error == EPERM || error == EROFS) ? kWinErrorRegAccessDenied
                                                               : kWinErrorRegIoFailed;
}

// The file's identity: a replaced file is a new inode with its own times.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  i64 mtimeSec = 0;
  i64 mtimeNsec = 0;
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
           mtimeNsec == o.mtimeNsec;
  }
};

Stamp StampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size, static_cast<i64>(st.st_mtim.tv_sec),
               static_cast<i64>(st.st_mtim.tv_nsec)};
}

struct CachedHive {
  bool present = false;  // a file existed (else the empty hive)
  Stamp stamp;
  std::unique_ptr<Key> root;
};

// Every call runs under this lock; the cache holds the last tree read or
// written per hive file.
std::recursive_mutex g_lock;
std::map<std::string, CachedHive>& Cache() {
  static std::map<std::string, CachedHive> cache;
  return cache;
}

// The hive's current tree: the cached one when the file is unchanged.
i32 LoadHive(const std::string& file, Key** root) {
  CachedHive& cached = Cache()[file];
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return ErrnoResult(errno);
    if (cached.present || !cached.root) {
      cached.present = false;
      cached.root = std::make_unique<Key>();
    }
    *root = cached.root.get();
    return 0;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kWinErrorRegCorrupt;
  }
  Stamp stamp = StampOf(st);
  if (cached.present && cached.root && cached.stamp == stamp) {
    close(fd);
    *root = cached.root.get();
    return 0;
  }
  std::string text;
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  cached.root.reset();
  cached.present = false;
  auto tree = std::make_unique<Key>();
  if (done != text.size() || !Parse(text, tree.get())) return kWinErrorRegCorrupt;
  cached.present = true;
  cached.stamp = stamp;
  cached.root = std::move(tree);
  *root = cached.root.get();
  return 0;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the hive file in one step and keeps the tree as the cached one.
i32 StoreHive(int hive, const std::string& folder, const std::string& file) {
  CachedHive& cached = Cache()[file];
  std::string text = Serialize(*cached.root);
  std::string temp = folder + "/." + kHiveNames[hive] + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  struct stat st {};
  bool ok = fchmod(fd, IsPerUser(hive) ? 0600 : 0644) == 0 && WriteAll(fd, text) && fsync(fd) == 0 &&
            fstat(fd, &st) == 0;
  int error = errno;
  close(fd);
  if (ok && rename(temp.c_str(), file.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    // The tree may now differ from the file: read it again next time.
    cached.root.reset();
    cached.present = false;
    return ErrnoResult(error);
  }
  cached.present = true;
  cached.stamp = StampOf(st);
  return 0;
}

// Holds the hive's lock file: shared for reads, exclusive for changes.
class HiveLock {
 public:
  HiveLock(const std::string& path, bool exclusive) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  int Error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// ---- handles ----

struct KeyRef {
  int hive = -1;
  Path path;  // as stored
  u32 access = 0;
};

std::map<uintptr_t, KeyRef>& Handles() {
  static std::map<uintptr_t, KeyRef> handles;
  return handles;
}
uintptr_t g_nextHandle = 0x1000;

u32 NormalizeAccess(u32 access) {
  if (access & kWinMaximumAllowed) return kWinKeyAllAccess;
  // The generic rights: read, write, execute (as read) and all.
  if (access & 0x10000000) access |= kWinKeyAllAccess;
  if (access & 0x80000000) access |= kWinKeyRead;
  if (access & 0x40000000) access |= kWinKeyWrite;
  if (access & 0x20000000) access |= kWinKeyRead;
  return access & kWinKeyAllAccess;
}

i32 Lookup(OsHandle handle, KeyRef* ref) {
  int hive = HiveOf(handle);
  if (hive >= 0) {
    *ref = KeyRef{hive, {}, kWinKeyAllAccess};
    return 0;
  }
  auto& handles = Handles();
  auto at = handles.find(reinterpret_cast<uintptr_t>(handle));
  if (handle == nullptr || at == handles.end()) return kWinErrorRegInvalidHandle;
  *ref = at->second;
  return 0;
}

OsHandle NewHandle(KeyRef ref) {
  uintptr_t id = g_nextHandle;
  g_nextHandle += 4;
  Handles()[id] = std::move(ref);
  return reinterpret_cast<OsHandle>(id);
}

// One call on a hive: the lookup of the handle, the needed right, the
// lock, the tree and the handle's key (null when it was deleted).
struct Session {
  KeyRef ref;
  std::string folder;
  std::string file;
  std::unique_ptr<HiveLock> lock;
  Key* root = nullptr;
  Key* key = nullptr;
};

i32 Begin(OsHandle handle, u32 needed, bool change, Session* s) {
  i32 rc = Lookup(handle, &s->ref);
  if (rc) return rc;
  if (needed && !(s->ref.access & needed)) return kWinErrorRegAccessDenied;
  if (!HiveFolder(s->ref.hive, &s->folder)) return kWinErrorRegPathNotFound;
  s->file = s->folder + "/" + kHiveNames[s->ref.hive] + ".hive";
  struct stat st {};
  bool folderExists = stat(s->folder.c_str(), &st) == 0;
  if (change && !folderExists) {
    if (!OsCreateFolderPath(s->folder.c_str(), 0755)) return ErrnoResult(errno);
    folderExists = true;
  }
  if (folderExists) {
    s->lock = std::make_unique<HiveLock>(s->folder + "/" + kHiveNames[s->ref.hive] + ".lock", change);
    // A reader that may not create the lock file still reads: the file is
    // only ever replaced whole.
    if (change && !s->lock->Held()) return ErrnoResult(s->lock->Error());
  }
  rc = LoadHive(s->file, &s->root);
  if (rc) return rc;
  s->key = Walk(s->root, s->ref.path);
  return s->key ? 0 : kWinErrorRegKeyDeleted;
}

i32 Commit(Session* s) { return StoreHive(s->ref.hive, s->folder, s->file); }

// The data rule of every read: a size query, a copy, or ERROR_MORE_DATA
// with the size needed.
i32 CopyData(const std::vector<u8>& value, u8* data, u32* length) {
  if (!length) return data ? kWinErrorRegInvalidParameter : 0;
  u32 size = static_cast<u32>(value.size());
  if (data && *length < size) {
    *length = size;
    return kWinErrorRegMoreData;
  }
  if (data && size) std::memcpy(data, value.data(), size);
  *length = size;
  return 0;
}

// A name into a buffer of a capacity in characters (with the zero).
i32 CopyName(const Name& name, char16_t* buffer, u32* units) {
  if (!buffer || !units) return kWinErrorRegInvalidParameter;
  if (name.size() >= *units) return kWinErrorRegMoreData;
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = 0;
  *units = static_cast<u32>(name.size());
  return 0;
}

template <typename F>
i32 Guarded(F f) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return kWinErrorRegOutOfMemory;
  } catch (...) {
    return kWinErrorRegIoFailed;
  }
}

// ---- RegGetValueW helpers ----

struct TypeFlag {
  u32 type;
  u32 flag;
};
constexpr TypeFlag kTypeFlags[] = {
    {kWinRegNone, kWinRrfRtRegNone},         {kWinRegSz, kWinRrfRtRegSz},
    {kWinRegExpandSz, kWinRrfRtRegExpandSz}, {kWinRegBinary, kWinRrfRtRegBinary},
    {kWinRegDword, kWinRrfRtRegDword},       {kWinRegMultiSz, kWinRrfRtRegMultiSz},
    {kWinRegQword, kWinRrfRtRegQword},
};

bool TypeAllowed(u32 type, u32 flags) {
  for (const TypeFlag& row : kTypeFlags) {
    if (row.type == type) return (flags & row.flag) != 0;
  }
  return (flags & kWinRrfRtAny) == kWinRrfRtAny;
}

Name UnitsOf(const std::vector<u8>& data) {
  Name text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

std::vector<u8> BytesOf(const Name& text) {
  std::vector<u8> data(text.size() * 2);
  if (!data.empty()) std::memcpy(data.data(), text.data(), data.size());
  return data;
}

// %NAME% replaced by the variable's value; unknown names stay as written.
Name Expand(const Name& text) {
  Name out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = text[i] == u'%' ? text.find(u'%', i + 1) : Name::npos;
    std::string variable;
    Name value;
    const char* found = nullptr;
    if (end != Name::npos && end > i + 1 && ToUtf8(text.substr(i + 1, end - i - 1), &variable)) {
      found = OsGetEnvironmentVariable(variable.c_str());
    }
    if (found && FromUtf8(found, &value)) {
      out += value;
      i = end;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Text data as RegGetValueW answers it: terminated (twice for a list).
std::vector<u8> Terminated(const std::vector<u8>& data, u32 type, bool expand) {
  Name text = UnitsOf(data);
  size_t zeros = type == kWinRegMultiSz ? 2 : 1;
  if (type != kWinRegMultiSz) {
    size_t end = text.find(u'\0');
    if (end != Name::npos) text.resize(end);
    if (expand) text = Expand(text);
  } else {
    while (!text.empty() && text.back() == 0) text.pop_back();
    if (text.empty()) zeros = 1;
  }
  text.append(zeros, u'\0');
  return BytesOf(text);
}

}  // namespace

// ---- the functions ----

i32 PlatformRegCloseKey(OsHandle key) {
  return Guarded([&]() -> i32 {
    if (HiveOf(key) >= 0) return 0;
    return Handles().erase(reinterpret_cast<uintptr_t>(key)) ? 0 : kWinErrorRegInvalidHandle;
  });
}

i32 PlatformRegOpenKeyExW(OsHandle key, const char16_t* subKey, u32 /*options*/, u32 access,
                          OsHandle* result) {
  return Guarded([&]() -> i32 {
    if (!result) return kWinErrorRegInvalidParameter;
    *result = nullptr;
    Path parts;
    i32 rc = SplitSubKey(subKey, &parts);
    Session s;
    if (!rc) rc = Begin(key, 0, false, &s);
    if (rc) return rc;
    KeyRef ref{s.ref.hive, s.ref.path, NormalizeAccess(access)};
    for (const Name& part : parts) {
      s.key = s.key->Find(part);
      if (!s.key) return kWinErrorRegFileNotFound;
      ref.path.push_back(s.key->name);
    }
    *result = NewHandle(std::move(ref));
    return 0;
  });
}

i32 PlatformRegCreateKeyExW(OsHandle key, const char16_t* subKey, u32 /*reserved*/, char16_t* className,
                            u32 /*options*/, u32 access, WinSecurityAttributes* /*security*/,
                            OsHandle* result, u32* disposition) {
  return Guarded([&]() -> i32 {
    if (!result || !subKey) return kWinErrorRegInvalidParameter;
    *result = nullptr;
    Name cls = NameOf(className);
    if (!IsValidName(cls)) return kWinErrorRegInvalidParameter;
    Path parts;
    i32 rc = SplitSubKey(subKey, &parts);
    Session s;
    if (!rc) rc = Begin(key, 0, true, &s);
    if (rc) return rc;
    KeyRef ref{s.ref.hive, s.ref.path, NormalizeAccess(access)};
    bool created = false;
    for (const Name& part : parts) {
      Key* next = s.key->Find(part);
      if (!next) {
        if (!created && !(s.ref.access & kWinKeyCreateSubKey)) return kWinErrorRegAccessDenied;
        next = s.key->Add(part);
        next->time = Now();
        created = true;
      }
      s.key = next;
      ref.path.push_back(next->name);
    }
    if (created) {
      s.key->className = cls;
      rc = Commit(&s);
      if (rc) return rc;
    }
    if (disposition) *disposition = created ? kWinRegCreatedNewKey : kWinRegOpenedExistingKey;
    *result = NewHandle(std::move(ref));
    return 0;
  });
}

i32 PlatformRegDeleteKeyW(OsHandle key, const char16_t* subKey) {
  return Guarded([&]() -> i32 {
    if (!subKey) return kWinErrorRegInvalidParameter;
    Path parts;
    i32 rc = SplitSubKey(subKey, &parts);
    Session s;
    if (!rc) rc = Begin(key, kWinKeySetValue | kWinKeyCreateSubKey | kWinDelete, true, &s);
    if (rc) return rc;
    Path target = s.ref.path;
    target.insert(target.end(), parts.begin(), parts.end());
    if (target.empty()) return kWinErrorRegAccessDenied;  // a root stays
    Key* victim = Walk(s.root, target);
    if (!victim) return kWinErrorRegFileNotFound;
    if (!victim->keys.empty()) return kWinErrorRegAccessDenied;
    Name last = target.back();
    target.pop_back();
    Key* parent = Walk(s.root, target);
    parent->Remove(last);
    parent->time = Now();
    return Commit(&s);
  });
}

i32 PlatformRegDeleteValueW(OsHandle key, const char16_t* valueName) {
  return Guarded([&]() -> i32 {
    Session s;
    i32 rc = Begin(key, kWinKeySetValue, true, &s);
    if (rc) return rc;
    Name name = NameOf(valueName);
    auto& values = s.key->values;
    auto at =
        std::find_if(values.begin(), values.end(), [&](const Value& v) { return SameName(v.name, name); });
    if (at == values.end()) return kWinErrorRegFileNotFound;
    values.erase(at);
    s.key->time = Now();
    return Commit(&s);
  });
}

i32 PlatformRegEnumKeyExW(OsHandle key, u32 index, char16_t* name, u32* nameLength, u32* /*reserved*/,
                          char16_t* className, u32* classLength, WinFileTime* lastWrite) {
  return Guarded([&]() -> i32 {
    if (!name || !nameLength || (className && !classLength)) return kWinErrorRegInvalidParameter;
    Session s;
    i32 rc = Begin(key, kWinKeyEnumerateSubKeys, false, &s);
    if (rc) return rc;
    if (index >= s.key->keys.size()) return kWinErrorRegNoMoreItems;
    const Key& child = *s.key->keys[index];
    rc = CopyName(child.name, name, nameLength);
    if (!rc && className) rc = CopyName(child.className, className, classLength);
    if (!rc && lastWrite) *lastWrite = ToFileTime(child.time);
    return rc;
  });
}

i32 PlatformRegEnumValueW(OsHandle key, u32 index, char16_t* valueName, u32* nameLength, u32* /*reserved*/,
                          u32* type, u8* data, u32* dataLength) {
  return Guarded([&]() -> i32 {
    if (!valueName || !nameLength || (data && !dataLength)) return kWinErrorRegInvalidParameter;
    Session s;
    i32 rc = Begin(key, kWinKeyQueryValue, false, &s);
    if (rc) return rc;
    if (index >= s.key->values.size()) return kWinErrorRegNoMoreItems;
    const Value& v = s.key->values[index];
    rc = CopyName(v.name, valueName, nameLength);
    if (rc) return rc;
    if (type) *type = v.type;
    return dataLength ? CopyData(v.data, data, dataLength) : 0;
  });
}

i32 PlatformRegQueryValueExW(OsHandle key, const char16_t* valueName, u32* /*reserved*/, u32* type, u8* data,
                             u32* dataLength) {
  return Guarded([&]() -> i32 {
    if (data && !dataLength) return kWinErrorRegInvalidParameter;
    Session s;
    i32 rc = Begin(key, kWinKeyQueryValue, false, &s);
    if (rc) return rc;
    const Value* v = s.key->FindValue(NameOf(valueName));
    if (!v) return kWinErrorRegFileNotFound;
    if (type) *type = v->type;
    return CopyData(v->data, data, dataLength);
  });
}

i32 PlatformRegGetValueW(OsHandle key, const char16_t* subKey, const char16_t* valueName, u32 flags,
                         u32* type, void* data, u32* dataLength) {
  u32 capacity = dataLength ? *dataLength : 0;
  i32 rc = Guarded([&]() -> i32 {
    if ((flags & kWinRrfRtAny) == 0 || (data && !dataLength)) return kWinErrorRegInvalidParameter;
    Path parts;
    i32 result = SplitSubKey(subKey, &parts);
    Session s;
    if (!result) result = Begin(key, parts.empty() ? kWinKeyQueryValue : 0, false, &s);
    if (result) return result;
    Key* target = Walk(s.key, parts);
    if (!target) return kWinErrorRegFileNotFound;
    const Value* v = target->FindValue(NameOf(valueName));
    if (!v) return kWinErrorRegFileNotFound;
    u32 answered = v->type;
    bool expand = v->type == kWinRegExpandSz && !(flags & kWinRrfNoExpand);
    if (expand) answered = kWinRegSz;
    if (!TypeAllowed(answered, flags)) return kWinErrorRegUnsupportedType;
    if (type) *type = answered;
    bool text = v->type == kWinRegSz || v->type == kWinRegExpandSz || v->type == kWinRegMultiSz;
    return CopyData(text ? Terminated(v->data, v->type, expand) : v->data, static_cast<u8*>(data),
                    dataLength);
  });
  if (rc && rc != kWinErrorRegMoreData && data && (flags & kWinRrfZeroOnFailure))
    std::memset(data, 0, capacity);
  return rc;
}

i32 PlatformRegQueryInfoKeyW(OsHandle key, char16_t* className, u32* classLength, u32* /*reserved*/,
                             u32* subKeys, u32* maxSubKeyLength, u32* maxClassLength, u32* values,
                             u32* maxValueNameLength, u32* maxValueLength, u32* securityDescriptor,
                             WinFileTime* lastWrite) {
  return Guarded([&]() -> i32 {
    if (className && !classLength) return kWinErrorRegInvalidParameter;
    Session s;
    i32 rc = Begin(key, kWinKeyQueryValue, false, &s);
    if (rc) return rc;
    const Key& k = *s.key;
    if (className) {
      rc = CopyName(k.className, className, classLength);
      if (rc) {
        *classLength = static_cast<u32>(k.className.size());
        return rc;
      }
    } else if (classLength) {
      *classLength = static_cast<u32>(k.className.size());
    }
    size_t maxName = 0, maxClass = 0, maxValueName = 0, maxData = 0;
    for (const auto& child : k.keys) {
      maxName = std::max(maxName, child->name.size());
      maxClass = std::max(maxClass, child->className.size());
    }
    for (const Value& v : k.values) {
      maxValueName = std::max(maxValueName, v.name.size());
      maxData = std::max(maxData, v.data.size());
    }
    if (subKeys) *subKeys = static_cast<u32>(k.keys.size());
    if (maxSubKeyLength) *maxSubKeyLength = static_cast<u32>(maxName);
    if (maxClassLength) *maxClassLength = static_cast<u32>(maxClass);
    if (values) *values = static_cast<u32>(k.values.size());
    if (maxValueNameLength) *maxValueNameLength = static_cast<u32>(maxValueName);
    if (maxValueLength) *maxValueLength = static_cast<u32>(maxData);
    if (securityDescriptor) *securityDescriptor = 0;
    if (lastWrite) *lastWrite = ToFileTime(k.time);
    return 0;
  });
}

i32 PlatformRegSetValueExW(OsHandle key, const char16_t* valueName, u32 /*reserved*/, u32 type,
                           const u8* data, u32 dataLength) {
  return Guarded([&]() -> i32 {
    if (!data && dataLength) return kWinErrorRegInvalidParameter;
    Name name = NameOf(valueName);
    if (name.size() > kWinRegMaxValueName || !IsValidName(name)) return kWinErrorRegInvalidParameter;
    Session s;
    i32 rc = Begin(key, kWinKeySetValue, true, &s);
    if (rc) return rc;
    Value* v = s.key->FindValue(name);
    if (!v) {
      s.key->values.push_back(Value{name, 0, {}});
      v = &s.key->values.back();
    }
    v->type = type;
    v->data.assign(data, data + dataLength);
    s.key->time = Now();
    return Commit(&s);
  });
}

const PlatformFunction* PlatformRegistryFunctions(u32* count) {
  static const PlatformFunction kFunctions[] = {
      {"RegCloseKey", reinterpret_cast<void*>(&PlatformRegCloseKey)},
      {"RegCreateKeyExW", reinterpret_cast<void*>(&PlatformRegCreateKeyExW)},
      {"RegDeleteKeyW", reinterpret_cast<void*>(&PlatformRegDeleteKeyW)},
      {"RegDeleteValueW", reinterpret_cast<void*>(&PlatformRegDeleteValueW)},
      {"RegEnumKeyExW", reinterpret_cast<void*>(&PlatformRegEnumKeyExW)},
      {"RegEnumValueW", reinterpret_cast<void*>(&PlatformRegEnumValueW)},
      {"RegGetValueW", reinterpret_cast<void*>(&PlatformRegGetValueW)},
      {"RegOpenKeyExW", reinterpret_cast<void*>(&PlatformRegOpenKeyExW)},
      {"RegQueryInfoKeyW", reinterpret_cast<void*>(&PlatformRegQueryInfoKeyW)},
      {"RegQueryValueExW", reinterpret_cast<void*>(&PlatformRegQueryValueExW)},
      {"RegSetValueExW", reinterpret_cast<void*>(&PlatformRegSetValueExW)},
  };
  if (count) *count = sizeof kFunctions / sizeof kFunctions[0];
  return kFunctions;
}

bool PlatformRegistryHivePath(OsHandle root, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  int hive = HiveOf(root);
  std::string folder;
  try {
    if (hive < 0 || !buffer || !HiveFolder(hive, &folder)) return false;
    std::string file = folder + "/" + kHiveNames[hive] + ".hive";
    if (file.size() >= size) return false;
    std::memcpy(buffer, file.c_str(), file.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}
