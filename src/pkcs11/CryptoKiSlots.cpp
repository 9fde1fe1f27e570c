// CCryptoKi: slot creation by token kind, slot ids and table places, and
// slot removal. A removed slot is deleted once no call holds it any more.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Config.h"
#include "core/NumberText.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Slot.h"
#include "pki/Certificate.h"
#include "tokens/HandlerSC.h"
#include "tokens/Supervisor.h"
#include "tokens/TokenCSP.h"
#include "tokens/TokenSC.h"
#include "tokens/TokenSession.h"
#include "tokens/TokenTPM.h"
#include "tokens/TpmAdmin.h"
#include "tokens/TokenVSC.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr u32 kLabelLength = 32;

using Guard = std::lock_guard<CRecursiveSpinMutex>;

// Description, then the decimal position at a fixed column.
void NumberedDescription(char* out, u32 size, const char* text, u32 column, u32 number) {
  // The spaces part text and number and pad the result to size - 1 characters. "Internal Soft
  // Token" has 19 characters, so column 20 and number 3 give "Internal Soft Token 3" followed by
  // blanks. The caller must choose a column past the text, with room for up to ten digits before
  // the end.
  std::memset(out, ' ', size - 1);
  out[size - 1] = 0;
  std::memcpy(out, text, std::strlen(text));
  char digits[12];
  const int n = std::snprintf(digits, sizeof digits, "%u", number);
  std::memcpy(out + column, digits, static_cast<size_t>(n));
}

const char* KindSection(int kind) {
  // The kind's number is the index, so the order has to follow the token kinds; kTokenKindAll (-1)
  // and anything above 5 yield null.
  static const char* const kSections[] = {"SmartCard", "TokenVSC",   "TokenCSP",
                                          "TokenTPM",  "TokenLocal", "TokenRTK"};
  return kind >= 0 && kind <= 5 ? kSections[kind] : nullptr;
}

}  // namespace

u32 CCryptoKi::GetEventsSetting(CConfig* config, int kind, u32 defaultValue) {
  const char* section = KindSection(kind);
  // A null config or a kind without a section yields the default.
  return config && section ? config->GetDwordDefault(section, "Events", defaultValue) : defaultValue;
}

CK_RV CCryptoKi::InsertSlots(const CK_C_INITIALIZE_ARGS* args, CConfig* config) {
  Guard guard(lock_);
  externalOnly_ = false;
  externCardCacheUpdate_ = false;
  // Each initialisation says anew which token kinds it leaves out.
  noTokenKinds_ = false;
  // Flags 1 and 2 are read this way only together with kInitializeExternalOnly. Flag 2 drops the
  // whole token block below, the session token included, but not the supervisor.
  if (args && (args->flags & kInitializeExternalOnly)) {
    emptySlotCount_ = 0;
    detectMask_ = 0;
    externalOnly_ = true;
    externCardCacheUpdate_ = (args->flags & 1) != 0;
    if (args->flags & 2) noTokenKinds_ = true;
  }
  if (!noSupervisor_ && ConfigIsComponentEnabled(config, kTokenKindSmartCard)) {
    CSupervisor* supervisor = new (std::nothrow) CSupervisor(this);
    if (supervisor) {
      {
        // The lock covers just the change of the pointer. It is not recursive, so holding it
        // through Initialize would block a call on the same thread that takes it again. A
        // supervisor that fails to start is withdrawn and released, and the initialisation goes on
        // without it.
        std::lock_guard<std::mutex> hold(supervisorLock_);
        supervisor_ = supervisor;
      }
      const bool started = supervisor->Initialize(config, externalOnly_, externCardCacheUpdate_);
      if (!started) {
        std::lock_guard<std::mutex> hold(supervisorLock_);
        supervisor_ = nullptr;
        supervisor->Release();
      }
    }
  }
  // The results of the single kinds are dropped: a token that fails to load does not fail the
  // initialisation. The order matters when labels clash, because a label that a slot already
  // carries is refused: a TPM token "A" keeps out a soft token "A".
  if (!noTokenKinds_) {
    if (ConfigIsComponentEnabled(config, kTokenKindTpm)) InsertTpmTokens(config, false);
    if (ConfigIsComponentEnabled(config, kTokenKindVsc)) InsertSoftTokens(config, false);
    if (ConfigIsComponentEnabled(config, kTokenKindCsp)) InsertCspTokens(config);
    InsertRemoteTokens(config, false);
    if (config->GetBoolDefault("PKCS11", "SessionToken", true))
      AddSoftSlot(nullptr, nullptr, kSessionTokenSlotId);
  }
  return InsertEmptySlots();
}

