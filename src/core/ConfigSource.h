// CConfigSource: one place a configuration object reads its sections, keys
// and data entries from (a text file, a text held in memory, a registry
// key). The base answers "not supported" for everything a source kind does
// not do.
//
// Texts handed out (names, values, bytes) belong to the source and stay
// valid until its next call that reads, enumerates or changes.
#pragma once

#include <string>

#include "core/Types.h"

class CConfigSource {
 public:
  CConfigSource() = default;
  virtual ~CConfigSource() = default;
  CConfigSource(const CConfigSource&) = delete;
  CConfigSource& operator=(const CConfigSource&) = delete;

  virtual bool Open(const char* /*path*/, bool /*writable*/, bool /*silent*/, bool /*structured*/) {
    return false;
  }
  virtual bool Parse(const char* /*text*/, u32 /*length*/, bool /*structured*/) { return false; }
  // Writes back what changed and releases the content. False when a change
  // could not be stored where the source keeps it (a failed write, or a
  // change to a text that lives only in memory).
  virtual bool Close() { return true; }

  void SetRestricted() { restricted_ = true; }
  bool IsRestricted() const { return restricted_; }
  const char* GetPath() const { return path_.c_str(); }
  void ClearStructured() { structured_ = false; }
  bool IsStructured() const { return structured_; }
  bool IsWritable() const { return writable_; }
  // The last Close could not write back because the content had grown past
  // what the source can hold.
  bool WasFull() const { return full_; }

  // Cursors start at 0; each call returns the next name and moves the
  // cursor behind it; null at the end.
  virtual const char* EnumSections(u32* /*cursor*/) { return nullptr; }
  virtual const char* EnumKeys(const char* /*section*/, const char** /*value*/, u32* /*cursor*/) {
    return nullptr;
  }
  virtual const char* EnumData(const u8** /*bytes*/, u32* /*length*/, u32* /*cursor*/) { return nullptr; }
  virtual bool GetData(const char* /*name*/, const u8** /*bytes*/, u32* /*length*/) { return false; }
  // Found keys may have no value (null).
  virtual bool GetValue(const char* /*section*/, const char* /*key*/, const char** /*value*/) {
    return false;
  }
  virtual bool GetText(const char** /*text*/, u32* /*length*/) { return false; }
  virtual bool SetData(const char* /*name*/, const u8* /*bytes*/, u32 /*length*/) { return false; }
  virtual bool SetValue(const char* /*section*/, const char* /*key*/, const char* /*value*/) { return false; }
  virtual bool DeleteData(const char* /*name*/) { return false; }
  // No key: the whole section.
  virtual bool Delete(const char* /*section*/, const char* /*key*/) { return false; }
  virtual bool Sort() { return false; }

  // A source reached through "ConfigurationGlobal" may supply of the
  // "Install" sections only the contact keys: it must not redirect the
  // installation that named it.
  virtual bool IsEntryAllowed(const char* section, const char* key) const {
    if (!restricted_ || !section || !key) return true;
    return !HasPrefix(section, "Install") || HasPrefix(key, "Contact");
  }

 protected:
  static bool HasPrefix(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
      if (*text != *prefix) return false;
    }
    return true;
  }

  std::string path_;
  bool writable_ = false;
  bool structured_ = false;
  bool restricted_ = false;
  bool full_ = false;
};
