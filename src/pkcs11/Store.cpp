#include "pkcs11/Store.h"

// Placeholder bodies until the handle stores are built.

CStore::~CStore() { delete[] entries_; }
u32 CStore::Initialize(u32, u32) { return 6; }
void CStore::Clear() {}
u32 CStore::Add(void*, u32*) { return 6; }
u32 CStore::RemoveObject(void*) { return 6; }
void CStore::Remove(u32) {}
void CStore::RemoveAll(bool) {}
bool CStore::Acquire(u32, void**) { return false; }
void CStore::Release(u32) {}
bool CStore::IsInUse(u32) { return false; }
u32 CStore::NextHandle(u32) { return 6; }
bool CStore::Contains(const void*) { return false; }
bool CStore::IsValid(u32) { return false; }
u32 CStore::GetCount() { return 6; }
void* CStore::Next(u32*) { return nullptr; }
void CStore::ClearEntry(u32) {}
u32 CStore::IndexOf(u32) const { return 6; }
u32 CStore::NextCandidate(u32) const { return 6; }
bool CStore::Lookup(u32, u32*) { return false; }
bool CStore::AllocateHandle(u32*) { return false; }
void CStore::DestroyObject(void*) {}
u32 CStore::PurgeDeleted(bool) { return 6; }
