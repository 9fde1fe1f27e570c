#include "winprov/ksp/KspProvider.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "system/OsError.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKeyList.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kReaderWaitMs = 99;
constexpr u32 kReaderWaitSteps = 10;

std::atomic<const KspPkcs11Calls*> g_calls{nullptr};

}  // namespace

void KspRegisterPkcs11Calls(const KspPkcs11Calls* calls) { g_calls.store(calls); }

u32 KspPkcs11Initialize() {
  const KspPkcs11Calls* calls = g_calls.load();
  if (calls && calls->initialize) return calls->initialize();
  return HelperPkcs11EnsureInitialized();
}

u32 KspPkcs11Finalize() {
  const KspPkcs11Calls* calls = g_calls.load();
  return calls && calls->finalize ? calls->finalize() : 0;
}

KspProvider* KspGetProvider(uintptr_t handle, const char* reader, bool checkEvents) {
  auto* provider = static_cast<KspProvider*>(KspLookupHandle(handle, kKspProviderKind));
  if (!provider) return nullptr;
  if (reader) {
    for (u32 step = 0; step < kReaderWaitSteps && !KspReaderHasToken(reader); ++step) OsSleep(kReaderWaitMs);
  }
  if (checkEvents && KspHasNewEvent(provider)) {
    TraceMessage("KSP - New event so will reload certificates");
    KspLoadKeys(provider);
  }
  return provider;
}

bool KspReaderHasToken(const char* reader) {
  if (!reader) return false;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  const size_t length = std::strlen(reader);
  bool found = false;
  for (u32 i = 0; i < count && !found; ++i) {
    CK_SLOT_INFO info{};
    if (HelperPkcs11GetSlotInfo(slots[i], &info) != CKR_OK) continue;
    size_t n = sizeof info.slotDescription;
    while (n > 0 && info.slotDescription[n - 1] == ' ') --n;
    found = n == length && std::memcmp(info.slotDescription, reader, n) == 0;
  }
  std::free(slots);
  return found;
}

bool KspHasNewEvent(KspProvider* provider) {
  if (!provider || (provider->flags & kKspNoCheckEvent)) return false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_HasNewEvent) return false;
  CK_ULONG counter = provider->eventCounter;
  const bool changed = functions->C_HasNewEvent(&counter) == CKR_OK;
  provider->eventCounter = counter;
  return changed;
}
