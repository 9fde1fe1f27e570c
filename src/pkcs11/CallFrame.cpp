#include "pkcs11/CallFrame.h"

#include <atomic>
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

struct CodeRange {
  u32 low;
  u32 high;
};

struct EntryRule {
  const char* traceName;  // null: no call trace
  bool filtered;
  std::vector<CodeRange> codes;  // beyond the common set
};

using R = CodeRange;

// Code sets shared by several entries.
const std::vector<CodeRange> kSetInitOperation = {{0x7, 0x7},   {0x30, 0x32}, {0x50, 0x50},   {0x60, 0x60},
                                                  {0x62, 0x63}, {0x68, 0x68}, {0x70, 0x71},   {0x90, 0x90},
                                                  {0xB0, 0xB0}, {0xB3, 0xB3}, {0x101, 0x101}, {0x190, 0x190}};
const std::vector<CodeRange> kSetSessionOnly = {{0x30, 0x32}, {0xB0, 0xB0}, {0xB3, 0xB3}, {0x190, 0x190}};
const std::vector<CodeRange> kSetSessionInfo = {
    {0x7, 0x7}, {0x30, 0x32}, {0xB0, 0xB0}, {0xB3, 0xB3}, {0x190, 0x190}};
const std::vector<CodeRange> kSetNotInitialised = {{0x190, 0x190}};
const std::vector<CodeRange> kSetFind = {
    {0x30, 0x32}, {0x91, 0x91}, {0xB0, 0xB0}, {0xB3, 0xB3}, {0x190, 0x190}};
const std::vector<CodeRange> kSetProduce = {{0x7, 0x7},   {0x20, 0x21},   {0x30, 0x32},
                                            {0x50, 0x50}, {0x91, 0x91},   {0xB0, 0xB0},
                                            {0xB3, 0xB3}, {0x150, 0x150}, {0x190, 0x190}};
const std::vector<CodeRange> kSetProduceFinal = {{0x7, 0x7},   {0x21, 0x21},   {0x30, 0x32},
                                                 {0x50, 0x50}, {0x91, 0x91},   {0xB0, 0xB0},
                                                 {0xB3, 0xB3}, {0x150, 0x150}, {0x190, 0x190}};
const std::vector<CodeRange> kSetDecrypt = {{0x7, 0x7},   {0x30, 0x32},   {0x40, 0x41},
                                            {0x50, 0x50}, {0x91, 0x91},   {0xB0, 0xB0},
                                            {0xB3, 0xB3}, {0x150, 0x150}, {0x190, 0x190}};
const std::vector<CodeRange> kSetUpdate = {{0x7, 0x7},   {0x20, 0x21}, {0x30, 0x32}, {0x50, 0x50},
                                           {0x91, 0x91}, {0xB0, 0xB0}, {0xB3, 0xB3}, {0x190, 0x190}};
const std::vector<CodeRange> kSetVerify = {{0x7, 0x7},   {0x20, 0x21}, {0x30, 0x32},
                                           {0x50, 0x50}, {0x91, 0x91}, {0xB0, 0xB0},
                                           {0xB3, 0xB3}, {0xC0, 0xC1}, {0x190, 0x190}};
const std::vector<CodeRange> kSetUnlock = {
    {0x30, 0x30}, {0x32, 0x32}, {0xA0, 0xA4}, {0xB3, 0xB3}, {0xE0, 0xE0}};

EntryRule Filtered(const char* name, std::vector<CodeRange> codes) { return {name, true, std::move(codes)}; }
EntryRule Unfiltered(const char* name) { return {name, false, {}}; }

