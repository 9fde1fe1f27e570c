/*
 * Forwards GDI calls to functions bound at run time, so that callers need no link-time dependency
 * on gdi32. The constructor registers the built-in library and then the loader itself; Resolve
 * fills the table of function pointers by name and Unload gives it back. Each forwarding method
 * hands its table entry to Call together with the value to return when the entry cannot be used, 0
 * or null, followed by the unchanged arguments. CreateDC is the exception: it converts its texts
 * to UTF-16 and then goes through CreateDCW. The instance from LoadGDI32 is shared by the whole
 * process, and so is its table.
 */
#include "system/LoadGDI32.h"

#include <cstdlib>

namespace {

constexpr const char* kLibrary = "gdi32";
// Position decides which pointer of Table a name fills. A new function therefore goes into the
// same place in both lists, most simply at the end.
constexpr const char* kNames[] = {
    "BitBlt",
    "StretchBlt",
    "CreateCompatibleBitmap",
    "CreateCompatibleDC",
    "CreateDCW",
    "CreateDIBSection",
    "CreateRectRgnIndirect",
    "DeleteDC",
    "DeleteObject",
    "GetDIBits",
    "GetDIBColorTable",
    "GetDeviceCaps",
    "GetObjectW",
    "GetPixel",
    "LPtoDP",
    "ReleaseDC",
    "RestoreDC",
    "SaveDC",
    "SelectObject",
    "SetDIBits",
    "SetMapMode",
    "SetViewportOrgEx",
    "SetWindowOrgEx",
    "GetBitmapBits",
    "CreatePalette",
    "CreateHalftonePalette",
    "SelectPalette",
    "RealizePalette",
    "CreateBitmap",
    "SetBkColor",
    "SetTextColor",
    "CreateSolidBrush",
};

// The function list and its count come from the platform layer in one call. The static is
// initialised once, even if several threads arrive together.
const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformGdi32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadGDI32::CLoadGDI32() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

// The loader leaves the registry before its table is emptied, so a walk over the registered
// loaders cannot meet one that is half destroyed.
CLoadGDI32::~CLoadGDI32() {
  LoadUnregister(this);
  CLoadGDI32::Unload();
}

// The null in place of a mandatory list makes each entry optional, so one absent function does not
// disable the others.
bool CLoadGDI32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, nullptr); }

void CLoadGDI32::Unload() { UnloadTable(&table_); }

