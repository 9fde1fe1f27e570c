#include "winprov/minidriver/MiniDriverTable.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

constexpr CK_RV kNotInitialized = 0x190;
constexpr u32 kNoPosition = kMiniDriverTableSize;

std::atomic<const MiniDriverPkcs11Calls*> g_pkcs11{nullptr};
std::atomic<const MiniDriverFileSystemCalls*> g_files{nullptr};

using ContextList = std::vector<CMiniDriverContext*>;

// Log lines show a context by the low half of its address.
u32 Shown(const void* pointer) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(pointer)); }

CMiniDriverContext* At(ProcessContext* pc, u32 position) {
  return static_cast<CMiniDriverContext*>(pc->miniDriverTable[position]);
}

// The position of a context in the table, by address only.
u32 PositionOf(ProcessContext* pc, const void* candidate) {
  for (u32 i = 0; i < kMiniDriverTableSize; ++i) {
    if (candidate && pc->miniDriverTable[i] == candidate) return i;
  }
  return kNoPosition;
}

// The process's live contexts outside the table: released, or without a
// position.
ContextList* Others(ProcessContext* pc, bool create) {
  if (!pc->miniDriverOthers && create) pc->miniDriverOthers = new (std::nothrow) ContextList();
  return static_cast<ContextList*>(pc->miniDriverOthers);
}

bool IsOther(ProcessContext* pc, const void* candidate) {
  const ContextList* others = Others(pc, false);
  return others && std::find(others->begin(), others->end(), candidate) != others->end();
}

void AddOther(ProcessContext* pc, CMiniDriverContext* context) {
  ContextList* others = Others(pc, true);
  if (others && !IsOther(pc, context)) others->push_back(context);
}

void RemoveOther(ProcessContext* pc, const CMiniDriverContext* context) {
  ContextList* others = Others(pc, false);
  if (others) others->erase(std::remove(others->begin(), others->end(), context), others->end());
}

void FreeOthers() {
  if (ProcessContext* pc = ContextGet()) {
    delete Others(pc, false);
    pc->miniDriverOthers = nullptr;
  }
}
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(FreeOthers);

void Touch(CMiniDriverContext* context) { OsGetTimeFields(0, &context->lastUse); }

// Stores the context at the first free position; false when all are taken.
bool TakeFreePosition(ProcessContext* pc, CMiniDriverContext* context) {
  for (u32 i = 0; i < kMiniDriverTableSize; ++i) {
    if (pc->miniDriverTable[i]) continue;
    pc->miniDriverTable[i] = context;
    TraceMessage("MD - Set context 0x%.8X position %u", Shown(context), i);
    Touch(context);
    return true;
  }
  return false;
}

// Twice: the first free position, then one made free by releasing the
// oldest other context.
bool PlaceInTable(ProcessContext* pc, CMiniDriverContext* context) {
  if (TakeFreePosition(pc, context)) return true;
  MiniDriverReleaseOldest(context);
  return TakeFreePosition(pc, context);
}

const CK_FUNCTION_LIST* Functions() { return HelperPkcs11GetFunctions(); }

bool WrapperInitialized() {
  const MiniDriverPkcs11Calls* calls = g_pkcs11.load();
  return calls && calls->initializeCount && calls->initializeCount() > 0;
}

CK_RV AddExternalSlot(MiniDriverTokenBinding* binding) {
  const CK_FUNCTION_LIST* f = Functions();
  if (!f || !f->C_AddExternalSlot) return kNotInitialized;
  CK_ULONG first = 0;
  CK_ULONG count = 0;
  const CK_RV rv = f->C_AddExternalSlot(&binding->slotRecord, &first, &count);
  if (rv != CKR_OK || first == 0) return rv != CKR_OK ? rv : CKR_FUNCTION_FAILED;
  binding->firstSlot = first;
  binding->slotCount = count;
  return CKR_OK;
}

CK_RV RemoveExternalSlot(u32 slot) {
  const CK_FUNCTION_LIST* f = Functions();
  return f && f->C_RemoveExternalSlot ? f->C_RemoveExternalSlot(slot) : kNotInitialized;
}

// Every live context of the process, in the table or outside it, until
// visit answers true; the one it stopped at, or null.
template <typename Visit>
CMiniDriverContext* FindLiveContext(Visit visit) {
  ProcessContext* pc = ContextGet();
  if (!pc) return nullptr;
  for (u32 i = 0; i < kMiniDriverTableSize; ++i) {
    if (At(pc, i) && visit(At(pc, i))) return At(pc, i);
  }
  if (const ContextList* others = Others(pc, false)) {
    for (CMiniDriverContext* each : *others) {
      if (each && visit(each)) return each;
    }
  }
  return nullptr;
}