// One row per entry, in list order.
const std::vector<EntryRule>& Rules() {
  static const std::vector<EntryRule> rules = {
      Filtered("Initialize", {R{0x7, 0x7}, R{0xA, 0xA}, R{0x191, 0x191}}),
      Filtered("Finalize", {R{0x7, 0x7}, R{0x190, 0x190}}),
      Filtered("GetInfo", {R{0x7, 0x7}, R{0x190, 0x190}}),
      Unfiltered(nullptr),  // GetFunctionList
      Filtered("GetSlotList", {R{0x7, 0x7}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("GetSlotInfo", {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x30}, R{0x190, 0x190}}),
      Filtered("GetTokenInfo", {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x32}, R{0xE0, 0xE1}, R{0x190, 0x190}}),
      Filtered("GetMechanismList",
               {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x32}, R{0xE0, 0xE1}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("GetMechanismInfo",
               {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x32}, R{0x70, 0x70}, R{0xE0, 0xE1}, R{0x190, 0x190}}),
      Filtered("InitToken", {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x32}, R{0xA0, 0xA1}, R{0xA4, 0xA4},
                             R{0xB6, 0xB6}, R{0xE0, 0xE2}, R{0x190, 0x190}}),
      Filtered("InitPIN", {R{0x7, 0x7}, R{0x30, 0x32}, R{0xA1, 0xA2}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                           R{0xB5, 0xB5}, R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("SetPIN", {R{0x7, 0x7}, R{0x30, 0x32}, R{0xA0, 0xA2}, R{0xA4, 0xA4}, R{0xB0, 0xB0},
                          R{0xB3, 0xB3}, R{0xB5, 0xB5}, R{0xE2, 0xE2}, R{0x190, 0x190}}),
      Filtered("OpenSession", {R{0x7, 0x7}, R{0x3, 0x3}, R{0x30, 0x32}, R{0xB1, 0xB1}, R{0xB4, 0xB4},
                               R{0xB6, 0xB6}, R{0xB8, 0xB8}, R{0xE0, 0xE2}, R{0x190, 0x190}}),
      Filtered("CloseSession", kSetSessionOnly),
      Filtered("CloseAllSessions", {R{0x3, 0x3}, R{0x30, 0x32}, R{0xE0, 0xE0}, R{0x190, 0x190}}),
      Filtered("GetSessionInfo", kSetSessionInfo),
      Filtered("GetOperationState", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x91, 0x91}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                                     R{0x150, 0x150}, R{0x180, 0x180}, R{0x190, 0x190}}),
      Filtered("SetOperationState", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x64, 0x66}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                                     R{0x160, 0x160}, R{0x190, 0x190}}),
      Filtered("Login", {R{0x7, 0x7}, R{0x30, 0x32}, R{0xA0, 0xA4}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                         R{0xB7, 0xB7}, R{0x100, 0x100}, R{0x102, 0x105}, R{0x190, 0x190}}),
      Filtered("Logout", {R{0x30, 0x32}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("CreateObject", {R{0x7, 0x7}, R{0x10, 0x10}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x6B, 0x6B},
                                R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5}, R{0xD0, 0xD1}, R{0xE2, 0xE2},
                                R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("CopyObject", {R{0x7, 0x7}, R{0x10, 0x13}, R{0x1B, 0x1B}, R{0xA3, 0xA3}, R{0x30, 0x32},
                              R{0x82, 0x82}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5}, R{0xD1, 0xD1},
                              R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("DestroyObject", {R{0x30, 0x32}, R{0x82, 0x82}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5},
                                 R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Unfiltered("GetObjectSize"),
      Filtered("GetAttributeValue", {R{0x7, 0x7}, R{0x11, 0x12}, R{0x30, 0x32}, R{0x82, 0x82}, R{0xB0, 0xB0},
                                     R{0xB3, 0xB3}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("SetAttributeValue",
               {R{0x7, 0x7}, R{0x10, 0x10}, R{0x1B, 0x1B}, R{0x101, 0x101}, R{0x12, 0x13}, R{0x30, 0x32},
                R{0x82, 0x82}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5}, R{0xD1, 0xD1}, R{0xE2, 0xE2},
                R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("FindObjectsInit", {R{0x7, 0x7}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x90, 0x90}, R{0xB0, 0xB0},
                                   R{0xB3, 0xB3}, R{0xD1, 0xD1}, R{0x190, 0x190}}),
      Filtered("FindObjects",
               {R{0x7, 0x7}, R{0x30, 0x32}, R{0x91, 0x91}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x190, 0x190}}),
      Filtered("FindObjectsFinal", kSetFind),
      Filtered("EncryptInit", kSetInitOperation),
      Filtered("Encrypt", kSetProduce),
      Filtered("EncryptUpdate",
               {R{0x7, 0x7}, R{0x20, 0x21}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x68, 0x68}, R{0x91, 0x91},
                R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("EncryptFinal", kSetProduceFinal),
      Filtered("DecryptInit", kSetInitOperation),
      Filtered("Decrypt", kSetDecrypt),
      Filtered("DecryptUpdate",
               {R{0x7, 0x7}, R{0x30, 0x32}, R{0x40, 0x41}, R{0x50, 0x50}, R{0x68, 0x68}, R{0x91, 0x91},
                R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("DecryptFinal", kSetDecrypt),
      Filtered("DigestInit", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x70, 0x71}, R{0x90, 0x90},
                              R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("Digest", kSetProduceFinal),
      Filtered("DigestUpdate", {R{0x7, 0x7}, R{0x21, 0x21}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x91, 0x91},
                                R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x190, 0x190}}),
      Filtered("DigestKey", {R{0x30, 0x32}, R{0x50, 0x50}, R{0x60, 0x60}, R{0x62, 0x62}, R{0x67, 0x67},
                             R{0x91, 0x91}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x190, 0x190}}),
      Filtered("DigestFinal", kSetProduceFinal),
      Filtered("SignInit", kSetInitOperation),
      Filtered("Sign", {R{0x7, 0x7}, R{0x20, 0x21}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x91, 0x91},
                        R{0xA0, 0xA0}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("SignUpdate", kSetUpdate),
      Filtered("SignFinal", kSetProduce),
      Filtered("SignRecoverInit", kSetInitOperation),
      Filtered("SignRecover", kSetProduce),
      Filtered("VerifyInit", kSetInitOperation),
      Filtered("Verify", kSetVerify),
      Filtered("VerifyUpdate", kSetUpdate),
      Filtered("VerifyFinal", kSetVerify),
      Filtered("VerifyRecoverInit", kSetInitOperation),
      Filtered("VerifyRecover",
               {R{0x7, 0x7}, R{0x20, 0x21}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x91, 0x91}, R{0xB0, 0xB0},
                R{0xB3, 0xB3}, R{0xC0, 0xC1}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Unfiltered("DigestEncryptUpdate"),
      Unfiltered("DecryptDigestUpdate"),
      Unfiltered("SignEncryptUpdate"),
      Unfiltered("DecryptVerifyUpdate"),
      Filtered("GenerateKey", {R{0x7, 0x7}, R{0x10, 0x10}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x50, 0x50},
                               R{0x70, 0x71}, R{0x90, 0x90}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5},
                               R{0xD0, 0xD1}, R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("GenerateKeyPair",
               {R{0x7, 0x7}, R{0x10, 0x10}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x6B, 0x6B},
                R{0x70, 0x71}, R{0x90, 0x90}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5}, R{0xD0, 0xD1},
                R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("WrapKey", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x60, 0x60}, R{0x62, 0x62},
                           R{0x68, 0x6B}, R{0x70, 0x71}, R{0x90, 0x90}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                           R{0x101, 0x101}, R{0x113, 0x115}, R{0x150, 0x150}, R{0x190, 0x190}}),
      Filtered("UnwrapKey", {R{0x7, 0x7}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x68, 0x68},
                             R{0x6B, 0x6B}, R{0x70, 0x71}, R{0x90, 0x90}, R{0xB0, 0xB0}, R{0xB3, 0xB3},
                             R{0xB5, 0xB5}, R{0xD0, 0xD1}, R{0xE2, 0xE2}, R{0xF0, 0xF2}, R{0x101, 0x101},
                             R{0x110, 0x110}, R{0x112, 0x112}, R{0x150, 0x150}, R{0x190, 0x190}}),
      // A base key without CKA_DERIVE answers CKR_KEY_FUNCTION_NOT_PERMITTED;
      // the filter lets it through so the caller learns why.
      Filtered("DeriveKey",
               {R{0x7, 0x7}, R{0x12, 0x13}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x60, 0x60}, R{0x62, 0x63},
                R{0x68, 0x68}, R{0x70, 0x71}, R{0x90, 0x90}, R{0xB0, 0xB0}, R{0xB3, 0xB3}, R{0xB5, 0xB5},
                R{0xD0, 0xD1}, R{0xE2, 0xE2}, R{0x101, 0x101}, R{0x190, 0x190}}),
      Filtered("SeedRandom", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x90, 0x90}, R{0xB0, 0xB0},
                              R{0xB3, 0xB3}, R{0x101, 0x101}, R{0x120, 0x121}, R{0x190, 0x190}}),
      Filtered("GenerateRandom", {R{0x7, 0x7}, R{0x30, 0x32}, R{0x50, 0x50}, R{0x90, 0x90}, R{0xB0, 0xB0},
                                  R{0xB3, 0xB3}, R{0x101, 0x101}, R{0x121, 0x121}, R{0x190, 0x190}}),
      Unfiltered("GetFunctionStatus"),
      Unfiltered("CancelFunction"),
      Unfiltered("WaitForSlotEvent"),
      Unfiltered(nullptr),  // SetTraceCallback
      Unfiltered(nullptr),  // ApplicationTrace
      Filtered("Reinitialize", kSetNotInitialised),
      Unfiltered("HasNewEvent"),
      Filtered("ResetToken", {R{0x3, 0x3}, R{0x30, 0x32}, R{0xA0, 0xA2}, R{0xA4, 0xA4}, R{0xB6, 0xB6},
                              R{0xE0, 0xE2}, R{0x190, 0x190}}),
      Filtered("UnlockPIN", kSetUnlock),
      Filtered("UnlockPIN", kSetUnlock),  // UnblockPIN runs the UnlockPIN body
      Filtered("GenerateChallenge", kSetSessionOnly),
      Filtered("SetTokenTimeout", {R{0x3, 0x3}, R{0xE0, 0xE0}, R{0x190, 0x190}}),
      Filtered("SetVariable", {}),
      // A caller must be able to tell that its buffer is too small.
      Filtered("GetVariable", {R{0x150, 0x150}}),
      Filtered("AddExternalSlot", kSetNotInitialised),
      Filtered("RemoveExternalSlot", kSetNotInitialised),
      Filtered("AddExternalGenerator", {}),
      Unfiltered("AddExternalProtector"),
      Unfiltered("AddExternalStorage"),
      Filtered("PingPong", {}),
  };
  return rules;
}

