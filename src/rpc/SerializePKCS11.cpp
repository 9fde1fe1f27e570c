// CSerializePKCS11, client side: every operation writes its arguments as
// items into one call buffer, sends it and reads the reply items back into
// the caller's outputs. An output buffer travels with the caller's length
// (its bytes, or the absent form for a length query), so that the serving
// side can produce into that area and never writes more than it holds.
#include "rpc/SerializePKCS11.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/Certificate.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/NameTables.h"
#include "system/OsTime.h"

namespace {

// First argument of both TraceCall lines in Call, so the entry and the return code of one call
// land in the same trace group.
constexpr u32 kCallGroupSend = 11;
// Multiplies maxTransmitTime_ for the calls that may run long: reinitialising, initialising or
// resetting a token, and creating, changing or destroying objects.
constexpr u32 kLongTimeoutFactor = 10;
constexpr u32 kKeyPairTimeoutFactor = 30;
// Scaled hands back a base time at or above this value unchanged, without applying the factor.
constexpr u32 kUnscaledTimeout = 0xFFFFFF;
// This slot id lies outside the range IsTokenSlotId accepts, so FilterSlotList tests for it first
// and drops it only when hideSessionToken is set.
constexpr u32 kSessionTokenSlot = 1000;
// Added to the time at which a reconnect attempt ended, in the unit of OsGetTime; before that
// moment no failed call starts another attempt.
constexpr i64 kReconnectPause = 10;
constexpr char kSystemInfoName[] = "vemox-system-info";
// Item heads, handles, the call counter and the frame header of a call.
constexpr u64 kRequestOverhead = 1024;
// Upper bound for a request's own buffer (1 GiB). It also keeps the casts of the 64-bit size to
// u32 in CRequest free of truncation.
constexpr u64 kLargestRequest = 0x40000000;

// The bytes an output buffer asks for.
u64 OutBytes(const CK_ULONG* length) { return length ? *length : 0; }

// The bytes a template carries.
u64 TemplateBytes(const CK_ATTRIBUTE* templ, u32 count) {
  // Eight bytes are counted per attribute besides its value, in 64 bits so that a large count
  // cannot wrap. Two attributes with values of 4 and 20 bytes give 16 + 24 = 40.
  u64 n = 8ull * count;
  for (u32 i = 0; templ && i < count; ++i) {
    // An attribute without a value area, or whose length is the "unavailable" marker, adds
    // nothing. Counting the marker as a length would push the request past kLargestRequest and
    // make it fail.
    if (templ[i].pValue && templ[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) n += templ[i].ulValueLen;
  }
  return n;
}

// One call: the buffer, the items written so far and, after Send, the reply
// items. Put failures are remembered and make Send answer 6 unsent.
class CRequest {
 public:
  // `payload`: the bytes the request and its reply carry at most; a call
  // buffer larger than one transmission goes in chunks.
  explicit CRequest(CSerializePKCS11* owner, u64 payload = 0) : owner_(owner) {
    // The normal case borrows a call block from the owner, which also reports its size in
    // capacity_.
    data_ = owner->GetCallBuffer(&capacity_);
    const u64 wanted = payload + kRequestOverhead;
    // A payload of 5000 bytes asks for 6024. If the block is smaller than that it goes back at
    // once, with 0 as the touched count because nothing has been written, and a heap buffer takes
    // its place.
    if (data_ && wanted > capacity_) {
      owner->FreeCallBuffer(data_, 0);
      data_ = nullptr;
      capacity_ = 0;
      // Past the limit, or when calloc fails, data_ stays null and Send answers
      // CKR_FUNCTION_FAILED, so callers need no check of their own after construction.
      if (wanted <= kLargestRequest) {
        data_ = static_cast<u8*>(std::calloc(1, static_cast<size_t>(wanted)));
        if (data_) capacity_ = static_cast<u32>(wanted);
        // Decides in the destructor between free and FreeCallBuffer; a buffer must go back the way
        // it came.
        own_ = data_ != nullptr;
      }
    }
  }
  // Runs on every return path of an operation, so PINs, keys and plain data do not stay behind in
  // a heap buffer. Pointers obtained from reply reads point into this buffer and end with the
  // request.
  ~CRequest() {
    if (!data_) return;
    // Only the bytes a request or its reply reached hold anything.
    u64 touched = static_cast<u64>(high_) + kConnectionHeaderSize + kReplyHeadSize + 16;
    // high_ plus the header allowance can exceed a nearly full buffer; without this cap the wipe
    // would run past its end.
    if (touched > capacity_) touched = capacity_;
    if (own_) {
      SecureWipe(data_, static_cast<u32>(touched));
      std::free(data_);
    } else {
      owner_->FreeCallBuffer(data_, static_cast<u32>(touched));
    }
  }
  // A copy would release the same buffer twice.
  CRequest(const CRequest&) = delete;
  CRequest& operator=(const CRequest&) = delete;

  // The test of ok_ comes first in each writer: after one failure no later item is written and ok_
  // stays false. An operation can therefore write all its items without checks and look at the
  // result of Send alone.
  void U32(u32 value) { Track(ok_ && owner_->PutU32Tag3(value, data_, &used_, capacity_)); }
  void Bool(bool value) { Track(ok_ && owner_->PutBool(value, data_, &used_, capacity_)); }
  void Blob(const void* bytes, u32 length) { Track(ok_ && owner_->PutBlob(bytes, length, data_, &used_, capacity_)); }
  // An output buffer: its current bytes, or the absent form with the length.
  void Out(const u8* buffer, const CK_ULONG* length) {
    // Without a length pointer there is no area to describe. The request is marked failed, Send
    // returns CKR_FUNCTION_FAILED and ReadOut passes that on without touching the pointer.
    if (!length) {
      Track(false);
      return;
    }
    Blob(buffer, *length);
  }
  // A null text fails the request instead of being sent as empty; C_ApplicationTrace substitutes
  // "" for that reason.
  void Text(const char* text) { Track(ok_ && text && owner_->PutString(text, data_, &used_, capacity_)); }
  void Array(const u32* values, u32 count) {
    Track(ok_ && owner_->PutU32Array(values, count, data_, &used_, capacity_));
  }
  void Template(const CK_ATTRIBUTE* attributes, u32 count) {
    // A null template is accepted only together with a count of 0, which is how a search without
    // criteria arrives.
    Track(ok_ && (attributes || count == 0) && owner_->PutTemplate(attributes, count, data_, &used_, capacity_));
  }
  void Mechanism(const CK_MECHANISM* mechanism) {
    Track(ok_ && mechanism && owner_->PutMechanism(mechanism, data_, &used_, capacity_));
  }

  // Sends the items written so far. used_ goes in as the request length and afterwards bounds the
  // reply reads, so nothing may be written after this call. A timeout of 0 is what operations
  // without a scaled time pass.
  CK_RV Send(u32 callNumber, u32 timeout = 0) {
    if (!data_ || !ok_) return CKR_FUNCTION_FAILED;
    const CK_RV rv = owner_->Call(callNumber, data_, &used_, capacity_, timeout);
    // The reply may be longer than the request, and the destructor has to cover the larger of the
    // two.
    if (used_ > high_) high_ = used_;
    return rv;
  }

  // ---- reply reads ----
  bool ReadU32(u32* value) { return owner_->GetU32Tag3(value, data_, used_); }
  // Takes the result of Send directly, so an operation can nest both calls. A failed call is
  // returned as it is and *value stays untouched. With a null value the reply is still checked for
  // its number. Sizes, slot ids and event counters come back this way too.
  CK_RV ReadHandle(CK_RV rv, u32* value) {
    if (rv != CKR_OK) return rv;
    u32 v = 0;
    if (!ReadU32(&v)) return CKR_FUNCTION_FAILED;
    if (value) *value = v;
    return CKR_OK;
  }
  // The reply of an output buffer. On 0x150 the needed length comes back
  // as in process; the caller's buffer never gets more than it holds.
  CK_RV ReadOut(CK_RV rv, u8* out, CK_ULONG* length) {
    // Only success and "buffer too small" are taken to carry an output item; with any other code
    // the caller's length keeps its value.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return rv;
    u32 itemLength = 0;
    u8* pointer = nullptr;
    const bool found = owner_->GetItemRef(kTagBlob, &itemLength, &pointer, data_, used_);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      // The needed length is taken over only from the absent form, an item with a length but no
      // bytes. With any other reply the caller's length stays as it was.
      if (found && !pointer && length) *length = itemLength;
      return rv;
    }
    if (!found || !length) return CKR_FUNCTION_FAILED;
    // A null buffer is a length query, and its answer has to be the absent form. A reply with real
    // bytes does not match the question and fails.
    if (!out) {
      if (pointer) return CKR_FUNCTION_FAILED;
      *length = itemLength;
      return CKR_OK;
    }
    // The caller's length is the limit. With room for 128 bytes and a reply item of 256 nothing is
    // copied and the call fails.
    if (!pointer || itemLength > *length) return CKR_FUNCTION_FAILED;
    if (itemLength) std::memcpy(out, pointer, itemLength);
    *length = itemLength;
    return CKR_OK;
  }
  // A blob of exactly `length` bytes into `out`.
  bool ReadExact(u8* out, u32 length) {
    // Unlike ReadOut this accepts no shorter item: the caller gets all the bytes or an untouched
    // area and false.
    u32 itemLength = 0;
    u8* pointer = nullptr;
    if (!owner_->GetItemRef(kTagBlob, &itemLength, &pointer, data_, used_) || !pointer || itemLength != length)
      return false;
    std::memcpy(out, pointer, length);
    return true;
  }
  bool ReadVersion(CK_VERSION* version) { return owner_->GetVersion(version, data_, used_); }
  bool ReadFixed(u8* field, u32 width) {
    return owner_->GetTextFixed(width, reinterpret_cast<char*>(field), data_, used_);
  }
  bool ReadArray(u32* values, u32* count) { return owner_->GetU32Array(values, count, data_, used_); }
  bool ReadTemplate(CK_ATTRIBUTE* attributes, u32 count) {
    return owner_->GetTemplateValues(attributes, count, data_, used_);
  }
  bool ReadText(char** text) { return owner_->GetAnsiRef(text, data_, used_); }
  // Yields the raw item with its length in bytes, not in elements, and a null pointer for the
  // absent form. List operations need this to tell a length query's answer from real elements.
  bool FindArray(u32* length, u8** pointer) {
    return owner_->GetItemRef(kTagU32Array, length, pointer, data_, used_);
  }

 private:
  // Called after each write, also a failed one, so that high_ covers bytes a writer may have left
  // before it gave up.
  void Track(bool ok) {
    ok_ = ok;
    if (used_ > high_) high_ = used_;
  }

  // Borrowed, and used again in the destructor: the owner must outlive the request.
  CSerializePKCS11* owner_;
  u8* data_ = nullptr;
  u32 capacity_ = 0;
  // Length of the request while items are written, length of the reply after Send.
  u32 used_ = 0;
  // Largest value used_ has had. A short reply after a long request would otherwise leave the tail
  // of the request out of the wipe.
  u32 high_ = 0;
  bool ok_ = true;
  bool own_ = false;  // larger than a call block: this request's own
};

bool IsTokenSlotId(u32 id) { return id >= 1 && id <= 431; }

// The template a certificate search sends, with the filters added.
bool NeedsSearchFilter(const CK_ATTRIBUTE* templ, u32 count) {
  // Starts as true because a search without a class also finds certificates. A template with just
  // CKA_CLASS = CKO_CERTIFICATE gives true, one for private keys false.
  bool certificates = true;
  bool classSeen = false;
  for (u32 i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    // A search by id or value names a particular object, so it goes out unfiltered whatever its
    // class says, even when the class came earlier in the template.
    if (a.type == CKA_ID || a.type == CKA_VALUE) return false;
    // The first class attribute decides; a repeated one is ignored.
    if (a.type == CKA_CLASS && !classSeen) {
      classSeen = true;
      u32 value = 0;
      // memcpy, because the caller's value area need not be aligned for a u32. A class of any
      // other length than 4 does not count as a certificate search.
      if (a.ulValueLen == 4 && a.pValue) std::memcpy(&value, a.pValue, 4);
      certificates = a.ulValueLen == 4 && a.pValue && value == CKO_CERTIFICATE;
    }
  }
  return certificates;
}

bool HasType(const CK_ATTRIBUTE* templ, u32 count, u32 type) {
  for (u32 i = 0; i < count; ++i) {
    if (templ[i].type == type) return true;
  }
  return false;
}

}  // namespace

