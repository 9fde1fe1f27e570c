// The data-object face of the plug-in object: the active slot every method
// works on and the private and public data lists. The lists are kept in
// the object until the data-object work stores them on the token.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Types.h"

class CPlgObject {
 public:
  virtual ~CPlgObject();
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it; none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), or null.
  char* ObjectReadProperty(const char* name);
  // Runs one of the face's methods: 0x54 until the face carries it out.
  u32 ObjectInvoke(const char* method);
  virtual void Reset();
  void ObjectSetProperty(const char* name, const char* value) { CPlgObject::SetProperty(name, value); }

  // The entry's value, replaced (an empty value removes it).
  u32 SetData(bool isPrivate, const char* name, const char* value);
  // New texts (std::free): the value of the entry, "name|value" of item n.
  char* GetData(bool isPrivate, const char* name);
  char* EnumData(bool isPrivate, u32 index);
  void ObjectClear();

  u32 activeSlot_ = 0;

 private:
  using DataList = std::vector<std::pair<std::string, std::string>>;
  DataList lists_[2];
};
