#include "core/ConfigText.h"

#include <algorithm>
#include <cstdlib>

#include "core/Encoding.h"
#include "core/NumberText.h"

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The line-end style of a text and the cleaning of structured mode.
std::string CleanStructured(std::string_view text, std::string* lineEnd) {
  if (text.find('\n') != std::string_view::npos) {
    *lineEnd = text.find('\r') != std::string_view::npos ? "\r\n" : "\n";
  }
  size_t start = text.find_first_of("[<");
  std::string clean;
  if (start == std::string_view::npos) return clean;
  clean.reserve(text.size() - start);
  // Runs of kept characters go over whole (a data entry is one long line).
  const std::string_view rest = text.substr(start);
  size_t run = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') continue;
    clean.append(rest.data() + run, i - run);
    run = i + 1;
  }
  clean.append(rest.data() + run, rest.size() - run);
  return clean;
}

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

bool CConfigText::Parse(std::string_view text, bool structured) {
  Clear();
  if (text.size() >= kConfigMaxText) return false;
  // Zero bytes are dropped; a text without any is read where it lies.
  std::string plain;
  std::string_view view = text;
  if (text.find('\0') != std::string_view::npos) {
    plain.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
      const size_t zero = text.find('\0', at);
      const size_t end = zero == std::string_view::npos ? text.size() : zero;
      plain.append(text.data() + at, end - at);
      at = end + 1;
    }
    view = plain;
  }
  if (structured) {
    std::string clean = CleanStructured(view, &lineEnd_);
    ParseItems(clean, structured);
  } else {
    ParseItems(view, structured);
  }
  return true;
}

void CConfigText::Clear() {
  sections_.clear();
  data_.clear();
  lineEnd_ = "\r\n";
}

void CConfigText::ParseItems(std::string_view text, bool structured) {
  std::string current;  // the unnamed section until the first header
  bool keySeen = false;
  size_t p = 0;
  const size_t n = text.size();
  while (true) {
    while (p < n && text[p] == '\n') ++p;
    if (p >= n) break;
    if (text[p] == '<') {
      size_t end = text.find("/>", p + 1);
      if (end == std::string_view::npos) break;  // an open element ends the text
      ParseElement(text.substr(p + 1, end - p - 1));
      p = end + 2;
      continue;
    }
    size_t eol = text.find('\n', p);
    if (eol == std::string_view::npos) eol = n;  // the last line needs no line feed
    std::string_view line = text.substr(p, eol - p);
    p = eol;
    // Outside structured mode the CR of a CR LF is part of the line end;
    // kept in the value it would double at every write-back.
    if (!structured && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos || close - 1 > kConfigMaxName) continue;
      // The mark keeps a section without keys (and the unnamed one) in the
      // model, so that its header survives a rewrite.
      if (!keySeen) SetValueRaw(current, nullptr, nullptr);
      current.assign(line.substr(1, close - 1));
      keySeen = false;
      continue;
    }
    size_t eq = line.find('=');
    // Structured text has nothing before its first header: a line there
    // (behind a broken header) would be written back in front of the first
    // header, where the next reading drops it and may take what follows
    // for part of it.
    if (structured && current.empty()) continue;
    if (eq != std::string_view::npos && eq <= kConfigMaxName) {
      std::string key(line.substr(0, eq));
      std::string value(line.substr(eq + 1));
      SetValueRaw(current, key.c_str(), value.c_str());
      keySeen = true;
    } else if (!structured) {
      std::string keyless(line);
      SetValueRaw(current, nullptr, keyless.c_str());
    }
  }
  // The last header of the text is kept like every other.
  if (!current.empty() && !keySeen) SetValueRaw(current, nullptr, nullptr);
}

void CConfigText::ParseElement(std::string_view body) {
  size_t p = 0;
  while (p < body.size() && IsBlank(body[p])) ++p;
  size_t eq = body.find('=', p);
  std::string_view name = body.substr(p, eq == std::string_view::npos ? std::string_view::npos : eq - p);
  if (name.empty() || name.size() > kConfigMaxName) return;
  if (eq == std::string_view::npos) return;  // no value: nothing to store
  size_t v = eq + 1;
  while (v < body.size() && IsBlank(body[v])) ++v;
  SetDataBase64(name, body.substr(v));
}

