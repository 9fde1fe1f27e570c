#include "core/LanguageCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/Config.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr const char* kPrefix = "Language ";
constexpr u32 kPrefixLength = 9;
constexpr u32 kTextMax = 2560;

// ---- names ----

const char* FileNameOf(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

bool HasExtension(const std::string& path, const char* extension) {
  size_t n = std::strlen(extension);
  return path.size() > n && StrCompareNoCase(path.c_str() + path.size() - n, extension) == 0;
}

// The path with its extension (from the last '.' of the file name) replaced.
std::string WithExtension(const std::string& name, const char* extension) {
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + extension;
  return name.substr(0, dot) + extension;
}

bool IsTextNumberKey(const std::string& key) {
  return key.size() == 4 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) && key != "0000";
}

// "id", and the two-letter keys of that family.
bool IsIdKey(const std::string& key) {
  return key.size() == 2 && key[0] == 'i' && key[1] > 'c' && key[1] <= 'z';
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// ---- JSON ----

void AppendUtf8(std::string* out, u32 c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A strict reader of one flat object of text members. Anything else is
// refused with the line where it went wrong.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  bool Read(LanguageEntries* entries, std::string* error) {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    if (!Expect('{', "'{'")) return Fail(error);
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        std::string key, value;
        SkipSpace();
        if (!String(&key, "a key in double quotes")) return Fail(error);
        if (!Expect(':', "':'")) return Fail(error);
        SkipSpace();
        if (!String(&value, "a text in double quotes")) return Fail(error);
        if (IsTextNumberKey(key) || IsIdKey(key)) entries->push_back({key, value});
        SkipSpace();
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        if (!Expect('}', "',' or '}'")) return Fail(error);
        break;
      }
    }
    SkipSpace();
    if (at_ != text_.size()) {
      problem_ = "text after the closing '}'";
      return Fail(error);
    }
    return true;
  }

 private:
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void SkipSpace() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  bool Expect(char c, const char* what) {
    SkipSpace();
    if (Peek() == c && at_ < text_.size()) {
      ++at_;
      return true;
    }
    problem_ = std::string(what) + " expected";
    return false;
  }
  bool Fail(std::string* error) const {
    u32 line =
        1 + static_cast<u32>(std::count(text_.begin(), text_.begin() + std::min(at_, text_.size()), '\n'));
    SetError(error, "line " + std::to_string(line) + ": " + problem_);
    return false;
  }
  bool Hex4(u32* value) {
    if (at_ + 4 > text_.size()) return false;
    u32 v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      u32 digit = c >= '0' && c <= '9'   ? static_cast<u32>(c - '0')
                  : c >= 'a' && c <= 'f' ? static_cast<u32>(c - 'a' + 10)
                  : c >= 'A' && c <= 'F' ? static_cast<u32>(c - 'A' + 10)
                                         : 16;
      if (digit > 15) return false;
      v = v * 16 + digit;
    }
    *value = v;
    return true;
  }
  bool Unicode(std::string* out) {
    u32 c = 0;
    if (!Hex4(&c)) return false;
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      u32 low = 0;
      if (text_.compare(at_, 2, "\\u") != 0) return false;
      at_ += 2;
      if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, c);
    return true;
  }
  bool Escape(std::string* out) {
    static const char kFrom[] = "\"\\/bfnrt";
    static const char kTo[] = "\"\\/\b\f\n\r\t";
    char c = Peek();
    ++at_;
    if (c == 'u') return Unicode(out);
    const char* found = c ? std::strchr(kFrom, c) : nullptr;
    if (!found) return false;
    *out += kTo[found - kFrom];
    return true;
  }
  bool String(std::string* out, const char* what) {
    if (Peek() != '"') {
      problem_ = std::string(what) + " expected";
      return false;
    }
    ++at_;
    while (at_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) {
        problem_ = "line break or control character inside a text";
        return false;
      }
      ++at_;
      if (c == '\\') {
        if (!Escape(out)) {
          problem_ = "bad escape sequence";
          return false;
        }
      } else {
        *out += static_cast<char>(c);
      }
    }
    problem_ = "text not closed";
    return false;
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string problem_;
};

// ---- configuration ----

// The main configuration for an empty path.
CConfig* OpenLanguageConfig(const char* path, bool writable) {
  if (!path || !path[0]) return writable ? nullptr : GetConfig();
  return OpenConfigFile(path, writable, true, false);
}

std::string FirstLanguageSection(CConfig* config) {
  u32 cursor = 0;
  while (const char* name = config->EnumSections(&cursor)) {
    if (std::strlen(name) > kPrefixLength && StrCompareNoCaseN(name, kPrefix, kPrefixLength) == 0)
      return name;
  }
  return {};
}

// Line breaks and control characters cannot stand in a configuration line.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

struct ConvertJob {
  const char* type;
  std::string destination;
  u32 written = 0;
};

