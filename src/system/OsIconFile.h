// Icon groups of a module's resources and the icon files built from them.
//
// An RT_GROUP_ICON resource is the icon directory {u16 0, u16 1, u16 count}
// followed by count entries of 14 bytes {u8 width, u8 height (0 for 256),
// u8 colours, u8 0, u16 planes, u16 bits per pixel, u32 bytes, u16 RT_ICON
// id}; each RT_ICON image is a device-independent bitmap: a 40-byte
// information header (height doubled), the palette for 8 bits per pixel and
// fewer, the colour rows and the 1-bit mask rows, bottom row first.
#pragma once

#include <span>
#include <vector>

#include "core/Types.h"
#include "system/OsResourceFile.h"

// The id of the group's image that suits the size best (the same size, else
// the nearest, a larger one before a smaller one, then the deepest colour);
// 0 when the group holds none.
u16 OsIconLookupId(std::span<const u8> group, i32 size);
// The pixel sizes icon files of the group are made of (group 170 has its own
// list of large sizes).
std::span<const i32> OsIconSizeList(u32 groupId);
// The icon file of the group: for each size of its size list, the image of
// exactly that size (there is no scaler; other sizes are skipped), its
// colours as 32 bits per pixel. False when no image was taken.
bool OsIconBuildFile(const OsResourceTable& table, OsResourceId group, std::vector<u8>* file);