CSerializePKCS11::CSerializePKCS11() { SetIdentity("PKCS11", pkcs11call::kBase, true, true); }

// The function table belongs to whoever passed it in; the pointer is dropped, not freed.
CSerializePKCS11::~CSerializePKCS11() { functions_ = nullptr; }

bool CSerializePKCS11::InitializePkcs11(CConfig* config, bool server, bool noTransport,
                                        const CK_FUNCTION_LIST* functions) {
  // A listening transport may serve before Initialize returns: what the
  // serving side reads is in place first.
  functions_ = functions;
  // These switches shape what the client operations send or return, so a serving instance does not
  // read them. Without a configuration they keep the values they already have.
  if (!server && config) {
    options_.singlePin = config->GetBoolDefault("PKCS11", "SinglePin", false);
    options_.disableNonRepudiation = config->GetBoolDefault("PKCS11", "DisableNonRep", false);
    options_.disableDuplicates = config->GetBoolDefault("PKCS11", "DisableDuplicate", false);
    options_.ignoreLogout = config->GetBoolDefault("PKCS11", "IgnoreLogout", false);
    // The setting says whether to show the session token, the option whether to hide it, hence the
    // negation. A missing entry means shown.
    options_.hideSessionToken = !config->GetBoolDefault("PKCS11", "SessionToken", true);
  }
  options_.updateSystemInfo = !config || config->GetBoolDefault("Service Trace", "UpdateSystemInfo", true);
  return Initialize(config, server, noTransport);
}