void ConvertOne(void* context, const char* path) {
  auto* job = static_cast<ConvertJob*>(context);
  char code[8];
  if (!LanguageCodeFromFileName(path, code, sizeof code)) return;
  std::string target =
      job->destination + "/" + WithExtension(FileNameOf(path), job->type[0] == 'c' ? ".cfg" : ".json");
  LanguageEntries entries;
  std::string error;
  if (!ReadLanguageTexts(path, &entries, &error)) {
    TraceMessage("Language - Convert '%s' FAILED: %s", path, error.c_str());
    return;
  }
  u32 n = WriteLanguageTexts(target.c_str(), entries, &error);
  if (!n && !entries.empty()) {
    TraceMessage("Language - Convert '%s' to '%s' FAILED: %s", path, target.c_str(), error.c_str());
    return;
  }
  TraceMessage("Language - Converted '%s' to '%s' (%u texts)", path, target.c_str(), n);
  job->written += n;
}

std::string Unquoted(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// ---- names and escapes ----

bool LanguageCodeFromFileName(const char* path, char* code, u32 size) {
  if (code && size) code[0] = 0;
  if (!path || !code || size < 6) return false;
  const char* name = FileNameOf(path);
  const char* blank = std::strchr(name, ' ');
  if (blank) name = blank + 1;
  if (std::strlen(name) <= 5 || name[5] != '.' || (name[2] != '-' && name[2] != '_')) return false;
  std::memcpy(code, name, 5);
  code[2] = '_';
  code[5] = 0;
  return true;
}

std::string LanguageJsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// ---- reading ----

bool ReadCfgTexts(const char* path, LanguageEntries* entries, std::string* error) {
  if (!entries) return false;
  entries->clear();
  CConfig* config = OpenLanguageConfig(path, false);
  if (!config) {
    SetError(error, "cannot be opened as a configuration");
    return false;
  }
  std::string section = FirstLanguageSection(config);
  std::string id;
  std::map<u32, std::string> texts;
  if (!section.empty()) {
    std::vector<std::string> keys;
    u32 cursor = 0;
    const char* raw = nullptr;
    while (const char* key = config->EnumValues(section.c_str(), &raw, &cursor)) keys.emplace_back(key);
    for (const std::string& key : keys) {
      bool isId = StrCompareNoCase(key.c_str(), "id") == 0;
      if (!isId && !IsTextNumberKey(key)) continue;
      const char* value = nullptr;
      if (!config->GetString(section.c_str(), key.c_str(), &value, nullptr) || !value) continue;
      std::string text = value;
      // The flat form has no quoting of its own: quotes become apostrophes.
      std::replace(text.begin(), text.end(), '"', '\'');
      if (isId) {
        id = text;
      } else {
        texts[static_cast<u32>(std::atoi(key.c_str()))] = text;
      }
    }
  }
  ReleaseConfig(config);
  if (section.empty()) {
    SetError(error, "no 'Language' section");
    return false;
  }
  if (!id.empty()) entries->push_back({"id", id});
  for (const auto& [number, text] : texts) {
    char key[8];
    std::snprintf(key, sizeof key, "%04u", number);
    entries->push_back({key, text});
  }
  return true;
}

bool ReadJsonTexts(const char* path, LanguageEntries* entries, std::string* error) {
  if (!entries) return false;
  entries->clear();
  u8* bytes = nullptr;
  u32 n = HelperReadFile(&bytes, path);
  if (!bytes) {
    SetError(error, "cannot be read or is empty");
    return false;
  }
  std::string text(reinterpret_cast<const char*>(bytes), n);
  std::free(bytes);
  if (text.find('\0') != std::string::npos) {
    SetError(error, "holds a zero byte");
    return false;
  }
  JsonReader reader(text);
  if (!reader.Read(entries, error)) {
    entries->clear();
    return false;
  }
  return true;
}

bool ReadLanguageTexts(const char* path, LanguageEntries* entries, std::string* error) {
  std::string name = path ? path : "";
  if (HasExtension(name, ".json")) return ReadJsonTexts(path, entries, error);
  if (HasExtension(name, ".cfg")) return ReadCfgTexts(path, entries, error);
  SetError(error, "neither a .cfg nor a .json file");
  return false;
}

// ---- writing ----

u32 WriteCfgTexts(const char* path, const LanguageEntries& entries, std::string* error) {
  char code[8];
  if (!LanguageCodeFromFileName(path, code, sizeof code)) {
    SetError(error, "the file name carries no language code");
    return 0;
  }
  CConfig* config = OpenLanguageConfig(path, true);
  if (!config) {
    SetError(error, "cannot be opened for writing");
    return 0;
  }
  std::string section = std::string(kPrefix) + code;
  u32 written = 0;
  for (const LanguageEntry& entry : entries) {
    if (config->SetString(section.c_str(), entry.key.c_str(), OneLine(entry.value).c_str())) ++written;
  }
  if (!ReleaseConfig(config)) {
    SetError(error, "cannot be written");
    return 0;
  }
  return written;
}

u32 WriteJsonTexts(const char* path, const LanguageEntries& entries, std::string* error) {
  std::string text = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ",";
    text += "\n  \"" + LanguageJsonEscape(entries[i].key) + "\": \"" + LanguageJsonEscape(entries[i].value) +
            "\"";
  }
  text += "\n}\n";
  if (!HelperWriteFile(reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()), path)) {
    SetError(error, "cannot be written");
    return 0;
  }
  return static_cast<u32>(entries.size());
}

