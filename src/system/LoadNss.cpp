// The NSS loader.
#include "system/LoadNss.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "system/OsModule.h"

namespace {

constexpr const char* kNames[] = {"NSS_InitReadWrite",   "NSS_Initialize",      "NSS_Shutdown",
                                  "SECMOD_AddNewModule", "SECMOD_DeleteModule", "SECMOD_FindModule",
                                  "SECMOD_DestroyModule", "PR_GetError"};

// NSS stays mapped for the life of the process once bound: its runtime
// leaves thread-data destructors and process-wide state behind that must
// outlive every unload, and a later database then opens on the same code.
void Pin(const char* path) {
  static std::mutex lock;
  static std::vector<std::string> pinned;
  std::lock_guard<std::mutex> guard(lock);
  for (const std::string& known : pinned) {
    if (known == path) return;
  }
  if (OsLoadLibrary(path)) pinned.emplace_back(path);
}

}  // namespace

CLoadNss::CLoadNss(const char* path) : path_(StrDuplicate(path ? path : "")) {}

CLoadNss::~CLoadNss() {
  CLoadNss::Unload();
  std::free(path_);
}

bool CLoadNss::Resolve() {
  // Only an absolute path: a bare name would be searched for.
  if (!path_ || path_[0] != '/') return false;
  if (!ResolveTable(path_, kNames, &table_, nullptr)) return false;
  Pin(path_);
  return true;
}

void CLoadNss::Unload() { UnloadTable(&table_); }

i32 CLoadNss::NSS_InitReadWrite(const char* folder) { return Call(table_.NSS_InitReadWrite, kNssFailure, folder); }

i32 CLoadNss::NSS_Initialize(const char* folder, const char* certPrefix, const char* keyPrefix,
                             const char* secmodName, u32 flags) {
  return Call(table_.NSS_Initialize, kNssFailure, folder, certPrefix, keyPrefix, secmodName,
              static_cast<unsigned>(flags));
}

i32 CLoadNss::NSS_Shutdown() { return Call(table_.NSS_Shutdown, kNssFailure); }

i32 CLoadNss::SECMOD_AddNewModule(const char* name, const char* library, unsigned long mechanismFlags,
                                  unsigned long cipherFlags) {
  return Call(table_.SECMOD_AddNewModule, kNssFailure, name, library, mechanismFlags, cipherFlags);
}

i32 CLoadNss::SECMOD_DeleteModule(const char* name, int* type) {
  return Call(table_.SECMOD_DeleteModule, kNssFailure, name, type);
}

void* CLoadNss::SECMOD_FindModule(const char* name) {
  return Call(table_.SECMOD_FindModule, static_cast<void*>(nullptr), name);
}

void CLoadNss::SECMOD_DestroyModule(void* module) {
  if (!module) return;
  CallScope scope(this);
  if (!scope.Entered() || !table_.SECMOD_DestroyModule) return;
  try {
    table_.SECMOD_DestroyModule(module);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

i32 CLoadNss::PR_GetError() { return Call(table_.PR_GetError, 0); }