// Names a call for the trace. The base class is asked first, then the high byte must be this
// interface's base. The low byte indexes the table: 1 gives "Initialize", 6 gives "GetSlotList", 5
// is a gap and gives null. A new call number needs its name at exactly that position.
const char* CSerializePKCS11::GetCallName(u32 callNumber) {
  if (const char* base = CSerialize::GetCallName(callNumber)) return base;
  if ((callNumber & 0xFF00) != pkcs11call::kBase) return nullptr;
  if (callNumber == pkcs11call::kPingPong) return "PingPong";
  static const char* const kNames[] = {
      nullptr, "Initialize", "Finalize", "Reinitialize", "GetInfo", nullptr, "GetSlotList", "GetSlotInfo",
      "GetTokenInfo", "GetMechanismList", "GetMechanismInfo", "InitToken", "ResetToken", "InitPIN", "SetPIN",
      nullptr, "OpenSession", "CloseSession", "CloseAllSessions", "GetSessionInfo", "GetOperationState",
      "SetOperationState", "Login", "Logout", "CreateObject", "CopyObject", "DestroyObject", "GetObjectSize",
      "GetAttributeValue", "SetAttributeValue", "FindObjectsInit", "FindObjects", "FindObjectsFinal",
      "EncryptInit", "Encrypt", "EncryptUpdate", "EncryptFinal", "DecryptInit", "Decrypt", "DecryptUpdate",
      "DecryptFinal", "DigestInit", "Digest", "DigestUpdate", "DigestKey", "DigestFinal", "SignInit", "Sign",
      "SignUpdate", "SignFinal", "SignRecover", "SignRecoverInit", "VerifyInit", "Verify", "VerifyUpdate",
      "VerifyFinal", "VerifyRecoverInit", "VerifyRecover", nullptr, nullptr, nullptr, nullptr, "GenerateKey",
      "GenerateKeyPair", "WrapKey", "UnwrapKey", "DeriveKey", "SeedRandom", "GenerateRandom",
      "WaitForSlotEvent", "HasNewEvent", "UnlockPIN", "GenerateChallenge", "SetTokenTimeout", "SetVariable",
      "GetVariable", "SetTraceCallback", "ApplicationTrace"};
  const u32 index = callNumber & 0xFF;
  // Numbers past the end of the table have no name, and Call then leaves out their trace lines.
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : nullptr;
}

// All operations pass through here from CRequest::Send. It frames the transport call with trace
// lines and afterwards lets a lost connection be restored. The failed call itself is not repeated;
// its caller still gets the original result.
u32 CSerializePKCS11::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  if (!ContextGet()) return CKR_FUNCTION_FAILED;
  const char* name = GetCallName(callNumber);
  // C_ApplicationTrace has already written its text to the local trace, so tracing the call that
  // forwards it would only add noise. The two event calls are traced on request, below.
  bool trace = callNumber != pkcs11call::kApplicationTrace;
  if (callNumber == pkcs11call::kWaitForSlotEvent || callNumber == pkcs11call::kHasNewEvent)
    trace = TraceIncludeEvent() || Detail();
  if (trace && name) TraceCall(kCallGroupSend, "PKCS11", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  if (trace && name) TraceCall(kCallGroupSend, "PKCS11", name, Pkcs11ReturnCodeName(result));
  // After a finalize no connection is restored, since reestablishing one would initialise the
  // server again.
  if (callNumber != pkcs11call::kFinalize) ReconnectAfterFailure(callNumber, result);
  return result;
}

bool CSerializePKCS11::ReconnectTransport() { return Reconnect(false); }

namespace {

// Set while this thread reconnects after a failed call: the new server is
// greeted and initialised before the object lets other calls in.
thread_local bool reestablishing = false;

}  // namespace

bool CSerializePKCS11::Reconnect(bool retry) {
  // Held until this function returns, so the greeting and the initialisation below also happen
  // behind the closed gate.
  CSerializeCallGate::Closed closed(GetCallGate());
  if (!CSerialize::Reconnect(retry)) return false;
  // Other callers want just the transport back. The thread that came through ReconnectAfterFailure
  // also greets the server and initialises it; if either step fails the whole reconnect counts as
  // failed. That C_Initialize passes through Call again, where the claim in nextReconnect_ stops a
  // nested attempt.
  if (!reestablishing) return true;
  // A reopened connection-mode client has sent its Hello already.
  return (IsHelloDone() || SendHello() == CKR_OK) && CSerializePKCS11::C_Initialize(nullptr) == CKR_OK;
}

void CSerializePKCS11::ReconnectAfterFailure(u32 callNumber, u32 result) {
  // Ordinary PKCS#11 errors from the server end here. An attempt follows a transport failure, or
  // any result while there is no transport at all.
  if (result != kSerializeFailed && transport_) return;
  if (callNumber <= 0x100 || callNumber >= 0x200 || callNumber == pkcs11call::kFinalize) return;
  const u32 function = callNumber & 0xFF;
  // These calls belong to setting up, checking and ending a connection, so a failure in one of
  // them must not start another reconnect.
  if (function == kSerializeHello || function == kSerializeStatus || function == kSerializeGoodbye) return;
  i64 now = 0;
  OsGetTime(&now);
  // One thread reconnects; the calls of the others wait for it or fail.
  i64 due = nextReconnect_.load();
  // nextReconnect_ holds -1 while a thread is reconnecting, otherwise the earliest time for the
  // next attempt. The exchange succeeds for one thread; a thread that loses it returns with its
  // failed result. If an attempt ended at 500, a failure at 505 does nothing and one at 510 tries
  // again.
  if (due == -1 || due > now || !nextReconnect_.compare_exchange_strong(due, -1)) return;
  // Set just around the attempt: left on, a later reconnect on this thread would greet and
  // initialise the server as well.
  reestablishing = true;
  const bool ok = ReconnectTransport();
  reestablishing = false;
  TraceMessage(ok ? "SerializePKCS11 - Reconnected remote server" : "SerializePKCS11 - Remote server is dead");
  // Read again because the attempt itself may have taken long; the pause counts from its end.
  // Storing the new time also gives up the claim, after success as well as failure, so this point
  // must be reached on every path.
  OsGetTime(&now);
  nextReconnect_ = now + kReconnectPause;
}

