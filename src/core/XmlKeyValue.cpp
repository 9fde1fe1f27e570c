#include "core/XmlKeyValue.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/XmlText.h"

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

const char* Find(const char* from, const char* what) { return std::strstr(from, what); }

}  // namespace

CXmlKeyValue::~CXmlKeyValue() {
  if (m_path) Close(false);
  std::free(m_document);
  std::free(m_path);
}

bool CXmlKeyValue::Open(const char* path, bool missingAllowed, bool compact) {
  if (m_path) Close(false);
  std::free(m_document);
  m_document = nullptr;
  m_capacity = 0;
  if (path == nullptr) return false;
  m_path = StrDuplicate(path);
  if (m_path == nullptr) return false;
  m_missingAllowed = missingAllowed;
  u8* content = nullptr;
  u32 n = HelperReadFile(&content, path);
  if (n == 0 || content == nullptr) {
    std::free(content);
    return missingAllowed;
  }
  // The file's bytes become a text: a zero byte inside would end it early.
  char* text = static_cast<char*>(std::realloc(content, static_cast<size_t>(n) + 1));
  if (text == nullptr) {
    std::free(content);
    return missingAllowed;
  }
  text[n] = '\0';
  m_document = text;
  m_capacity = n + 1;
  if (compact) Compact();
  return true;
}

bool CXmlKeyValue::FindElement(const char* tag, u32* start, u32* length, bool whole) const {
  if (m_document == nullptr || tag == nullptr) return false;
  const std::string open = std::string("<") + tag;
  const std::string close = std::string("</") + tag + ">";
  const char* begin = Find(m_document, open.c_str());
  if (begin == nullptr) return false;
  const char* end = Find(begin + open.size(), close.c_str());
  if (end == nullptr) return false;
  const char* p = begin + open.size();
  if (*p == ' ') {
    while (p < end && *p != '>') ++p;
  }
  if (p >= end || *p != '>') return false;
  const char* contentStart = p + 1;
  if (whole) {
    *start = static_cast<u32>(begin - m_document);
    *length = static_cast<u32>(end + close.size() - begin);
  } else {
    *start = static_cast<u32>(contentStart - m_document);
    *length = static_cast<u32>(end - contentStart);
  }
  return true;
}

bool CXmlKeyValue::ReplaceRange(u32 start, u32 length, const char* text) {
  const u32 total = static_cast<u32>(std::strlen(m_document));
  const u32 add = static_cast<u32>(std::strlen(text));
  std::string rebuilt(m_document, start);
  rebuilt.append(text, add);
  rebuilt.append(m_document + start + length, total - start - length);
  char* copy = static_cast<char*>(std::malloc(rebuilt.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, rebuilt.c_str(), rebuilt.size() + 1);
  std::free(m_document);
  m_document = copy;
  m_capacity = static_cast<u32>(rebuilt.size()) + 1;
  return true;
}

bool CXmlKeyValue::SetValue(const char* tag, const char* name, const char* value) {
  u32 start = 0;
  u32 length = 0;
  if (name == nullptr || value == nullptr || !FindElement(tag, &start, &length, false)) return false;
  // A value XML cannot hold would leave a file no reader takes.
  if (!XmlIsText(value)) return false;
  const std::string key = std::string("<key>") + XmlEscape(name) + "</key>";
  const char* contentStart = m_document + start;
  const char* contentEnd = contentStart + length;
  const char* keyAt = Find(contentStart, key.c_str());
  if (keyAt == nullptr) return false;
  const char* valueOpen = Find(keyAt + key.size(), "<value>");
  if (valueOpen == nullptr) return false;
  const char* valueText = valueOpen + 7;
  const char* valueClose = Find(valueText, "</value>");
  // A key outside the element would otherwise take a value of another one.
  if (valueClose == nullptr || valueClose + 8 > contentEnd) return false;
  return ReplaceRange(static_cast<u32>(valueText - m_document), static_cast<u32>(valueClose - valueText),
                      XmlEscape(value).c_str());
}

void CXmlKeyValue::Compact() {
  if (m_document == nullptr) return;
  std::string out;
  const char* p = m_document;
  while (*p) {
    if (p[0] == '<' && p[1] == '?') {
      const char* end = Find(p + 2, "?>");
      if (end == nullptr) break;  // an unclosed part runs to the end
      p = end + 2;
      continue;
    }
    if (*p == '\r' || *p == '\n') {
      ++p;
      continue;
    }
    out.push_back(*p++);
  }
  // Blanks after '>' and before '<', repeated until none is left.
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == ' ' && !clean.empty() && clean.back() == '>') continue;
    if (c == '<') {
      while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    }
    clean.push_back(c);
  }
  std::memcpy(m_document, clean.c_str(), clean.size() + 1);
}

void CXmlKeyValue::ReplaceAll(const char* text, const char* replacement) {
  if (text == nullptr || replacement == nullptr || m_document == nullptr || *text == '\0') return;
  // A replacement that holds the text would never end.
  if (std::strstr(replacement, text) != nullptr) return;
  const u32 n = static_cast<u32>(std::strlen(text));
  for (;;) {
    const char* at = Find(m_document, text);
    if (at == nullptr) return;
    if (!ReplaceRange(static_cast<u32>(at - m_document), n, replacement)) return;
  }
}

void CXmlKeyValue::AddDeclaration() {
  if (m_document == nullptr) return;
  ReplaceRange(0, 0, kDeclaration);
}

bool CXmlKeyValue::Close(bool addDeclaration) {
  bool written = false;
  if (m_path) {
    if (addDeclaration) AddDeclaration();
    if (m_document) {
      written = HelperWriteFile(reinterpret_cast<const u8*>(m_document),
                                static_cast<u32>(std::strlen(m_document)), m_path);
    }
    std::free(m_path);
    m_path = nullptr;
  }
  std::free(m_document);
  m_document = nullptr;
  m_capacity = 0;
  return written;
}

u32 XmlValueCommand(const char* arguments) {
  if (arguments == nullptr) return 6;
  const u32 size = static_cast<u32>(std::strlen(arguments)) + 1;
  std::string path(size, '\0');
  std::string key(size, '\0');
  std::string name(size, '\0');
  std::string value(size, '\0');
  if (!HelperGetOption(arguments, "-path", path.data(), size) || !HelperGetOption(arguments, "-key", key.data(), size) ||
      !HelperGetOption(arguments, "-name", name.data(), size) ||
      !HelperGetOption(arguments, "-value", value.data(), size)) {
    return 6;
  }
  CXmlKeyValue xml;
  xml.Open(path.c_str(), true, true);
  const bool set = xml.SetValue(key.c_str(), name.c_str(), value.c_str());
  // Written back compacted and without a declaration.
  if (xml.Document()) xml.Close(false);
  return set ? 1 : 0;
}
