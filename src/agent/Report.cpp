#include "agent/Report.h"

// No report lines exist until the report section is read; nothing is run.
u32 ReportOperation(const char*, const char*, u32, const u8*, u32) { return 0; }