const EntryRule* RuleOf(u32 entry) {
  const auto& rules = Rules();
  return entry < rules.size() ? &rules[entry] : nullptr;
}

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

void WipeBytes(u8* bytes, u32 length, u8 value) {
  volatile u8* p = bytes;
  for (u32 i = 0; i < length; ++i) p[i] = value;
}

}  // namespace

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
  for (const CodeRange& range : rule->codes) {
    if (rv >= range.low && rv <= range.high) return true;
  }
  return false;
}

CK_RV Pkcs11FilterReturnCode(u32 entry, CK_RV rv, bool validationOff) {
  if (validationOff || !Pkcs11EntryIsFiltered(entry) || Pkcs11IsReturnCodeAllowed(entry, rv)) {
    return rv;
  }
  TraceMessage("PKCS11 - Invalid return code %s, CKR_GENERAL_ERROR returned instead",
               Pkcs11ReturnCodeName(rv));
  return CKR_GENERAL_ERROR;
}

bool Pkcs11IsValidationOff() {
  ProcessContext* ctx = ContextGet();
  return ctx != nullptr && ctx->settings.pkcs11NoReturnValueFilter;
}

u32 Pkcs11GetInitializeCount() { return g_initializeCount.load(std::memory_order_acquire); }

void Pkcs11SetInitializeCount(u32 count) { g_initializeCount.store(count, std::memory_order_release); }