CK_RV CCryptoKi::InsertSoftTokens(CConfig* config, bool signal) {
  Guard guard(lock_);
  TraceMessage("CryptoKi - Insert soft tokens ...");
  softEventMask_ = GetEventsSetting(config, kTokenKindVsc, 4);
  char* names = VscListTokens();
  char** list = TextListSplit(names, ';');
  for (char** name = list; name && *name; ++name) {
    u32 slotId = kSoftSlotFirstId;
    // The id is only looked up here, not used up. A name that already has a slot is refused in
    // AddSoftSlot, which lets Reinitialize run the whole list again and add just the new tokens.
    if (!AllocateSlotIds(&slotId, kSoftSlotCount)) break;
    if (AddSoftSlot(config, *name, slotId) == CKR_OK && signal) SignalSlotEvent(slotId, true);
  }
  TextListFree(&list);
  std::free(names);
  TraceMessage("CryptoKi - Insert soft tokens ... DONE");
  return CKR_OK;
}

CK_RV CCryptoKi::AddSoftSlot(CConfig* config, const char* name, u32 slotId) {
  Guard guard(lock_);
  if (name && FindSlotByLabel(name, kTokenKindAll) != CKR_OK) return CKR_FUNCTION_FAILED;
  const bool sessionToken = slotId == kSessionTokenSlotId;
  u32 index = 0;
  // The session token's place is sought from the top of the table, index 99 first, which leaves
  // the low places to the other slots.
  CK_RV rv = AllocateSlotIndex(&index, sessionToken);
  if (rv != CKR_OK) return rv;
  CTokenVSC* token = sessionToken ? new (std::nothrow) CTokenSession() : new (std::nothrow) CTokenVSC();
  CSlot* slot = new (std::nothrow) CSlot();
  if (!token || !slot) {
    delete token;
    delete slot;
    return CKR_HOST_MEMORY;
  }
  char description[65];
  if (sessionToken) {
    std::snprintf(description, sizeof description, "%s", "Virtual Slot");
  } else {
    NumberedDescription(description, sizeof description, "Internal Soft Token", 20,
                        slotId - kSoftSlotFirstId);
  }
  CK_SLOT_INFO info;
  SlotBuildInfo(&info, description, CKF_TOKEN_PRESENT, info_);
  const char* shownName = name ? name : "[null]";
  if (slot->Assign(slotId, token, info) != CKR_OK) {
    TraceMessage("CryptoKi - Failed to initialize soft slot %u '%s'", slotId, shownName);
    delete token;
    delete slot;
    return CKR_GENERAL_ERROR;
  }
  // The slot is in the table before the token loads: loading may look it up.
  slotTable_[index] = slot;
  rv = token->Load(config, slotId, name, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CryptoKi - Failed to initialize soft token %u '%s'", slotId, shownName);
    // The slot leaves the table before it is deleted, so no lookup can find it. Its token was
    // handed over in Assign and goes with it, so there is no separate delete.
    slotTable_[index] = nullptr;
    delete slot;
    return rv;
  }
  TraceMessage("CryptoKi - Added slot %u", slotId);
  return CKR_OK;
}

CK_RV CCryptoKi::InsertTpmTokens(CConfig* config, bool signal) {
  Guard guard(lock_);
  TraceMessage("CryptoKi - Insert TPM tokens ...");
  tpmEventMask_ = GetEventsSetting(config, kTokenKindTpm, 4);
  char* names = TpmListReaderLabels(config);
  char** list = TextListSplit(names, ';');
  for (char** name = list; name && *name; ++name) {
    // An overlong name is passed over and the loop goes on; a used-up id range ends it, because no
    // later name could get an id either.
    if (std::strlen(*name) > 255) continue;
    u32 slotId = kTpmSlotFirstId;
    if (!AllocateSlotIds(&slotId, kTpmSlotCount)) break;
    if (AddTpmSlot(config, *name, slotId) == CKR_OK && signal) SignalSlotEvent(slotId, true);
  }
  TextListFree(&list);
  std::free(names);
  TraceMessage("CryptoKi - Insert TPM tokens ... DONE");
  return CKR_OK;
}

