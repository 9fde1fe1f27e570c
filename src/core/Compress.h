// Compression of card data, data-store payloads, service answers and files.
//
// One pair of in-place entry points recognises a block by its first bytes:
//   78 5E|9C|DA ...      zlib stream (RFC 1950)
//   1F 8B ...            gzip file (RFC 1952)
//   01 <stream>          own short form (length flag clear)
//   01 00 lo hi <stream> own long form (length flag set): 16-bit length
// The own forms are written at level 9. zlib is reached only through the
// zlib loader, so every call runs under the loaders' exception guard.
#pragma once

#include "core/Types.h"

// Modes of CompressData.
constexpr u32 kCompressOwn = 1;   // own short or long form
constexpr u32 kCompressGzip = 2;  // gzip file
constexpr u32 kCompressPack = 3;  // own form (the "pz" extension's mode)

// The largest block CompressData accepts, and the largest block an
// expansion may produce.
constexpr u32 kCompressMaxLength = 0x0FFFFFFF;

// ExpandDataEx without a size hint.
bool ExpandData(u8** buffer, u32* length, bool lengthFlag);
// Inflates the heap block (std::malloc) in place: on success *buffer and
// *length describe a new heap block and the old one is released; on
// failure both are left unchanged. A size hint (0 = none) sets the output
// capacity of the zlib and short forms (else 4 x the input) plus 16 KiB.
bool ExpandDataEx(u8** buffer, u32* length, bool lengthFlag, u32 sizeHint);
// Compresses the *length bytes of the buffer in place within its capacity;
// the rest of the capacity is set to 0xFF. False leaves buffer and length
// unchanged.
bool CompressData(u8* buffer, u32* length, u32 capacity, u32 mode, bool lengthFlag);
// "z" 1, "gz" 2, "pz" 3 (ASCII case ignored); false for others.
bool CompressionModeOfExtension(const char* extension, u32* mode);

// Expands "name.ext" to "name" (a folder for "pz"); *length (may be null)
// receives the bytes or files written. True on success.
bool ExpandFile(const char* path, u32* length);
bool ExpandFileWork(const char* path, u32* length);
// Compresses the file (packs the folder for "pz") to path + "." + extension
// (null: "gz"); *length (may be null) receives the size written.
bool CompressFile(const char* path, const char* extension, u32* length);

// Tool commands "expand" (-path) and "compress" (-extension, -path).
bool ExpandCommand(const char* arguments);
bool CompressCommand(const char* arguments);