u32 WriteLanguageTexts(const char* path, const LanguageEntries& entries, std::string* error) {
  std::string name = path ? path : "";
  if (HasExtension(name, ".json")) return WriteJsonTexts(path, entries, error);
  if (HasExtension(name, ".cfg")) return WriteCfgTexts(path, entries, error);
  SetError(error, "neither a .cfg nor a .json file");
  return 0;
}

// ---- the command ----

u32 ConvertLanguageFiles(const char* type, const char* source, const char* destination) {
  if (!type || !source || !destination || !source[0] || !destination[0]) return 0;
  bool toCfg = StrCompareNoCase(type, "cfg") == 0;
  if (!toCfg && StrCompareNoCase(type, "json") != 0) return 0;
  if (!HelperCreatePath(destination)) {
    TraceMessage("Language - Cannot create '%s'", destination);
    return 0;
  }
  ConvertJob job{toCfg ? "cfg" : "json", destination};
  HelperEnumFiles(source, toCfg ? "*.json" : "*.cfg", &job, nullptr, ConvertOne);
  return job.written;
}

bool LanguageCompare(const char* path) {
  if (!path || !path[0]) return false;
  CConfig* main = GetConfig();
  if (!main) return false;
  // code -> (number -> text)
  std::vector<std::pair<std::string, std::map<u32, std::string>>> languages;
  std::map<u32, bool> numbers;
  u32 cursor = 0;
  std::vector<std::string> sections;
  while (const char* name = main->EnumSections(&cursor)) {
    if (std::strlen(name) == 14 && StrCompareNoCaseN(name, kPrefix, kPrefixLength) == 0)
      sections.emplace_back(name);
  }
  for (const std::string& section : sections) {
    std::map<u32, std::string> texts;
    u32 values = 0;
    const char* raw = nullptr;
    std::vector<std::string> keys;
    while (const char* key = main->EnumValues(section.c_str(), &raw, &values)) keys.emplace_back(key);
    for (const std::string& key : keys) {
      if (!IsTextNumberKey(key)) continue;
      char text[kTextMax] = {};
      if (!main->GetStringCopy(section.c_str(), key.c_str(), text, sizeof text, nullptr)) continue;
      u32 number = static_cast<u32>(std::atoi(key.c_str()));
      texts[number] = text;
      numbers[number] = true;
    }
    languages.emplace_back(section.substr(kPrefixLength), std::move(texts));
  }
  ReleaseConfig(main);

  CConfig* target = OpenConfigFile(path, true, true, false);
  if (!target) {
    TraceMessage("Language - Compare cannot open '%s'", path);
    return false;
  }
  bool ok = true;
  for (const auto& [number, unused] : numbers) {
    for (const auto& [code, texts] : languages) {
      char key[16];
      std::snprintf(key, sizeof key, "%04u-%s", number, code.c_str());
      auto found = texts.find(number);
      ok = target->SetString("Language", key, found != texts.end() ? found->second.c_str() : "###") && ok;
    }
  }
  return ReleaseConfig(target) && ok;
}

u32 LanguageCommand(const char* arguments) {
  if (!arguments) return 0;
  if (StrCompareNoCaseN(arguments, "compare ", 8) == 0) {
    std::string path = Unquoted(arguments + 8);
    if (!LanguageCompare(path.c_str())) TraceMessage("Language - Compare into '%s' FAILED", path.c_str());
    return 0;
  }
  if (StrCompareNoCaseN(arguments, "convert", 7) != 0) return 0;
  size_t size = std::strlen(arguments) + 1;
  std::string type(size, '\0'), path(size, '\0'), source(size, '\0'), destination(size, '\0');
  u32 n = static_cast<u32>(size);
  if (!HelperGetOption(arguments, "-type", type.data(), n)) return 0;
  if (HelperGetOption(arguments, "-path", path.data(), n)) {
    return ConvertLanguageFiles(type.c_str(), path.c_str(), path.c_str());
  }
  if (HelperGetOption(arguments, "-source", source.data(), n) &&
      HelperGetOption(arguments, "-destination", destination.data(), n)) {
    return ConvertLanguageFiles(type.c_str(), source.c_str(), destination.c_str());
  }
  return 0;
}
