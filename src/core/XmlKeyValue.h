// A minimal editor of small XML settings files made of key and value
// elements ("<key>Mode</key><value>1</value>"), as some client programs keep
// them. It is a text search over one buffer, not a parser: no tree, no
// attributes, no entities read; every search is byte-exact.
#pragma once

#include "core/Types.h"

class CXmlKeyValue {
 public:
  CXmlKeyValue() = default;
  // A document still open is written back.
  virtual ~CXmlKeyValue();
  CXmlKeyValue(const CXmlKeyValue&) = delete;
  CXmlKeyValue& operator=(const CXmlKeyValue&) = delete;

  // Reads the whole file as the document (compacted when asked). False when
  // the path cannot be kept, or the file yields nothing and a missing file
  // is not allowed; a missing file that is allowed gives no document.
  bool Open(const char* path, bool missingAllowed, bool compact);
  // The first element of the tag: the whole element from "<" to the end of
  // its closing tag, or only its content.
  bool FindElement(const char* tag, u32* start, u32* length, bool whole) const;
  // Replaces the text of the value that follows "<key>name</key>" inside the
  // element of the tag. Nothing is created when the key is missing. Name and
  // value are taken as plain text: the value is written escaped, the name
  // looked for escaped; a value XML cannot hold (control characters, bytes
  // that are not UTF-8) is refused.
  bool SetValue(const char* tag, const char* name, const char* value);
  // Drops "<?...?>" parts, CR and LF, blanks after '>' and before '<'.
  void Compact();
  // Until no occurrence is left; the replacement must not hold the text.
  void ReplaceAll(const char* text, const char* replacement);
  void AddDeclaration();
  // Writes the document back when a file is open; false when nothing was
  // written. The document is freed.
  bool Close(bool addDeclaration);

  const char* Document() const { return m_document; }

 private:
  bool ReplaceRange(u32 start, u32 length, const char* text);

  char* m_path = nullptr;
  bool m_missingAllowed = false;
  char* m_document = nullptr;
  u32 m_capacity = 0;
};

// The tool command "xml": -path, -key (the element), -name and -value all
// required (6 otherwise); 1 when the value was set, else 0.
u32 XmlValueCommand(const char* arguments);
