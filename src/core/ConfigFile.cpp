#include "core/ConfigFile.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/FileUtil.h"
#include "core/Mutex.h"
#include "core/PathMacro.h"
#include "core/Trace.h"
#include "system/OsFolder.h"
#include "system/OsPrivateFile.h"

namespace {

// The named lock of every configuration write-back of the product. One
// name for all files keeps the set of shared lock objects fixed; writes
// are rare and short. A file of one user's own state takes that user's
// lock of the same name, so that no other account can hold it.
constexpr char kWriteLockId[] = "config";

bool IsUserFile(const std::string& path) {
  char root[kMaxPath];
  if (OsGetStateRoot(true, root, sizeof root) && root[0] && path.compare(0, std::strlen(root), root) == 0)
    return true;
  return OsIsPrivateFile(path.c_str());
}

struct FreeBytes {
  void operator()(u8* p) const { std::free(p); }
};

std::string ReadWhole(const char* path) {
  u8* data = nullptr;
  u32 n = HelperReadFile(&data, path);
  std::unique_ptr<u8, FreeBytes> owned(data);
  return n && data ? std::string(reinterpret_cast<const char*>(data), n) : std::string();
}

}  // namespace

CConfigFile::~CConfigFile() { Close(); }

void CConfigFile::Release() {
  model_.Clear();
  changes_.clear();
  readText_.clear();
  text_.clear();
  path_.clear();
  modified_ = false;
}

bool CConfigFile::Open(const char* path, bool writable, bool silent, bool structured) {
  structured_ = structured;
  if (!path || !path[0]) return false;
  Close();
  bool ok = false;
  try {
    char expanded[kMaxPath];
    if (std::strlen(path) < kMaxPath) {
      std::memcpy(expanded, path, std::strlen(path) + 1);
      if (HelperExpandPathEx(expanded, sizeof expanded, false)) path_ = expanded;
    }
    if (!path_.empty()) {
      readText_ = ReadWhole(path_.c_str());
      if (readText_.empty()) {
        // A missing file is an empty configuration: readable only when the
        // (empty) file exists, writable when its folder exists or can be made.
        ok = writable ? HelperParentExists(path_.c_str()) || HelperCreateParentPath(path_.c_str())
                      : HelperPathExists(path_.c_str());
      } else {
        ok = ParseContent(readText_.data(), static_cast<u32>(readText_.size()), structured);
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!silent) {
    TraceMessage("Config - Open '%s' (%s) %s", path_.empty() ? path : path_.c_str(), writable ? "w" : "r",
                 ok ? "OK" : "FAILED");
  }
  if (!ok) {
    Release();
    return false;
  }
  writable_ = writable;
  return true;
}

bool CConfigFile::ParseContent(const char* text, u32 length, bool structured) {
  if (length >= kConfigMaxText) return false;
  structured_ = structured;
  return model_.Parse(std::string_view(text ? text : "", text ? length : 0), structured);
}

bool CConfigFile::Parse(const char* text, u32 length, bool structured) {
  if (length >= kConfigMaxText) return false;
  Close();
  try {
    if (!ParseContent(text, length, structured)) return false;
  } catch (...) {
    Release();
    return false;
  }
  writable_ = true;
  return true;
}

bool CConfigFile::Close() {
  bool ok = true;
  full_ = false;
  if (modified_) ok = writable_ && !path_.empty() && WriteBack();
  Release();
  return ok;
}

bool CConfigFile::WriteBack() {
  CMutex lock(kWriteLockId, IsUserFile(path_));
  bool locked = lock.Lock() == CKR_OK;
  if (!locked) TraceMessage("Config - WARNING: File '%s' written without the write lock", path_.c_str());
  bool ok = false;
  try {
    std::string current = ReadWhole(path_.c_str());
    std::string out;
    if (current == readText_) {
      out = model_.Serialize();
      ok = true;
    } else {
      // Someone wrote the file since it was read: their content is the base
      // and this source's changes are made again on top of it.
      CConfigText merged;
      ok = merged.Parse(current, structured_);
      if (ok) {
        for (const Change& change : changes_) Apply(merged, change);
        out = merged.Serialize();
        TraceMessage("Config - File '%s' changed since it was read, changes merged", path_.c_str());
      }
    }
    // A change that leaves the text as it is (a value set again) costs no
    // write: the durable write waits for the disk twice.
    const bool same = ok && out == current && !current.empty();
    // A text this long would not be read again: refuse to write it.
    full_ = ok && out.size() >= kConfigMaxText;
    ok = ok && !full_ &&
         (same || HelperWriteFile(reinterpret_cast<const u8*>(out.data()), static_cast<u32>(out.size()),
                                  path_.c_str()));
  } catch (...) {
    ok = false;
  }
  if (locked) lock.Unlock();
  if (!ok) TraceMessage("Config - Write '%s' FAILED", path_.c_str());
  return ok;
}

void CConfigFile::Apply(CConfigText& model, const Change& change) {
  switch (change.op) {
    case Op::SetValue:
      model.SetValueRaw(change.section, change.key ? change.key->c_str() : nullptr,
                        change.value ? change.value->c_str() : nullptr);
      break;
    case Op::SetData:
      model.SetDataRaw(change.section, change.bytes.data(), static_cast<u32>(change.bytes.size()));
      break;
    case Op::Delete:
      model.Delete(change.section, change.key ? change.key->c_str() : nullptr);
      break;
    case Op::DeleteData:
      model.DeleteData(change.section);
      break;
    case Op::Sort:
      model.Sort();
      break;
  }
}

void CConfigFile::Record(Change change) {
  Apply(model_, change);
  Remember(std::move(change));
}

void CConfigFile::Remember(Change change) {
  // Only a file is ever merged; a text in memory needs no record.
  if (!path_.empty()) changes_.push_back(std::move(change));
  modified_ = true;
}

const char* CConfigFile::EnumSections(u32* cursor) {
  if (!cursor) return nullptr;
  const auto& sections = model_.Sections();
  for (u32 i = *cursor; i < sections.size(); ++i) {
    if (sections[i].name.empty()) continue;
    *cursor = i + 1;
    return sections[i].name.c_str();
  }
  *cursor = static_cast<u32>(sections.size());
  return nullptr;
}

const char* CConfigFile::EnumKeys(const char* section, const char** value, u32* cursor) {
  if (value) *value = nullptr;
  if (!section || !cursor) return nullptr;
  const ConfigSection* s = model_.FindSection(section);
  if (!s) return nullptr;
  for (u32 i = *cursor; i < s->entries.size(); ++i) {
    const ConfigEntry& entry = s->entries[i];
    if (entry.name.empty()) continue;
    *cursor = i + 1;
    if (value) *value = entry.value ? entry.value->c_str() : nullptr;
    return entry.name.c_str();
  }
  *cursor = static_cast<u32>(s->entries.size());
  return nullptr;
}

const char* CConfigFile::EnumData(const u8** bytes, u32* length, u32* cursor) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  if (!cursor || *cursor >= model_.Data().size()) return nullptr;
  const ConfigDataEntry& data = model_.Data()[(*cursor)++];
  if (bytes) *bytes = data.bytes.data();
  if (length) *length = static_cast<u32>(data.bytes.size());
  return data.name.c_str();
}

bool CConfigFile::GetData(const char* name, const u8** bytes, u32* length) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  const ConfigDataEntry* data = name ? model_.FindData(name) : nullptr;
  if (!data) return false;
  if (bytes) *bytes = data->bytes.data();
  if (length) *length = static_cast<u32>(data->bytes.size());
  return true;
}