// ---- client operations ----

namespace {

// Multiplies in 64 bits and caps below 0xFFFFFFFF. A base of 6000 with factor 10 gives 60000. The
// largest base that is scaled, 0xFFFFFE, gives 503316420 with factor 30, so the cap matters only
// if a much larger factor is introduced.
u32 Scaled(u32 base, u32 factor) {
  if (base >= kUnscaledTimeout) return base;
  const u64 scaled = static_cast<u64>(base) * factor;
  return scaled > 0xFFFFFFFEull ? 0xFFFFFFFE : static_cast<u32>(scaled);
}

}  // namespace

// The initialisation arguments are not forwarded and the request carries no items. Reconnect uses
// the same call to initialise a new server.
CK_RV CSerializePKCS11::C_Initialize(void*) {
  CRequest r(this);
  return r.Send(pkcs11call::kInitialize);
}

CK_RV CSerializePKCS11::C_Finalize(void*) {
  CRequest r(this);
  return r.Send(pkcs11call::kFinalize);
}

CK_RV CSerializePKCS11::C_Reinitialize(CK_SLOT_ID slotId) {
  CRequest r(this);
  r.U32(slotId);
  return r.Send(pkcs11call::kReinitialize, Scaled(maxTransmitTime_, kLongTimeoutFactor));
}

CK_RV CSerializePKCS11::C_GetInfo(CK_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  // The caller's structure travels as a plain blob, the area that the serving side fills; the
  // reply comes back as separate fields.
  r.Blob(info, sizeof *info);
  CK_RV rv = r.Send(pkcs11call::kGetInfo);
  if (rv != CKR_OK) return rv;
  // Cleared only after the call succeeded, so a failing server leaves the caller's structure as it
  // was.
  std::memset(info, 0, sizeof *info);
  if (!r.ReadVersion(&info->cryptokiVersion) || !r.ReadFixed(info->manufacturerID, 32) ||
      !r.ReadU32(&info->flags) || !r.ReadFixed(info->libraryDescription, 32) ||
      !r.ReadVersion(&info->libraryVersion))
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  // In a length query the caller's count need not hold anything meaningful, so it is set to 0
  // before it is used as the array size.
  if (!slots) *count = 0;
  CRequest r(this);
  r.Bool(tokenPresent != 0);
  r.Array(slots, *count);
  CK_RV rv = r.Send(pkcs11call::kGetSlotList);
  if (rv != CKR_OK) return rv;
  u32 length = 0;
  u8* pointer = nullptr;
  // The length counts bytes, so an array of 4-byte ids has to be a multiple of 4.
  if (!r.FindArray(&length, &pointer) || length % 4) return CKR_FUNCTION_FAILED;
  if (!slots) {
    // A count query is answered with the absent form. It returns before FilterSlotList, so the
    // number counts the slots as the server reports them and the filled list may be shorter.
    if (pointer) return CKR_FUNCTION_FAILED;
    *count = length / 4;
    return CKR_OK;
  }
  // Takes the smaller of what came and what fits: 20 reply bytes are 5 ids, and with room for 3
  // the first 3 are copied.
  const u32 n = pointer ? (length / 4 < *count ? length / 4 : *count) : 0;
  // Copied bytewise because items follow each other in the buffer without a promise of alignment.
  for (u32 i = 0; i < n; ++i) std::memcpy(&slots[i], pointer + 4 * i, 4);
  *count = n;
  FilterSlotList(slots, count);
  return CKR_OK;
}

// Compacts the list in place. kept never passes i, so no id is overwritten before it has been
// looked at, and the order is preserved. With the session token hidden, the list 1, 500, 1000
// shrinks to 1, since 500 is no token slot id.
void CSerializePKCS11::FilterSlotList(CK_SLOT_ID* slots, CK_ULONG* count) {
  if (!slots || !count) return;
  u32 kept = 0;
  for (u32 i = 0; i < *count; ++i) {
    const u32 id = slots[i];
    bool drop = false;
    if (id == kSessionTokenSlot) {
      drop = options_.hideSessionToken;
    } else if (!IsTokenSlotId(id)) {
      drop = true;
    } else if (options_.singlePin && id <= 90 && GetMainSlotId(id) != id) {
      // With a single PIN, a slot up to 90 stays only if it is its own main slot; the slots that
      // map to another one disappear.
      drop = true;
    }
    if (drop) {
      TraceMessage("SerializePKCS11 - Remove slot id %u", id);
      continue;
    }
    slots[kept++] = id;
  }
  *count = kept;
}

CK_RV CSerializePKCS11::C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  r.U32(slotId);
  CK_RV rv = r.Send(pkcs11call::kGetSlotInfo);
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  // The fields are read in reply order, and the first missing one ends the chain. The structure is
  // then partly filled, so its content counts only after CKR_OK.
  if (!r.ReadFixed(info->slotDescription, 64) || !r.ReadFixed(info->manufacturerID, 32) ||
      !r.ReadU32(&info->flags) || !r.ReadVersion(&info->hardwareVersion) ||
      !r.ReadVersion(&info->firmwareVersion))
    return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  r.U32(slotId);
  CK_RV rv = r.Send(pkcs11call::kGetTokenInfo);
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  bool ok = r.ReadFixed(info->label, 32) && r.ReadFixed(info->manufacturerID, 32) &&
            r.ReadFixed(info->model, 16) && r.ReadFixed(info->serialNumber, 16);
  // The order of this table is the order of the numbers in the reply, between the texts and the
  // versions. It must not be rearranged to follow the structure.
  u32* numbers[] = {&info->flags,           &info->ulMaxSessionCount,   &info->ulSessionCount,
                    &info->ulMaxRwSessionCount, &info->ulRwSessionCount, &info->ulMaxPinLen,
                    &info->ulMinPinLen,     &info->ulTotalPublicMemory, &info->ulFreePublicMemory,
                    &info->ulTotalPrivateMemory, &info->ulFreePrivateMemory};
  // Once a read has failed, ok stops the remaining ones.
  for (u32* number : numbers) ok = ok && r.ReadU32(number);
  ok = ok && r.ReadVersion(&info->hardwareVersion) && r.ReadVersion(&info->firmwareVersion) &&
       r.ReadFixed(info->utcTime, 16);
  return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CSerializePKCS11::C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  // The same exchange as in C_GetSlotList, with the slot in front and without a filter: a null
  // list asks for the count, whose input value is then ignored.
  if (!mechanisms) *count = 0;
  CRequest r(this);
  r.U32(slotId);
  r.Array(mechanisms, *count);
  CK_RV rv = r.Send(pkcs11call::kGetMechanismList);
  if (rv != CKR_OK) return rv;
  u32 length = 0;
  u8* pointer = nullptr;
  if (!r.FindArray(&length, &pointer) || length % 4) return CKR_FUNCTION_FAILED;
  if (!mechanisms) {
    if (pointer) return CKR_FUNCTION_FAILED;
    *count = length / 4;
    return CKR_OK;
  }
  const u32 n = pointer ? (length / 4 < *count ? length / 4 : *count) : 0;
  for (u32 i = 0; i < n; ++i) std::memcpy(&mechanisms[i], pointer + 4 * i, 4);
  *count = n;
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  r.U32(slotId);
  r.U32(type);
  CK_RV rv = r.Send(pkcs11call::kGetMechanismInfo);
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  return r.ReadU32(&info->ulMinKeySize) && r.ReadU32(&info->ulMaxKeySize) && r.ReadU32(&info->flags)
             ? CKR_OK
             : CKR_FUNCTION_FAILED;
}

