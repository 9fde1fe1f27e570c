// Reads the elements of one PKCS#15 structure by position: each element is
// matched with the field expected next and, while that field is optional,
// with the later ones. A required field that doesn't match fails with -3
// and its message; an element that matches no field ends the structure
// (logged as ignored, kept for the caller); an unreadable header fails with
// -4.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

// A field of this tag takes an element of any tag.
constexpr u8 kPkcs15AnyTag = 0xFF;

struct Pkcs15Field {
  u8 tag;
  u8 otherTag;  // a second tag the field accepts, or 0
  bool optional;
  bool nonEmpty;  // an element with an empty value doesn't match
  // Logged when a required field fails, or when an optional one is passed
  // over (null: nothing logged).
  const char* missing;
};

struct Pkcs15Element {
  u8 tag;
  const u8* start;  // the whole element
  u32 length;
  const u8* value;
  u32 valueLength;
};

class Pkcs15FieldReader {
 public:
  // The content of the structure (after its own header). headerMessage is
  // logged when an element's header can't be read. With requireAtEnd false
  // running out of input never fails, whatever is still required.
  Pkcs15FieldReader(const u8* content, u32 length, const Pkcs15Field* fields, u32 count,
                    const char* headerMessage, bool requireAtEnd = true);

  // 1: the element matched the field whose index is stored; 0: the
  // structure ended; negative: a failure, already logged.
  int Next(u32* field, Pkcs15Element* element);

  // The element that ended the structure unmatched (empty when none).
  DerValue Ignored() const { return ignored_; }

 private:
  bool Matches(const Pkcs15Field& field, const Pkcs15Element& element) const;
  int AtEnd();

  const u8* data_;
  u32 remaining_;
  const Pkcs15Field* fields_;
  u32 count_;
  const char* headerMessage_;
  bool requireAtEnd_;
  u32 position_ = 0;
  bool done_ = false;
  DerValue ignored_{nullptr, 0};
};

// Reads one structure's own header (tag not checked): at least 2 bytes and
// a readable header, else the message and -4.
int Pkcs15OpenStructure(const u8* data, u32 length, const char* message, DerValue* content);

// One element from the start of data; 0 or the header reader's code.
int Pkcs15ReadElement(const u8* data, u32 length, Pkcs15Element* element);
