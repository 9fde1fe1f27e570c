// The few PKCS#11 object calls the minidriver's file system and containers
// make on a session of the process's wrapper.
#pragma once

#include <vector>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

// The first object the search finds, or 0.
u32 MdFindFirstObject(u32 session, CK_ATTRIBUTE* search, u32 count);
// Every object it finds.
std::vector<u32> MdFindObjects(u32 session, CK_ATTRIBUTE* search, u32 count);
// The token objects of the class with that CKA_ID.
std::vector<u32> MdFindKeyObjects(u32 session, u32 objectClass, const u8* keyId, u32 keyIdLength);
// The attribute's value (length first); false when it cannot be read.
bool MdReadAttribute(u32 session, u32 object, u32 type, std::vector<u8>* value);
CK_RV MdSetAttribute(u32 session, u32 object, u32 type, const void* value, u32 length);
CK_RV MdCreateObject(u32 session, CK_ATTRIBUTE* attributes, u32 count, u32* object);
CK_RV MdDestroyObject(u32 session, u32 object);
