#include "tokens/TokenValue.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/Buffer.h"
#include "pkcs11/Attributes.h"
#include "tokens/Token.h"

namespace {

constexpr const char* kApplication = "Vemox";
constexpr const char* kPublicLabel = "TokenValues";
constexpr const char* kPrivateLabel = "TokenValuesPrivate";

// Read-modify-write of a value object is one step for the whole process.
std::mutex g_writeLock;

// Wipes its text on the way out: private values hold PIN history entries.
struct SecretText {
  std::string text;
  ~SecretText() {
    if (!text.empty()) {
      volatile char* p = text.data();
      for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
  }
};

bool IsValidName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  return std::strpbrk(name, "=\r\n") == nullptr;
}

bool IsValidValue(const char* value) { return value == nullptr || std::strpbrk(value, "\r\n") == nullptr; }

// Room for the search entries, the two that a new object adds and the value.
CK_RV FillSearch(CAttributes& search, bool isPrivate, u32 valueBytes = 0) {
  CK_RV rv = search.Allocate(7, 64 + valueBytes);
  if (rv == CKR_OK) rv = search.SetUlong(CKA_CLASS, CKO_DATA);
  if (rv == CKR_OK) rv = search.SetBool(CKA_TOKEN, true);
  if (rv == CKR_OK) rv = search.SetBool(CKA_PRIVATE, isPrivate);
  if (rv == CKR_OK) rv = search.SetString(CKA_APPLICATION, kApplication);
  if (rv == CKR_OK) rv = search.SetString(CKA_LABEL, isPrivate ? kPrivateLabel : kPublicLabel);
  return rv;
}

// A private value needs a user login; without it the object is out of sight
// and writing would only make a second one.
bool MayAccess(CToken* token, bool isPrivate) {
  if (token == nullptr) return false;
  return !isPrivate || token->IsLoggedIn(CKU_USER, nullptr);
}

// The handle of the value object, 0 when there is none.
CK_OBJECT_HANDLE FindValueObject(CToken* token, bool isPrivate) {
  CAttributes search;
  if (FillSearch(search, isPrivate) != CKR_OK) return 0;
  CK_OBJECT_HANDLE handles[2] = {};
  u32 count = 2;
  if (token->FindObjects(search, handles, &count) != CKR_OK || count == 0) return 0;
  return handles[0];
}

bool ReadObjectText(CToken* token, CK_OBJECT_HANDLE handle, SecretText& out) {
  CAttributes attributes;
  if (attributes.Allocate(8, 0) != CKR_OK) return false;
  if (token->GetAttributes(handle, attributes, true) != CKR_OK) return false;
  const void* value = nullptr;
  u32 length = 0;
  if (attributes.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK) return false;
  if (value == nullptr || value == kAttributePlaceholder) length = 0;
  out.text.assign(static_cast<const char*>(value), length);
  return true;
}

// The value of the line "name=...", or npos when no line has that name.
size_t FindLine(std::string_view text, std::string_view name, size_t* lineEnd) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=') {
      *lineEnd = end;
      return start;
    }
    start = end + 1;
  }
  return std::string_view::npos;
}

// Replaces, appends or (value null) removes the line of the name; lines of
// other names, also ones this code does not understand, stay as they are.
void EditText(std::string& text, const char* name, const char* value) {
  size_t lineEnd = 0;
  size_t start = FindLine(text, name, &lineEnd);
  if (start != std::string::npos)
    text.erase(start, lineEnd < text.size() ? lineEnd + 1 - start : lineEnd - start);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  if (value != nullptr) {
    text.append(name).append("=").append(value).append("\n");
  }
}

bool WriteNewObject(CToken* token, bool isPrivate, const std::string& text) {
  CAttributes templ;
  if (FillSearch(templ, isPrivate, static_cast<u32>(text.size())) != CKR_OK) return false;
  if (templ.SetBool(CKA_MODIFIABLE, true) != CKR_OK) return false;
  if (templ.SetValue(CKA_VALUE, text.data(), static_cast<u32>(text.size())) != CKR_OK) return false;
  CK_OBJECT_HANDLE handle = 0;
  return token->CreateObject(templ, &handle) == CKR_OK;
}

bool WriteObject(CToken* token, CK_OBJECT_HANDLE handle, const std::string& text) {
  // An object with nothing left in it goes away; when the token refuses, an
  // empty value says the same.
  if (text.empty() && token->DestroyObject(handle) == CKR_OK) return true;
  CAttributes change;
  if (change.Allocate(1, static_cast<u32>(text.size())) != CKR_OK) return false;
  if (change.SetValue(CKA_VALUE, text.data(), static_cast<u32>(text.size())) != CKR_OK) return false;
  return token->SetAttributes(handle, change) == CKR_OK;
}

bool SetValue(CToken* token, bool isPrivate, const char* name, const char* value) {
  if (!IsValidName(name) || !IsValidValue(value) || !MayAccess(token, isPrivate)) return false;
  if (value != nullptr && *value == '\0') value = nullptr;
  std::lock_guard<std::mutex> guard(g_writeLock);
  CK_OBJECT_HANDLE handle = FindValueObject(token, isPrivate);
  SecretText text;
  if (handle != 0 && !ReadObjectText(token, handle, text)) return false;
  EditText(text.text, name, value);
  if (handle != 0) return WriteObject(token, handle, text.text);
  // Removing a value that was never stored asks for no object.
  if (value == nullptr) return true;
  return WriteNewObject(token, isPrivate, text.text);
}

bool GetValue(CToken* token, bool isPrivate, const char* name, char* buffer, u32 capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = '\0';
  if (!IsValidName(name) || !MayAccess(token, isPrivate)) return false;
  CK_OBJECT_HANDLE handle = FindValueObject(token, isPrivate);
  SecretText text;
  if (handle == 0 || !ReadObjectText(token, handle, text)) return false;
  size_t lineEnd = 0;
  size_t start = FindLine(text.text, name, &lineEnd);
  if (start == std::string::npos) return false;
  size_t valueStart = start + std::strlen(name) + 1;
  size_t length = lineEnd - valueStart;
  if (length + 1 > capacity) return false;
  std::memcpy(buffer, text.text.data() + valueStart, length);
  buffer[length] = '\0';
  return true;
}

}  // namespace

bool TokenValueGet(CToken* token, bool isPrivate, const char* name, char* buffer, u32 capacity) {
  try {
    return GetValue(token, isPrivate, name, buffer, capacity);
  } catch (...) {
    return false;
  }
}

bool TokenValueSet(CToken* token, bool isPrivate, const char* name, const char* value) {
  try {
    return SetValue(token, isPrivate, name, value);
  } catch (...) {
    return false;
  }
}
