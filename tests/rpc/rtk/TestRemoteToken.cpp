// A remote-token library for the tests: R_GetFunctionList hands out a table
// whose operations answer from fixed data. Key "key1" signs (its data
// reversed, then the mechanism's low byte), decrypts (each byte XOR 0x5A)
// and derives (byte i is i plus the parameter's first byte).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rpc/SerializeRTK.h"

namespace {

// Fills a caller's RtkFunctionList with ten small functions whose results can be worked out from
// their arguments, so a test can tell whether values crossed the serializer intact. The functions
// are reached only through the table that R_GetFunctionList copies out. The one piece of state is
// this flag, set by Connect and cleared by Disconnect; only Update asks for it.
bool connected = false;

char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool KnownKey(const char* name) { return name && std::strcmp(name, "key1") == 0; }

CK_RV Connect() {
  connected = true;
  return CKR_OK;
}

CK_RV Disconnect() {
  connected = false;
  return CKR_OK;
}

// The text shows the value as it came in, and the value goes back one higher: 5 gives "update 5"
// and 6.
CK_RV Update(u32* value, char** text) {
  if (!connected) return CKR_DEVICE_REMOVED;
  *text = Copy("update " + std::to_string(*value));
  *value += 1;
  return CKR_OK;
}

// Names match in any letter case. "empty" succeeds with a null text, which differs from the error
// for an unknown name.
CK_RV Read(const char* name, char** text) {
  if (!name) return CKR_ARGUMENTS_BAD;
  if (strcasecmp(name, "label") == 0) {
    *text = Copy("Test Token");
  } else if (strcasecmp(name, "empty") == 0) {
    *text = nullptr;
  } else {
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  return CKR_OK;
}

CK_RV Open(u32 value, const char* name, u32* handle) {
  // For example, value 5 gives handle 0x105, for which Status reports 0x106 with flag 1 and Close
  // reports 0xFEFA.
  if (!KnownKey(name)) return CKR_KEY_HANDLE_INVALID;
  *handle = 0x100 | value;
  return CKR_OK;
}

CK_RV Close(u32 handle, u32* value) {
  *value = handle ^ 0xFFFF;
  return CKR_OK;
}

CK_RV Status(u32 handle, u32* value, CK_BBOOL* flag) {
  *value = handle + 1;
  *flag = (handle & 1) ? 1 : 0;
  return CKR_OK;
}

CK_RV Sign(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
           u32* outputLength) {
  if (!KnownKey(keyName)) return CKR_KEY_HANDLE_INVALID;
  // One byte more than the data is needed. A short buffer gets the needed length back and no
  // output, so the caller can try again.
  if (*outputLength < length + 1) {
    *outputLength = length + 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (u32 i = 0; i < length; ++i) output[i] = data[length - 1 - i];
  output[length] = static_cast<u8>(mechanism->mechanism);
  *outputLength = length + 1;
  return CKR_OK;
}

CK_RV Decrypt(const char* keyName, CK_MECHANISM*, const u8* data, u32 length, u8* output, u32* outputLength) {
  if (!KnownKey(keyName)) return CKR_KEY_HANDLE_INVALID;
  if (*outputLength < length) {
    *outputLength = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (u32 i = 0; i < length; ++i) output[i] = data[i] ^ 0x5A;
  *outputLength = length;
  return CKR_OK;
}

CK_RV DeriveKey(const char* keyName, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  if (!KnownKey(keyName)) return CKR_KEY_HANDLE_INVALID;
  const u8 base = mechanism->ulParameterLen ? static_cast<const u8*>(mechanism->pParameter)[0] : 0;
  // Fills exactly the length the caller asked for and wraps past 255: base 0xFE gives FE FF 00 01.
  for (u32 i = 0; i < *outputLength; ++i) output[i] = static_cast<u8>(i + base);
  return CKR_OK;
}

const RtkFunctionList kList = {kRtkFunctionListSize, Connect, Disconnect, Update,  Read,     Open,
                               Close,                Status,  Sign,       Decrypt, DeriveKey};

}  // namespace

extern "C" __attribute__((visibility("default"))) u32 R_GetFunctionList(RtkFunctionList* list) {
  // The caller must set size beforehand; a smaller table is refused, since the copy would write
  // past its end.
  if (!list || list->size < kRtkFunctionListSize) return 0;
  *list = kList;
  return 1;
}
