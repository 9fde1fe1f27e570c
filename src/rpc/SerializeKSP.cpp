// CSerializeKSP, client side and the packed forms both ends use.
#include "rpc/SerializeKSP.h"

#include <cstdlib>
#include <cstring>

#include "core/CallTrace.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeCallBuffer.h"
#include "system/OsError.h"

namespace {

// Turns each KSP operation into a request in a call buffer, sends it through Call and decodes the
// reply from the same buffer. Most operations check their result pointers, pack any padding or
// parameter list, then hand Exchange one function that writes the arguments and one that reads the
// reply. The Pack and Unpack methods define the byte layouts and work in pairs, so a change to one
// side needs the same change in the other. What an Unpack method returns is one allocation whose
// pointers lead into itself, so a single free releases it.
constexpr u32 kCallBase = 0x700;
constexpr u32 kCallGroupKsp = 14;
// Packed forms larger than an absent item can describe are refused.
constexpr u32 kPackedLimit = 0x00FFFFFF;

// Indexed by function number minus one, so the order must follow the call numbers. The 26 entries
// match the upper bound 0x1A in IsKspFunction; a new call needs both changed.
constexpr const char* kCallNames[] = {
    "OpenProvider",   "OpenKey",        "CreatePersistedKey", "GetProviderProperty", "GetKeyProperty",
    "SetProviderProperty", "SetKeyProperty", "FinalizeKey",   "DeleteKey",           "FreeProvider",
    "FreeKey",        "FreeBuffer",     "Encrypt",            "Decrypt",             "IsAlgSupported",
    "EnumAlgorithms", "EnumKeys",       "ImportKey",          "ExportKey",           "SignHash",
    "VerifySignature", "PromptUser",    "NotifyChangeKey",    "SecretAgreement",     "DeriveKey",
    "FreeSecret"};

// Accepts 0x701 to 0x71A. 0x700 and 0x71B fail, which keeps the index in GetCallName inside
// kCallNames.
bool IsKspFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 0x1A;
}

// Low byte first. The top byte is widened to u32 before its shift, because a value of 0x80 or more
// would otherwise be shifted into the sign bit of an int.
u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
void WriteLe32(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// Bytes of a wide text with its terminator.
u64 WideBytes(const char16_t* text) { return 2ull * (static_cast<u64>(WStrLength(text)) + 1); }

// The bytes of the wide text that ends first in data (terminator
// included, at an even offset); 0 when there is none.
u32 WideIn(const u8* data, u32 length) {
  // Steps by whole characters, so two zero bytes that belong to neighbouring characters do not
  // count: 41 00 00 42 has zeros at offsets 1 and 2 but no terminator. An odd last byte is never
  // read.
  for (u32 i = 0; i + 1 < length; i += 2)
    if (data[i] == 0 && data[i + 1] == 0) return i + 2;
  // Zero cannot be mistaken for a found text, since even an empty one takes two bytes for its
  // terminator.
  return 0;
}

using CCallBuffer = CSerializeCallBuffer;

// A packed request form, freed after the call.
struct CPacked {
  // Stays null when there was nothing to pack; the request then carries an item of length 0.
  u8* data = nullptr;
  u32 length = 0;
  // Runs on every way out of an operation, including a failed pack or send. The bytes are wiped
  // before the free because they are copies of the caller's labels and parameters.
  ~CPacked() {
    if (data) {
      SecureWipe(data, length);
      KspFree(data);
    }
  }
};

// Handles travel as 32 bits. Those that ReadHandle delivered were widened from a u32, so cutting
// them back loses nothing.
u32 Low(KspHandle handle) { return static_cast<u32>(handle); }

// The shared path of the operations that already hold a provider handle. That handle goes first,
// put appends the other arguments, and get runs only when the call returned 0. If put fails,
// nothing is sent.
template <typename Put, typename Get>
u32 Exchange(CSerializeKSP* s, u32 call, KspHandle provider, Put put, Get get) {
  CCallBuffer b(s);
  if (!b.data()) return kKspFail;
  if (!s->PutU32Tag1(Low(provider), b.data(), &b.used, b.capacity()) || !put(b)) return kKspFail;
  // Request and reply share the buffer: used goes in as the request's length, and the readers take
  // it afterwards as the length of the reply.
  u32 status = s->Call(call, b.data(), &b.used, b.capacity(), 0);
  // A reply that cannot be decoded becomes kKspFail although the call itself reported success, so
  // kKspFail does not prove that the other side did nothing.
  if (status == 0 && !get(b)) status = kKspFail;
  return status;
}

// For calls whose whole answer is the status.
bool NoReply(CCallBuffer&) { return true; }

// Writes the caller's handle only after the value was read, so a failed read leaves it as it was.
bool ReadHandle(CSerialize* s, CCallBuffer& b, KspHandle* handle) {
  u32 value = 0;
  if (!handle || !s->GetU32Tag1(&value, b.data(), b.used)) return false;
  *handle = value;
  return true;
}

// The reply's bytes into the caller's buffer (never beyond its capacity),
// the result length from the reply.
bool ReadOutput(CSerialize* s, CCallBuffer& b, u8* output, u32 capacity, u32* result) {
  // Both stay at null and 0 until the reply's blob is found; p then refers to the bytes that are
  // copied out below.
  u8* p = nullptr;
  u32 n = 0;
  if (!s->GetBlobRef(&p, &n, b.data(), b.used)) return false;
  // Without bytes in the reply or without an output buffer only the length is reported. That is
  // how a size query works, and why the capacity check applies to real copies alone: a null output
  // may learn that 256 bytes are needed.
  if (p && output) {
    // Refuses instead of truncating. With capacity 16 and a reply of 32 bytes nothing is copied
    // and the result length is not updated.
    if (n > capacity) return false;
    if (n) std::memcpy(output, p, n);
  }
  *result = n;
  return true;
}

}  // namespace

