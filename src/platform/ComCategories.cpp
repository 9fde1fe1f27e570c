/*
 * Writes and deletes component category keys under HKEY_CLASSES_ROOT. The register methods work
 * through their list in order and stop at the first registry error, which they return as an
 * HRESULT; the unregister methods ignore what the deletes return once their arguments pass. The
 * four class methods differ only in the folder name they hand to AddClassKeys or RemoveClassKeys.
 * The object starts with one reference, which belongs to its creator, and destroys itself when the
 * last one is released.
 */
#include "platform/ComCategories.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/PlatformText.h"
#include "platform/Registry.h"

namespace {

// One less than the 128 units of WinCategoryInfo::description, which leaves room for its
// terminator.
constexpr u32 kMaxDescription = 127;

std::u16string GuidText(const GUID& guid) {
  // The braced text takes 38 characters and a terminator, so 39 of the 40 bytes are used.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return PlatformToUtf16(text);
}

bool SameGuid(const GUID* a, const GUID& b) { return std::memcmp(a, &b, sizeof(GUID)) == 0; }

i32 CreateKey(const std::u16string& path, OsHandle* key) {
  return PlatformRegCreateKeyExW(kWinHkeyClassesRoot, path.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr, key,
                                 nullptr);
}

// Windows answers HRESULTs built from registry errors.
i32 FromRegistry(i32 error) { return error == 0 ? kComOk : static_cast<i32>(0x80070000u | (error & 0xFFFF)); }

// Creates one key per category below the class's folder. The ids may be null only when count is
// zero, and that call succeeds without touching the registry. A failure at the third category
// leaves the first two keys in place; error 5, for example, comes back as 0x80070005.
i32 AddClassKeys(const GUID* clsid, u32 count, const GUID* categories, const char16_t* kind) {
  if (!clsid || (count && !categories)) return kComInvalidArgument;
  for (u32 i = 0; i < count; ++i) {
    OsHandle key = nullptr;
    const i32 rv = CreateKey(u"CLSID\\" + GuidText(*clsid) + u"\\" + kind + u"\\" + GuidText(categories[i]), &key);
    if (rv != 0) return FromRegistry(rv);
    PlatformRegCloseKey(key);
  }
  return kComOk;
}

// Deletes the class's category keys and then the category folder when it
// is left empty.
i32 RemoveClassKeys(const GUID* clsid, u32 count, const GUID* categories, const char16_t* kind) {
  if (!clsid || (count && !categories)) return kComInvalidArgument;
  const std::u16string folder = u"CLSID\\" + GuidText(*clsid) + u"\\" + kind;
  // A category that was not registered does not stop the loop, so removing the same list twice
  // still succeeds.
  for (u32 i = 0; i < count; ++i)
    PlatformRegDeleteKeyW(kWinHkeyClassesRoot, (folder + u"\\" + GuidText(categories[i])).c_str());
  OsHandle key = nullptr;
  if (PlatformRegOpenKeyExW(kWinHkeyClassesRoot, folder.c_str(), 0, kWinKeyQueryValue, &key) == 0) {
    u32 subkeys = 0;
    // The folder counts as empty only if the query itself succeeded; after a failed query subkeys
    // would still be 0 and prove nothing.
    const bool empty = PlatformRegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr) == 0 &&
                       subkeys == 0;
    // The handle is closed before the folder it refers to is deleted.
    PlatformRegCloseKey(key);
    if (empty) PlatformRegDeleteKeyW(kWinHkeyClassesRoot, folder.c_str());
  }
  return kComOk;
}

}  // namespace

i32 PlatformCategoryRegistrar::QueryInterface(const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  if (!iid || !(SameGuid(iid, kIidUnknown) || SameGuid(iid, kIidCatRegister))) return kComNoInterface;
  AddRef();
  *object = static_cast<WinCatRegister*>(this);
  return kComOk;
}

u32 PlatformCategoryRegistrar::AddRef() { return ++references_; }

u32 PlatformCategoryRegistrar::Release() {
  // The count is copied to a local because the member is gone after delete this.
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

i32 PlatformCategoryRegistrar::RegisterCategories(u32 count, const WinCategoryInfo* infos) {
  if (count && !infos) return kComInvalidArgument;
  for (u32 i = 0; i < count; ++i) {
    OsHandle key = nullptr;
    const i32 rv = CreateKey(u"Component Categories\\" + GuidText(infos[i].category), &key);
    if (rv != 0) return FromRegistry(rv);
    char name[16];
    // Hexadecimal without prefix or padding: locale 0x0409 gives the value name "409". A u32 needs
    // at most 8 digits, so 16 bytes suffice.
    std::snprintf(name, sizeof name, "%x", infos[i].locale);
    std::u16string description;
    // Stops at the terminator or after 127 units, so an array without a terminator is not read
    // past its end.
    for (u32 n = 0; n < kMaxDescription && infos[i].description[n]; ++n) description += infos[i].description[n];
    // The registry takes a length in bytes with the terminator included: "abc" is stored as (3 +
    // 1) * 2 = 8 bytes.
    const i32 set = PlatformRegSetValueExW(key, PlatformToUtf16(name).c_str(), 0, kWinRegSz,
                                           reinterpret_cast<const u8*>(description.c_str()),
                                           static_cast<u32>((description.size() + 1) * sizeof(char16_t)));
    PlatformRegCloseKey(key);
    // Checked only after the key is closed, so a failed write does not leak the handle.
    if (set != 0) return FromRegistry(set);
  }
  return kComOk;
}

i32 PlatformCategoryRegistrar::UnRegisterCategories(u32 count, const GUID* categories) {
  if (count && !categories) return kComInvalidArgument;
  for (u32 i = 0; i < count; ++i)
    PlatformRegDeleteKeyW(kWinHkeyClassesRoot, (u"Component Categories\\" + GuidText(categories[i])).c_str());
  return kComOk;
}

i32 PlatformCategoryRegistrar::RegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) {
  return AddClassKeys(clsid, count, categories, u"Implemented Categories");
}

i32 PlatformCategoryRegistrar::UnRegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) {
  return RemoveClassKeys(clsid, count, categories, u"Implemented Categories");
}

i32 PlatformCategoryRegistrar::RegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) {
  return AddClassKeys(clsid, count, categories, u"Required Categories");
}

i32 PlatformCategoryRegistrar::UnRegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) {
  return RemoveClassKeys(clsid, count, categories, u"Required Categories");
}
