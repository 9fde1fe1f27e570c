/*
 * Wraps PKCS#11 entry calls: traces them, checks that the library is up and limits which return
 * codes get out. A compile-time table built from the function list gives each entry its trace name
 * and permitted codes. CCallFrame traces the call when constructed, and its Finish filters and
 * traces the result. CFrameSession and CFrameToken hold a session or slot for their own lifetime,
 * while CFrameOutput buffers a result and settles the caller's length in its own Finish.
 */
#include "pkcs11/CallFrame.h"

#include <atomic>
#include <iterator>
#include <vector>

#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/NameTables.h"
#include "pkcs11/Slot.h"

namespace {

constexpr u32 kCallGroupPkcs11 = 1;
constexpr const char* kComponent = "PKCS11";

std::atomic<u32> g_initializeCount{0};

struct EntryRule {
  const char* traceName;  // null: no call trace
  bool filtered;
  const CK_RV* codes;  // beyond the common set
  u32 count;
};

// One entry's rule as a type, so that its codes are a static array.
template <bool Filtered, CK_RV... Codes>
struct RuleOfEntry {
  static constexpr bool kFiltered = Filtered;
  // The trailing 0 keeps the array non-empty for an entry without codes of its own; kCount leaves
  // it out, so lookups don't reach it.
  static constexpr CK_RV kCodes[sizeof...(Codes) + 1] = {Codes..., 0};
  static constexpr u32 kCount = sizeof...(Codes);
};

// __VA_OPT__ drops the comma when no codes are given: FILTERED() becomes true, FILTERED(a, b)
// becomes true, a, b.
#define FILTERED(...) true __VA_OPT__(, ) __VA_ARGS__
#define UNFILTERED false
#define VEMOX_RULE_TYPE(field, name, trace, rule, params, args) using Rule##name = RuleOfEntry<rule>;
VEMOX_PKCS11_FUNCTIONS(VEMOX_RULE_TYPE)
#undef VEMOX_RULE_TYPE
#undef UNFILTERED
#undef FILTERED

#define VEMOX_RULE(field, name, trace, rule, params, args) \
  EntryRule{trace, Rule##name::kFiltered, Rule##name::kCodes, Rule##name::kCount},
// One row per entry, in list order.
constexpr EntryRule kRules[] = {VEMOX_PKCS11_FUNCTIONS(VEMOX_RULE)};
#undef VEMOX_RULE

// The entry number is the row index, so numbering and list order must agree; numbers past the end
// give null.
const EntryRule* RuleOf(u32 entry) { return entry < std::size(kRules) ? &kRules[entry] : nullptr; }

constexpr CK_RV kCommonSet[] = {CKR_OK,
                                CKR_CANCEL,
                                CKR_HOST_MEMORY,
                                CKR_GENERAL_ERROR,
                                CKR_FUNCTION_FAILED,
                                CKR_FUNCTION_NOT_SUPPORTED,
                                CKR_INVALID_VERSION};

bool InCommonSet(CK_RV rv) {
  for (CK_RV code : kCommonSet) {
    if (code == rv) return true;
  }
  return false;
}

}  // namespace

// Adding, removing or moving a list entry trips these checks at compile time.
static_assert(kEntryCount == 85);
static_assert(kEntryPingPong == 84 && kEntryWaitForSlotEvent == 67 && kEntrySetTraceCallback == 68);

const char* Pkcs11EntryTraceName(u32 entry) {
  const EntryRule* rule = RuleOf(entry);
  return rule ? rule->traceName : nullptr;
}

bool Pkcs11EntryIsFiltered(u32 entry) {
  const EntryRule* rule = RuleOf(entry);
  return rule != nullptr && rule->filtered;
}

bool Pkcs11IsReturnCodeAllowed(u32 entry, CK_RV rv) {
  if (InCommonSet(rv)) return true;
  const EntryRule* rule = RuleOf(entry);
  if (rule == nullptr) return false;
  for (u32 i = 0; i < rule->count; ++i) {
    if (rule->codes[i] == rv) return true;
  }
  return false;
}

// An entry outside the table counts as unfiltered, so its code passes unchanged.
CK_RV Pkcs11FilterReturnCode(u32 entry, CK_RV rv, bool validationOff) {
  if (validationOff || !Pkcs11EntryIsFiltered(entry) || Pkcs11IsReturnCodeAllowed(entry, rv)) {
    return rv;
  }
  TraceMessage("PKCS11 - Invalid return code %s, CKR_GENERAL_ERROR returned instead",
               Pkcs11ReturnCodeName(rv));
  return CKR_GENERAL_ERROR;
}

// Without a context the filter stays on.
bool Pkcs11IsValidationOff() {
  ProcessContext* ctx = ContextGet();
  return ctx != nullptr && ctx->settings.pkcs11NoReturnValueFilter;
}

u32 Pkcs11GetInitializeCount() { return g_initializeCount.load(std::memory_order_acquire); }

// Stores a whole new count; a read followed by this store is not one atomic step.
void Pkcs11SetInitializeCount(u32 count) { g_initializeCount.store(count, std::memory_order_release); }

bool Pkcs11IsInitialized() { return ContextGet() != nullptr && Pkcs11GetInitializeCount() != 0; }

void Pkcs11TraceFailure(const char* message) { TraceMessage("%s", message); }

// The validation setting is read once here, so Finish still uses it if the context changes during
// the call.
CCallFrame::CCallFrame(u32 entry, bool trace)
    : entry_(entry),
      trace_(trace && Pkcs11EntryTraceName(entry) != nullptr),
      validationOff_(Pkcs11IsValidationOff()) {
  if (trace_) TraceCall(kCallGroupPkcs11, kComponent, Pkcs11EntryTraceName(entry_), nullptr);
}

bool CCallFrame::CheckInitialized() {
  if (Pkcs11IsInitialized()) return true;
  TraceMessage("PKCS11 - Initialization of CryptoKi not done");
  notInitialised_ = true;
  return false;
}

// After a failed CheckInitialized the code goes out as given, even if the entry's rule doesn't
// list it.
CK_RV CCallFrame::Finish(CK_RV rv) {
  if (!notInitialised_) rv = Pkcs11FilterReturnCode(entry_, rv, validationOff_);
  return FinishUnfiltered(rv);
}

CK_RV CCallFrame::FinishUnfiltered(CK_RV rv) {
  if (trace_) TraceCall(kCallGroupPkcs11, kComponent, Pkcs11EntryTraceName(entry_), Pkcs11ReturnCodeName(rv));
  return rv;
}

CFrameSession::CFrameSession(CK_SESSION_HANDLE handle) : handle_(handle), session_(nullptr) {
  session_ = CryptoKiGet()->GetSession(handle);
  if (session_ == nullptr) TraceMessage("PKCS11 - Failed to get session");
}

// Releases only what the constructor obtained, so a failed lookup is not released.
CFrameSession::~CFrameSession() {
  if (session_ != nullptr) CryptoKiGet()->ReleaseSession(handle_);
}

CFrameToken::CFrameToken(CK_SLOT_ID slotId) {
  CCryptoKi* core = CryptoKiGet();
  slot_ = core->AcquireSlot(slotId);
  if (slot_ == nullptr) {
    TraceMessage("PKCS11 - Failed to get slot %u", slotId);
    result_ = CKR_SLOT_ID_INVALID;
    return;
  }
  // The slot stays held even when no token is found; the destructor gives it back.
  token_ = slot_->GetToken(false, false);
  if (token_ == nullptr) {
    TraceMessage("PKCS11 - Failed to get token (slot %u)", slotId);
    result_ = CKR_TOKEN_NOT_PRESENT;
  }
}

CFrameToken::~CFrameToken() {
  if (slot_ != nullptr) CryptoKiGet()->ReleaseSlot(slot_);
}

CK_RV CFrameInput::Load(const void* bytes, CK_ULONG length) { return SetData(bytes, length); }

CFrameOutput::CFrameOutput(u8* output, CK_ULONG* outputLength)
    : output_(output), outputLength_(outputLength) {
  if (outputLength_ == nullptr) {
    // Without a length there is neither room nor a place for the answer.
    prepared_ = CKR_ARGUMENTS_BAD;
    return;
  }
  // A null output is a size query: whatever length the caller left there is replaced by 0, so the
  // buffer starts empty.
  if (output_ == nullptr) *outputLength_ = 0;
  prepared_ = buffer_.SetLength(*outputLength_);
}

// A preparation error wins over rv. If the caller offers 16 bytes and the buffer holds 32, the
// copy fails, the length becomes 32 and CKR_BUFFER_TOO_SMALL is returned.
CK_RV CFrameOutput::Finish(CK_RV rv) {
  if (prepared_ != CKR_OK) return prepared_;
  if (rv == CKR_OK) {
    if (output_ == nullptr) {
      *outputLength_ = buffer_.GetLength();
      return CKR_OK;
    }
    if (buffer_.CopyTo(output_, outputLength_) == CKR_OK) return CKR_OK;
    // More bytes than the caller offered: report the size, copy nothing.
    rv = CKR_BUFFER_TOO_SMALL;
  }
  if (rv == CKR_BUFFER_TOO_SMALL) {
    *outputLength_ = buffer_.GetLength();
    // For a size query, too small is the expected outcome, so it turns into CKR_OK with the needed
    // length stored.
    return output_ == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  return rv;
}
