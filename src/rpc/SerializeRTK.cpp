// CSerializeRTK: the client calls, the Read cache and the serving handlers.
#include "rpc/SerializeRTK.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/CallTrace.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/NameTables.h"
#include "rpc/SerializeCallBuffer.h"

namespace {

// Carries ten remote-token operations between processes, with both ends in one class. A client
// method packs its arguments into a CRtkBuffer, sends them through Call and unpacks the reply from
// the same buffer, whose used count is the request length going in and the reply length coming
// out. On the serving side ReceiveCommand picks a handler by call number; the handler unpacks the
// items, runs the operation on local_ or else on table_, and writes the reply over the request.
// Read results stay in a linked list until Connect, Disconnect or Unload. Without local_ or table_
// the handlers fail.
constexpr u32 kCallBase = 0x800;
constexpr u32 kCallGroupRtk = 5;
// Indexed by function number minus one, so the order must follow the rtkcall constants: 0x804
// gives index 3, "Read".
constexpr const char* kCallNames[] = {"Connect", "Disconnect", "Update", "Read",    "Open",
                                      "Close",   "Status",     "Sign",   "Decrypt", "DeriveKey"};

// The low byte is the function and the rest must equal the base: 0x80A passes as function 10,
// while 0x80B and 0x901 do not. Both name and handler lookups index their tables on the strength
// of this test.
bool IsRtkFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 10;
}

using CRtkBuffer = CSerializeCallBuffer;

// A byte reply into the caller's buffer: never more than it holds.
CK_RV CopyReply(const u8* bytes, u32 length, u8* output, u32* outputLength) {
  // A short buffer gets the needed length and no bytes: a 256-byte reply into 128 bytes sets
  // *outputLength to 256 and leaves output untouched.
  if (length > *outputLength) {
    *outputLength = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty reply may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length) std::memcpy(output, bytes, length);
  *outputLength = length;
  return CKR_OK;
}

}  // namespace

CSerializeRTK::CSerializeRTK() { SetIdentity("RTK", kCallBase, true, false); }

// Virtual calls no longer reach a derived class from here, so the destructor does the same two
// steps as Unload by name. Clearing the cache a second time is harmless, as the list is then
// empty.
CSerializeRTK::~CSerializeRTK() {
  ClearReadCache();
  CSerialize::Unload();
}

// The table is stored just after the base has initialized, so a failed start leaves table_ as it
// was. The caller keeps ownership and must keep the table alive while commands are served.
bool CSerializeRTK::InitializeWithTable(CConfig* config, bool server, bool noTransport,
                                        const RtkFunctionList* table) {
  if (!Initialize(config, server, noTransport)) return false;
  table_ = table;
  return true;
}

// A null pointer is stored as well and takes the local object away, after which the handlers fall
// back to table_; the result then is false.
bool CSerializeRTK::SetLocalWrapper(CRemoteTokenOperations* local) {
  local_ = local;
  return local != nullptr;
}

void CSerializeRTK::Unload() {
  ClearReadCache();
  CSerialize::Unload();
}