i32 CLoadGDI32::BitBlt(void* dc, i32 x, i32 y, i32 width, i32 height, void* source, i32 sourceX, i32 sourceY, u32 rop) { return Call(table_.BitBlt, i32{0}, dc, x, y, width, height, source, sourceX, sourceY, rop); }
i32 CLoadGDI32::StretchBlt(void* dc, i32 x, i32 y, i32 width, i32 height, void* source, i32 sourceX, i32 sourceY, i32 sourceWidth, i32 sourceHeight, u32 rop) { return Call(table_.StretchBlt, i32{0}, dc, x, y, width, height, source, sourceX, sourceY, sourceWidth, sourceHeight, rop); }
void* CLoadGDI32::CreateCompatibleBitmap(void* dc, i32 width, i32 height) { return Call(table_.CreateCompatibleBitmap, static_cast<void*>(nullptr), dc, width, height); }
void* CLoadGDI32::CreateCompatibleDC(void* dc) { return Call(table_.CreateCompatibleDC, static_cast<void*>(nullptr), dc); }
void* CLoadGDI32::CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output, const void* mode) { return Call(table_.CreateDCW, static_cast<void*>(nullptr), driver, device, output, mode); }
// On success *bits points at pixel memory that belongs to the bitmap; it goes away with
// DeleteObject on the returned handle and must not be freed by itself.
void* CLoadGDI32::CreateDIBSection(void* dc, const WinBitmapInfoHeader* info, u32 usage, void** bits, void* section, u32 offset) { return Call(table_.CreateDIBSection, static_cast<void*>(nullptr), dc, info, usage, bits, section, offset); }
void* CLoadGDI32::CreateRectRgnIndirect(const WinRect* rect) { return Call(table_.CreateRectRgnIndirect, static_cast<void*>(nullptr), rect); }
// For contexts from CreateCompatibleDC, CreateDCW and CreateDC; a context borrowed from a window
// goes back through ReleaseDC instead.
i32 CLoadGDI32::DeleteDC(void* dc) { return Call(table_.DeleteDC, i32{0}, dc); }
i32 CLoadGDI32::DeleteObject(void* object) { return Call(table_.DeleteObject, i32{0}, object); }
i32 CLoadGDI32::GetDIBits(void* dc, void* bitmap, u32 start, u32 lines, void* bits, WinBitmapInfoHeader* info, u32 usage) { return Call(table_.GetDIBits, i32{0}, dc, bitmap, start, lines, bits, info, usage); }
u32 CLoadGDI32::GetDIBColorTable(void* dc, u32 start, u32 count, void* colours) { return Call(table_.GetDIBColorTable, u32{0}, dc, start, count, colours); }
i32 CLoadGDI32::GetDeviceCaps(void* dc, i32 index) { return Call(table_.GetDeviceCaps, i32{0}, dc, index); }
i32 CLoadGDI32::GetObjectW(void* object, i32 size, void* buffer) { return Call(table_.GetObjectW, i32{0}, object, size, buffer); }
u32 CLoadGDI32::GetPixel(void* dc, i32 x, i32 y) { return Call(table_.GetPixel, u32{0}, dc, x, y); }
i32 CLoadGDI32::LPtoDP(void* dc, WinPoint* points, i32 count) { return Call(table_.LPtoDP, i32{0}, dc, points, count); }
i32 CLoadGDI32::ReleaseDC(void* window, void* dc) { return Call(table_.ReleaseDC, i32{0}, window, dc); }
i32 CLoadGDI32::RestoreDC(void* dc, i32 level) { return Call(table_.RestoreDC, i32{0}, dc, level); }
i32 CLoadGDI32::SaveDC(void* dc) { return Call(table_.SaveDC, i32{0}, dc); }
// Returns the object that was selected before. Callers keep it and select it back before they
// delete their own object, since GDI does not expect a selected object to be deleted.
void* CLoadGDI32::SelectObject(void* dc, void* object) { return Call(table_.SelectObject, static_cast<void*>(nullptr), dc, object); }
i32 CLoadGDI32::SetDIBits(void* dc, void* bitmap, u32 start, u32 lines, const void* bits, const WinBitmapInfoHeader* info, u32 usage) { return Call(table_.SetDIBits, i32{0}, dc, bitmap, start, lines, bits, info, usage); }
i32 CLoadGDI32::SetMapMode(void* dc, i32 mode) { return Call(table_.SetMapMode, i32{0}, dc, mode); }
i32 CLoadGDI32::SetViewportOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return Call(table_.SetViewportOrgEx, i32{0}, dc, x, y, old); }
i32 CLoadGDI32::SetWindowOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return Call(table_.SetWindowOrgEx, i32{0}, dc, x, y, old); }
i32 CLoadGDI32::GetBitmapBits(void* bitmap, i32 size, void* bits) { return Call(table_.GetBitmapBits, i32{0}, bitmap, size, bits); }
void* CLoadGDI32::CreatePalette(const void* palette) { return Call(table_.CreatePalette, static_cast<void*>(nullptr), palette); }
void* CLoadGDI32::CreateHalftonePalette(void* dc) { return Call(table_.CreateHalftonePalette, static_cast<void*>(nullptr), dc); }
void* CLoadGDI32::SelectPalette(void* dc, void* palette, i32 background) { return Call(table_.SelectPalette, static_cast<void*>(nullptr), dc, palette, background); }
u32 CLoadGDI32::RealizePalette(void* dc) { return Call(table_.RealizePalette, u32{0}, dc); }
void* CLoadGDI32::CreateBitmap(i32 width, i32 height, u32 planes, u32 bitsPerPixel, const void* bits) { return Call(table_.CreateBitmap, static_cast<void*>(nullptr), width, height, planes, bitsPerPixel, bits); }
u32 CLoadGDI32::SetBkColor(void* dc, u32 colour) { return Call(table_.SetBkColor, u32{0}, dc, colour); }
u32 CLoadGDI32::SetTextColor(void* dc, u32 colour) { return Call(table_.SetTextColor, u32{0}, dc, colour); }
void* CLoadGDI32::CreateSolidBrush(u32 colour) { return Call(table_.CreateSolidBrush, static_cast<void*>(nullptr), colour); }

// All three conversions must succeed before the device is opened. The && chain stops at the first
// failure: if the device text cannot be converted, the output text is not tried and wide[2] is
// still null.
void* CLoadGDI32::CreateDC(const char* driver, const char* device, const char* output, const void* mode) {
  char16_t* wide[3] = {nullptr, nullptr, nullptr};
  void* dc = nullptr;
  if (ToWide(driver, &wide[0]) && ToWide(device, &wide[1]) && ToWide(output, &wide[2])) {
    dc = CreateDCW(wide[0], wide[1], wide[2], mode);
  }
  // Runs after success and failure alike. The texts are needed only during the call, and freeing a
  // null slot does nothing.
  for (char16_t* text : wide) std::free(text);
  return dc;
}

// Built on the first call, which is also when the loader enters the registry.
CLoadGDI32& LoadGDI32() {
  static CLoadGDI32 loader;
  return loader;
}