namespace {

// A line of that text would not read back as a keyless line.
bool ReadsAsItem(const std::string& text) {
  if (!text.empty() && (text[0] == '[' || text[0] == '<')) return true;
  const size_t eq = text.find('=');
  return eq != std::string::npos && eq <= kConfigMaxName;
}

}  // namespace

std::string CConfigText::Serialize() const {
  const std::string& e = lineEnd_;
  std::string out;
  for (const ConfigSection& section : sections_) {
    if (!section.name.empty()) out += e + "[" + section.name + "]" + e;
    for (const ConfigEntry& entry : section.entries) {
      if (!entry.name.empty()) out += entry.name + "=";
      // A key line without a name ("=a=b") keeps its '=': without it the
      // value would read back as a key, a header or a data element.
      if (entry.name.empty() && entry.value && ReadsAsItem(*entry.value)) out += "=";
      if (entry.value) out += *entry.value;
      // A named entry always ends its line, also without a value: else the
      // next line would be read as part of its value.
      if (!entry.name.empty() || entry.value) out += e;
    }
  }
  for (const ConfigDataEntry& data : data_) {
    if (data.bytes.empty()) continue;
    char* base64 = nullptr;
    const u32 length = Base64EncodeDup(&base64, data.bytes.data(), static_cast<u32>(data.bytes.size()));
    // Appended piece by piece: the value may be most of the text.
    out.reserve(out.size() + data.name.size() + length + 8 * e.size());
    out.append(e).append("<").append(data.name).append("=").append(e);
    if (base64) out.append(base64, length);
    out.append(e).append("/>").append(e);
    std::free(base64);
  }
  if (!sections_.empty() || !data_.empty()) out += e;
  return out;
}

ConfigSection* CConfigText::FindSection(std::string_view name) {
  for (ConfigSection& section : sections_) {
    if (EqualNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

ConfigEntry* CConfigText::FindKey(ConfigSection& section, std::string_view key) {
  if (key.empty()) return nullptr;
  for (ConfigEntry& entry : section.entries) {
    const std::string& stored = entry.name;
    if (stored.size() < key.size() || !EqualNoCase(std::string_view(stored).substr(0, key.size()), key)) {
      continue;
    }
    if (std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(key.size()), stored.end(), IsBlank)) {
      return &entry;
    }
  }
  return nullptr;
}

const char* CConfigText::FindValue(std::string_view section, std::string_view key, bool* found) {
  *found = false;
  ConfigSection* s = FindSection(section);
  ConfigEntry* entry = s ? FindKey(*s, key) : nullptr;
  if (!entry) return nullptr;
  *found = true;
  return entry->value ? entry->value->c_str() : nullptr;
}

ConfigDataEntry* CConfigText::FindData(std::string_view name) {
  for (ConfigDataEntry& data : data_) {
    if (EqualNoCase(data.name, name)) return &data;
  }
  return nullptr;
}

ConfigSection& CConfigText::SectionFor(std::string_view name) {
  if (ConfigSection* found = FindSection(name)) return *found;
  // The unnamed section has no header: it must come first to stay itself.
  auto at = name.empty() ? sections_.begin() : sections_.end();
  return *sections_.insert(at, ConfigSection{std::string(name), {}});
}

void CConfigText::SetValueRaw(std::string_view section, const char* key, const char* value) {
  ConfigSection& s = SectionFor(section);
  ConfigEntry* entry = key ? FindKey(s, key) : nullptr;
  if (!entry) {
    s.entries.push_back(ConfigEntry{key ? key : "", std::nullopt});
    entry = &s.entries.back();
  }
  if (value) {
    entry->value = value;
  } else {
    entry->value.reset();
  }
}

void CConfigText::SetDataRaw(std::string_view name, const u8* bytes, u32 length) {
  ConfigDataEntry* data = FindData(name);
  if (!data) {
    data_.push_back(ConfigDataEntry{std::string(name), {}});
    data = &data_.back();
  }
  data->bytes.assign(bytes, bytes + (bytes ? length : 0));
}

void CConfigText::SetDataBase64(std::string_view name, std::string_view text) {
  if (text.empty()) return;
  u8* bytes = nullptr;
  int n = Base64Decode(&bytes, text.data(), static_cast<u32>(text.size()));
  if (n > 0 && bytes) SetDataRaw(name, bytes, static_cast<u32>(n));
  std::free(bytes);
}

bool CConfigText::Delete(std::string_view section, const char* key) {
  if (!key) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [&](const ConfigSection& s) { return EqualNoCase(s.name, section); });
    if (it == sections_.end()) return false;
    sections_.erase(it);
    return true;
  }
  ConfigSection* s = FindSection(section);
  if (!s || !key[0]) return false;
  auto it = std::find_if(s->entries.begin(), s->entries.end(),
                         [&](const ConfigEntry& entry) { return EqualNoCase(entry.name, key); });
  if (it == s->entries.end()) return false;
  s->entries.erase(it);
  return true;
}

