#include "agent/Report.h"

#include "crypto/Engine.h"

// No report lines exist until the report section is read; nothing is run.
u32 ReportOperation(const char*, const char*, u32, const u8*, u32) { return 0; }
bool ReportIsOperationWanted(const char*) { return false; }

namespace {

// The engines report through the agent once it is linked in.
[[maybe_unused]] const bool g_engineReport =
    (EngineRegisterReport(ReportOperation, ReportIsOperationWanted), true);

}  // namespace
