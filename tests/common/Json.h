// Minimal JSON reader for test data files (Wycheproof vectors and the like):
// objects, arrays, strings, numbers, booleans and null. Header-only, for
// tests only; it refuses malformed text instead of guessing.
//
//   std::optional<json::Value> doc = json::LoadFile(path);
//   for (const json::Value& group : (*doc)["testGroups"].Items())
//     for (const json::Value& test : group["tests"].Items())
//       std::vector<u8> key = testbytes::StrictHex(test["key"].Str());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "core/Types.h"

namespace json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool Bool() const { return boolean_; }
  // Numbers keep their source text too, for values a double cannot hold.
  double Number() const { return std::strtod(text_.c_str(), nullptr); }
  long long Int() const { return std::strtoll(text_.c_str(), nullptr, 10); }
  // The decoded string (UTF-8), or a number's source text.
  const std::string& Str() const { return text_; }

  const std::vector<Value>& Items() const { return items_; }
  const std::vector<std::pair<std::string, Value>>& Members() const { return members_; }
  size_t size() const { return kind_ == Kind::kObject ? members_.size() : items_.size(); }

  // A missing member or index gives a null value rather than failing.
  const Value* Find(std::string_view key) const {
    for (const auto& member : members_)
      if (member.first == key) return &member.second;
    return nullptr;
  }
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Value& operator[](std::string_view key) const {
    const Value* found = Find(key);
    return found ? *found : Null();
  }
  const Value& operator[](size_t index) const { return index < items_.size() ? items_[index] : Null(); }

  static const Value& Null() {
    static const Value null_value;
    return null_value;
  }

 private:
  friend class Parser;
  Kind kind_ = Kind::kNull;
  bool boolean_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Value> ParseDocument() {
    Value value;
    if (!ParseValue(value, 0)) return std::nullopt;
    SkipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 200;

  void SkipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool ParseValue(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return ParseObject(out, depth);
    if (c == '[') return ParseArray(out, depth);
    if (c == '"') {
      out.kind_ = Value::Kind::kString;
      return ParseString(out.text_);
    }
    if (c == 't' && Literal("true")) {
      out.kind_ = Value::Kind::kBool;
      out.boolean_ = true;
      return true;
    }
    if (c == 'f' && Literal("false")) {
      out.kind_ = Value::Kind::kBool;
      return true;
    }
    if (c == 'n' && Literal("null")) return true;
    return ParseNumber(out);
  }

  bool ParseObject(Value& out, int depth) {
    out.kind_ = Value::Kind::kObject;
    ++pos_;
    if (Peek('}')) return ++pos_, true;
    for (;;) {
      std::string key;
      if (!Peek('"') || !ParseString(key)) return false;
      if (!Peek(':')) return false;
      ++pos_;
      Value member;
      if (!ParseValue(member, depth + 1)) return false;
      out.members_.emplace_back(std::move(key), std::move(member));
      if (Peek(',')) {
        ++pos_;
        continue;
      }
      if (Peek('}')) return ++pos_, true;
      return false;
    }
  }

  bool ParseArray(Value& out, int depth) {
    out.kind_ = Value::Kind::kArray;
    ++pos_;
    if (Peek(']')) return ++pos_, true;
    for (;;) {
      Value item;
      if (!ParseValue(item, depth + 1)) return false;
      out.items_.push_back(std::move(item));
      if (Peek(',')) {
        ++pos_;
        continue;
      }
      if (Peek(']')) return ++pos_, true;
      return false;
    }
  }

  bool ParseNumber(Value& out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digits()) return false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.kind_ = Value::Kind::kNumber;
    out.text_ = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  bool Hex4(uint32_t& unit) {
    if (pos_ + 4 > text_.size()) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool ParseEscape(std::string& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      uint32_t low = 0;
      if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      return false;
    }
    AppendUtf8(out, cp);
    return true;
  }

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
      } else {
        out += c;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

inline std::optional<Value> Parse(std::string_view text) { return Parser(text).ParseDocument(); }

inline std::optional<Value> LoadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return Parse(content.str());
}

// The hex of a test's field, and a test failure naming the field and the
// test when it is not hex.
inline std::vector<u8> HexField(const Value& test, const char* field) {
  const std::optional<std::vector<u8>> bytes = testbytes::TryHex(test[field].Str());
  EXPECT_TRUE(bytes.has_value()) << field << " of test " << test["tcId"].Int();
  return bytes.value_or(std::vector<u8>{});
}

// True when the vector's "flags" array holds the flag.
inline bool HasFlag(const Value& test, std::string_view flag) {
  for (const Value& item : test["flags"].Items())
    if (item.Str() == flag) return true;
  return false;
}

}  // namespace json