// The process's other live context bound to the slot, or to a slot on the
// same PC/SC handles when slot is 0; null when none.
CMiniDriverContext* OtherBoundContext(const CMiniDriverContext* context, u32 slot) {
  const ExternalSlotRecord& own = context->binding.slotRecord;
  return FindLiveContext([&](const CMiniDriverContext* each) {
    if (each == context || each->binding.firstSlot == 0) return false;
    if (slot != 0) return each->binding.firstSlot == slot;
    const ExternalSlotRecord& theirs = each->binding.slotRecord;
    return theirs.kind == own.kind && theirs.pcscContext == own.pcscContext && theirs.pcscCard == own.pcscCard;
  });
}

// Contexts on one PC/SC connection share its external slot: a second slot
// would only read the whole card again. The slot goes with the last of
// them.
CK_RV BindExternalSlot(CMiniDriverContext* context) {
  MiniDriverTokenBinding& binding = context->binding;
  if (const CMiniDriverContext* other = OtherBoundContext(context, 0)) {
    binding.firstSlot = other->binding.firstSlot;
    binding.slotCount = other->binding.slotCount;
    TraceMessage("MD - Share slot %u", binding.firstSlot);
    return CKR_OK;
  }
  return AddExternalSlot(&binding);
}

void ReleaseExternalSlot(CMiniDriverContext* context) {
  const u32 first = context->binding.firstSlot;
  if (first == 0) return;
  if (OtherBoundContext(context, first)) {
    TraceMessage("MD - Slot %u kept for another context", first);
    return;
  }
  const CK_RV rv = RemoveExternalSlot(first);
  if (rv != CKR_OK) TraceMessage("MD - Failed to remove external pkcs11 slot (%u)", rv);
  TraceMessage("MD - Removed slot %u", first);
}

void SetHandles(MiniDriverTokenBinding* binding, const CARD_DATA* cardData) {
  binding->slotRecord.kind = kExternalSlotPcsc;
  binding->slotRecord.pcscContext = static_cast<u64>(cardData->hSCardCtx);
  binding->slotRecord.pcscCard = static_cast<u64>(cardData->hScard);
}

// The minidriver's own start of PKCS#11 when nobody has started it yet; a
// PKCS#11 code.
CK_RV StartPkcs11(const CMiniDriverContext* context) {
  const MiniDriverPkcs11Calls* calls = g_pkcs11.load();
  if (!calls || !calls->load || !calls->initialize || !calls->load()) return CKR_FUNCTION_FAILED;
  const u32 flags =
      kMiniDriverInitializeFlags | (context->cardcfOnToken ? kMiniDriverInitializeCardCacheFlag : 0);
  const CK_RV rv = calls->initialize(flags);
  if (rv == CKR_OK) {
    if (ProcessContext* pc = ContextGet()) pc->miniDriverInitialized = true;
  }
  return rv;
}

// Ends the start that the minidriver made once no context of the process
// is left; an initialisation of another module is not the minidriver's to
// end.
void FinalizeIfUnused() {
  ProcessContext* pc = ContextGet();
  if (!pc || !pc->miniDriverInitialized || MiniDriverCountContexts() != 0) return;
  const ContextList* others = Others(pc, false);
  if (others && !others->empty()) return;
  pc->miniDriverInitialized = false;
  const MiniDriverPkcs11Calls* calls = g_pkcs11.load();
  if (calls && calls->finalize) calls->finalize();
}

bool ChecksPass(CARD_DATA* cardData, CMiniDriverContext* context) {
  MiniDriverTokenBinding& binding = context->binding;
  const CK_FUNCTION_LIST* f = Functions();
  if (!f || !f->C_GetSlotInfo || f->C_GetSlotInfo(binding.firstSlot, &binding.slotInfo) != CKR_OK) {
    TraceMessage("MD - Failed to get pkcs11 info");
    return false;
  }
  if (!HelperPkcs11AtrEquals(binding.firstSlot, cardData->pbAtr, cardData->cbAtr)) {
    TraceMessage("MD - Bad ATR value");
    return false;
  }
  u32 session = 0;
  if (context->GetSession(ROLE_USER, &session, nullptr) != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to open session");
    return false;
  }
  return true;
}

