#include "pkcs11/StoreObject.h"

// Placeholder bodies until the handle stores are built.

u32 CStoreObject::AddObject(CObject*, u32*) { return 6; }
u32 CStoreObject::FindObjects(const CAttributes&, u32*, u32*, u8, bool) { return 6; }
u32 CStoreObject::FindObjectsExact(const CAttributes&, u32*, u32, u8, bool) { return 6; }
bool CStoreObject::HasMatch(const CAttributes&) { return false; }
u32 CStoreObject::RemoveMatching(u32, const void*, u32) { return 6; }
u32 CStoreObject::RemoveMatchingBool(u32, u8) { return 6; }
void CStoreObject::SetSortMode(u32) {}
void CStoreObject::SortHandles(u32*, u32) {}
void CStoreObject::FlagOlderDuplicate(CObject*, u32) {}
void CStoreObject::RemoveDependingObjects(CObject*) {}
CStoreObject::~CStoreObject() {}
void CStoreObject::DestroyObject(void*) {}
