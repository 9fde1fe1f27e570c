#include "browser/PlgObject.h"

#include "core/Memory.h"
#include "core/StringUtil.h"

CPlgObject::~CPlgObject() { ObjectClear(); }

void CPlgObject::SetProperty(const char*, const char*) {}

const char* CPlgObject::GetProperty(const char*) { return nullptr; }

char* CPlgObject::ObjectReadProperty(const char*) { return nullptr; }

void CPlgObject::Reset() { ObjectClear(); }

u32 CPlgObject::SetData(bool isPrivate, const char* name, const char* value) {
  if (!name) return 6;
  DataList& list = lists_[isPrivate ? 1 : 0];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == name) {
      SecureWipe(it->second.data(), static_cast<u32>(it->second.size()));
      list.erase(it);
      break;
    }
  }
  if (value && *value) list.emplace_back(name, value);
  return 0;
}

char* CPlgObject::GetData(bool isPrivate, const char* name) {
  if (!name) return nullptr;
  for (const auto& entry : lists_[isPrivate ? 1 : 0]) {
    if (entry.first == name) return StrDuplicate(entry.second.c_str());
  }
  return nullptr;
}

char* CPlgObject::EnumData(bool isPrivate, u32 index) {
  const DataList& list = lists_[isPrivate ? 1 : 0];
  if (index >= list.size()) return nullptr;
  return StrDuplicate((list[index].first + "|" + list[index].second).c_str());
}

void CPlgObject::ObjectClear() {
  for (DataList& list : lists_) {
    for (auto& entry : list) SecureWipe(entry.second.data(), static_cast<u32>(entry.second.size()));
    list.clear();
  }
  activeSlot_ = 0;
}

u32 CPlgObject::ObjectInvoke(const char*) { return 0x54; }