CK_RV CCryptoKi::OpenLoadedSlot(const char* label, CToken* token, u32* index, CSlot** slot) {
  *slot = nullptr;
  // The index is found but not reserved: its table entry stays null until PlaceLoadedSlot fills
  // it, so the caller has to hold the core lock from here to there.
  CK_RV rv = FindSlotByLabel(label, kTokenKindAll) != CKR_OK ? CKR_FUNCTION_FAILED : AllocateSlotIndex(index, false);
  // Callers pass the result of a nothrow new unchecked, and a null token is caught here. The slot
  // is created last, so no failure leaves one behind.
  if (rv == CKR_OK && (!token || !(*slot = new (std::nothrow) CSlot()))) rv = CKR_HOST_MEMORY;
  if (rv != CKR_OK) delete token;
  return rv;
}

CK_RV CCryptoKi::AddTpmSlot(CConfig* config, const char* name, u32 slotId) {
  Guard guard(lock_);
  u32 index = 0;
  CSlot* slot = nullptr;
  CTokenTPM* token = new (std::nothrow) CTokenTPM();
  CK_RV rv = OpenLoadedSlot(name, token, &index, &slot);
  if (rv != CKR_OK) return rv;
  // A failed load does not return at once: rv goes on to PlaceLoadedSlot, which does the deleting.
  rv = token->Load(config, slotId, name, nullptr);
  if (rv != CKR_OK) TraceMessage("CryptoKi - Failed to initialize TPM token %u '%s'", slotId, name);
  char description[65];
  NumberedDescription(description, sizeof description, "Trusted Platform Module", 24, slotId - kTpmSlotFirstId);
  if (const char* own = token->GetDescription()) std::snprintf(description, sizeof description, "%s", own);
  CK_SLOT_INFO info;
  SlotBuildInfo(&info, description, CKF_TOKEN_PRESENT | CKF_HW_SLOT, info_);
  return PlaceLoadedSlot(rv, index, slotId, slot, token, info);
}

CK_RV CCryptoKi::InsertCspTokens(CConfig* config) {
  Guard guard(lock_);
  TraceMessage("CryptoKi - Insert csp tokens ...");
  u32 added = 0;
  u32 counter = 0;
  // Only built slots raise added, so the ids have no gaps: if the first entry fails and the second
  // loads, the second gets 300. The loop itself does not change counter; GetNumbered gets its
  // address.
  while (added < kCspSlotCount && counter < 99) {
    const char* value = config->GetNumbered("TokenCSP", &counter);
    if (!value || counter > 99) break;
    char label[256], provider[256], manufacturer[256], flagsText[12];
    // Four fields: a shorter entry is none.
    u32 separators = 0;
    for (const char* at = value; *at; ++at) separators += *at == ';' ? 1 : 0;
    // Three separators make four fields: "a;b;c" has two and is passed over, while "a;b;;1" has
    // three and goes on.
    if (separators < 3) continue;
    StrGetField(value, ';', 0, label, sizeof label);
    StrGetField(value, ';', 1, provider, sizeof provider);
    StrGetField(value, ';', 2, manufacturer, sizeof manufacturer);
    StrGetField(value, ';', 3, flagsText, sizeof flagsText);
    const u32 flags = ParseNumber(flagsText);
    const u32 slotId = kCspSlotFirstId + added;
    bool built = AddCspSlot(config, label, provider, manufacturer, flags, slotId) == CKR_OK;
    // The failed attempt deleted its token and slot and left the id free, so the second one, made
    // only when flag 1 is set, starts afresh with the same id.
    if (!built && (flags & 1)) built = AddCspSlot(config, label, provider, manufacturer, flags, slotId) == CKR_OK;
    if (built) ++added;
  }
  TraceMessage("CryptoKi - Insert csp tokens ... DONE");
  return CKR_OK;
}

CK_RV CCryptoKi::AddCspSlot(CConfig* config, const char* label, const char* provider, const char* manufacturer,
                            u32 flags, u32 slotId) {
  Guard guard(lock_);
  u32 index = 0;
  CSlot* slot = nullptr;
  CTokenCSP* token = new (std::nothrow) CTokenCSP();
  CK_RV rv = OpenLoadedSlot(label, token, &index, &slot);
  if (rv != CKR_OK) return rv;
  char description[65];
  NumberedDescription(description, sizeof description, "Cryptographic Service Provider", 31,
                      slotId - kCspSlotFirstId);
  CK_SLOT_INFO info;
  SlotBuildInfo(&info, description, CKF_TOKEN_PRESENT, info_);
  rv = token->LoadCsp(config, slotId, label, provider, manufacturer, flags);
  if (rv != CKR_OK) TraceMessage("CryptoKi - Failed to initialize loaded token %u", slotId);
  return PlaceLoadedSlot(rv, index, slotId, slot, token, info);
}

