#include "pkcs11/Object.h"

// Placeholder bodies until the object kinds are built.

CObject::~CObject() = default;
CK_RV CObject::InitializeFromTemplate(const CAttributes&) { return CKR_FUNCTION_FAILED; }
CK_RV CObject::InitializeFromData(u32, const u8*, u32) { return CKR_FUNCTION_FAILED; }
CK_RV CObject::AddDependingValues() { return CKR_OK; }
bool CObject::IsVisible(u8, bool) const { return false; }
bool CObject::IsReadable(u8, bool) const { return false; }
bool CObject::IsUpdatable(u8) const { return false; }
bool CObject::IsIgnoredInMatch(u32) const { return false; }
void CObject::Dump() const {}
CK_RV ObjectEncodeRecords(const CAttributes&, CBuffer&, u32* count) {
  if (count) *count = 0;
  return CKR_FUNCTION_FAILED;
}
void ObjectSetLabelTemplate(const char*) {}
void ObjectSetCertificateFilter(const char*) {}
bool ObjectCompleteKeyTemplate(u32, CAttributes&) { return true; }
