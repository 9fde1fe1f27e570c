// The reader factory: the process-wide reader type list ("std", "ykf",
// "ctapi", "extern", "none"), the merged list of reader names that the
// supervisor polls, and reader objects for a name or an external slot.
#pragma once

#include "core/Types.h"

class CConfig;
class CReader;
struct ExternalSlotRecord;

constexpr const char* kYkfImplementation = "YKF";

void LoadReaderTypes(CConfig* config);
void ReleaseReaderTypes();
void ReloadReaderTypes(CConfig* config);
// The active type list.
const char* GetReaderTypeList();
// NUL-separated names closed by an extra NUL: the system PC/SC readers, the
// "YKF" readers, the CT-API terminals. *size in: the buffer's size, out: the
// used length plus 1, or 0 when none was found; 6 when below 2.
CK_RV ListAllReaders(char* buffer, u32* size);
bool IsNameInReaderList(const char* name, const char* list, u32 length);
CReader* CreateReaderByName(const char* name);
CReader* CreateExternalReader(const ExternalSlotRecord* record);
bool CanWatchReaders();