bool CConfigFile::GetValue(const char* section, const char* key, const char** value) {
  if (value) *value = nullptr;
  if (!section || !key || !IsEntryAllowed(section, key)) return false;
  bool found = false;
  const char* text = model_.FindValue(section, key, &found);
  if (found && value) *value = text;
  return found;
}

bool CConfigFile::GetText(const char** text, u32* length) {
  try {
    text_ = model_.Serialize();
  } catch (...) {
    return false;
  }
  if (text) *text = text_.c_str();
  if (length) *length = static_cast<u32>(text_.size());
  return true;
}

bool CConfigFile::SetData(const char* name, const u8* bytes, u32 length) {
  if (!writable_ || !name || !CConfigText::IsValidDataName(name) || (!bytes && length)) return false;
  try {
    Record(Change{Op::SetData, name, std::nullopt, std::nullopt, std::vector<u8>(bytes, bytes + length)});
  } catch (...) {
    model_.DeleteData(name);
    return false;
  }
  return true;
}

bool CConfigFile::SetValue(const char* section, const char* key, const char* value) {
  if (!writable_ || !section || !CConfigText::IsValidSection(section)) return false;
  if (key ? !CConfigText::IsValidKey(key) || (value && !CConfigText::IsValidValue(value))
          : !value || !CConfigText::IsValidKeyless(value)) {
    return false;
  }
  try {
    Change change{Op::SetValue, section, std::nullopt, std::nullopt, {}};
    if (key) change.key = key;
    if (value) change.value = value;
    Record(std::move(change));
  } catch (...) {
    return false;
  }
  return true;
}

bool CConfigFile::DeleteData(const char* name) {
  // Removing from a source that cannot be written would report a change
  // that never reaches the file.
  if (!writable_ || !name) return false;
  try {
    if (model_.DeleteData(name)) Remember(Change{Op::DeleteData, name, std::nullopt, std::nullopt, {}});
  } catch (...) {
    return false;
  }
  return true;
}

bool CConfigFile::Delete(const char* section, const char* key) {
  if (!writable_ || !section) return false;
  try {
    if (model_.Delete(section, key)) {
      Change change{Op::Delete, section, std::nullopt, std::nullopt, {}};
      if (key) change.key = key;
      Remember(std::move(change));
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool CConfigFile::Sort() {
  if (!writable_) return false;
  try {
    Record(Change{Op::Sort, {}, std::nullopt, std::nullopt, {}});
  } catch (...) {
    return false;
  }
  return true;
}