CK_RV CSerializePKCS11::C_InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label) {
  CRequest r(this);
  r.U32(slotId);
  r.Blob(pin, pinLength);
  r.Text(reinterpret_cast<const char*>(label));
  return r.Send(pkcs11call::kInitToken, Scaled(maxTransmitTime_, kLongTimeoutFactor));
}

CK_RV CSerializePKCS11::C_ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength) {
  CRequest r(this);
  r.U32(slotId);
  r.Blob(pin, pinLength);
  return r.Send(pkcs11call::kResetToken, Scaled(maxTransmitTime_, kLongTimeoutFactor));
}

CK_RV CSerializePKCS11::C_InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength) {
  CRequest r(this);
  r.U32(session);
  r.Blob(pin, pinLength);
  return r.Send(pkcs11call::kInitPIN);
}

CK_RV CSerializePKCS11::C_SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin,
                                 CK_ULONG newLength) {
  CRequest r(this);
  r.U32(session);
  r.Blob(oldPin, oldLength);
  r.Blob(newPin, newLength);
  return r.Send(pkcs11call::kSetPIN);
}

// The application pointer and the notify callback stay on this side: neither is sent, and the
// callback is never called from here.
CK_RV CSerializePKCS11::C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void*, CK_NOTIFY,
                                      CK_SESSION_HANDLE* session) {
  if (!session) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  r.U32(slotId);
  r.U32(flags);
  return r.ReadHandle(r.Send(pkcs11call::kOpenSession), session);
}

CK_RV CSerializePKCS11::C_CloseSession(CK_SESSION_HANDLE session) {
  CRequest r(this);
  r.U32(session);
  return r.Send(pkcs11call::kCloseSession);
}

CK_RV CSerializePKCS11::C_CloseAllSessions(CK_SLOT_ID slotId) {
  CRequest r(this);
  r.U32(slotId);
  return r.Send(pkcs11call::kCloseAllSessions);
}

CK_RV CSerializePKCS11::C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  r.U32(session);
  // The device error is an input as well: its current value goes along and is replaced by the one
  // in the reply.
  r.U32(info->ulDeviceError);
  CK_RV rv = r.Send(pkcs11call::kGetSessionInfo);
  if (rv != CKR_OK) return rv;
  std::memset(info, 0, sizeof *info);
  return r.ReadU32(&info->slotID) && r.ReadU32(&info->state) && r.ReadU32(&info->flags) &&
                 r.ReadU32(&info->ulDeviceError)
             ? CKR_OK
             : CKR_FUNCTION_FAILED;
}

CK_RV CSerializePKCS11::C_GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength) {
  CRequest r(this);
  r.U32(session);
  r.Out(state, stateLength);
  return r.ReadOut(r.Send(pkcs11call::kGetOperationState), state, stateLength);
}

CK_RV CSerializePKCS11::C_SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                                            CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) {
  CRequest r(this);
  r.U32(session);
  r.Blob(state, stateLength);
  r.U32(encryptionKey);
  r.U32(authenticationKey);
  return r.Send(pkcs11call::kSetOperationState);
}

CK_RV CSerializePKCS11::C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength) {
  CRequest r(this);
  r.U32(session);
  r.U32(userType);
  r.Blob(pin, pinLength);
  const CK_RV rv = r.Send(pkcs11call::kLogin);
  // With ignoreLogout the session was never really logged out, so the next login may find the user
  // still logged in. That is reported as success, which keeps the application's logout and login
  // sequence working.
  return options_.ignoreLogout && rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV CSerializePKCS11::C_Logout(CK_SESSION_HANDLE session) {
  // Answered without a call; the login on the serving side stays in force. C_Login has the
  // matching half of this rule.
  if (options_.ignoreLogout) return CKR_OK;
  CRequest r(this);
  r.U32(session);
  return r.Send(pkcs11call::kLogout);
}

CK_RV CSerializePKCS11::C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                                       CK_OBJECT_HANDLE* object) {
  // The values may be large, a certificate for instance, so the buffer is sized by the template
  // instead of relying on a call block.
  CRequest r(this, TemplateBytes(templ, count));
  r.U32(session);
  r.Template(templ, count);
  return r.ReadHandle(r.Send(pkcs11call::kCreateObject, Scaled(maxTransmitTime_, kLongTimeoutFactor)), object);
}

CK_RV CSerializePKCS11::C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                     CK_ULONG count, CK_OBJECT_HANDLE* newObject) {
  CRequest r(this);
  r.U32(session);
  r.U32(object);
  r.Template(templ, count);
  return r.ReadHandle(r.Send(pkcs11call::kCopyObject), newObject);
}

CK_RV CSerializePKCS11::C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CRequest r(this);
  r.U32(session);
  r.U32(object);
  return r.Send(pkcs11call::kDestroyObject, Scaled(maxTransmitTime_, kLongTimeoutFactor));
}

CK_RV CSerializePKCS11::C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size) {
  CRequest r(this);
  r.U32(session);
  r.U32(object);
  return r.ReadHandle(r.Send(pkcs11call::kGetObjectSize), size);
}

