// The data-object face of the plug-in object: a PKCS#11 attribute template
// built property by property ("CKA_LABEL", "CKA_CLASS", ...), the methods
// that find, create, update and destroy the object it describes, the
// attribute values of the found object, the login type and PIN of the
// object's logins, and the private and public data lists, each kept in one
// "Vemox" data object on the token. Log tag "PlgObject".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

// The name and value pairs of a data list.
using PlgDataList = std::vector<std::pair<std::string, std::string>>;

// The bytes of a "CKA_" property's text, as the object's options (Base64
// 0x2, URL 0x4) want them; false for a text that does not decode.
bool PlgParseAttributeValue(u32 type, const char* text, u32 options, std::string* value);

class CPlgObject {
 public:
  virtual ~CPlgObject();
  virtual void SetProperty(const char* name, const char* value);
  // The object's answer, as a page gets it; none here.
  virtual const char* GetProperty(const char* name);
  // The face's own answer: a new text (std::free), or null.
  char* ObjectReadProperty(const char* name);
  // Runs one of the face's methods; 0x54 for a name it does not carry.
  u32 ObjectInvoke(const char* method);
  virtual void Reset();
  void ObjectSetProperty(const char* name, const char* value) { CPlgObject::SetProperty(name, value); }

  // The entry's value replaced on the token (an empty value removes it).
  u32 SetData(bool isPrivate, const char* name, const char* value);
  // New texts (std::free): the value of the entry, "name|value" of item n.
  char* GetData(bool isPrivate, const char* name);
  char* EnumData(bool isPrivate, u32 index);
  void ObjectClear();

  u32 CreateObject();
  u32 DestroyObject();
  u32 UpdateObject();
  u32 FindObject();
  // At most *count objects of the object's template on a new session of
  // the active slot, which stays open for the caller on 0 (else 6 or the
  // error).
  u32 FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
  // 0, 19 for a value of the wrong size, 2 without memory.
  u32 SetAttribute(u32 type, const std::string& value);
  // Logs the session in with the login type and PIN (or asks for it).
  CK_RV LoginSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session, const u8* certificate, u32 certificateLength,
                     bool pinPad);
  CK_USER_TYPE LoginType() const { return loginType_; }

  u32 activeSlot_ = 0;

 private:
  u32 FindSingleObject(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool withoutLast);
  u32 GetAttributeValue(u32 type, std::string* value);
  void CloseFound();
  void ClearTemplate();
  bool ReadList(bool isPrivate, PlgDataList* list);
  // For the private list with a PIN: a session of its own, logged in.
  bool LogInForList(bool isPrivate, CK_SESSION_HANDLE* session);

  u32 options_ = 0;
  std::string password_;
  CK_USER_TYPE loginType_ = CKU_USER;
  std::vector<std::pair<u32, std::string>> template_;
  CK_SESSION_HANDLE foundSession_ = 0;
  CK_OBJECT_HANDLE foundObject_ = 0;
  PlgDataList cache_[2];
  bool cached_[2] = {false, false};
};
