// The key container list of an Oberthur IAS ECC card, which the card maker's
// CSP reads to pair keys with certificates: one token data object per
// container (application "CSP", label the container name, value the
// container's DER, CKA_PATH CC and the container index). Kept through the
// process's own PKCS#11 interface on an open session.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

constexpr u32 kOberthurContainersMax = 16;
constexpr u32 kOberthurKeysPerContainer = 4;
constexpr u32 kOberthurFlagWritten = 0x01;
constexpr u32 kOberthurFlagDefault = 0x02;

enum OberthurState : u32 {
  kOberthurNew = 1,
  kOberthurRead = 2,
  kOberthurChanged = 3,
  kOberthurRemove = 4,
};

struct OberthurKeyEntry {
  std::vector<u8> id;  // empty: a free entry
  u32 keySpec = 0;     // 1 key exchange, 2 signature
  u32 present = 0;     // the key spec is encoded
};

struct OberthurContainer {
  OberthurKeyEntry keys[kOberthurKeysPerContainer];
  u32 index = 0;
  u32 indexPresent = 0;
  u32 flags = 0;
  u32 flagsPresent = 0;
  u8 path[2] = {0, 0};  // CC, index
  std::string label;    // empty: an unused container
  std::vector<u8> value;
  u32 state = 0;
  CK_OBJECT_HANDLE handle = 0;
};

using OberthurContainerList = std::vector<OberthurContainer>;

// Adds the key to the list, creating or updating container objects.
// Failures are logged; true when the list was written.
bool OberthurSetKeyContainer(CK_SESSION_HANDLE session, u8 keyUsage, const u8* keyId, u32 keyIdLength);
// Removes the key from its container, deleting the container object when no
// key is left; true when the list was written.
bool OberthurRemoveKeyContainer(CK_SESSION_HANDLE session, const u8* keyId, u32 keyIdLength);

// The container objects of the session's token, at most `max`; a list of
// kOberthurContainersMax entries, the loaded ones first. Their count.
u32 OberthurLoadContainers(CK_SESSION_HANDLE session, OberthurContainerList* list, u32 max);
CK_RV OberthurSetKey(OberthurContainerList* list, const u8* keyId, u32 length, u32 keySpec, const char* label,
                     bool makeDefault);
CK_RV OberthurRemoveKey(OberthurContainerList* list, const u8* keyId, u32 length);
CK_RV OberthurAssignIndex(OberthurContainerList* list, u32 n);
CK_RV OberthurEncodeAll(OberthurContainerList* list);
CK_RV OberthurWriteContainers(CK_SESSION_HANDLE session, OberthurContainerList* list);
void OberthurFreeContainers(OberthurContainerList* list);
