// The graphics loader ("gdi32") for the icon, bitmap, window-drawing and
// device-context code and the exported GDI forwarding functions. On Linux
// the library is the stand-in of platform/Gdi32.h. No entry is mandatory:
// a missing one fails only its own method, with 0 (null).
#pragma once

#include "core/Types.h"
#include "platform/Gdi32.h"
#include "system/Load.h"

// One method per bound function, with the signature of the Windows function but plain void* for
// the handles. The methods add no checks of their own, so the argument rules of GDI apply to the
// caller.
class CLoadGDI32 : public CLoad {
 public:
  CLoadGDI32();
  ~CLoadGDI32() override;

  // Returns whether the library could be bound. Because entries are optional, true does not
  // promise that a particular function is present.
  bool Resolve() override;
  void Unload() override;

  i32 BitBlt(void* dc, i32 x, i32 y, i32 width, i32 height, void* source, i32 sourceX, i32 sourceY, u32 rop);
  i32 StretchBlt(void* dc, i32 x, i32 y, i32 width, i32 height, void* source, i32 sourceX, i32 sourceY, i32 sourceWidth, i32 sourceHeight, u32 rop);
  void* CreateCompatibleBitmap(void* dc, i32 width, i32 height);
  void* CreateCompatibleDC(void* dc);
  void* CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output, const void* mode);
  void* CreateDIBSection(void* dc, const WinBitmapInfoHeader* info, u32 usage, void** bits, void* section, u32 offset);
  void* CreateRectRgnIndirect(const WinRect* rect);
  // Handles are plain void*, so the type system does not tell a context from a bitmap: contexts
  // belong here, while bitmaps, brushes, regions and palettes belong to DeleteObject.
  i32 DeleteDC(void* dc);
  i32 DeleteObject(void* object);
  // The header is not const here, unlike in SetDIBits, because GDI can fill it in: with null bits
  // it reports the format of the bitmap instead of copying lines.
  i32 GetDIBits(void* dc, void* bitmap, u32 start, u32 lines, void* bits, WinBitmapInfoHeader* info, u32 usage);
  u32 GetDIBColorTable(void* dc, u32 start, u32 count, void* colours);
  i32 GetDeviceCaps(void* dc, i32 index);
  // The size is that of the buffer in bytes, and the kind of object decides which structure is
  // written into it.
  i32 GetObjectW(void* object, i32 size, void* buffer);
  u32 GetPixel(void* dc, i32 x, i32 y);
  i32 LPtoDP(void* dc, WinPoint* points, i32 count);
  i32 ReleaseDC(void* window, void* dc);
  // Takes the level that SaveDC returned, or a negative number counted back from the latest save:
  // -1 restores the most recent one.
  i32 RestoreDC(void* dc, i32 level);
  i32 SaveDC(void* dc);
  void* SelectObject(void* dc, void* object);
  i32 SetDIBits(void* dc, void* bitmap, u32 start, u32 lines, const void* bits, const WinBitmapInfoHeader* info, u32 usage);
  i32 SetMapMode(void* dc, i32 mode);
  i32 SetViewportOrgEx(void* dc, i32 x, i32 y, WinPoint* old);
  i32 SetWindowOrgEx(void* dc, i32 x, i32 y, WinPoint* old);
  i32 GetBitmapBits(void* bitmap, i32 size, void* bits);
  void* CreatePalette(const void* palette);
  void* CreateHalftonePalette(void* dc);
  void* SelectPalette(void* dc, void* palette, i32 background);
  u32 RealizePalette(void* dc);
  void* CreateBitmap(i32 width, i32 height, u32 planes, u32 bitsPerPixel, const void* bits);
  u32 SetBkColor(void* dc, u32 colour);
  u32 SetTextColor(void* dc, u32 colour);
  void* CreateSolidBrush(u32 colour);
  // CreateDCW with the three texts from UTF-8 (a null text stays null).
  void* CreateDC(const char* driver, const char* device, const char* output, const void* mode);

 private:
  // Holds nothing but function pointers, in the order of the name list in the .cpp file. The
  // pointers are called through these signatures with no check at run time, so a changed parameter
  // here must match the real function.
  struct Table {
    i32 (*BitBlt)(void*, i32, i32, i32, i32, void*, i32, i32, u32);
    i32 (*StretchBlt)(void*, i32, i32, i32, i32, void*, i32, i32, i32, i32, u32);
    void* (*CreateCompatibleBitmap)(void*, i32, i32);
    void* (*CreateCompatibleDC)(void*);
    void* (*CreateDCW)(const char16_t*, const char16_t*, const char16_t*, const void*);
    void* (*CreateDIBSection)(void*, const WinBitmapInfoHeader*, u32, void**, void*, u32);
    void* (*CreateRectRgnIndirect)(const WinRect*);
    i32 (*DeleteDC)(void*);
    i32 (*DeleteObject)(void*);
    i32 (*GetDIBits)(void*, void*, u32, u32, void*, WinBitmapInfoHeader*, u32);
    u32 (*GetDIBColorTable)(void*, u32, u32, void*);
    i32 (*GetDeviceCaps)(void*, i32);
    i32 (*GetObjectW)(void*, i32, void*);
    u32 (*GetPixel)(void*, i32, i32);
    i32 (*LPtoDP)(void*, WinPoint*, i32);
    i32 (*ReleaseDC)(void*, void*);
    i32 (*RestoreDC)(void*, i32);
    i32 (*SaveDC)(void*);
    void* (*SelectObject)(void*, void*);
    i32 (*SetDIBits)(void*, void*, u32, u32, const void*, const WinBitmapInfoHeader*, u32);
    i32 (*SetMapMode)(void*, i32);
    i32 (*SetViewportOrgEx)(void*, i32, i32, WinPoint*);
    i32 (*SetWindowOrgEx)(void*, i32, i32, WinPoint*);
    i32 (*GetBitmapBits)(void*, i32, void*);
    void* (*CreatePalette)(const void*);
    void* (*CreateHalftonePalette)(void*);
    void* (*SelectPalette)(void*, void*, i32);
    u32 (*RealizePalette)(void*);
    void* (*CreateBitmap)(i32, i32, u32, u32, const void*);
    u32 (*SetBkColor)(void*, u32);
    u32 (*SetTextColor)(void*, u32);
    void* (*CreateSolidBrush)(u32);
  };
  // Starts with null pointers, so no entry looks bound before Resolve has run.
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadGDI32& LoadGDI32();