CSerializeKSP::CSerializeKSP() { SetIdentity("KSP", kCallBase, true, true); }

CSerializeKSP::~CSerializeKSP() {
  // Only the pointer is dropped; the table itself is not freed here.
  table_ = nullptr;
  CSerialize::Unload();
}

// The table is kept by pointer and not copied, so it has to stay valid while this object uses it.
// When the base initialization fails, the previous pointer is left in place.
bool CSerializeKSP::InitializeProvider(CConfig* config, bool server, bool noTransport,
                                       const KspFunctionTable* table) {
  if (!Initialize(config, server, noTransport)) return false;
  table_ = table;
  return true;
}

const char* CSerializeKSP::GetCallName(u32 callNumber) {
  // Function numbers start at 1: 0x701 gives index 0, OpenProvider, and 0x71A gives index 25,
  // FreeSecret.
  if (IsKspFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  // Compares the low byte only, so a status call is recognized under any call base.
  if ((callNumber & 0xFF) == kSerializeStatus) return "Status";
  return CSerialize::GetCallName(callNumber);
}

// Wraps the base call in a trace line before and after, the second with the text of the result.
// Every operation that sends goes through here, which makes it the one place for work common to
// all calls.
u32 CSerializeKSP::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  const char* name = GetCallName(callNumber);
  TraceCall(kCallGroupKsp, "KSP", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  TraceCall(kCallGroupKsp, "KSP", name, OsGetErrorText(result));
  // FreeProvider is the one call whose result is not handed to CheckRemoteServer; the others pass
  // theirs on whether they succeeded or not.
  if (callNumber != kspcall::kFreeProvider) CheckRemoteServer(callNumber, result);
  return result;
}

void CSerializeKSP::IdleCheck() {
  const bool locked = LockCall();
  if (server_) RemoveIdleConnections();
  // Unlocks only what was locked above, and does so before the base class runs its own idle work.
  if (locked) UnlockCall();
  CSerialize::IdleCheck();
}

// ---- packed forms ----

namespace {

// Builds the terminated name followed directly by the tail, with no length field between them: the
// reader finds the terminator and takes the rest as the tail. With zeros set only the tail's
// length matters, nothing is copied into it, and tail may be null.
bool PackNameAndTail(const char16_t* name, const u8* tail, u32 tailLength, bool zeros, u8** packed,
                     u32* length) {
  const u64 nameBytes = WideBytes(name);
  // Added in 64 bits so that a huge tail length cannot wrap around before it is compared with the
  // limit.
  const u64 total = nameBytes + tailLength;
  if (total > kPackedLimit) return false;
  u8* p = static_cast<u8*>(KspAllocate(static_cast<u32>(total)));
  if (!p) return false;
  std::memcpy(p, name, nameBytes);
  if (tailLength && !zeros) std::memcpy(p + nameBytes, tail, tailLength);
  *packed = p;
  *length = static_cast<u32>(total);
  return true;
}

}  // namespace

// Tests 0x2 before 0x4, in the same order as UnpackCipherPadding, so both ends choose the same
// form when several bits are set. Only the 0x4 form carries bytes; the other accepted flags
// succeed with a null packed pointer.
bool CSerializeKSP::PackCipherPadding(const void* info, u32 flags, u8** packed, u32* length) {
  *packed = nullptr;
  *length = 0;
  if (flags & 0x2) return true;
  if (flags & 0x4) {
    const auto* oaep = static_cast<const KspOaepPaddingInfo*>(info);
    // A missing structure or algorithm name is not an error here. It is sent as an empty item, and
    // the other end turns that into a null padding pointer.
    if (!oaep || !oaep->pszAlgId) return true;
    if (oaep->cbLabel && !oaep->pbLabel) return false;
    return PackNameAndTail(oaep->pszAlgId, oaep->pbLabel, oaep->cbLabel, false, packed, length);
  }
  // With none of the three padding bits set the pack fails, and the caller returns kKspFail before
  // anything is sent.
  return (flags & 0x1) != 0;
}

// Expects the flags that were used for packing, since the bytes do not say which form they have.
// Success with a null info means that no padding details were given.
bool CSerializeKSP::UnpackCipherPadding(const u8* data, u32 length, u32 flags, void** info) {
  *info = nullptr;
  if (flags & 0x2) return true;
  if (flags & 0x4) {
    if (!data || length == 0) return true;
    const u32 nameBytes = WideIn(data, length);
    if (nameBytes == 0) return false;
    // The label's length is not stored but is what remains after the name: 30 bytes with a 14-byte
    // name leave a label of 16.
    const u32 label = length - nameBytes;
    // One block holds the structure and, behind it, a copy of the packed bytes. Name and label
    // point into that copy, so the input may go away and one free releases everything.
    auto* oaep = static_cast<KspOaepPaddingInfo*>(KspAllocate(sizeof(KspOaepPaddingInfo) + length));
    if (!oaep) return false;
    u8* copy = reinterpret_cast<u8*>(oaep + 1);
    std::memcpy(copy, data, length);
    oaep->pszAlgId = reinterpret_cast<const char16_t*>(copy);
    oaep->pbLabel = label ? copy + nameBytes : nullptr;
    oaep->cbLabel = label;
    *info = oaep;
    return true;
  }
  return (flags & 0x1) != 0;
}

// Here 0x2 selects a form with a name, whereas for ciphers the same bit packs nothing. It wins
// over 0x8 when both are set.
bool CSerializeKSP::PackSignaturePadding(const void* info, u32 flags, u8** packed, u32* length) {
  *packed = nullptr;
  *length = 0;
  if (flags & 0x2) {
    const auto* pkcs1 = static_cast<const KspPkcs1PaddingInfo*>(info);
    if (!pkcs1 || !pkcs1->pszAlgId) return true;
    return PackNameAndTail(pkcs1->pszAlgId, nullptr, 0, false, packed, length);
  }
  if (flags & 0x8) {
    const auto* pss = static_cast<const KspPssPaddingInfo*>(info);
    if (!pss || !pss->pszAlgId) return true;
    // The salt has no bytes of its own to send, so its size travels as the length of the tail.
    // "SHA1" takes 10 bytes with its terminator; a salt size of 20 makes the form 30 bytes long.
    return PackNameAndTail(pss->pszAlgId, nullptr, pss->cbSalt, true, packed, length);
  }
  // Flags of 0 mean no padding and succeed with nothing packed. Other bits without 0x2 or 0x8 are
  // refused.
  return flags == 0;
}

bool CSerializeKSP::UnpackSignaturePadding(const u8* data, u32 length, u32 flags, void** info) {
  *info = nullptr;
  const bool pkcs1 = (flags & 0x2) != 0;
  const bool pss = !pkcs1 && (flags & 0x8);
  if (!pkcs1 && !pss) return flags == 0;
  if (!data || length == 0) return true;
  const u32 nameBytes = WideIn(data, length);
  // The 0x2 form is the name alone, so bytes after its terminator make it invalid. In the 0x8 form
  // those bytes express the salt size.
  if (nameBytes == 0 || (pkcs1 && nameBytes != length)) return false;
  if (pkcs1) {
    auto* p = static_cast<KspPkcs1PaddingInfo*>(KspAllocate(sizeof(KspPkcs1PaddingInfo) + nameBytes));
    if (!p) return false;
    std::memcpy(p + 1, data, nameBytes);
    p->pszAlgId = reinterpret_cast<const char16_t*>(p + 1);
    *info = p;
    return true;
  }
  auto* p = static_cast<KspPssPaddingInfo*>(KspAllocate(sizeof(KspPssPaddingInfo) + nameBytes));
  if (!p) return false;
  std::memcpy(p + 1, data, nameBytes);
  p->pszAlgId = reinterpret_cast<const char16_t*>(p + 1);
  // Recovers the size from the tail's length, 30 - 10 = 20 for the "SHA1" example. The content of
  // the tail is ignored and not copied.
  p->cbSalt = length - nameBytes;
  *info = p;
  return true;
}

// Layout: the version, then for each buffer its type, its length and its bytes, without alignment
// padding. One buffer of 5 bytes gives 4 + 8 + 5 = 17. A null list packs to nothing, while a list
// without buffers packs to 4 bytes, so the reader can tell them apart.
bool CSerializeKSP::PackParameterList(const KspBufferDesc* list, u8** packed, u32* length) {
  *packed = nullptr;
  *length = 0;
  if (!list) return true;
  if (list->cBuffers && !list->pBuffers) return false;
  u64 total = 4;
  for (u32 i = 0; i < list->cBuffers; ++i) {
    const KspBuffer& b = list->pBuffers[i];
    if (b.cbBuffer && !b.pvBuffer) return false;
    total += 8ull + b.cbBuffer;
    // Checked after each buffer, which keeps the total within 32 bits for the allocation and for
    // the offsets of the second loop.
    if (total > kPackedLimit) return false;
  }
  u8* p = static_cast<u8*>(KspAllocate(static_cast<u32>(total)));
  if (!p) return false;
  WriteLe32(p, list->ulVersion);
  u32 at = 4;
  for (u32 i = 0; i < list->cBuffers; ++i) {
    const KspBuffer& b = list->pBuffers[i];
    WriteLe32(p + at, b.BufferType);
    WriteLe32(p + at + 4, b.cbBuffer);
    if (b.cbBuffer) std::memcpy(p + at + 8, b.pvBuffer, b.cbBuffer);
    at += 8 + b.cbBuffer;
  }
  *packed = p;
  *length = static_cast<u32>(total);
  return true;
}

// Works in two passes. The first checks every record and counts them, the second fills the block
// and relies on those checks, so a change to the record layout must be made in both.
bool CSerializeKSP::UnpackParameterList(const u8* data, u32 length, KspBufferDesc** list) {
  *list = nullptr;
  if (!data || length == 0) return true;
  if (length < 4) return false;
  u32 count = 0;
  // Ends only when the records fill the data exactly. Each step keeps at no larger than length, so
  // the subtractions below cannot wrap around.
  for (u32 at = 4; at != length; ++count) {
    if (length - at < 8) return false;
    const u32 n = ReadLe32(data + at + 4);
    // Compares by subtraction, because at + 8 + n could overflow for a large n and pass.
    if (n > length - at - 8) return false;
    at += 8 + n;
  }
  // The descriptor, its buffers, then copies of the bytes.
  const u64 size = sizeof(KspBufferDesc) + static_cast<u64>(count) * sizeof(KspBuffer) + length;
  // The size uses the whole packed length for the byte copies, slightly more than they need since
  // the record headers are not copied. It must still fit the 32-bit size given to KspAllocate.
  if (size > 0xFFFFFFFFull) return false;
  auto* desc = static_cast<KspBufferDesc*>(KspAllocate(static_cast<u32>(size)));
  if (!desc) return false;
  auto* buffers = reinterpret_cast<KspBuffer*>(desc + 1);
  u8* bytes = reinterpret_cast<u8*>(buffers + count);
  desc->ulVersion = ReadLe32(data);
  desc->cBuffers = count;
  desc->pBuffers = count ? buffers : nullptr;
  u32 at = 4;
  for (u32 i = 0; i < count; ++i) {
    buffers[i].BufferType = ReadLe32(data + at);
    buffers[i].cbBuffer = ReadLe32(data + at + 4);
    // The bytes are laid end to end, so a buffer's pointer may have any alignment. An empty buffer
    // gets a null pointer instead of the address of its neighbour.
    std::memcpy(bytes, data + at + 8, buffers[i].cbBuffer);
    buffers[i].pvBuffer = buffers[i].cbBuffer ? bytes : nullptr;
    bytes += buffers[i].cbBuffer;
    at += 8 + buffers[i].cbBuffer;
  }
  *list = desc;
  return true;
}

// Writes into the caller's space instead of allocating. The size is measured first, so a list that
// does not fit leaves out untouched. One entry named "AES" takes 4 + 12 + 8 = 24 bytes.
bool CSerializeKSP::PackAlgorithmList(const KspAlgorithmName* list, u32 count, u8* out, u32 room, u32* length) {
  if (count && !list) return false;
  u64 total = 4;
  for (u32 i = 0; i < count; ++i) {
    if (!list[i].pszName) return false;
    total += 12 + WideBytes(list[i].pszName);
  }
  if (total > room) return false;
  WriteLe32(out, count);
  u32 at = 4;
  for (u32 i = 0; i < count; ++i) {
    const u32 nameBytes = static_cast<u32>(WideBytes(list[i].pszName));
    WriteLe32(out + at, list[i].dwAlgOperations);
    WriteLe32(out + at + 4, list[i].dwClass);
    WriteLe32(out + at + 8, list[i].dwFlags);
    std::memcpy(out + at + 12, list[i].pszName, nameBytes);
    at += 12 + nameBytes;
  }
  *length = static_cast<u32>(total);
  return true;
}

// Validates all records before allocating, then walks them again to copy. The outputs are set only
// on success; a count of 0 still yields a block that the caller has to free.
bool CSerializeKSP::UnpackAlgorithmList(const u8* data, u32 length, u32* count, KspAlgorithmName** list) {
  if (!data || length < 4) return false;
  const u32 n = ReadLe32(data);
  u32 at = 4;
  for (u32 i = 0; i < n; ++i) {
    // 14 is the smallest record: three 32-bit fields and the two bytes of an empty text. This also
    // stops an inflated count as soon as the data runs out.
    if (length - at < 14) return false;
    const u32 nameBytes = WideIn(data + at + 12, length - at - 12);
    if (nameBytes == 0) return false;
    at += 12 + nameBytes;
  }
  // Bytes left over after the last record make the list invalid.
  if (at != length) return false;
  const u64 size = static_cast<u64>(n) * sizeof(KspAlgorithmName) + length;
  if (size > 0xFFFFFFFFull) return false;
  auto* names = static_cast<KspAlgorithmName*>(KspAllocate(static_cast<u32>(size)));
  if (!names) return false;
  // The texts follow the records, each at an even offset.
  u8* texts = reinterpret_cast<u8*>(names + n);
  at = 4;
  for (u32 i = 0; i < n; ++i) {
    // The same search over the same bytes as in the first pass, so it finds a terminator here too.
    const u32 nameBytes = WideIn(data + at + 12, length - at - 12);
    names[i].dwAlgOperations = ReadLe32(data + at);
    names[i].dwClass = ReadLe32(data + at + 4);
    names[i].dwFlags = ReadLe32(data + at + 8);
    std::memcpy(texts, data + at + 12, nameBytes);
    names[i].pszName = reinterpret_cast<char16_t*>(texts);
    texts += nameBytes;
    at += 12 + nameBytes;
  }
  *count = n;
  *list = names;
  return true;
}

// The algorithm name is written before the key name, and UnpackKeyName relies on that order. "RSA"
// and "k1" give 8 + 8 + 6 = 22 bytes. Both texts are required.
bool CSerializeKSP::PackKeyName(const KspKeyName* name, u8* out, u32 room, u32* length) {
  if (!name || !name->pszName || !name->pszAlgid) return false;
  const u64 a = WideBytes(name->pszAlgid), k = WideBytes(name->pszName);
  const u64 total = 8 + a + k;
  if (total > room) return false;
  WriteLe32(out, name->dwFlags);
  WriteLe32(out + 4, name->dwLegacyKeySpec);
  std::memcpy(out + 8, name->pszAlgid, a);
  std::memcpy(out + 8 + a, name->pszName, k);
  *length = static_cast<u32>(total);
  return true;
}

bool CSerializeKSP::UnpackKeyName(const u8* data, u32 length, KspKeyName** name) {
  // 12 is the minimum: two 32-bit fields and two empty texts of two bytes each.
  if (!data || length < 12) return false;
  const u32 a = WideIn(data + 8, length - 8);
  if (a == 0) return false;
  const u32 k = WideIn(data + 8 + a, length - 8 - a);
  if (k == 0 || 8 + a + k != length) return false;
  auto* record = static_cast<KspKeyName*>(KspAllocate(sizeof(KspKeyName) + a + k));
  if (!record) return false;
  u8* texts = reinterpret_cast<u8*>(record + 1);
  // The two texts are copied together and stay adjacent, so the key name starts a bytes into the
  // copy.
  std::memcpy(texts, data + 8, a + k);
  record->dwFlags = ReadLe32(data);
  record->dwLegacyKeySpec = ReadLe32(data + 4);
  record->pszAlgid = reinterpret_cast<char16_t*>(texts);
  record->pszName = reinterpret_cast<char16_t*>(texts + a);
  *name = record;
  return true;
}

// ---- client operations ----

u32 CSerializeKSP::OpenProvider(KspHandle* provider, const char16_t* name, u32 flags) {
  if (!provider) return kKspFail;
  CCallBuffer b(this);
  if (!b.data() || !PutWide(name, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(flags, b.data(), &b.used, b.capacity()))
    return kKspFail;
  u32 status = Call(kspcall::kOpenProvider, b.data(), &b.used, b.capacity(), 0);
  if (status == 0 && !ReadHandle(this, b, provider)) status = kKspFail;
  return status;
}

u32 CSerializeKSP::FreeProvider(KspHandle provider) {
  // The provider handle that Exchange writes is the whole request, so NoReply also serves as the
  // function that adds arguments.
  return Exchange(this, kspcall::kFreeProvider, provider, NoReply, NoReply);
}

u32 CSerializeKSP::OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags) {
  if (!key) return kKspFail;
  return Exchange(
      this, kspcall::kOpenKey, provider,
      [&](CCallBuffer& b) {
        // The arguments go out in exactly this order behind the provider handle. The chain stops
        // at the first one that does not fit, and Exchange then returns without sending.
        return PutWide(name, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(legacySpec, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeKSP::CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId,
                                      const char16_t* name, u32 legacySpec, u32 flags) {
  if (!key) return kKspFail;
  return Exchange(
      this, kspcall::kCreatePersistedKey, provider,
      [&](CCallBuffer& b) {
        return PutWide(algId, b.data(), &b.used, b.capacity()) && PutWide(name, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(legacySpec, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeKSP::GetProviderProperty(KspHandle provider, const char16_t* property, u8* output,
                                       u32 outputLength, u32* result, u32 flags) {
  // Needed because ReadOutput writes the length without testing the pointer.
  if (!result) return kKspFail;
  return Exchange(
      this, kspcall::kGetProviderProperty, provider,
      [&](CCallBuffer& b) {
        // The output buffer is part of the request with its full length even when it is null,
        // unlike an input, whose length is sent as 0 when its pointer is null.
        return PutWide(property, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, outputLength, output, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = outputLength;
        // The length was preset to the caller's capacity, so a reply that does not fit or has no
        // blob leaves that value behind along with kKspFail. If the call itself fails, the length
        // is not touched at all.
        return ReadOutput(this, b, output, outputLength, result);
      });
}

u32 CSerializeKSP::GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, u8* output,
                                  u32 outputLength, u32* result, u32 flags) {
  if (!result) return kKspFail;
  return Exchange(
      this, kspcall::kGetKeyProperty, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutWide(property, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, outputLength, output, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = outputLength;
        return ReadOutput(this, b, output, outputLength, result);
      });
}

u32 CSerializeKSP::SetProviderProperty(KspHandle provider, const char16_t* property, const u8* input,
                                       u32 inputLength, u32 flags) {
  return Exchange(
      this, kspcall::kSetProviderProperty, provider,
      [&](CCallBuffer& b) {
        // A null input is sent with length 0, whatever inputLength says.
        return PutWide(property, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, input ? inputLength : 0, input, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, const u8* input,
                                  u32 inputLength, u32 flags) {
  return Exchange(
      this, kspcall::kSetKeyProperty, provider,
      [&](CCallBuffer& b) {
        // The key handle comes directly after the provider handle; both are sent by the same
        // function, so only their position tells them apart.
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutWide(property, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, input ? inputLength : 0, input, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::FinalizeKey(KspHandle provider, KspHandle key, u32 flags) {
  return Exchange(
      this, kspcall::kFinalizeKey, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::DeleteKey(KspHandle provider, KspHandle key, u32 flags) {
  return Exchange(
      this, kspcall::kDeleteKey, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::FreeKey(KspHandle provider, KspHandle key) {
  return Exchange(
      this, kspcall::kFreeKey, provider,
      [&](CCallBuffer& b) { return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()); }, NoReply);
}

// Never sent: what this side handed out is freed here.
u32 CSerializeKSP::FreeBuffer(void* buffer) {
  // Algorithm lists and key names are single blocks from KspAllocate with their texts inside, so
  // this one free covers them and no text may be freed by itself.
  KspFree(buffer);
  return 0;
}

namespace {

// Encrypt and Decrypt differ only in the call number. The packed padding must live until Exchange
// returns, because the request is built from it there; flags are sent as well, since the unpacking
// side needs them to choose the form.
template <typename Self>
u32 CipherCall(Self* s, u32 call, KspHandle provider, KspHandle key, const u8* input, u32 inputLength,
               const void* padding, u8* output, u32 outputLength, u32* result, u32 flags) {
  if (!result) return kKspFail;
  CPacked packed;
  if (!CSerializeKSP::PackCipherPadding(padding, flags, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      s, call, provider,
      [&](CCallBuffer& b) {
        return s->PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               s->PutItem(kTagBlob, input ? inputLength : 0, input, b.data(), &b.used, b.capacity()) &&
               s->PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               s->PutItem(kTagBlob, outputLength, output, b.data(), &b.used, b.capacity()) &&
               s->PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = outputLength;
        return ReadOutput(s, b, output, outputLength, result);
      });
}

}  // namespace

u32 CSerializeKSP::Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength,
                           const void* padding, u8* output, u32 outputLength, u32* result, u32 flags) {
  return CipherCall(this, kspcall::kEncrypt, provider, key, input, inputLength, padding, output, outputLength,
                    result, flags);
}

u32 CSerializeKSP::Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength,
                           const void* padding, u8* output, u32 outputLength, u32* result, u32 flags) {
  return CipherCall(this, kspcall::kDecrypt, provider, key, input, inputLength, padding, output, outputLength,
                    result, flags);
}

u32 CSerializeKSP::IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) {
  return Exchange(
      this, kspcall::kIsAlgSupported, provider,
      [&](CCallBuffer& b) {
        // There is no reply to decode: whether the algorithm is supported is told by the returned
        // status.
        return PutWide(algId, b.data(), &b.used, b.capacity()) && PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list,
                                  u32 flags) {
  if (!count || !list) return kKspFail;
  return Exchange(
      this, kspcall::kEnumAlgorithms, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(operations, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        u8* p = nullptr;
        u32 n = 0;
        // The reply's bytes belong to the call buffer, which ends with Exchange. The unpacked list
        // holds its own copies, so it stays valid until the caller passes it to FreeBuffer.
        return GetBlobRef(&p, &n, b.data(), b.used) && UnpackAlgorithmList(p, n, count, list);
      });
}

// Fetches one key name per call. The value in *state is sent as a 32-bit number and replaced by
// the one in the reply, so it must be defined before the first call and handed back unchanged for
// the next; it is never followed as a pointer here.
u32 CSerializeKSP::EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state,
                            u32 flags) {
  if (!keyName || !state) return kKspFail;
  return Exchange(
      this, kspcall::kEnumKeys, provider,
      [&](CCallBuffer& b) {
        return PutWide(scope, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(static_cast<u32>(reinterpret_cast<uintptr_t>(*state)), b.data(), &b.used,
                          b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        u8* p = nullptr;
        u32 n = 0;
        u32 next = 0;
        KspKeyName* name = nullptr;
        // UnpackKeyName comes last because it allocates: if the position cannot be read, there is
        // no block to release. Both outputs are set only after all three steps succeeded.
        if (!GetBlobRef(&p, &n, b.data(), b.used) || !GetU32Tag1(&next, b.data(), b.used) ||
            !UnpackKeyName(p, n, &name))
          return false;
        *keyName = name;
        *state = reinterpret_cast<void*>(static_cast<uintptr_t>(next));
        return true;
      });
}

u32 CSerializeKSP::ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType,
                             const KspBufferDesc* parameters, KspHandle* key, const u8* data, u32 dataLength,
                             u32 flags) {
  if (!key) return kKspFail;
  CPacked packed;
  // Packing fails for a buffer that has a length but no pointer, and for lists above the size
  // limit. Null parameters are fine and go out as an empty item.
  if (!PackParameterList(parameters, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      this, kspcall::kImportKey, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(importKey), b.data(), &b.used, b.capacity()) &&
               PutWide(blobType, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, data ? dataLength : 0, data, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, key); });
}

u32 CSerializeKSP::ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
                             const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result,
                             u32 flags) {
  if (!result) return kKspFail;
  CPacked packed;
  if (!PackParameterList(parameters, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      this, kspcall::kExportKey, provider,
      [&](CCallBuffer& b) {
        // Two handles follow the provider's, first the key to export and then exportKey. Swapping
        // them would still give a well-formed request, but with the wrong meaning.
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(exportKey), b.data(), &b.used, b.capacity()) &&
               PutWide(blobType, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, outputLength, output, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = outputLength;
        return ReadOutput(this, b, output, outputLength, result);
      });
}

u32 CSerializeKSP::SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash,
                            u32 hashLength, u8* signature, u32 signatureLength, u32* result, u32 flags) {
  if (!result) return kKspFail;
  CPacked packed;
  if (!PackSignaturePadding(padding, flags, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      this, kspcall::kSignHash, provider,
      [&](CCallBuffer& b) {
        // The padding stands before the hash here, while CipherCall puts it after the input. The
        // two request layouts are not interchangeable.
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, hash ? hashLength : 0, hash, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, signatureLength, signature, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = signatureLength;
        return ReadOutput(this, b, signature, signatureLength, result);
      });
}

u32 CSerializeKSP::VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash,
                                   u32 hashLength, const u8* signature, u32 signatureLength, u32 flags) {
  CPacked packed;
  if (!PackSignaturePadding(padding, flags, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      this, kspcall::kVerifySignature, provider,
      [&](CCallBuffer& b) {
        // The same start as in SignHash, but the signature is an input here, so a null pointer
        // sends length 0. The verdict comes back as the status alone.
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, hash ? hashLength : 0, hash, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, signature ? signatureLength : 0, signature, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

u32 CSerializeKSP::PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags) {
  return Exchange(
      this, kspcall::kPromptUser, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(key), b.data(), &b.used, b.capacity()) &&
               PutWide(operation, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      NoReply);
}

// The event handle is output only: its incoming value is not sent, and it changes only when the
// call succeeds and the reply holds a handle.
u32 CSerializeKSP::NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags) {
  if (!event) return kKspFail;
  return Exchange(
      this, kspcall::kNotifyChangeKey, provider,
      [&](CCallBuffer& b) { return PutU32Tag1(flags, b.data(), &b.used, b.capacity()); },
      [&](CCallBuffer& b) { return ReadHandle(this, b, event); });
}

u32 CSerializeKSP::SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey,
                                   KspHandle* secret, u32 flags) {
  if (!secret) return kKspFail;
  return Exchange(
      this, kspcall::kSecretAgreement, provider,
      [&](CCallBuffer& b) {
        // The private key's handle precedes the public one; nothing else in the request marks
        // which is which.
        return PutU32Tag1(Low(privateKey), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(Low(publicKey), b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) { return ReadHandle(this, b, secret); });
}

u32 CSerializeKSP::DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf,
                             const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result,
                             u32 flags) {
  if (!result) return kKspFail;
  CPacked packed;
  // The packed parameters are a second copy of the caller's bytes, and CPacked wipes them once the
  // exchange is over.
  if (!PackParameterList(parameters, &packed.data, &packed.length)) return kKspFail;
  return Exchange(
      this, kspcall::kDeriveKey, provider,
      [&](CCallBuffer& b) {
        return PutU32Tag1(Low(secret), b.data(), &b.used, b.capacity()) &&
               PutWide(kdf, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, packed.length, packed.data, b.data(), &b.used, b.capacity()) &&
               PutItem(kTagBlob, outputLength, output, b.data(), &b.used, b.capacity()) &&
               PutU32Tag1(flags, b.data(), &b.used, b.capacity());
      },
      [&](CCallBuffer& b) {
        *result = outputLength;
        return ReadOutput(this, b, output, outputLength, result);
      });
}

u32 CSerializeKSP::FreeSecret(KspHandle provider, KspHandle secret) {
  return Exchange(
      this, kspcall::kFreeSecret, provider,
      [&](CCallBuffer& b) { return PutU32Tag1(Low(secret), b.data(), &b.used, b.capacity()); }, NoReply);
}