// The serial number of a context's card as it reads now, against the one
// it was bound with.
bool SameCard(const CMiniDriverContext* context) {
  char serial[kMiniDriverTextSize] = {};
  if (context->binding.firstSlot == 0 ||
      HelperPkcs11ReadSerialObject(context->binding.firstSlot, serial, sizeof serial, nullptr, 0) != CKR_OK) {
    TraceMessage("MD - Unable to read card number, will validate context");
    return false;
  }
  if (std::strcmp(serial, context->binding.serialNumber) != 0) {
    TraceMessage("MD - Bad card number, will validate context");
    return false;
  }
  TraceMessage("MD - Same card number, vendor value accepted");
  return true;
}

// A released context comes back into the table; true when it was placed.
bool Restore(ProcessContext* pc, CARD_DATA* cardData, CMiniDriverContext* context) {
  cardData->pvVendorSpecific = context;
  context->cardData = cardData;
  if (!PlaceInTable(pc, context)) return false;
  context->releasedMark = 0;
  RemoveOther(pc, context);
  return true;
}

}  // namespace

void MiniDriverRegisterPkcs11Calls(const MiniDriverPkcs11Calls* calls) { g_pkcs11.store(calls); }

void MiniDriverRegisterFileSystem(const MiniDriverFileSystemCalls* calls) { g_files.store(calls); }

u32 MiniDriverCountContexts() {
  ProcessContext* pc = ContextGet();
  if (!pc) return 0;
  u32 count = 0;
  for (void* each : pc->miniDriverTable) count += each != nullptr;
  return count;
}

u32 MiniDriverGetContext(CARD_DATA* cardData, bool validate, CMiniDriverContext** result) {
  if (result) *result = nullptr;
  ProcessContext* pc = ContextGet();
  if (!pc || !cardData || !result || !cardData->pvVendorSpecific) return SCARD_E_INVALID_PARAMETER;
  void* const candidate = cardData->pvVendorSpecific;
  CMiniDriverContext* context = nullptr;
  bool force = false;
  if (PositionOf(pc, candidate) != kNoPosition) {
    context = static_cast<CMiniDriverContext*>(candidate);
  } else if (!WrapperInitialized()) {
    TraceMessage("MD - Bad vendor specific value");
    return SCARD_E_INVALID_PARAMETER;
  } else if (!IsOther(pc, candidate)) {
    // Not a context of this process: its value is never read through.
    TraceMessage("MD - Unknown vendor specific value");
    return SCARD_E_INVALID_PARAMETER;
  } else {
    context = static_cast<CMiniDriverContext*>(candidate);
    if (context->releasedMark == kMiniDriverReleasedMark) {
      const bool restored = Restore(pc, cardData, context);
      TraceMessage("MD - Context auto released%s", restored ? " and restored" : "");
      force = true;
    } else {
      TraceMessage("MD - Unknown vendor specific value");
      force = !SameCard(context);
    }
  }
  if (validate || force) MiniDriverCheckHandles(cardData, context);
  TraceMessage("MD - Get context 0x%.8X", Shown(context));
  Touch(context);
  context->cardData = cardData;
  *result = context;
  return SCARD_S_SUCCESS;
}

void MiniDriverSetContext(CARD_DATA* cardData, CMiniDriverContext* context) {
  ProcessContext* pc = ContextGet();
  if (!pc || !cardData || !context) return;
  cardData->pvVendorSpecific = context;
  context->cardData = cardData;
  // A context without a position still works; it is kept among the others.
  if (!PlaceInTable(pc, context)) AddOther(pc, context);
}

void MiniDriverReleaseOldest(CMiniDriverContext* spare) {
  ProcessContext* pc = ContextGet();
  if (!pc) return;
  try {
    u32 oldest = kNoPosition;
    for (u32 i = 0; i < kMiniDriverTableSize; ++i) {
      const CMiniDriverContext* each = At(pc, i);
      if (!each || each == spare) continue;
      if (oldest == kNoPosition) {
        oldest = i;
        continue;
      }
      const OsTimeRecord& best = At(pc, oldest)->lastUse;
      if (each->lastUse.seconds < best.seconds ||
          (each->lastUse.seconds == best.seconds && each->lastUse.milliseconds < best.milliseconds)) {
        oldest = i;
      }
    }
    if (oldest == kNoPosition) return;
    CMiniDriverContext* released = At(pc, oldest);
    pc->miniDriverTable[oldest] = nullptr;
    TraceMessage("MD - Automatic release of context 0x%.8X (used %u)", Shown(released), released->useCount);
    MiniDriverDetachToken(released);
    released->releasedMark = kMiniDriverReleasedMark;
    AddOther(pc, released);
  } catch (...) {
    TraceMessage("MD - Exception for automatic release");
  }
}