CK_RV CSerializePKCS11::C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                            CK_ATTRIBUTE* templ, CK_ULONG count) {
  // Counted twice, for the value areas in the request and the values in the reply. One attribute
  // with a 1000-byte area gives 2 * 1008 = 2016, and 3040 with the overhead.
  CRequest r(this, 2 * TemplateBytes(templ, count));
  r.U32(session);
  r.U32(object);
  r.Template(templ, count);
  const CK_RV rv = r.Send(pkcs11call::kGetAttributeValue);
  // PKCS#11 still reports per attribute with these three codes: some values may be valid while
  // others are marked unavailable. The template is therefore read back, and the code is returned
  // with it.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
      rv != CKR_BUFFER_TOO_SMALL)
    return rv;
  return r.ReadTemplate(templ, count) ? rv : CKR_FUNCTION_FAILED;
}

CK_RV CSerializePKCS11::C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                            CK_ATTRIBUTE* templ, CK_ULONG count) {
  CRequest r(this, TemplateBytes(templ, count));
  r.U32(session);
  r.U32(object);
  r.Template(templ, count);
  return r.Send(pkcs11call::kSetAttributeValue, Scaled(maxTransmitTime_, kLongTimeoutFactor));
}

CK_RV CSerializePKCS11::C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  CRequest r(this);
  r.U32(session);
  std::vector<CK_ATTRIBUTE> filtered;
  // Static, because the added attributes point to it until the template has been written into the
  // request.
  static const CK_BBOOL kFalse = 0;
  // A null template with a nonzero count skips the filter, which would read through it, and fails
  // in Template instead.
  if ((options_.disableNonRepudiation || options_.disableDuplicates) && (templ || count == 0) &&
      NeedsSearchFilter(templ, count)) {
    // Works on a copy, so the caller's template keeps its size and content. With both options on,
    // a search for CKA_CLASS = CKO_CERTIFICATE goes out with three attributes.
    filtered.assign(templ, templ + count);
    // An attribute the caller has set itself wins; the filter is not added a second time with
    // another value.
    if (options_.disableNonRepudiation && !HasType(templ, count, CKA_NONREPUDIATION))
      filtered.push_back({CKA_NONREPUDIATION, const_cast<CK_BBOOL*>(&kFalse), 1});
    if (options_.disableDuplicates && !HasType(templ, count, CKA_DUPLICATE))
      filtered.push_back({CKA_DUPLICATE, const_cast<CK_BBOOL*>(&kFalse), 1});
    r.Template(filtered.data(), static_cast<u32>(filtered.size()));
  } else {
    // Searches for other classes, or for a given id or value, go out as the caller wrote them.
    r.Template(templ, count);
  }
  return r.Send(pkcs11call::kFindObjectsInit);
}

CK_RV CSerializePKCS11::C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                      CK_ULONG* count) {
  // A null list is accepted only when no handles are asked for.
  if (!count || (!objects && maxCount)) return CKR_ARGUMENTS_BAD;
  *count = maxCount;
  CRequest r(this);
  r.U32(session);
  r.U32(maxCount);
  r.Array(objects, maxCount);
  const CK_RV rv = r.Send(pkcs11call::kFindObjects);
  if (rv != CKR_OK) {
    *count = 0;
    return rv;
  }
  // Passed in as the room in objects and returned as the number of handles found. On any failure
  // *count becomes 0, so a caller that loops until nothing is found also ends.
  u32 n = maxCount;
  if (!r.ReadArray(objects, &n)) {
    *count = 0;
    return CKR_FUNCTION_FAILED;
  }
  *count = n;
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  CRequest r(this);
  r.U32(session);
  return r.Send(pkcs11call::kFindObjectsFinal);
}

// Defines the operations that start with a mechanism and a key. A null mechanism is caught while
// the item is written, so the call returns CKR_FUNCTION_FAILED without being sent.
#define VX_MECHANISM_CALL(Function, number)                                                         \
  CK_RV CSerializePKCS11::Function(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) { \
    CRequest r(this);                                                                               \
    r.U32(session);                                                                                 \
    r.Mechanism(mechanism);                                                                         \
    r.U32(key);                                                                                     \
    return r.Send(number);                                                                          \
  }
// Function and call number are paired by hand here and in the lists below; a wrong pair would
// compile and run another operation on the server.
VX_MECHANISM_CALL(C_EncryptInit, pkcs11call::kEncryptInit)
VX_MECHANISM_CALL(C_DecryptInit, pkcs11call::kDecryptInit)
VX_MECHANISM_CALL(C_SignInit, pkcs11call::kSignInit)
VX_MECHANISM_CALL(C_SignRecoverInit, pkcs11call::kSignRecoverInit)
VX_MECHANISM_CALL(C_VerifyInit, pkcs11call::kVerifyInit)
VX_MECHANISM_CALL(C_VerifyRecoverInit, pkcs11call::kVerifyRecoverInit)
#undef VX_MECHANISM_CALL

// Data in, output buffer out.
#define VX_DATA_OUT_CALL(Function, number)                                                          \
  CK_RV CSerializePKCS11::Function(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* out, \
                                   CK_ULONG* outLength) {                                           \
    CRequest r(this, static_cast<u64>(dataLength) + 2 * OutBytes(outLength));                       \
    r.U32(session);                                                                                 \
    r.Blob(data, dataLength);                                                                       \
    r.Out(out, outLength);                                                                          \
    return r.ReadOut(r.Send(number), out, outLength);                                               \
  }
VX_DATA_OUT_CALL(C_Encrypt, pkcs11call::kEncrypt)
VX_DATA_OUT_CALL(C_EncryptUpdate, pkcs11call::kEncryptUpdate)
VX_DATA_OUT_CALL(C_Decrypt, pkcs11call::kDecrypt)
VX_DATA_OUT_CALL(C_DecryptUpdate, pkcs11call::kDecryptUpdate)
VX_DATA_OUT_CALL(C_Digest, pkcs11call::kDigest)
VX_DATA_OUT_CALL(C_Sign, pkcs11call::kSign)
VX_DATA_OUT_CALL(C_SignRecover, pkcs11call::kSignRecover)
VX_DATA_OUT_CALL(C_VerifyRecover, pkcs11call::kVerifyRecover)
#undef VX_DATA_OUT_CALL

// Output buffer only.
#define VX_OUT_CALL(Function, number)                                                               \
  CK_RV CSerializePKCS11::Function(CK_SESSION_HANDLE session, u8* out, CK_ULONG* outLength) {      \
    CRequest r(this, 2 * OutBytes(outLength));                                                                               \
    r.U32(session);                                                                                 \
    r.Out(out, outLength);                                                                          \
    return r.ReadOut(r.Send(number), out, outLength);                                               \
  }
