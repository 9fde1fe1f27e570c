// The work of the eight file and directory functions of CARD_DATA on a
// context's card file system, run inside the minidriver's entry frame; and
// the file-system calls the context table makes (load, freshness, free).
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

// Registers the load, freshness and free calls with the context table.
void MiniDriverRegisterFiles();

u32 MiniDriverCreateDirectory(CMiniDriverContext* context, const char* directory, u32 access);
u32 MiniDriverDeleteDirectory(CMiniDriverContext* context, const char* directory);
u32 MiniDriverCreateFile(CMiniDriverContext* context, const char* directory, const char* file, u32 initialSize,
                         u32 access);
u32 MiniDriverReadFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags, u8** data,
                       u32* length);
u32 MiniDriverWriteFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags,
                        const u8* data, u32 length);
u32 MiniDriverDeleteFile(CMiniDriverContext* context, const char* directory, const char* file, u32 flags);
u32 MiniDriverEnumFiles(CMiniDriverContext* context, const char* directory, char** names, u32* length, u32 flags);
u32 MiniDriverGetFileInfo(CMiniDriverContext* context, const char* directory, const char* file,
                          CARD_FILE_INFO* info);
