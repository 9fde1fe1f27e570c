/*
 * Walks the elements of a structure against a table of expected fields, in table order.
 * Pkcs15OpenStructure yields content that a reader can be built on; repeated Next calls then move
 * data_, remaining_ and position_ forward together and hand over to AtEnd when the input runs out.
 * Once done_ is set Next returns 0, even after a failure, so the caller must act on the first
 * negative result.
 */
#include "pki/DerPkcs15FieldReader.h"

#include "core/Trace.h"

Pkcs15FieldReader::Pkcs15FieldReader(const u8* content, u32 length, const Pkcs15Field* fields, u32 count,
                                     const char* headerMessage, bool requireAtEnd)
    : data_(content),
      remaining_(content ? length : 0),
      fields_(fields),
      count_(count),
      headerMessage_(headerMessage),
      requireAtEnd_(requireAtEnd) {}

bool Pkcs15FieldReader::Matches(const Pkcs15Field& field, const Pkcs15Element& element) const {
  if (field.tag != kPkcs15AnyTag && element.tag != field.tag &&
      (field.otherTag == 0 || element.tag != field.otherTag)) {
    return false;
  }
  return !field.nonEmpty || element.valueLength > 0;
}

int Pkcs15FieldReader::AtEnd() {
  done_ = true;
  // With requireAtEnd_ set and position_ 2 of 4 fields, only fields 2 and 3 are checked: an absent
  // optional one is logged and passed, the first required one fails.
  for (u32 i = position_; i < count_; ++i) {
    // A structure that may end early says nothing of its required fields.
    if (!fields_[i].optional && !requireAtEnd_) continue;
    if (fields_[i].missing) TraceMessage("%s", fields_[i].missing);
    if (!fields_[i].optional) return kDerBadTag;
  }
  return 0;
}

int Pkcs15FieldReader::Next(u32* field, Pkcs15Element* element) {
  if (done_) return 0;
  if (remaining_ == 0) return AtEnd();
  u32 header = 0;
  const int content = DerDecodeHeader(data_, remaining_, &header);
  if (content < 0) {
    if (headerMessage_) TraceMessage("%s", headerMessage_);
    done_ = true;
    return kDerBadLength;
  }
  Pkcs15Element e{};
  e.tag = data_[0];
  e.start = data_;
  e.length = header + static_cast<u32>(content);
  e.value = data_ + header;
  e.valueLength = static_cast<u32>(content);
  for (u32 i = position_; i < count_; ++i) {
    if (Matches(fields_[i], e)) {
      // The fields from position_ up to i are all optional here, since a required mismatch returns
      // below before i can pass it.
      for (u32 skipped = position_; skipped < i; ++skipped) {
        if (fields_[skipped].missing) TraceMessage("%s", fields_[skipped].missing);
      }
      // After a match at index 2 the search resumes at 3, so a later element can't fill an earlier
      // field.
      position_ = i + 1;
      data_ += e.length;
      remaining_ -= e.length;
      *field = i;
      *element = e;
      return 1;
    }
    if (!fields_[i].optional) {
      if (fields_[i].missing) TraceMessage("%s", fields_[i].missing);
      done_ = true;
      return kDerBadTag;
    }
  }
  // Reached only when no required field is left, so the structure counts as ended, not failed.
  TraceMessage("DerPkcs15 - Ignored der value (%u bytes)", e.length);
  ignored_ = {e.start, e.length};
  done_ = true;
  return 0;
}

int Pkcs15ReadElement(const u8* data, u32 length, Pkcs15Element* element) {
  u32 header = 0;
  const int content = DerDecodeHeader(data, length, &header);
  if (content < 0) return content;
  element->tag = data[0];
  element->start = data;
  element->length = header + static_cast<u32>(content);
  element->value = data + header;
  element->valueLength = static_cast<u32>(content);
  return kDerOk;
}

int Pkcs15OpenStructure(const u8* data, u32 length, const char* message, DerValue* content) {
  const u8* value = nullptr;
  u32 valueLength = 0;
  if (!data || length < 2 || DerGetValue(data, length, &value, &valueLength, nullptr) != kDerOk) {
    TraceMessage("%s", message);
    return kDerBadLength;
  }
  *content = {value, valueLength};
  return kDerOk;
}