VX_OUT_CALL(C_EncryptFinal, pkcs11call::kEncryptFinal)
VX_OUT_CALL(C_DecryptFinal, pkcs11call::kDecryptFinal)
VX_OUT_CALL(C_DigestFinal, pkcs11call::kDigestFinal)
VX_OUT_CALL(C_SignFinal, pkcs11call::kSignFinal)
VX_OUT_CALL(C_GenerateChallenge, pkcs11call::kGenerateChallenge)
#undef VX_OUT_CALL

// Bytes in, nothing out.
#define VX_DATA_CALL(Function, number)                                                              \
  CK_RV CSerializePKCS11::Function(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength) {     \
    CRequest r(this, dataLength);                                                                               \
    r.U32(session);                                                                                 \
    r.Blob(data, dataLength);                                                                       \
    return r.Send(number);                                                                          \
  }
VX_DATA_CALL(C_DigestUpdate, pkcs11call::kDigestUpdate)
VX_DATA_CALL(C_SignUpdate, pkcs11call::kSignUpdate)
VX_DATA_CALL(C_VerifyUpdate, pkcs11call::kVerifyUpdate)
VX_DATA_CALL(C_VerifyFinal, pkcs11call::kVerifyFinal)
VX_DATA_CALL(C_SeedRandom, pkcs11call::kSeedRandom)
#undef VX_DATA_CALL

CK_RV CSerializePKCS11::C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  // Written out because a digest takes no key; the items are otherwise those of the other Init
  // calls.
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  return r.Send(pkcs11call::kDigestInit);
}

CK_RV CSerializePKCS11::C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CRequest r(this);
  r.U32(session);
  r.U32(key);
  return r.Send(pkcs11call::kDigestKey);
}

CK_RV CSerializePKCS11::C_Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                                 CK_ULONG signatureLength) {
  // Both inputs travel in one request. The cast makes the sum 64-bit, so two large lengths cannot
  // wrap to a small buffer.
  CRequest r(this, static_cast<u64>(dataLength) + signatureLength);
  r.U32(session);
  r.Blob(data, dataLength);
  r.Blob(signature, signatureLength);
  return r.Send(pkcs11call::kVerify);
}

CK_RV CSerializePKCS11::C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                                      CK_ULONG count, CK_OBJECT_HANDLE* key) {
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  r.Template(templ, count);
  // The key handle is the first reply item, so it has to be read before the mechanism's output
  // that follows it.
  const CK_RV rv = r.ReadHandle(r.Send(pkcs11call::kGenerateKey), key);
  // What the parameter gives back (a PKCS#12 key's IV) into the caller's
  // area, exactly its length.
  u8* output = nullptr;
  u32 outputLength = 0;
  // Most likely nothing comes back besides the handle; MechanismOutput tells whether this
  // mechanism's parameter has an output area, and where.
  if (rv != CKR_OK || !mechanism || !MechanismOutput(*mechanism, &output, &outputLength)) return rv;
  return r.ReadExact(output, outputLength) ? rv : CKR_FUNCTION_FAILED;
}

CK_RV CSerializePKCS11::C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                          CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                          CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  r.Template(publicTemplate, publicCount);
  r.Template(privateTemplate, privateCount);
  // Key pairs get the largest factor, three times that of the other long calls.
  const CK_RV rv = r.Send(pkcs11call::kGenerateKeyPair, Scaled(maxTransmitTime_, kKeyPairTimeoutFactor));
  if (rv != CKR_OK) return rv;
  // Both handles are read before either is stored, so a reply with just one leaves the caller's
  // variables untouched. Either output pointer may be null.
  u32 first = 0, second = 0;
  if (!r.ReadU32(&first) || !r.ReadU32(&second)) return CKR_FUNCTION_FAILED;
  if (publicKey) *publicKey = first;
  if (privateKey) *privateKey = second;
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                  CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, u8* wrapped,
                                  CK_ULONG* wrappedLength) {
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  r.U32(wrappingKey);
  r.U32(key);
  r.Out(wrapped, wrappedLength);
  return r.ReadOut(r.Send(pkcs11call::kWrapKey), wrapped, wrappedLength);
}

CK_RV CSerializePKCS11::C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                    CK_OBJECT_HANDLE unwrappingKey, u8* wrapped, CK_ULONG wrappedLength,
                                    CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  r.U32(unwrappingKey);
  r.Blob(wrapped, wrappedLength);
  r.Template(templ, count);
  return r.ReadHandle(r.Send(pkcs11call::kUnwrapKey), key);
}

CK_RV CSerializePKCS11::C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                                    CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  CRequest r(this);
  r.U32(session);
  r.Mechanism(mechanism);
  r.U32(baseKey);
  r.Template(templ, count);
  return r.ReadHandle(r.Send(pkcs11call::kDeriveKey), key);
}

CK_RV CSerializePKCS11::C_GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength) {
  if (!random && randomLength) return CKR_ARGUMENTS_BAD;
  // Room for the caller's area in the request and for the random bytes in the reply.
  CRequest r(this, 2ull * randomLength);
  r.U32(session);
  r.Blob(random, randomLength);
  const CK_RV rv = r.Send(pkcs11call::kGenerateRandom);
  if (rv != CKR_OK) return rv;
  CK_ULONG length = randomLength;
  // One byte more, so that an empty request still reads into a buffer.
  std::vector<u8> copy(randomLength + 1);
  // The bytes go through a local copy, so the caller's buffer changes only when exactly the
  // requested number has arrived. ReadOut accepts shorter items, hence the separate length check.
  if (r.ReadOut(CKR_OK, copy.data(), &length) != CKR_OK || length != randomLength) return CKR_FUNCTION_FAILED;
  if (length) std::memcpy(random, copy.data(), length);
  // The copy holds the same random bytes as the result, which may become key material, so it is
  // wiped before the vector frees it.
  SecureWipe(copy.data(), static_cast<u32>(copy.size()));
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void*) {
  // Only polling is forwarded; a blocking wait is refused here, without a call to the server.
  if (!(flags & CKF_DONT_BLOCK)) return CKR_FUNCTION_NOT_SUPPORTED;
  CRequest r(this);
  r.U32(flags);
  return r.ReadHandle(r.Send(pkcs11call::kWaitForSlotEvent), slot);
}

CK_RV CSerializePKCS11::C_HasNewEvent(u32* counter) {
  if (!counter) return CKR_ARGUMENTS_BAD;
  CRequest r(this);
  // The counter goes both ways: the caller's last known value is sent and the reply replaces it.
  r.U32(*counter);
  return r.ReadHandle(r.Send(pkcs11call::kHasNewEvent), counter);
}