const char* CSerializeRTK::GetCallName(u32 callNumber) {
  if (IsRtkFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  if ((callNumber & 0xFF) == kSerializeStatus) return "Status";
  return CSerialize::GetCallName(callNumber);
}

// Lets through the ten RTK functions and the base class's hello, goodbye and status calls, the
// latter just under base 0x800. Any other number fails here, before anything is sent or traced.
// The client methods all send through this, so each call leaves one trace entry before and one
// after, the second with its result.
u32 CSerializeRTK::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  const u32 function = callNumber & 0xFF;
  const bool own =
      function == kSerializeHello || function == kSerializeGoodbye || function == kSerializeStatus;
  if (!IsRtkFunction(callNumber) && !(own && (callNumber & 0xFFFFFF00) == kCallBase))
    return CKR_FUNCTION_FAILED;
  const char* name = GetCallName(callNumber);
  TraceCall(kCallGroupRtk, "RTK", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  TraceCall(kCallGroupRtk, "RTK", name, Pkcs11ReturnCodeName(result));
  return result;
}

// ---- the Read cache ----

void CSerializeRTK::ClearReadCache() {
  while (readCache_) {
    // The link is read before the entry is freed, as it is gone afterwards.
    RtkReadCacheEntry* next = readCache_->next;
    std::free(readCache_->name);
    if (readCache_->value) {
      // Values are wiped before their memory goes back to the heap, so that what was read does not
      // linger there. The length has to be taken first, while the text is still whole.
      SecureWipe(readCache_->value, StrLength(readCache_->value));
      std::free(readCache_->value);
    }
    std::free(readCache_);
    readCache_ = next;
  }
}

// Names match without regard to case, so "Label" and "LABEL" share one entry. A null name never
// matches.
const RtkReadCacheEntry* CSerializeRTK::FindCached(const char* name) const {
  if (!name) return nullptr;
  for (const RtkReadCacheEntry* e = readCache_; e; e = e->next)
    if (StrCompareNoCase(e->name, name) == 0) return e;
  return nullptr;
}

// Takes its own copies of both texts, so the caller keeps what it passed. A null name or one
// already present counts as done and changes nothing: the first value stored for a name stays
// until the cache is cleared.
bool CSerializeRTK::AddCached(const char* name, const char* value) {
  if (!name || FindCached(name)) return true;
  auto* entry = static_cast<RtkReadCacheEntry*>(std::calloc(1, sizeof(RtkReadCacheEntry)));
  if (!entry) return false;
  entry->name = StrDuplicate(name);
  entry->value = value ? StrDuplicate(value) : nullptr;
  // A null value is a valid entry, so just a failed copy of a non-null value counts as an error.
  // Freeing a null pointer does nothing, which lets one path undo either partial failure.
  if (!entry->name || (value && !entry->value)) {
    std::free(entry->name);
    std::free(entry->value);
    std::free(entry);
    return false;
  }
  // The entry is linked in at the head once it is complete, so a failure above never leaves a
  // half-built entry in the list.
  entry->next = readCache_;
  readCache_ = entry;
  return true;
}

u32 CSerializeRTK::CountReadCache() const {
  u32 n = 0;
  for (const RtkReadCacheEntry* e = readCache_; e; e = e->next) ++n;
  return n;
}

// ---- client ----

CK_RV CSerializeRTK::Connect() {
  // Values cached from an earlier connection must not answer reads on the new one, so the cache
  // goes before the call, whether or not the call then succeeds.
  ClearReadCache();
  CRtkBuffer b(this);
  if (!b.data()) return CKR_FUNCTION_FAILED;
  return Call(rtkcall::kConnect, b.data(), &b.used, b.capacity(), 0);
}

// The cache is dropped even when the buffer is missing or the call fails, so no later Read is
// answered from the ended session.
CK_RV CSerializeRTK::Disconnect() {
  CRtkBuffer b(this);
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (b.data()) rv = Call(rtkcall::kDisconnect, b.data(), &b.used, b.capacity(), 0);
  ClearReadCache();
  return rv;
}

// *value goes both ways: it is sent with the request and replaced by the reply. Both outputs are
// written together, after both reply items have been read, so a failure leaves the caller's
// variables as they were. The caller owns the returned text.
CK_RV CSerializeRTK::Update(u32* value, char** text) {
  if (!value || !text) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(this);
  if (!b.data() || !PutU32Tag3(*value, b.data(), &b.used, b.capacity())) return CKR_FUNCTION_FAILED;
  CK_RV rv = Call(rtkcall::kUpdate, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  u32 newValue = 0;
  char* newText = nullptr;
  if (!GetU32Tag3(&newValue, b.data(), b.used) || !GetAnsiDup(&newText, b.data(), b.used))
    return CKR_FUNCTION_FAILED;
  *value = newValue;
  *text = newText;
  return CKR_OK;
}

// Answers from the cache when it can and otherwise asks the server and remembers a successful
// reply. A change on the serving side is therefore not seen for a cached name until Connect,
// Disconnect or Unload clears the list.
CK_RV CSerializeRTK::Read(const char* name, char** text) {
  if (!text) return CKR_FUNCTION_FAILED;
  if (const RtkReadCacheEntry* hit = FindCached(name)) {
    // The caller gets a copy it can free without harming the cache. An entry with a null value
    // returns null text and CKR_OK, so a null here does not mean failure.
    char* copy = hit->value ? StrDuplicate(hit->value) : nullptr;
    if (hit->value && !copy) return CKR_HOST_MEMORY;
    *text = copy;
    return CKR_OK;
  }
  CRtkBuffer b(this);
  if (!b.data() || !PutString(name, b.data(), &b.used, b.capacity())) return CKR_FUNCTION_FAILED;
  const CK_RV rv = Call(rtkcall::kRead, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  char* value = nullptr;
  if (!GetAnsiDup(&value, b.data(), b.used)) return CKR_FUNCTION_FAILED;
  // The result is ignored on purpose: if the entry cannot be stored, the value still goes to the
  // caller and the next Read asks the server again.
  AddCached(name, value);
  *text = value;
  return CKR_OK;
}

// The items go in the order value, name, the same order in which ServeOpen takes them out.
CK_RV CSerializeRTK::Open(u32 value, const char* name, u32* handle) {
  if (!handle) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(this);
  if (!b.data() || !PutU32Tag3(value, b.data(), &b.used, b.capacity()) ||
      !PutString(name, b.data(), &b.used, b.capacity()))
    return CKR_FUNCTION_FAILED;
  const CK_RV rv = Call(rtkcall::kOpen, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  return GetU32Tag3(handle, b.data(), b.used) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CSerializeRTK::Close(u32 handle, u32* value) {
  if (!value) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(this);
  if (!b.data() || !PutU32Tag3(handle, b.data(), &b.used, b.capacity())) return CKR_FUNCTION_FAILED;
  const CK_RV rv = Call(rtkcall::kClose, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  return GetU32Tag3(value, b.data(), b.used) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The two results go into locals first, so the caller sees either both or neither. The flag is
// turned from bool into exactly 0 or 1.
CK_RV CSerializeRTK::Status(u32 handle, u32* value, CK_BBOOL* flag) {
  if (!value || !flag) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(this);
  if (!b.data() || !PutU32Tag3(handle, b.data(), &b.used, b.capacity())) return CKR_FUNCTION_FAILED;
  const CK_RV rv = Call(rtkcall::kStatus, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  u32 newValue = 0;
  bool newFlag = false;
  if (!GetU32Tag3(&newValue, b.data(), b.used) || !GetBool(&newFlag, b.data(), b.used))
    return CKR_FUNCTION_FAILED;
  *value = newValue;
  *flag = newFlag ? 1 : 0;
  return CKR_OK;
}

namespace {

// Sign and Decrypt share their items: key name, mechanism, data.
CK_RV KeyDataCall(CSerializeRTK* owner, u32 call, const char* keyName, CK_MECHANISM* mechanism,
                  const u8* data, u32 length, u8* output, u32* outputLength) {
  // Output must not be null, so the length cannot be asked for with a null buffer as in plain
  // PKCS#11. Null data is accepted just with length 0.
  if (!mechanism || !output || !outputLength || (!data && length)) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(owner);
  if (!b.data() || !owner->PutString(keyName, b.data(), &b.used, b.capacity()) ||
      !owner->PutMechanism(mechanism, b.data(), &b.used, b.capacity()) ||
      !owner->PutBlob(data, length, b.data(), &b.used, b.capacity()))
    return CKR_FUNCTION_FAILED;
  // The request does not say how much room the caller has. When the reply turns out too long for
  // it, the operation has already run on the server, and a second try with a larger buffer runs it
  // again.
  const CK_RV rv = owner->Call(call, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  u8* reply = nullptr;
  u32 replyLength = 0;
  // A null reply is allowed when its length is 0; a null one that claims bytes would be read by
  // CopyReply, so it is refused.
  if (!owner->GetBlobRef(&reply, &replyLength, b.data(), b.used) || (!reply && replyLength))
    return CKR_FUNCTION_FAILED;
  return CopyReply(reply, replyLength, output, outputLength);
}

}  // namespace

CK_RV CSerializeRTK::Sign(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length,
                          u8* output, u32* outputLength) {
  return KeyDataCall(this, rtkcall::kSign, keyName, mechanism, data, length, output, outputLength);
}

CK_RV CSerializeRTK::Decrypt(const char* keyName, CK_MECHANISM* mechanism, const u8* data, u32 length,
                             u8* output, u32* outputLength) {
  return KeyDataCall(this, rtkcall::kDecrypt, keyName, mechanism, data, length, output, outputLength);
}

// Unlike Sign and Decrypt, this sends the caller's room along as the wanted length, since
// ServeDeriveKey sizes its output by it. *outputLength must therefore be set before the call.
CK_RV CSerializeRTK::DeriveKey(const char* keyName, CK_MECHANISM* mechanism, u8* output, u32* outputLength) {
  if (!mechanism || !output || !outputLength) return CKR_FUNCTION_FAILED;
  CRtkBuffer b(this);
  if (!b.data() || !PutString(keyName, b.data(), &b.used, b.capacity()) ||
      !PutMechanism(mechanism, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag3(*outputLength, b.data(), &b.used, b.capacity()))
    return CKR_FUNCTION_FAILED;
  const CK_RV rv = Call(rtkcall::kDeriveKey, b.data(), &b.used, b.capacity(), 0);
  if (rv != CKR_OK) return rv;
  u8* reply = nullptr;
  u32 replyLength = 0;
  if (!GetBlobRef(&reply, &replyLength, b.data(), b.used) || (!reply && replyLength))
    return CKR_FUNCTION_FAILED;
  return CopyReply(reply, replyLength, output, outputLength);
}

// ---- server ----

u32 CSerializeRTK::ReceiveCommand(u32 callNumber, void* /*connection*/, u8* items, u32 itemsLength,
                                  u32* replyLength) {
  // Checked before the lock is taken, so this exit has nothing to release. Below, each exit has to
  // unlock, and just when LockCall reported that it took the lock.
  if (!replyLength) return CKR_FUNCTION_FAILED;
  const bool locked = LockCall();
  if (!IsRtkFunction(callNumber)) {
    *replyLength = 0;
    if (locked) UnlockCall();
    return CKR_FUNCTION_FAILED;
  }
  const char* name = GetCallName(callNumber);
  TraceMessage("SerializeRTK - Receive command '%s' ...", name);
  using Handler = CK_RV (CSerializeRTK::*)(u8*, u32, u32*);
  // The order must match the call numbers: 0x801 picks entry 0, ServeConnect, and 0x80A entry 9,
  // ServeDeriveKey. The handlers are virtual, so an override in a derived class is what runs.
  static constexpr Handler kHandlers[] = {&CSerializeRTK::ServeConnect, &CSerializeRTK::ServeDisconnect,
                                          &CSerializeRTK::ServeUpdate,  &CSerializeRTK::ServeRead,
                                          &CSerializeRTK::ServeOpen,    &CSerializeRTK::ServeClose,
                                          &CSerializeRTK::ServeStatus,  &CSerializeRTK::ServeSign,
                                          &CSerializeRTK::ServeDecrypt, &CSerializeRTK::ServeDeriveKey};
  // Kept aside because the handlers overwrite *replyLength, which is the capacity on entry and the
  // reply's length on return.
  const u32 capacity = *replyLength;
  CK_RV result = (this->*kHandlers[(callNumber & 0xFF) - 1])(items, itemsLength, replyLength);
  // Nothing but a success carries reply items.
  if (result != CKR_OK || *replyLength > capacity) {
    // A handler that reports success with more bytes than fit is turned into a failure, so the
    // caller is not told to send past the buffer.
    if (result == CKR_OK) result = CKR_FUNCTION_FAILED;
    *replyLength = 0;
  }
  TraceMessage("SerializeRTK - Receive command '%s' ... %s", name, Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

CK_RV CSerializeRTK::ServeConnect(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  // The local object wins when both targets are set. A table entry may be null, which ends in the
  // same failure as having no target; the other handlers choose the same way.
  if (local_) return local_->Connect();
  if (table_ && table_->Connect) return table_->Connect();
  return CKR_FUNCTION_FAILED;
}

CK_RV CSerializeRTK::ServeDisconnect(u8*, u32, u32* replyLength) {
  *replyLength = 0;
  if (local_) return local_->Disconnect();
  if (table_ && table_->Disconnect) return table_->Disconnect();
  return CKR_FUNCTION_FAILED;
}

CK_RV CSerializeRTK::ServeUpdate(u8* items, u32 length, u32* replyLength) {
  // The reply is written over the request in the same buffer, so the value is read into a local
  // first and the capacity saved before *replyLength becomes the running reply length.
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 value = 0;
  if (!GetU32Tag3(&value, items, length)) return CKR_FUNCTION_FAILED;
  char* text = nullptr;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Update(&value, &text);
  else if (table_ && table_->Update)
    rv = table_->Update(&value, &text);
  // If the value fits but the text does not, the length goes back to 0 so that half a reply is not
  // left counted.
  if (rv == CKR_OK &&
      (!PutU32Tag3(value, items, replyLength, capacity) || !PutString(text, items, replyLength, capacity))) {
    *replyLength = 0;
    rv = CKR_FUNCTION_FAILED;
  }
  std::free(text);
  return rv;
}

CK_RV CSerializeRTK::ServeRead(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* name = nullptr;
  // The name is read in place and lies in the buffer the reply will overwrite, so it can be used
  // just until the first Put below.
  if (!GetAnsiRef(&name, items, length)) return CKR_FUNCTION_FAILED;
  char* text = nullptr;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Read(name, &text);
  else if (table_ && table_->Read)
    rv = table_->Read(name, &text);
  if (rv == CKR_OK && !PutString(text, items, replyLength, capacity)) {
    *replyLength = 0;
    rv = CKR_FUNCTION_FAILED;
  }
  // The text belongs to this handler, also when the operation failed but still set it. It is wiped
  // because it is now in the reply or no longer wanted.
  if (text) {
    SecureWipe(text, StrLength(text));
    std::free(text);
  }
  return rv;
}

CK_RV CSerializeRTK::ServeOpen(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 value = 0;
  char* name = nullptr;
  if (!GetU32Tag3(&value, items, length) || !GetAnsiRef(&name, items, length)) return CKR_FUNCTION_FAILED;
  u32 handle = 0;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Open(value, name, &handle);
  else if (table_ && table_->Open)
    rv = table_->Open(value, name, &handle);
  // The single reply item needs no reset of the length on failure here: ReceiveCommand sets it to
  // 0 for every result other than CKR_OK.
  if (rv == CKR_OK && !PutU32Tag3(handle, items, replyLength, capacity)) rv = CKR_FUNCTION_FAILED;
  return rv;
}

CK_RV CSerializeRTK::ServeClose(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 handle = 0;
  if (!GetU32Tag3(&handle, items, length)) return CKR_FUNCTION_FAILED;
  u32 value = 0;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Close(handle, &value);
  else if (table_ && table_->Close)
    rv = table_->Close(handle, &value);
  if (rv == CKR_OK && !PutU32Tag3(value, items, replyLength, capacity)) rv = CKR_FUNCTION_FAILED;
  return rv;
}

// The flag starts at 0 and any nonzero value from the target is sent as true. Both items must fit
// or the reply is emptied.
CK_RV CSerializeRTK::ServeStatus(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 handle = 0;
  if (!GetU32Tag3(&handle, items, length)) return CKR_FUNCTION_FAILED;
  u32 value = 0;
  CK_BBOOL flag = 0;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Status(handle, &value, &flag);
  else if (table_ && table_->Status)
    rv = table_->Status(handle, &value, &flag);
  if (rv == CKR_OK && (!PutU32Tag3(value, items, replyLength, capacity) ||
                       !PutBool(flag != 0, items, replyLength, capacity))) {
    *replyLength = 0;
    rv = CKR_FUNCTION_FAILED;
  }
  return rv;
}

namespace {

// The request of Sign and Decrypt, read in place.
struct KeyDataRequest {
  // Key name and data point into the request items, so they hold until the reply is written over
  // them and must not be freed.
  char* keyName = nullptr;
  CK_MECHANISM mechanism{};
  u8* data = nullptr;
  u32 length = 0;
};

}  // namespace

CK_RV CSerializeRTK::ServeSign(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  KeyDataRequest r;
  if (!GetAnsiRef(&r.keyName, items, length) || !GetMechanism(&r.mechanism, items, length) ||
      !GetBlobItem(&r.length, &r.data, items, length) || (!r.data && r.length))
    return CKR_FUNCTION_FAILED;
  u8 output[kRtkOutputSize];
  // Goes in as the room and comes back as the length used. With 512 bytes, a signature from a
  // 4096-bit RSA key (4096 / 8 = 512) just fits; the target has to refuse anything longer.
  u32 outputLength = sizeof output;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Sign(r.keyName, &r.mechanism, r.data, r.length, output, &outputLength);
  else if (table_ && table_->Sign)
    rv = table_->Sign(r.keyName, &r.mechanism, r.data, r.length, output, &outputLength);
  if (rv == CKR_OK &&
      (outputLength > sizeof output || !PutBlob(output, outputLength, items, replyLength, capacity)))
    rv = CKR_FUNCTION_FAILED;
  // Runs on failure too, as the target may have written part of a result. The early return above
  // comes before anything is in the array.
  SecureWipe(output, sizeof output);
  return rv;
}

CK_RV CSerializeRTK::ServeDecrypt(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  KeyDataRequest r;
  if (!GetAnsiRef(&r.keyName, items, length) || !GetMechanism(&r.mechanism, items, length) ||
      !GetBlobItem(&r.length, &r.data, items, length) || (!r.data && r.length))
    return CKR_FUNCTION_FAILED;
  u8 output[kRtkOutputSize];
  u32 outputLength = sizeof output;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->Decrypt(r.keyName, &r.mechanism, r.data, r.length, output, &outputLength);
  else if (table_ && table_->Decrypt)
    rv = table_->Decrypt(r.keyName, &r.mechanism, r.data, r.length, output, &outputLength);
  if (rv == CKR_OK &&
      (outputLength > sizeof output || !PutBlob(output, outputLength, items, replyLength, capacity)))
    rv = CKR_FUNCTION_FAILED;
  // The whole array is wiped, not just outputLength bytes, because that count comes from the
  // target and says nothing about what else was written. The decrypted bytes then remain just in
  // the reply.
  SecureWipe(output, sizeof output);
  return rv;
}

CK_RV CSerializeRTK::ServeDeriveKey(u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* keyName = nullptr;
  CK_MECHANISM mechanism{};
  u32 wanted = 0;
  if (!GetAnsiRef(&keyName, items, length) || !GetMechanism(&mechanism, items, length) ||
      !GetU32Tag3(&wanted, items, length))
    return CKR_FUNCTION_FAILED;
  // No more than a reply can carry.
  if (wanted > capacity) return CKR_FUNCTION_FAILED;
  // A wanted length of 0 still allocates one byte, so the target gets a valid pointer. The array
  // starts zeroed, so bytes the target leaves unset do not carry old heap contents into the reply.
  std::unique_ptr<u8[]> output(new (std::nothrow) u8[wanted ? wanted : 1]());
  if (!output) return CKR_HOST_MEMORY;
  u32 outputLength = wanted;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (local_)
    rv = local_->DeriveKey(keyName, &mechanism, output.get(), &outputLength);
  else if (table_ && table_->DeriveKey)
    rv = table_->DeriveKey(keyName, &mechanism, output.get(), &outputLength);
  if (rv == CKR_OK &&
      (outputLength > wanted || !PutBlob(output.get(), outputLength, items, replyLength, capacity)))
    rv = CKR_FUNCTION_FAILED;
  // Has to come before the return, where the unique_ptr frees the array.
  SecureWipe(output.get(), wanted);
  return rv;
}