bool CConfigText::DeleteData(std::string_view name) {
  auto it = std::find_if(data_.begin(), data_.end(),
                         [&](const ConfigDataEntry& d) { return EqualNoCase(d.name, name); });
  if (it == data_.end()) return false;
  data_.erase(it);
  return true;
}

int CConfigText::CompareNames(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  if (*a == ':') ++a;
  if (*b == ':') ++b;
  bool numberA = IsDigit(*a);
  bool numberB = IsDigit(*b);
  if (numberA != numberB) return numberA ? 1 : -1;
  if (!numberA) {
    for (; *a && Fold(*a) == Fold(*b); ++a, ++b) {
    }
    return Sign(static_cast<unsigned char>(Fold(*a)) - static_cast<unsigned char>(Fold(*b)));
  }
  i64 va = TextToNumber(a);
  i64 vb = TextToNumber(b);
  return va < vb ? -1 : (va > vb ? 1 : 0);
}

void CConfigText::Sort() {
  auto less = [](const auto& x, const auto& y) { return CompareNames(x.name.c_str(), y.name.c_str()) < 0; };
  for (ConfigSection& section : sections_) {
    for (ConfigEntry& entry : section.entries) {
      if (!entry.value) continue;
      std::string& v = *entry.value;
      size_t keep = v.size();
      while (keep > 1 && IsBlank(v[keep - 1])) --keep;
      v.resize(keep);
    }
    std::stable_sort(section.entries.begin(), section.entries.end(), less);
  }
  std::stable_sort(sections_.begin(), sections_.end(), less);
  std::stable_sort(data_.begin(), data_.end(), less);
}

bool CConfigText::IsValidSection(std::string_view name) {
  return name.size() <= kConfigMaxName && !HasControl(name) && name.find(']') == std::string_view::npos;
}

bool CConfigText::IsValidKey(std::string_view name) {
  return !name.empty() && name.size() <= kConfigMaxName && !HasControl(name) &&
         name.find('=') == std::string_view::npos && name[0] != '[' && name[0] != '<';
}

bool CConfigText::IsValidValue(std::string_view value) { return value.find('\n') == std::string_view::npos; }

bool CConfigText::IsValidKeyless(std::string_view line) {
  if (line.empty() || !IsValidValue(line) || line[0] == '[' || line[0] == '<') return false;
  size_t eq = line.find('=');
  return eq == std::string_view::npos || eq > kConfigMaxName;
}

bool CConfigText::IsValidDataName(std::string_view name) {
  return !name.empty() && name.size() <= kConfigMaxName && !HasControl(name) && !IsBlank(name[0]) &&
         name.find('=') == std::string_view::npos && name.find("/>") == std::string_view::npos;
}