bool Pkcs11IsInitialized() { return ContextGet() != nullptr && Pkcs11GetInitializeCount() != 0; }

void Pkcs11TraceFailure(const char* message) { TraceMessage("%s", message); }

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
  token_ = slot_->GetToken(false, false);
  if (token_ == nullptr) {
    TraceMessage("PKCS11 - Failed to get token (slot %u)", slotId);
    result_ = CKR_TOKEN_NOT_PRESENT;
  }
}

CFrameToken::~CFrameToken() {
  if (slot_ != nullptr) CryptoKiGet()->ReleaseSlot(slot_);
}

CFrameInput::~CFrameInput() {
  if (data != nullptr) {
    WipeBytes(data, capacity, 0xFF);
    WipeBytes(data, capacity, 0x00);
  }
}

CK_RV CFrameInput::Load(const void* bytes, CK_ULONG length) { return SetData(bytes, length); }

CFrameOutput::CFrameOutput(u8* output, CK_ULONG* outputLength)
    : output_(output), outputLength_(outputLength) {
  if (outputLength_ == nullptr) {
    // Without a length there is neither room nor a place for the answer.
    prepared_ = CKR_ARGUMENTS_BAD;
    return;
  }
  if (output_ == nullptr) *outputLength_ = 0;
  prepared_ = buffer_.SetLength(*outputLength_);
}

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
    return output_ == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  return rv;
}
