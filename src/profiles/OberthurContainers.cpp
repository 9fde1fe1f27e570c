#include "profiles/OberthurContainers.h"

#include "core/Trace.h"

bool OberthurSetContainer(CK_SESSION_HANDLE, u8, const u8*, u32) {
  TraceMessage("Oberthur - Failed to set key container info");
  return false;
}

bool OberthurRemoveContainer(CK_SESSION_HANDLE, const u8*, u32) {
  TraceMessage("Oberthur - Failed to remove key container info");
  return false;
}