CK_RV CSerializePKCS11::C_UnlockPIN(CK_SESSION_HANDLE session, u8* first, CK_ULONG firstLength, u8* second,
                                    CK_ULONG secondLength) {
  CRequest r(this);
  r.U32(session);
  r.Blob(first, firstLength);
  r.Blob(second, secondLength);
  return r.Send(pkcs11call::kUnlockPIN);
}

CK_RV CSerializePKCS11::C_AddExternalSlot(const void*, u32*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSerializePKCS11::C_RemoveExternalSlot(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Answered locally: a function pointer of this process means nothing to a server in another one.
CK_RV CSerializePKCS11::C_SetTraceCallback(TraceOutputCallback) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CSerializePKCS11::C_SetTokenTimeout(CK_SLOT_ID slotId, u32 value) {
  CRequest r(this);
  r.U32(slotId);
  r.U32(value);
  return r.Send(pkcs11call::kSetTokenTimeout);
}

CK_RV CSerializePKCS11::C_SetVariable(const char* name, const char* value) {
  CRequest r(this);
  // Name and value are both required; if either is null, nothing is sent and the result is
  // CKR_FUNCTION_FAILED.
  r.Text(name);
  r.Text(value);
  return r.Send(pkcs11call::kSetVariable);
}

// This machine's description in front of the text, once per hop.
void CSerializePKCS11::PrependSystemInfo(char* text, u32 size) {
  char info[256] = {};
  // Without a description the text stays as it is; the caller does not learn of it, since this
  // step is an optional addition.
  if (!HelperBuildSystemInfo(info, sizeof info)) return;
  const u32 infoLength = StrLength(info);
  // The text already starts with this machine's description, so it is not added again.
  if (std::strncmp(text, info, infoLength) == 0) return;
  const u32 textLength = StrLength(text);
  // Needs room for the description, the separator, the text and the terminator. With 40 and 60
  // characters the sum is 101, so size must be at least 102; otherwise the text is left without
  // the addition.
  if (static_cast<u64>(infoLength) + 1 + textLength >= size) return;
  // The text moves first, with its terminator, and frees the front for the description. The two
  // areas may overlap, which memcpy does not allow.
  std::memmove(text + infoLength + 1, text, textLength + 1);
  std::memcpy(text, info, infoLength);
  text[infoLength] = '|';
}

CK_RV CSerializePKCS11::C_GetVariable(const char* name, char* buffer, u32 size) {
  CRequest r(this);
  r.Text(name);
  const CK_RV rv = r.Send(pkcs11call::kGetVariable);
  if (rv != CKR_OK) return rv;
  char* value = nullptr;
  if (!r.ReadText(&value) || !value) return CKR_FUNCTION_FAILED;
  const u32 length = StrLength(value);
  // The terminator needs a place too: a value of 9 characters asks for a size of 10. A null buffer
  // gets the same code, and the needed size is not reported.
  if (!buffer || length >= size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value, length + 1);
  if (name && std::strcmp(name, kSystemInfoName) == 0) PrependSystemInfo(buffer, size);
  return CKR_OK;
}

CK_RV CSerializePKCS11::C_ApplicationTrace(const char* source, const char* text) {
  TraceMessage("%s - %s", source, text);
  CRequest r(this);
  // Text refuses null pointers, so a missing part is sent as an empty string and the rest of the
  // message still arrives.
  r.Text(source ? source : "");
  r.Text(text ? text : "");
  return r.Send(pkcs11call::kApplicationTrace);
}

CK_RV CSerializePKCS11::PingPong(u8* block, CK_ULONG* length) {
  CRequest r(this);
  // The length is the room in block on the way out and the size of the reply on return; a larger
  // reply is refused by ReadOut.
  r.Out(block, length);
  return r.ReadOut(r.Send(pkcs11call::kPingPong), block, length);
}

namespace {

// Reads a little-endian number at any alignment: the bytes 0B 01 00 00 give 0x10B.
u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

bool CarriesPins(u32 call) {
  return call == pkcs11call::kLogin || call == pkcs11call::kInitPIN || call == pkcs11call::kSetPIN ||
         call == pkcs11call::kInitToken;
}

// Walks the items to their end; with mask set it overwrites the values
// that may hold a PIN. False when the items do not fill the bytes exactly.
bool WalkItems(u8* items, u32 length, bool mask) {
  u32 at = 0;
  while (at < length) {
    // A remainder too short for an item head means that the start was guessed wrong or the data is
    // cut off.
    if (length - at < kItemHeadSize) return false;
    const u8 tag = items[at];
    const u32 size = Le32(items + at + 1);
    at += kItemHeadSize;
    // An absent item consists of its head alone; its length field describes a size, not bytes that
    // follow, so nothing is skipped.
    if ((size & kAbsentMark) == kAbsentMark) continue;
    // Compared with what remains rather than by adding to at, which could wrap for a huge size.
    if (size > length - at) return false;
    // Numbers and item heads stay readable in the dump; byte and text values are replaced over
    // their full length, so the layout does not change.
    if (mask && (tag == kTagBlob || tag == kTagAnsi || tag == kTagWide)) std::memset(items + at, '*', size);
    at += size;
  }
  return true;
}

}  // namespace

void SerializePkcs11MaskPins(u8* bytes, u32 length) {
  // Too short to hold a header, and so any items: left as it is.
  if (!bytes || length < kPlainHeaderSize) return;
  u32 start = 0;
  // A frame may start with its length in big-endian order, unlike the numbers inside it. In 104
  // bytes a prefix of 00 00 00 64 says 100, which is the total minus 4, so the message starts at
  // offset 4.
  const u32 prefix = static_cast<u32>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  if (length >= 4 + kPlainHeaderSize && prefix == length - 4) start = 4;
  // The header begins with the call number. Messages of other calls are left readable.
  if (!CarriesPins(Le32(bytes + start))) return;
  // The bytes do not say which header they carry, so both sizes are tried, the connection header
  // first.
  for (const u32 header : {kConnectionHeaderSize, kPlainHeaderSize}) {
    if (length - start < header) continue;
    if (header == kConnectionHeaderSize && bytes[start + 4 + kConnectionIdLength] != 0) continue;
    u8* items = bytes + start + header;
    const u32 size = length - start - header;
    // The first walk changes nothing and proves that the items fill the rest exactly. Masking
    // right away could overwrite parts of the message from a wrong start and spoil the second
    // guess.
    if (WalkItems(items, size, false)) {
      WalkItems(items, size, true);
      return;
    }
  }
  // Neither layout fits, so everything behind the smaller header is masked rather than risk
  // showing a PIN. The subtraction cannot wrap: start is 4 only when a plain header still fits
  // behind the prefix.
  std::memset(bytes + start + kPlainHeaderSize, '*', length - start - kPlainHeaderSize);
}