void MiniDriverFreeContext(CARD_DATA* cardData, CMiniDriverContext* context) {
  ProcessContext* pc = ContextGet();
  if (!pc || !cardData) return;
  void* target = context ? static_cast<void*>(context) : cardData->pvVendorSpecific;
  u32 position = PositionOf(pc, target);
  if (position == kNoPosition && target != cardData->pvVendorSpecific)
    position = PositionOf(pc, cardData->pvVendorSpecific);
  CMiniDriverContext* freed = nullptr;
  if (position != kNoPosition) {
    freed = At(pc, position);
  } else if (IsOther(pc, target)) {
    // A context outside the table is the process's too and goes the same way.
    freed = static_cast<CMiniDriverContext*>(target);
    RemoveOther(pc, freed);
  } else {
    return;
  }
  TraceMessage("MD - Free context 0x%.8X position %u", Shown(freed), position);
  if (freed->cardData) freed->cardData->pvVendorSpecific = nullptr;
  cardData->pvVendorSpecific = nullptr;
  PFN_CSP_FREE release = cardData->pfnCspFree;
  if (const MiniDriverFileSystemCalls* files = g_files.load(); files && files->freeElements) {
    files->freeElements(freed);
  }
  if (release) {
    if (freed->elements) release(freed->elements);
    if (freed->pinContext) release(freed->pinContext);
    release(freed);
  }
  if (position != kNoPosition) pc->miniDriverTable[position] = nullptr;
}

void MiniDriverDetachToken(CMiniDriverContext* context) {
  if (!context) return;
  context->CloseSessions();
  ReleaseExternalSlot(context);
  std::memset(&context->binding, 0, sizeof context->binding);
}

bool MiniDriverSlotHasCounter(const CMiniDriverContext* context, u32 counter) {
  const u32 slot = context ? context->binding.firstSlot : 0;
  return slot != 0 && FindLiveContext([&](const CMiniDriverContext* each) {
           return each != context && each->binding.firstSlot == slot && each->updateCount == counter;
         }) != nullptr;
}

void MiniDriverDropAbsentTokens() {
  ProcessContext* pc = ContextGet();
  if (!pc || !WrapperInitialized()) return;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  if (count == 0) {
    std::free(slots);
    return;
  }
  for (u32 i = 0; i < kMiniDriverTableSize; ++i) {
    CMiniDriverContext* each = At(pc, i);
    if (!each || each->binding.firstSlot == 0) continue;
    const u32 first = each->binding.firstSlot;
    if (std::find(slots, slots + count, CK_SLOT_ID{first}) != slots + count) continue;
    TraceMessage("MD - Token not available for slot %u", first);
    MiniDriverDetachToken(each);
  }
  std::free(slots);
}

bool MiniDriverAttachToken(CARD_DATA* cardData, CMiniDriverContext* context) {
  if (!cardData || !context) return false;
  MiniDriverDropAbsentTokens();
  MiniDriverTokenBinding& binding = context->binding;
  std::memset(&binding, 0, sizeof binding);
  SetHandles(&binding, cardData);
  const MiniDriverPkcs11Calls* calls = g_pkcs11.load();
  if (!WrapperInitialized()) {
    const CK_RV rv = StartPkcs11(context);
    if (rv != CKR_OK) {
      TraceMessage("MD - Failed to initialize pkcs11 (%u)", rv);
      return false;
    }
  }
  bool bound = false;
  if (calls && calls->isSending && calls->isSending()) {
    TraceMessage("MD - Remote pkcs11 not allowed for minidriver");
  } else {
    CK_RV rv = BindExternalSlot(context);
    if (rv != CKR_OK) {
      TraceMessage("MD - Failed to add slot");
      MiniDriverReleaseOldest(context);
      rv = BindExternalSlot(context);
    }
    if (rv == CKR_OK) {
      TraceMessage("MD - Add slot %u", binding.firstSlot);
      bound = ChecksPass(cardData, context);
    }
  }
  if (bound) {
    SetModeWrapping(true);
  } else {
    MiniDriverDetachToken(context);
  }
  return bound;
}

void MiniDriverCheckHandles(CARD_DATA* cardData, CMiniDriverContext* context) {
  if (!cardData || !context) return;
  const ExternalSlotRecord& record = context->binding.slotRecord;
  if (static_cast<u64>(cardData->hSCardCtx) == record.pcscContext &&
      static_cast<u64>(cardData->hScard) == record.pcscCard) {
    return;
  }
  TraceMessage("MD - PC/SC handles updated");
  MiniDriverReattach(cardData, context);
}

