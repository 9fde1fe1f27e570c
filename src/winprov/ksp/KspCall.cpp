#include "winprov/ksp/KspCall.h"

#include <vector>

#include "core/CallTrace.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kKspCallLock = 4;
constexpr char kComponent[] = "KSP";

// Whether each open frame of this thread took the lock, innermost last.
thread_local std::vector<bool> t_held;

struct BitName {
  u32 bit;
  const char* name;
};
constexpr BitName kFlagNames[] = {
    {0x1, "NCRYPT_REGISTER_NOTIFY_FLAG"},
    {0x2, "NCRYPT_UNREGISTER_NOTIFY_FLAG"},
    {0x20, "NCRYPT_MACHINE_KEY_FLAG"},
    {0x40, "NCRYPT_SILENT_FLAG"},
    {0x80, "NCRYPT_OVERWRITE_KEY_FLAG"},
    {0x200, "NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG"},
    {0x400, "NCRYPT_DO_NOT_FINALIZE_FLAG"},
    {0x800, "NCRYPT_EXPORT_LEGACY_FLAG"},
    {0x1000, "NCRYPT_IGNORE_DEVICE_STATE_FLAG"},
    {0x2000, "NCRYPT_TREAT_NIST_AS_GENERIC_ECC_FLAG"},
    {0x4000, "NCRYPT_NO_CACHED_PASSWORD"},
    {0x8000, "NCRYPT_PROTECT_TO_LOCAL_SYSTEM"},
    {0x10000, "NCRYPT_PREFER_VIRTUAL_ISOLATION_FLAG"},
    {0x20000, "NCRYPT_USE_VIRTUAL_ISOLATION_FLAG"},
    {0x40000, "NCRYPT_USE_PER_BOOT_KEY_FLAG"},
    {0x40000000, "NCRYPT_PERSIST_ONLY_FLAG"},
    {0x80000000, "NCRYPT_PERSIST_FLAG"},
};
constexpr BitName kPaddingNames[] = {
    {0x1, "NCRYPT_NO_PADDING_FLAG"},
    {0x2, "NCRYPT_PAD_PKCS1_FLAG"},
    {0x4, "NCRYPT_PAD_OAEP_FLAG"},
    {0x8, "NCRYPT_PAD_PSS_FLAG"},
};
constexpr BitName kOperationNames[] = {
    {0x1, "NCRYPT_CIPHER_OPERATION"},
    {0x2, "NCRYPT_HASH_OPERATION"},
    {0x4, "NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION"},
    {0x8, "NCRYPT_SECRET_AGREEMENT_OPERATION"},
    {0x10, "NCRYPT_SIGNATURE_OPERATION"},
};

const char* NameOf(const BitName* table, size_t count, u32 bit) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].bit == bit) return table[i].name;
  }
  return nullptr;
}

}  // namespace

void KspCallBegin(const char* name) {
  // The settings make the lock of the configured kind before it is first
  // taken.
  KspLoadSettings(true);
  t_held.push_back(LockByIndex(kKspCallLock));
  TraceCall(kKspCallGroup, kComponent, name, nullptr);
}

void KspCallEnd(const char* name, u32 status) {
  const char* result = OsGetErrorText(status);
  TraceCall(kKspCallGroup, kComponent, name, result ? result : (status == 0 ? "OK" : "?"));
  const bool held = !t_held.empty() && t_held.back();
  if (!t_held.empty()) t_held.pop_back();
  if (held) UnlockByIndex(kKspCallLock);
}

void KspTraceFlags(u32 flags) {
  for (u32 i = 0; i < 32; ++i) {
    const u32 bit = 1u << i;
    if (!(flags & bit)) continue;
    if (const char* name = NameOf(kFlagNames, sizeof kFlagNames / sizeof kFlagNames[0], bit)) {
      TraceMessage("KSP - Flag %s", name);
    } else {
      TraceMessage("KSP - Flag 0x%.8X", bit);
    }
  }
}

void KspTracePadding(u32 flags) {
  for (const BitName& padding : kPaddingNames) {
    if (flags & padding.bit) TraceMessage("KSP - Padding %s", padding.name);
  }
  KspTraceFlags(flags & ~0xFu);
}

void KspTraceOperations(u32 operations) {
  for (const BitName& operation : kOperationNames) {
    if (operations & operation.bit) TraceMessage("KSP - Operation %s", operation.name);
  }
}