CK_RV CCryptoKi::PlaceLoadedSlot(CK_RV loaded, u32 index, u32 slotId, CSlot* slot, CToken* token,
                                 const CK_SLOT_INFO& info) {
  CK_RV rv = loaded;
  // A good load and Assign put the slot in the table and return. A failed Assign, or a failed
  // load, which skips both branches, falls through to the deletion. The slot must be asked about
  // its token before it is deleted, or the token could be deleted twice.
  if (rv == CKR_OK && (rv = slot->Assign(slotId, token, info)) != CKR_OK) {
    TraceMessage("CryptoKi - Failed to initialize slot %u", slotId);
  } else if (rv == CKR_OK) {
    slotTable_[index] = slot;
    TraceMessage("CryptoKi - Added slot %u", slotId);
    return CKR_OK;
  }
  // A slot that took its token deletes it with itself.
  if (slot->PeekToken() == token) token = nullptr;
  delete slot;
  delete token;
  return rv;
}

CK_RV CCryptoKi::InsertSmartCardSlot(u32 slotId, CHandlerSC* handler) {
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!handler) return CKR_FUNCTION_FAILED;
  CConfig* config = GetConfig();
  if (!config) return CKR_FUNCTION_FAILED;
  // A slot of a reader that went before keeps no token of its handler.
  if (FindTableSlot(slotId, nullptr)) RemoveSlot(slotId);
  u32 index = 0;
  CK_RV rv = CKR_OK;
  CK_SLOT_INFO info{};
  // A full table is reported as CKR_DEVICE_ERROR. From here on each path ends at ReleaseConfig, so
  // a new case must set rv rather than return.
  if (AllocateSlotIndex(&index, false) != CKR_OK) {
    rv = CKR_DEVICE_ERROR;
  } else if (singlePin_ && GetMainSlotId(slotId) != slotId) {
    // rv stays CKR_OK, so the caller sees success although this id gets no slot.
    TraceMessage("CryptoKi - Single pin specified (slot %u ignored)", slotId);
  } else if (handler->GetSlotInfo(slotId, &info) != CKR_OK) {
    rv = CKR_FUNCTION_FAILED;
  } else {
    CTokenSC* token = new (std::nothrow) CTokenSC();
    CSlot* slot = new (std::nothrow) CSlot();
    if (!token || !slot) {
      rv = CKR_HOST_MEMORY;
    } else if ((rv = token->Bind(config, slotId, handler)) != CKR_OK) {
      TraceMessage("CryptoKi - Failed to initialize token %u", slotId);
    } else if ((rv = slot->Assign(slotId, token, info)) != CKR_OK) {
      TraceMessage("CryptoKi - Failed to initialize slot %u", slotId);
    } else {
      slotTable_[index] = slot;
      TraceMessage("CryptoKi - Slot %u inserted", slotId);
      // The table now holds the slot, so both pointers are cleared to leave the shared deletion
      // below nothing to do.
      token = nullptr;
      slot = nullptr;
    }
    // A slot that took its token deletes it with itself.
    if (slot && slot->PeekToken() == token) token = nullptr;
    delete slot;
    delete token;
  }
  ReleaseConfig(config);
  return rv;
}

CK_RV CCryptoKi::RemoveSmartCardSlot(u32 slotId) { return RemoveSlot(slotId); }

void CCryptoKi::LogoutSlotAndSignal(u32 slotId, bool present) {
  // A card that went ends the slot's sessions; a new card or reader keeps
  // them.
  SignalSlotEvent(slotId, present);
}

CK_RV CCryptoKi::InsertEmptySlots() {
  Guard guard(lock_);
  // One slot object is made whatever emptySlotCount_ is. It is kept outside the table and uses
  // none of its 100 places; a repeated call keeps the existing one.
  if (emptySlot_) return CKR_OK;
  CSlot* slot = new (std::nothrow) CSlot();
  if (!slot) return CKR_HOST_MEMORY;
  CK_SLOT_INFO info;
  SlotBuildInfo(&info, "Empty Slot", CKF_REMOVABLE_DEVICE, info_);
  slot->Assign(kEmptySlotFirstId, nullptr, info);
  emptySlot_ = slot;
  return CKR_OK;
}

CK_RV CCryptoKi::AllocateSlotIndex(u32* index, bool fromTop) {
  Guard guard(lock_);
  for (u32 i = 0; i < kSlotTableSize; ++i) {
    const u32 candidate = fromTop ? kSlotTableSize - 1 - i : i;
    if (!slotTable_[candidate]) {
      *index = candidate;
      return CKR_OK;
    }
  }
  TraceMessage("CryptoKi - Too many slots (%u allowed)", kSlotTableSize);
  return CKR_FUNCTION_FAILED;
}