bool MiniDriverReattach(CARD_DATA* cardData, CMiniDriverContext* context) {
  if (!cardData || !context) return false;
  MiniDriverTokenBinding& binding = context->binding;
  context->CloseSessions();
  const ExternalSlotRecord& record = binding.slotRecord;
  const bool changed = static_cast<u64>(cardData->hSCardCtx) != record.pcscContext ||
                       static_cast<u64>(cardData->hScard) != record.pcscCard;
  if (changed) {
    ReleaseExternalSlot(context);
    binding.firstSlot = 0;
    binding.slotCount = 0;
    SetHandles(&binding, cardData);
    if (BindExternalSlot(context) != CKR_OK) {
      TraceMessage("MD - Failed to add external pkcs11 slot");
      // The next validation tries again: the binding holds no handles.
      std::memset(&binding, 0, sizeof binding);
      return false;
    }
  } else {
    // The token is read afresh for every context that shares it: their
    // sessions end with it.
    FindLiveContext([&](CMiniDriverContext* each) {
      if (each != context && each->binding.firstSlot == binding.firstSlot) each->CloseSessions();
      return false;
    });
    const CK_FUNCTION_LIST* f = Functions();
    if (!f || !f->C_Reinitialize || f->C_Reinitialize(binding.firstSlot) != CKR_OK) {
      TraceMessage("MD - Failed to reinitialize pkcs11 slot");
      return false;
    }
  }
  MiniDriverComputeProperties(context);
  u32 session = 0;
  if (context->GetSession(ROLE_USER, &session, nullptr) != SCARD_S_SUCCESS) {
    TraceMessage("MD - Failed to open session");
    return false;
  }
  CK_SESSION_INFO info{};
  const CK_FUNCTION_LIST* f = Functions();
  if (!f || !f->C_GetSessionInfo || f->C_GetSessionInfo(session, &info) != CKR_OK) {
    TraceMessage("MD - Failed to get session info");
    return false;
  }
  TraceMessage("MD - Reinitialized pkcs11");
  return true;
}

CMiniDriverContext* MiniDriverAcquire(CARD_DATA* cardData) {
  if (!cardData) return nullptr;
  CMiniDriverContext* context = nullptr;
  if (MiniDriverGetContext(cardData, true, &context) == SCARD_S_SUCCESS && context) {
    TraceMessage("MD - Same context reused, increase counter (%u)", context->useCount);
    ++context->useCount;
    return context;
  }
  MiniDriverSettings* settings = MiniDriverGetSettings();
  if (!settings) {
    TraceMessage("MD - Configuration not available");
    return nullptr;
  }
  void* memory = cardData->pfnCspAlloc(sizeof(CMiniDriverContext));
  if (!memory) {
    TraceMessage("MD - Out of memory");
    return nullptr;
  }
  TraceMessage("MD - Alloc context 0x%.8X", Shown(memory));
  std::memset(memory, 0, sizeof(CMiniDriverContext));
  context = new (memory) CMiniDriverContext;
  context->settings = settings;
  MiniDriverApplyHostRules(settings);
  MiniDriverLogSettings(settings);
  MiniDriverSetContext(cardData, context);
  if (!MiniDriverAttachToken(cardData, context)) {
    TraceMessage("MD - Failed to initialize pkcs11");
    MiniDriverFreeContext(cardData, context);
    FinalizeIfUnused();
    return nullptr;
  }
  if (context->ReadTokenTexts() != CKR_OK) {
    TraceMessage("MD - Failed to load profile info");
    // The token is bound by now: its external slot goes with the context.
    MiniDriverDetachToken(context);
    MiniDriverFreeContext(cardData, context);
    FinalizeIfUnused();
    return nullptr;
  }
  context->dotNetModel = std::strstr(context->binding.modelText, ".NET") != nullptr;
  MiniDriverComputeProperties(context);
  const MiniDriverFileSystemCalls* files = g_files.load();
  if (files && files->load) files->load(context);
  context->updateCount = 0xFFFFFFFF;
  if (files && files->checkFreshness) files->checkFreshness(context, true);
  ++context->useCount;
  return context;
}

bool MiniDriverRelease(CARD_DATA* cardData) {
  CMiniDriverContext* context = nullptr;
  if (MiniDriverGetContext(cardData, false, &context) != SCARD_S_SUCCESS || !context) return false;
  if (context->useCount > 0) --context->useCount;
  if (context->useCount > 0) {
    cardData->pvVendorSpecific = nullptr;
    return true;
  }
  MiniDriverDetachToken(context);
  MiniDriverFreeContext(cardData, context);
  TraceMessage("MD - %u active contexts", MiniDriverCountContexts());
  FinalizeIfUnused();
  return true;
}