bool CCryptoKi::AllocateSlotIds(u32* firstId, u32 count) {
  Guard guard(lock_);
  // Finds one id, the lowest free one of the range, and leaves *firstId as it was on failure. With
  // *firstId 100, count 100 and slots 100 to 102 in the table it gives 103.
  for (u32 id = *firstId; id < *firstId + count; ++id) {
    if (!FindTableSlot(id, nullptr)) {
      *firstId = id;
      return true;
    }
  }
  return false;
}

CK_RV CCryptoKi::FindSlotByLabel(const char* label, int kind) {
  // The answer reads as "is this label free": CKR_OK when no slot of the kind carries it,
  // CKR_FUNCTION_FAILED when one does. A null label clashes with nothing.
  if (!label) return CKR_OK;
  Guard guard(lock_);
  for (CSlot* slot : slotTable_) {
    CToken* token = slot ? slot->GetToken(false, true) : nullptr;
    if (!token) continue;
    if (kind != kTokenKindAll && !CryptoKiIsSlotOfKind(slot->GetSlotId(), kind)) continue;
    if (token->MatchLabel(label)) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CCryptoKi::RemoveSlot(u32 slotId) {
  Guard guard(lock_);
  u32 index = 0;
  CSlot* slot = FindTableSlot(slotId, &index);
  if (!slot) return CKR_FUNCTION_FAILED;
  // The removal event is kept by slot id, so it names this slot and no
  // other after the table closes the gap; it counts for C_HasNewEvent too.
  SignalSlotEvent(slotId, false);
  // SignalSlotEvent does nothing without a process context, so the sessions are closed here as
  // well. The signal has to come before the shift, because RaiseSlotEvent records an event only
  // for a slot it still finds in the table.
  CloseAllSessions(slotId);
  // Later entries move down by one: removing index 5 puts 6 at 5, and so on to 99 at 98. A table
  // index kept across this call may therefore point to another slot.
  for (u32 i = index; i + 1 < kSlotTableSize; ++i) slotTable_[i] = slotTable_[i + 1];
  slotTable_[kSlotTableSize - 1] = nullptr;
  DeferSlotDelete(slot);
  return CKR_OK;
}

void CCryptoKi::DeferSlotDelete(CSlot* slot) {
  Guard guard(lock_);
  TraceMessage("CryptoKi - Slot %u removed", slot->GetSlotId());
  RemovedSlot* entry = new (std::nothrow) RemovedSlot{slot, removedSlots_};
  if (!entry) {
    // Without a list entry the slot cannot wait; it stays allocated rather
    // than being freed under a caller.
    return;
  }
  removedSlots_ = entry;
  // A slot that no call holds is deleted right here, so the caller must not use the pointer
  // afterwards.
  PurgeRemovedSlots(false);
}

void CCryptoKi::PurgeRemovedSlots(bool) {
  Guard guard(lock_);
  // A slot is deleted only when no call holds it: calls already inside its
  // token finish first, however long they take. Finalisation deletes what
  // is free and leaves held slots to their last release.
  RemovedSlot** link = &removedSlots_;
  // link points at the pointer that leads to the entry, so the head and later entries are unlinked
  // alike. After an unlinking it already leads to the next entry and must not move on.
  while (*link) {
    RemovedSlot* entry = *link;
    if (entry->slot->References() == 0) {
      *link = entry->next;
      TraceMessage("CryptoKi - Delete slot %u", entry->slot->GetSlotId());
      delete entry->slot;
      delete entry;
    } else {
      link = &entry->next;
    }
  }
}

void CCryptoKi::RemoveUnlistedSlots(const char* list, int kind) {
  Guard guard(lock_);
  char** names = TextListSplit(list, ';');
  for (u32 i = 0; i < kSlotTableSize;) {
    CSlot* slot = slotTable_[i];
    CToken* token = slot ? slot->GetToken(false, true) : nullptr;
    // Empty places and slots of other kinds are kept. For the rest keep starts false and the first
    // matching name sets it; with no names to match, each slot of the kind is up for removal.
    bool keep = !token || !CryptoKiIsSlotOfKind(token->GetNumber(), kind);
    for (char** name = names; !keep && name && *name; ++name) {
      keep = std::strlen(*name) <= kLabelLength && token->MatchLabel(*name);
    }
    // A removal shifts the table, so index i is looked at again; a slot that
    // cannot be removed is passed over rather than tried forever.
    if (keep || RemoveSlot(slot->GetSlotId()) != CKR_OK) ++i;
  }
  TextListFree(&names);
}
