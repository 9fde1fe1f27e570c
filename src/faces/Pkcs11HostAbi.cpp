#include "faces/Pkcs11HostAbi.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

constexpr u32 kUnavailable = 0xFFFFFFFF;
constexpr host::CK_ULONG kMax32 = 0xFFFFFFFFUL;
// A nested template inside a nested template is not a thing callers send.
constexpr int kMaxNesting = 1;
// Buffer lengths above this are clamped: the caller's buffer is at least
// that long, and all bits set would read as "unavailable".
constexpr u32 kMaxBufferLength = 0xFFFFFFFE;

constexpr u32 kUlongTypes[] = {
    CKA_CLASS,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    0x88 /* JAVA_MIDP_SECURITY_DOMAIN */,
    0x8C /* NAME_HASH_ALGORITHM */,
    CKA_KEY_TYPE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODULUS_BITS,
    0x133 /* PRIME_BITS */,
    0x134 /* SUBPRIME_BITS */,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    0x300 /* HW_FEATURE_TYPE */,
    CKA_MECHANISM_TYPE,
    CKA_PROFILE_ID,
};
constexpr u32 kAllowedMechanisms = 0x40000600;
constexpr u32 kTemplateTypes[] = {0x40000211 /* WRAP */, 0x40000212 /* UNWRAP */, 0x40000213 /* DERIVE */};

enum class Kind : u8 { kPlain, kUlong, kUlongArray, kTemplate, kEcPoint };

constexpr u32 kEcPointType = 0x181;  // CKA_EC_POINT

Kind KindOf(u32 type) {
  if (type == kEcPointType) return Kind::kEcPoint;
  if (HostIsUlongAttribute(type)) return Kind::kUlong;
  if (HostIsUlongArrayAttribute(type)) return Kind::kUlongArray;
  if (HostIsTemplateAttribute(type)) return Kind::kTemplate;
  return Kind::kPlain;
}

u32 ReadU32(const void* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void WriteU32(void* p, u32 v) { std::memcpy(p, &v, sizeof v); }
host::CK_ULONG ReadHost(const void* p) {
  host::CK_ULONG v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void WriteHost(void* p, host::CK_ULONG v) { std::memcpy(p, &v, sizeof v); }

u32 ClampLength(host::CK_ULONG length) { return length > kMaxBufferLength ? kMaxBufferLength : u32(length); }

// Narrowing a result code of the other side: one above 32 bits is no code we
// know.
CK_RV NarrowRv(host::CK_RV rv) { return rv > kMax32 ? CKR_GENERAL_ERROR : CK_RV(rv); }


// ---- CKA_EC_POINT: the library keeps X || Y in its OCTET STRING, PKCS#11
// callers and libraries exchange 04 || X || Y (X9.62 uncompressed) there.

size_t DerHeaderLength(size_t content) { return content < 0x80 ? 2 : content < 0x100 ? 3 : 4; }

// The content of a DER OCTET STRING that fills exactly n bytes.
bool OctetStringContent(const u8* p, size_t n, size_t* offset, size_t* length) {
  if (p == nullptr || n < 2 || p[0] != 0x04) return false;
  if (p[1] < 0x80) {
    *offset = 2;
    *length = p[1];
  } else if (p[1] == 0x81 && n >= 3) {
    *offset = 3;
    *length = p[2];
  } else if (p[1] == 0x82 && n >= 4) {
    *offset = 4;
    *length = size_t(p[2]) << 8 | p[3];
  } else {
    return false;
  }
  return *offset + *length == n && DerHeaderLength(*length) == *offset;
}

void PutOctetString(std::vector<u8>& out, const u8* content, size_t length, bool formatByte) {
  const size_t total = length + (formatByte ? 1 : 0);
  out.assign(1, 0x04);
  if (total >= 0x100) {
    out.insert(out.end(), {0x82, u8(total >> 8), u8(total)});
  } else if (total >= 0x80) {
    out.insert(out.end(), {0x81, u8(total)});
  } else {
    out.push_back(u8(total));
  }
  if (formatByte) out.push_back(0x04);
  out.insert(out.end(), content, content + length);
}

// The caller's form of a point the library holds; false: pass it unchanged.
bool EcPointToStandard(const void* value, size_t n, std::vector<u8>& out) {
  const u8* p = static_cast<const u8*>(value);
  size_t offset = 0, length = 0;
  if (!OctetStringContent(p, n, &offset, &length) || length == 0 || length % 2 != 0) return false;
  PutOctetString(out, p + offset, length, true);
  return true;
}

// The library's form of a caller's point; false: pass it unchanged.
bool EcPointToSystem(const void* value, size_t n, std::vector<u8>& out) {
  const u8* p = static_cast<const u8*>(value);
  size_t offset = 0, length = 0;
  if (!OctetStringContent(p, n, &offset, &length) || length % 2 != 1 || p[offset] != 0x04) return false;
  PutOctetString(out, p + offset + 1, length - 1, false);
  return true;
}

// Content length of an OCTET STRING of total length n, or n itself when no
// header length fits.
size_t ContentOfTotal(size_t n) {
  for (size_t header = 2; header <= 4; ++header) {
    if (n >= header && DerHeaderLength(n - header) == header) return n - header;
  }
  return n;
}

// Lengths for the two-call rule, from the other side's length alone.
size_t EcPointStandardLength(size_t n) {
  const size_t content = ContentOfTotal(n);
  if (content == n || content == 0 || content % 2 != 0) return n;
  return DerHeaderLength(content + 1) + content + 1;
}
size_t EcPointSystemLength(size_t n) {
  const size_t content = ContentOfTotal(n);
  if (content == n || content % 2 != 1) return n;
  return DerHeaderLength(content - 1) + content - 1;
}

// Slack for a point staged on the other side: the standard form is at most
// two bytes longer (the format byte and a longer header).
constexpr size_t kEcPointSlack = 2;

template <typename T>
void CopyArray(const T& from, T& to) {
  std::memcpy(to, from, sizeof to);
}

}  // namespace

bool HostIsUlongAttribute(u32 type) {
  for (u32 each : kUlongTypes) {
    if (each == type) return true;
  }
  return false;
}

bool HostIsUlongArrayAttribute(u32 type) { return type == kAllowedMechanisms; }

bool HostIsTemplateAttribute(u32 type) {
  for (u32 each : kTemplateTypes) {
    if (each == type) return true;
  }
  return false;
}

CK_RV HostUlongToInternal(host::CK_ULONG value, u32* out) {
  if (value == host::CK_UNAVAILABLE_INFORMATION) {
    *out = kUnavailable;
    return CKR_OK;
  }
  if (value > kMax32) return CKR_ARGUMENTS_BAD;
  *out = u32(value);
  return CKR_OK;
}

bool HostInputLength(host::CK_ULONG length, u32 bound, u32* out) {
  if (length > bound) return false;
  *out = u32(length);
  return true;
}

host::CK_ULONG HostUlongFromInternal(u32 value) {
  return value == kUnavailable ? host::CK_UNAVAILABLE_INFORMATION : host::CK_ULONG{value};
}

CK_RV HostArrayToInternal(const host::CK_ULONG* in, u32* out, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (CK_RV rv = HostUlongToInternal(in[i], &out[i]); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

void HostArrayFromInternal(const u32* in, host::CK_ULONG* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = HostUlongFromInternal(in[i]);
}

// ---- information records ----

namespace {

// Narrows a list of host fields into internal ones; false when one does not
// fit.
bool NarrowAll(std::initializer_list<std::pair<host::CK_ULONG, u32*>> fields) {
  for (const auto& [value, out] : fields) {
    if (HostUlongToInternal(value, out) != CKR_OK) return false;
  }
  return true;
}

void CopyVersion(const ::CK_VERSION& in, host::CK_VERSION* out) { *out = {in.major, in.minor}; }
void CopyVersion(const host::CK_VERSION& in, ::CK_VERSION* out) { *out = {in.major, in.minor}; }

}  // namespace

void HostFromInternal(const ::CK_INFO& in, host::CK_INFO* out) {
  *out = {};
  CopyVersion(in.cryptokiVersion, &out->cryptokiVersion);
  CopyArray(in.manufacturerID, out->manufacturerID);
  out->flags = in.flags;
  CopyArray(in.libraryDescription, out->libraryDescription);
  CopyVersion(in.libraryVersion, &out->libraryVersion);
}

void HostFromInternal(const ::CK_SLOT_INFO& in, host::CK_SLOT_INFO* out) {
  *out = {};
  CopyArray(in.slotDescription, out->slotDescription);
  CopyArray(in.manufacturerID, out->manufacturerID);
  out->flags = in.flags;
  CopyVersion(in.hardwareVersion, &out->hardwareVersion);
  CopyVersion(in.firmwareVersion, &out->firmwareVersion);
}

void HostFromInternal(const ::CK_TOKEN_INFO& in, host::CK_TOKEN_INFO* out) {
  *out = {};
  CopyArray(in.label, out->label);
  CopyArray(in.manufacturerID, out->manufacturerID);
  CopyArray(in.model, out->model);
  CopyArray(in.serialNumber, out->serialNumber);
  out->flags = in.flags;
  out->ulMaxSessionCount = HostUlongFromInternal(in.ulMaxSessionCount);
  out->ulSessionCount = HostUlongFromInternal(in.ulSessionCount);
  out->ulMaxRwSessionCount = HostUlongFromInternal(in.ulMaxRwSessionCount);
  out->ulRwSessionCount = HostUlongFromInternal(in.ulRwSessionCount);
  out->ulMaxPinLen = HostUlongFromInternal(in.ulMaxPinLen);
  out->ulMinPinLen = HostUlongFromInternal(in.ulMinPinLen);
  out->ulTotalPublicMemory = HostUlongFromInternal(in.ulTotalPublicMemory);
  out->ulFreePublicMemory = HostUlongFromInternal(in.ulFreePublicMemory);
  out->ulTotalPrivateMemory = HostUlongFromInternal(in.ulTotalPrivateMemory);
  out->ulFreePrivateMemory = HostUlongFromInternal(in.ulFreePrivateMemory);
  CopyVersion(in.hardwareVersion, &out->hardwareVersion);
  CopyVersion(in.firmwareVersion, &out->firmwareVersion);
  CopyArray(in.utcTime, out->utcTime);
}

void HostFromInternal(const ::CK_SESSION_INFO& in, host::CK_SESSION_INFO* out) {
  *out = {in.slotID, in.state, in.flags, HostUlongFromInternal(in.ulDeviceError)};
}

void HostFromInternal(const ::CK_MECHANISM_INFO& in, host::CK_MECHANISM_INFO* out) {
  *out = {HostUlongFromInternal(in.ulMinKeySize), HostUlongFromInternal(in.ulMaxKeySize), in.flags};
}

CK_RV HostToInternal(const host::CK_INFO& in, ::CK_INFO* out) {
  ::CK_INFO result{};
  CopyVersion(in.cryptokiVersion, &result.cryptokiVersion);
  CopyArray(in.manufacturerID, result.manufacturerID);
  CopyArray(in.libraryDescription, result.libraryDescription);
  CopyVersion(in.libraryVersion, &result.libraryVersion);
  u32 flags = 0;
  if (!NarrowAll({{in.flags, &flags}})) return CKR_ARGUMENTS_BAD;
  result.flags = flags;
  *out = result;
  return CKR_OK;
}

CK_RV HostToInternal(const host::CK_SLOT_INFO& in, ::CK_SLOT_INFO* out) {
  ::CK_SLOT_INFO result{};
  CopyArray(in.slotDescription, result.slotDescription);
  CopyArray(in.manufacturerID, result.manufacturerID);
  CopyVersion(in.hardwareVersion, &result.hardwareVersion);
  CopyVersion(in.firmwareVersion, &result.firmwareVersion);
  if (!NarrowAll({{in.flags, &result.flags}})) return CKR_ARGUMENTS_BAD;
  *out = result;
  return CKR_OK;
}

CK_RV HostToInternal(const host::CK_TOKEN_INFO& in, ::CK_TOKEN_INFO* out) {
  ::CK_TOKEN_INFO r{};
  CopyArray(in.label, r.label);
  CopyArray(in.manufacturerID, r.manufacturerID);
  CopyArray(in.model, r.model);
  CopyArray(in.serialNumber, r.serialNumber);
  CopyVersion(in.hardwareVersion, &r.hardwareVersion);
  CopyVersion(in.firmwareVersion, &r.firmwareVersion);
  CopyArray(in.utcTime, r.utcTime);
  if (!NarrowAll({{in.flags, &r.flags},
                  {in.ulMaxSessionCount, &r.ulMaxSessionCount},
                  {in.ulSessionCount, &r.ulSessionCount},
                  {in.ulMaxRwSessionCount, &r.ulMaxRwSessionCount},
                  {in.ulRwSessionCount, &r.ulRwSessionCount},
                  {in.ulMaxPinLen, &r.ulMaxPinLen},
                  {in.ulMinPinLen, &r.ulMinPinLen},
                  {in.ulTotalPublicMemory, &r.ulTotalPublicMemory},
                  {in.ulFreePublicMemory, &r.ulFreePublicMemory},
                  {in.ulTotalPrivateMemory, &r.ulTotalPrivateMemory},
                  {in.ulFreePrivateMemory, &r.ulFreePrivateMemory}})) {
    return CKR_ARGUMENTS_BAD;
  }
  *out = r;
  return CKR_OK;
}

CK_RV HostToInternal(const host::CK_SESSION_INFO& in, ::CK_SESSION_INFO* out) {
  ::CK_SESSION_INFO r{};
  u32 slot = 0, state = 0, flags = 0, error = 0;
  if (!NarrowAll({{in.slotID, &slot}, {in.state, &state}, {in.flags, &flags}, {in.ulDeviceError, &error}})) {
    return CKR_ARGUMENTS_BAD;
  }
  r.slotID = slot;
  r.state = state;
  r.flags = flags;
  r.ulDeviceError = error;
  *out = r;
  return CKR_OK;
}

CK_RV HostToInternal(const host::CK_MECHANISM_INFO& in, ::CK_MECHANISM_INFO* out) {
  ::CK_MECHANISM_INFO r{};
  if (!NarrowAll(
          {{in.ulMinKeySize, &r.ulMinKeySize}, {in.ulMaxKeySize, &r.ulMaxKeySize}, {in.flags, &r.flags}})) {
    return CKR_ARGUMENTS_BAD;
  }
  *out = r;
  return CKR_OK;
}

// ---- initialisation arguments ----

namespace {

// The callbacks of the one initialisation, reached through thunks of the
// other form.
host::CK_C_INITIALIZE_ARGS gHostCallbacks{};
::CK_C_INITIALIZE_ARGS gInternalCallbacks{};

CK_RV InternalCreate(void** mutex) { return NarrowRv(gHostCallbacks.CreateMutex(mutex)); }
CK_RV InternalDestroy(void* mutex) { return NarrowRv(gHostCallbacks.DestroyMutex(mutex)); }
CK_RV InternalLock(void* mutex) { return NarrowRv(gHostCallbacks.LockMutex(mutex)); }
CK_RV InternalUnlock(void* mutex) { return NarrowRv(gHostCallbacks.UnlockMutex(mutex)); }
host::CK_RV HostCreate(void** mutex) { return gInternalCallbacks.CreateMutex(mutex); }
host::CK_RV HostDestroy(void* mutex) { return gInternalCallbacks.DestroyMutex(mutex); }
host::CK_RV HostLock(void* mutex) { return gInternalCallbacks.LockMutex(mutex); }
host::CK_RV HostUnlock(void* mutex) { return gInternalCallbacks.UnlockMutex(mutex); }

template <typename F, typename T>
T Thunk(F given, T thunk) {
  return given != nullptr ? thunk : nullptr;
}

}  // namespace

CK_RV HostInitArgsToInternal(const void* hostArgs, ::CK_C_INITIALIZE_ARGS* storage, void** result) {
  *result = nullptr;
  if (hostArgs == nullptr) return CKR_OK;
  host::CK_C_INITIALIZE_ARGS given;
  std::memcpy(&given, hostArgs, sizeof given);
  if (given.flags > kMax32) return CKR_ARGUMENTS_BAD;
  gHostCallbacks = given;
  *storage = {};
  storage->CreateMutex = Thunk(given.CreateMutex, &InternalCreate);
  storage->DestroyMutex = Thunk(given.DestroyMutex, &InternalDestroy);
  storage->LockMutex = Thunk(given.LockMutex, &InternalLock);
  storage->UnlockMutex = Thunk(given.UnlockMutex, &InternalUnlock);
  storage->flags = u32(given.flags);
  storage->pReserved = given.pReserved;
  *result = storage;
  return CKR_OK;
}

CK_RV HostInitArgsFromInternal(const void* internalArgs, host::CK_C_INITIALIZE_ARGS* storage, void** result) {
  *result = nullptr;
  if (internalArgs == nullptr) return CKR_OK;
  ::CK_C_INITIALIZE_ARGS given;
  std::memcpy(&given, internalArgs, sizeof given);
  gInternalCallbacks = given;
  *storage = {};
  storage->CreateMutex = Thunk(given.CreateMutex, &HostCreate);
  storage->DestroyMutex = Thunk(given.DestroyMutex, &HostDestroy);
  storage->LockMutex = Thunk(given.LockMutex, &HostLock);
  storage->UnlockMutex = Thunk(given.UnlockMutex, &HostUnlock);
  storage->flags = given.flags;
  storage->pReserved = given.pReserved;
  *result = storage;
  return CKR_OK;
}

// ---- templates ----

namespace {

// One converted attribute: its kind, the caller's length on entry, the
// converted value and, for an attribute array, the nested template.
struct Converted {
  Kind kind = Kind::kPlain;
  host::CK_ULONG givenLength = 0;
  std::vector<u8> value;
  std::unique_ptr<CHostTemplate> nested;
};

}  // namespace

struct CHostTemplate::State {
  std::vector<::CK_ATTRIBUTE> internal;
  std::vector<host::CK_ATTRIBUTE> host;
  std::vector<Converted> entries;
};

CHostTemplate::CHostTemplate() : state_(std::make_unique<State>()) {}
CHostTemplate::~CHostTemplate() = default;

::CK_ATTRIBUTE* CHostTemplate::Internal() {
  return state_->internal.empty() ? nullptr : state_->internal.data();
}
u32 CHostTemplate::InternalCount() const { return u32(state_->internal.size()); }
host::CK_ATTRIBUTE* CHostTemplate::Host() { return state_->host.empty() ? nullptr : state_->host.data(); }
host::CK_ULONG CHostTemplate::HostCount() const { return state_->host.size(); }

namespace {

// Host attribute -> internal attribute.
// Nesting of the template being converted on this thread.
thread_local int tNesting = 0;

CK_RV ConvertNested(CHostTemplate& nested, const host::CK_ATTRIBUTE* templ, host::CK_ULONG count,
                    bool output) {
  if (tNesting >= kMaxNesting) return CKR_ATTRIBUTE_VALUE_INVALID;
  ++tNesting;
  const CK_RV rv = nested.FromHost(templ, count, output);
  --tNesting;
  return rv == CKR_ARGUMENTS_BAD ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
}

CK_RV ConvertNested(CHostTemplate& nested, const ::CK_ATTRIBUTE* templ, u32 count, bool output) {
  if (tNesting >= kMaxNesting) return CKR_ATTRIBUTE_VALUE_INVALID;
  ++tNesting;
  const CK_RV rv = nested.FromInternal(templ, count, output);
  --tNesting;
  return rv == CKR_ARGUMENTS_BAD ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
}

CK_RV ConvertFromHost(const host::CK_ATTRIBUTE& in, bool output, Converted& entry, ::CK_ATTRIBUTE& out) {
  if (in.type > kMax32) return CKR_ATTRIBUTE_TYPE_INVALID;
  const u32 type = u32(in.type);
  entry.kind = KindOf(type);
  entry.givenLength = in.ulValueLen;
  out = {type, in.pValue, 0};
  if (!output && in.ulValueLen > kHostMaxInputLength) return CKR_ARGUMENTS_BAD;
  if (in.pValue == nullptr) {
    // A length request; an input attribute without a value has none.
    if (!output && in.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
    return CKR_OK;
  }
  const size_t hostSize = sizeof(host::CK_ULONG);
  switch (entry.kind) {
    case Kind::kUlong: {
      entry.value.assign(4, 0);
      out.pValue = entry.value.data();
      if (output) {
        out.ulValueLen = in.ulValueLen >= hostSize ? 4 : 0;
        return CKR_OK;
      }
      if (in.ulValueLen != hostSize) return CKR_ATTRIBUTE_VALUE_INVALID;
      u32 value = 0;
      if (HostUlongToInternal(ReadHost(in.pValue), &value) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
      WriteU32(entry.value.data(), value);
      out.ulValueLen = 4;
      return CKR_OK;
    }
    case Kind::kUlongArray: {
      if (!output && in.ulValueLen % hostSize != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      const size_t count =
          (output ? std::min<host::CK_ULONG>(in.ulValueLen, kMaxBufferLength) : in.ulValueLen) / hostSize;
      entry.value.assign(count * 4 + 1, 0);
      out.pValue = entry.value.data();
      out.ulValueLen = u32(count * 4);
      if (output) return CKR_OK;
      for (size_t i = 0; i < count; ++i) {
        u32 value = 0;
        if (HostUlongToInternal(ReadHost(static_cast<const u8*>(in.pValue) + i * hostSize), &value) !=
            CKR_OK) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        WriteU32(entry.value.data() + i * 4, value);
      }
      return CKR_OK;
    }
    case Kind::kTemplate: {
      if (!output && in.ulValueLen % sizeof(host::CK_ATTRIBUTE) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      const host::CK_ULONG count =
          std::min<host::CK_ULONG>(in.ulValueLen, kMaxBufferLength) / sizeof(host::CK_ATTRIBUTE);
      entry.nested = std::make_unique<CHostTemplate>();
      const CK_RV rv =
          ConvertNested(*entry.nested, static_cast<const host::CK_ATTRIBUTE*>(in.pValue), count, output);
      if (rv != CKR_OK) return rv;
      out.pValue = entry.nested->Internal();
      out.ulValueLen = u32(count * sizeof(::CK_ATTRIBUTE));
      return CKR_OK;
    }
    case Kind::kEcPoint:
      if (output) {
        // Staged: the library's form is never longer than the caller's.
        entry.value.assign(ClampLength(in.ulValueLen), 0);
        out.pValue = entry.value.data();
        out.ulValueLen = u32(entry.value.size());
        return CKR_OK;
      }
      if (EcPointToSystem(in.pValue, in.ulValueLen, entry.value)) {
        out.pValue = entry.value.data();
        out.ulValueLen = u32(entry.value.size());
        return CKR_OK;
      }
      out.ulValueLen = ClampLength(in.ulValueLen);
      return CKR_OK;
    case Kind::kPlain:
      out.ulValueLen = ClampLength(in.ulValueLen);
      return CKR_OK;
  }
  return CKR_OK;
}

}  // namespace

namespace {

// Internal attribute -> host attribute (for an external library).
CK_RV ConvertFromInternal(const ::CK_ATTRIBUTE& in, bool output, Converted& entry, host::CK_ATTRIBUTE& out) {
  entry.kind = KindOf(in.type);
  entry.givenLength = in.ulValueLen;
  out = {in.type, in.pValue, in.ulValueLen};
  if (in.pValue == nullptr) {
    if (output) out.ulValueLen = 0;
    return CKR_OK;
  }
  const size_t hostSize = sizeof(host::CK_ULONG);
  switch (entry.kind) {
    case Kind::kUlong:
      entry.value.assign(hostSize, 0);
      out.pValue = entry.value.data();
      if (output) {
        out.ulValueLen = in.ulValueLen >= 4 ? hostSize : 0;
        return CKR_OK;
      }
      if (in.ulValueLen != 4) return CKR_ATTRIBUTE_VALUE_INVALID;
      WriteHost(entry.value.data(), HostUlongFromInternal(ReadU32(in.pValue)));
      out.ulValueLen = hostSize;
      return CKR_OK;
    case Kind::kUlongArray: {
      if (!output && in.ulValueLen % 4 != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      const size_t count = (output && in.ulValueLen == kUnavailable ? 0 : in.ulValueLen) / 4;
      entry.value.assign(count * hostSize + 1, 0);
      out.pValue = entry.value.data();
      out.ulValueLen = count * hostSize;
      if (output) return CKR_OK;
      for (size_t i = 0; i < count; ++i) {
        WriteHost(entry.value.data() + i * hostSize,
                  HostUlongFromInternal(ReadU32(static_cast<const u8*>(in.pValue) + i * 4)));
      }
      return CKR_OK;
    }
    case Kind::kTemplate: {
      if (!output && in.ulValueLen % sizeof(::CK_ATTRIBUTE) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
      const u32 count = (in.ulValueLen == kUnavailable ? 0 : in.ulValueLen) / u32(sizeof(::CK_ATTRIBUTE));
      entry.nested = std::make_unique<CHostTemplate>();
      const CK_RV rv =
          ConvertNested(*entry.nested, static_cast<const ::CK_ATTRIBUTE*>(in.pValue), count, output);
      if (rv != CKR_OK) return rv;
      out.pValue = entry.nested->Host();
      out.ulValueLen = count * sizeof(host::CK_ATTRIBUTE);
      return CKR_OK;
    }
    case Kind::kEcPoint:
      if (output) {
        entry.value.assign((in.ulValueLen == kUnavailable ? 0 : in.ulValueLen) + kEcPointSlack, 0);
        out.pValue = entry.value.data();
        out.ulValueLen = entry.value.size();
        return CKR_OK;
      }
      if (EcPointToStandard(in.pValue, in.ulValueLen, entry.value)) {
        out.pValue = entry.value.data();
        out.ulValueLen = entry.value.size();
      }
      return CKR_OK;
    case Kind::kPlain:
      return CKR_OK;
  }
  return CKR_OK;
}

}  // namespace

CK_RV CHostTemplate::FromHost(const host::CK_ATTRIBUTE* templ, host::CK_ULONG count, bool output) {
  State& s = *state_;
  s = State{};
  if (count > kMax32 || (count > 0 && templ == nullptr)) return CKR_ARGUMENTS_BAD;
  try {
    s.internal.resize(count);
    s.entries.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (CK_RV rv = ConvertFromHost(templ[i], output, s.entries[i], s.internal[i]); rv != CKR_OK) return rv;
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV CHostTemplate::FromInternal(const ::CK_ATTRIBUTE* templ, u32 count, bool output) {
  State& s = *state_;
  s = State{};
  if (count > 0 && templ == nullptr) return CKR_ARGUMENTS_BAD;
  try {
    s.host.resize(count);
    s.entries.resize(count);
    for (size_t i = 0; i < count; ++i) {
      if (CK_RV rv = ConvertFromInternal(templ[i], output, s.entries[i], s.host[i]); rv != CKR_OK) return rv;
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

CK_RV CHostTemplate::ResultsToHost(host::CK_ATTRIBUTE* templ) const {
  const State& s = *state_;
  const size_t hostSize = sizeof(host::CK_ULONG);
  CK_RV result = CKR_OK;
  for (size_t i = 0; i < s.internal.size(); ++i) {
    const ::CK_ATTRIBUTE& in = s.internal[i];
    const Converted& entry = s.entries[i];
    host::CK_ATTRIBUTE& out = templ[i];
    if (in.ulValueLen == kUnavailable) {
      out.ulValueLen = host::CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    const bool asked = out.pValue == nullptr;
    switch (entry.kind) {
      case Kind::kUlong:
        if (in.ulValueLen != 4) {
          out.ulValueLen = in.ulValueLen;
        } else if (asked) {
          out.ulValueLen = hostSize;
        } else if (entry.givenLength < hostSize) {
          out.ulValueLen = host::CK_UNAVAILABLE_INFORMATION;
        } else {
          WriteHost(out.pValue, HostUlongFromInternal(ReadU32(entry.value.data())));
          out.ulValueLen = hostSize;
        }
        break;
      case Kind::kUlongArray: {
        const size_t count = in.ulValueLen / 4;
        if (!asked && count * hostSize > entry.givenLength) {
          out.ulValueLen = host::CK_UNAVAILABLE_INFORMATION;
          break;
        }
        if (!asked) {
          for (size_t k = 0; k < count; ++k) {
            WriteHost(static_cast<u8*>(out.pValue) + k * hostSize,
                      HostUlongFromInternal(ReadU32(entry.value.data() + k * 4)));
          }
        }
        out.ulValueLen = count * hostSize;
        break;
      }
      case Kind::kTemplate: {
        const size_t count = in.ulValueLen / sizeof(::CK_ATTRIBUTE);
        if (!asked && entry.nested) {
          const CK_RV nested = entry.nested->ResultsToHost(static_cast<host::CK_ATTRIBUTE*>(out.pValue));
          if (nested != CKR_OK) result = nested;
        }
        out.ulValueLen = count * sizeof(host::CK_ATTRIBUTE);
        break;
      }
      case Kind::kEcPoint: {
        if (asked) {
          out.ulValueLen = EcPointStandardLength(in.ulValueLen);
          break;
        }
        std::vector<u8> standard;
        const u8* value = entry.value.data();
        size_t length = in.ulValueLen;
        if (EcPointToStandard(value, length, standard)) {
          value = standard.data();
          length = standard.size();
        }
        if (length > entry.givenLength) {
          out.ulValueLen = host::CK_UNAVAILABLE_INFORMATION;
          result = CKR_BUFFER_TOO_SMALL;
          break;
        }
        std::memcpy(out.pValue, value, length);
        out.ulValueLen = length;
        break;
      }
      case Kind::kPlain:
        out.ulValueLen = in.ulValueLen;
        break;
    }
  }
  return result;
}

CK_RV CHostTemplate::ResultsToInternal(::CK_ATTRIBUTE* templ) const {
  const State& s = *state_;
  const size_t hostSize = sizeof(host::CK_ULONG);
  CK_RV result = CKR_OK;
  for (size_t i = 0; i < s.host.size(); ++i) {
    const host::CK_ATTRIBUTE& in = s.host[i];
    const Converted& entry = s.entries[i];
    ::CK_ATTRIBUTE& out = templ[i];
    if (in.ulValueLen == host::CK_UNAVAILABLE_INFORMATION) {
      out.ulValueLen = kUnavailable;
      continue;
    }
    const bool asked = out.pValue == nullptr;
    switch (entry.kind) {
      case Kind::kUlong: {
        u32 value = 0;
        if (in.ulValueLen != hostSize) {
          out.ulValueLen = in.ulValueLen > kMax32 ? kUnavailable : u32(in.ulValueLen);
        } else if (asked) {
          out.ulValueLen = 4;
        } else if (entry.givenLength < 4) {
          out.ulValueLen = kUnavailable;
        } else if (HostUlongToInternal(ReadHost(entry.value.data()), &value) != CKR_OK) {
          out.ulValueLen = kUnavailable;
          result = CKR_ATTRIBUTE_VALUE_INVALID;
        } else {
          WriteU32(out.pValue, value);
          out.ulValueLen = 4;
        }
        break;
      }
      case Kind::kUlongArray: {
        const size_t count = in.ulValueLen / hostSize;
        if (!asked && count * 4 > entry.givenLength) {
          out.ulValueLen = kUnavailable;
          break;
        }
        bool fits = true;
        for (size_t k = 0; !asked && k < count; ++k) {
          u32 value = 0;
          fits = fits && HostUlongToInternal(ReadHost(entry.value.data() + k * hostSize), &value) == CKR_OK;
          WriteU32(static_cast<u8*>(out.pValue) + k * 4, value);
        }
        if (!fits) result = CKR_ATTRIBUTE_VALUE_INVALID;
        out.ulValueLen = fits ? u32(count * 4) : kUnavailable;
        break;
      }
      case Kind::kTemplate: {
        const size_t count = in.ulValueLen / sizeof(host::CK_ATTRIBUTE);
        if (!asked && entry.nested) {
          if (CK_RV rv = entry.nested->ResultsToInternal(static_cast<::CK_ATTRIBUTE*>(out.pValue));
              rv != CKR_OK) {
            result = rv;
          }
        }
        out.ulValueLen = u32(count * sizeof(::CK_ATTRIBUTE));
        break;
      }
      case Kind::kEcPoint: {
        if (asked) {
          const size_t length = EcPointSystemLength(in.ulValueLen);
          out.ulValueLen = length > kMax32 ? kUnavailable : u32(length);
          break;
        }
        std::vector<u8> system;
        const u8* value = entry.value.data();
        size_t length = std::min<size_t>(in.ulValueLen, entry.value.size());
        if (EcPointToSystem(value, length, system)) {
          value = system.data();
          length = system.size();
        }
        if (length > entry.givenLength) {
          out.ulValueLen = kUnavailable;
          result = CKR_BUFFER_TOO_SMALL;
          break;
        }
        std::memcpy(out.pValue, value, length);
        out.ulValueLen = u32(length);
        break;
      }
      case Kind::kPlain:
        out.ulValueLen = in.ulValueLen > kMax32 ? kUnavailable : u32(in.ulValueLen);
        break;
    }
  }
  return result;
}

// ---- mechanisms ----

namespace {

enum class ParameterKind : u8 { kBytes, kOaep, kPss, kEcdh, kPbkd2, kPbe };

// The host record of CKM_PKCS5_PBKD2: the password length is a pointer.
struct HostPbkd2Params {
  host::CK_ULONG saltSource;
  void* pSaltSourceData;
  host::CK_ULONG ulSaltSourceDataLen;
  host::CK_ULONG iterations;
  host::CK_ULONG prf;
  void* pPrfData;
  host::CK_ULONG ulPrfDataLen;
  u8* pPassword;
  host::CK_ULONG* ulPasswordLen;
};
constexpr size_t kPbkd2Size = 48;

// The host record of the PKCS#12 password-based key generation.
struct HostPbeParams {
  u8* pInitVector;
  u8* pPassword;
  host::CK_ULONG ulPasswordLen;
  u8* pSalt;
  host::CK_ULONG ulSaltLen;
  host::CK_ULONG ulIteration;
};
constexpr size_t kPbeSize = 36;
constexpr u32 kPbeSha1Des3EdeCbc = 0x3A8;

constexpr u32 kEcdh1CofactorDerive = 0x1051;

ParameterKind ParameterKindOf(u32 mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS_OAEP:
      return ParameterKind::kOaep;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
      return ParameterKind::kPss;
    case CKM_ECDH1_DERIVE:
    case kEcdh1CofactorDerive:
      return ParameterKind::kEcdh;
    case CKM_PKCS5_PBKD2:
      return ParameterKind::kPbkd2;
    case kPbeSha1Des3EdeCbc:
      return ParameterKind::kPbe;
    default:
      return ParameterKind::kBytes;
  }
}

// The internal records, byte-packed with 32-bit fields.
constexpr size_t kOaepSize = 24;
constexpr size_t kPssSize = 12;
constexpr size_t kEcdhSize = 28;

void PutPointer(u8* at, const void* pointer) { std::memcpy(at, &pointer, sizeof pointer); }
void* GetPointer(const u8* at) {
  void* pointer;
  std::memcpy(&pointer, at, sizeof pointer);
  return pointer;
}

// Narrows the fields, false when one does not fit.
bool Narrow(std::initializer_list<host::CK_ULONG> values, u32* out) {
  for (host::CK_ULONG value : values) {
    if (value > kMax32) return false;
    *out++ = u32(value);
  }
  return true;
}

CK_RV InternalParameter(ParameterKind kind, const u8* given, host::CK_ULONG length, std::vector<u8>& out) {
  u32 f[4] = {};
  switch (kind) {
    case ParameterKind::kOaep: {
      if (length != sizeof(host::CK_RSA_PKCS_OAEP_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      host::CK_RSA_PKCS_OAEP_PARAMS p;
      std::memcpy(&p, given, sizeof p);
      if (!Narrow({p.hashAlg, p.mgf, p.source, p.ulSourceDataLen}, f) || f[3] > kHostMaxParameterLength) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      out.assign(kOaepSize, 0);
      WriteU32(&out[0], f[0]);
      WriteU32(&out[4], f[1]);
      WriteU32(&out[8], f[2]);
      PutPointer(&out[12], p.pSourceData);
      WriteU32(&out[20], f[3]);
      return CKR_OK;
    }
    case ParameterKind::kPss: {
      // Bytes after the record (a fixed salt) follow the internal record too.
      if (length < sizeof(host::CK_RSA_PKCS_PSS_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      host::CK_RSA_PKCS_PSS_PARAMS p;
      std::memcpy(&p, given, sizeof p);
      if (!Narrow({p.hashAlg, p.mgf, p.sLen}, f) || (f[2] & kPssStandardForm) != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      const size_t extra = length - sizeof p;
      out.assign(kPssSize + extra, 0);
      WriteU32(&out[0], f[0]);
      WriteU32(&out[4], f[1]);
      WriteU32(&out[8], f[2] | kPssStandardForm);
      if (extra > 0) std::memcpy(&out[kPssSize], given + sizeof p, extra);
      return CKR_OK;
    }
    case ParameterKind::kEcdh: {
      if (length != sizeof(host::CK_ECDH1_DERIVE_PARAMS)) return CKR_MECHANISM_PARAM_INVALID;
      host::CK_ECDH1_DERIVE_PARAMS p;
      std::memcpy(&p, given, sizeof p);
      if (!Narrow({p.kdf, p.ulSharedDataLen, p.ulPublicDataLen}, f) || f[1] > kHostMaxParameterLength ||
          f[2] > kHostMaxParameterLength) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      out.assign(kEcdhSize, 0);
      WriteU32(&out[0], f[0]);
      WriteU32(&out[4], f[1]);
      PutPointer(&out[8], p.pSharedData);
      WriteU32(&out[16], f[2]);
      PutPointer(&out[20], p.pPublicData);
      return CKR_OK;
    }
    case ParameterKind::kPbkd2: {
      if (length != sizeof(HostPbkd2Params)) return CKR_MECHANISM_PARAM_INVALID;
      HostPbkd2Params p;
      std::memcpy(&p, given, sizeof p);
      if (p.ulPasswordLen == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      u32 g[6] = {};
      if (!Narrow(
              {p.saltSource, p.ulSaltSourceDataLen, p.iterations, p.prf, p.ulPrfDataLen, *p.ulPasswordLen},
              g) ||
          g[1] > kHostMaxParameterLength || g[4] > kHostMaxParameterLength || g[5] > kHostMaxParameterLength) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      out.assign(kPbkd2Size, 0);
      WriteU32(&out[0], g[0]);
      PutPointer(&out[4], p.pSaltSourceData);
      WriteU32(&out[12], g[1]);
      WriteU32(&out[16], g[2]);
      WriteU32(&out[20], g[3]);
      PutPointer(&out[24], p.pPrfData);
      WriteU32(&out[32], g[4]);
      PutPointer(&out[36], p.pPassword);
      WriteU32(&out[44], g[5]);
      return CKR_OK;
    }
    case ParameterKind::kPbe: {
      if (length != sizeof(HostPbeParams)) return CKR_MECHANISM_PARAM_INVALID;
      HostPbeParams p;
      std::memcpy(&p, given, sizeof p);
      if (!Narrow({p.ulPasswordLen, p.ulSaltLen, p.ulIteration}, f)) return CKR_MECHANISM_PARAM_INVALID;
      out.assign(kPbeSize, 0);
      PutPointer(&out[0], p.pInitVector);
      PutPointer(&out[8], p.pPassword);
      WriteU32(&out[16], f[0]);
      PutPointer(&out[20], p.pSalt);
      WriteU32(&out[28], f[1]);
      WriteU32(&out[32], f[2]);
      return CKR_OK;
    }
    case ParameterKind::kBytes:
      break;
  }
  return CKR_OK;
}

CK_RV HostParameter(ParameterKind kind, const u8* given, u32 length, std::vector<u8>& out) {
  switch (kind) {
    case ParameterKind::kOaep: {
      if (length != kOaepSize) return CKR_MECHANISM_PARAM_INVALID;
      host::CK_RSA_PKCS_OAEP_PARAMS p{ReadU32(given), ReadU32(given + 4), ReadU32(given + 8),
                                      GetPointer(given + 12), ReadU32(given + 20)};
      out.resize(sizeof p);
      std::memcpy(out.data(), &p, sizeof p);
      return CKR_OK;
    }
    case ParameterKind::kPss: {
      if (length < kPssSize) return CKR_MECHANISM_PARAM_INVALID;
      // Another library knows PKCS#11's form only.
      host::CK_RSA_PKCS_PSS_PARAMS p{ReadU32(given), ReadU32(given + 4), ReadU32(given + 8) & ~kPssStandardForm};
      const size_t extra = length - kPssSize;
      out.resize(sizeof p + extra);
      std::memcpy(out.data(), &p, sizeof p);
      if (extra > 0) std::memcpy(out.data() + sizeof p, given + kPssSize, extra);
      return CKR_OK;
    }
    case ParameterKind::kEcdh: {
      if (length != kEcdhSize) return CKR_MECHANISM_PARAM_INVALID;
      host::CK_ECDH1_DERIVE_PARAMS p{ReadU32(given), ReadU32(given + 4),
                                     static_cast<u8*>(GetPointer(given + 8)), ReadU32(given + 16),
                                     static_cast<u8*>(GetPointer(given + 20))};
      out.resize(sizeof p);
      std::memcpy(out.data(), &p, sizeof p);
      return CKR_OK;
    }
    case ParameterKind::kPbkd2: {
      if (length != kPbkd2Size) return CKR_MECHANISM_PARAM_INVALID;
      // The password length lives behind the record, in the same buffer.
      out.assign(sizeof(HostPbkd2Params) + sizeof(host::CK_ULONG), 0);
      auto* passwordLength = reinterpret_cast<host::CK_ULONG*>(out.data() + sizeof(HostPbkd2Params));
      WriteHost(passwordLength, ReadU32(given + 44));
      HostPbkd2Params p{ReadU32(given),      GetPointer(given + 4),
                        ReadU32(given + 12), ReadU32(given + 16),
                        ReadU32(given + 20), GetPointer(given + 24),
                        ReadU32(given + 32), static_cast<u8*>(GetPointer(given + 36)),
                        passwordLength};
      std::memcpy(out.data(), &p, sizeof p);
      return CKR_OK;
    }
    case ParameterKind::kPbe: {
      if (length != kPbeSize) return CKR_MECHANISM_PARAM_INVALID;
      HostPbeParams p{static_cast<u8*>(GetPointer(given)),
                      static_cast<u8*>(GetPointer(given + 8)),
                      ReadU32(given + 16),
                      static_cast<u8*>(GetPointer(given + 20)),
                      ReadU32(given + 28),
                      ReadU32(given + 32)};
      out.resize(sizeof p);
      std::memcpy(out.data(), &p, sizeof p);
      return CKR_OK;
    }
    case ParameterKind::kBytes:
      break;
  }
  return CKR_OK;
}

}  // namespace

CHostMechanism::CHostMechanism() = default;
CHostMechanism::~CHostMechanism() = default;

::CK_MECHANISM* CHostMechanism::Internal() { return present_ ? &internal_ : nullptr; }
host::CK_MECHANISM* CHostMechanism::Host() { return present_ ? &host_ : nullptr; }

CK_RV CHostMechanism::FromHost(const host::CK_MECHANISM* mechanism) {
  present_ = false;
  parameter_.clear();
  if (mechanism == nullptr) return CKR_OK;
  if (mechanism->mechanism > kMax32) return CKR_ARGUMENTS_BAD;
  if (mechanism->ulParameterLen > kHostMaxParameterLength) return CKR_MECHANISM_PARAM_INVALID;
  if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  const u32 type = u32(mechanism->mechanism);
  internal_ = {type, mechanism->pParameter, u32(mechanism->ulParameterLen)};
  const ParameterKind kind = ParameterKindOf(type);
  // No parameter at all is the mechanism's default; the provider judges it.
  if (kind != ParameterKind::kBytes && mechanism->pParameter != nullptr && mechanism->ulParameterLen > 0) {
    try {
      CK_RV rv = InternalParameter(kind, static_cast<const u8*>(mechanism->pParameter),
                                   mechanism->ulParameterLen, parameter_);
      if (rv != CKR_OK) return rv;
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    internal_.pParameter = parameter_.data();
    internal_.ulParameterLen = u32(parameter_.size());
  }
  present_ = true;
  return CKR_OK;
}

CK_RV CHostMechanism::FromInternal(const ::CK_MECHANISM* mechanism) {
  present_ = false;
  parameter_.clear();
  if (mechanism == nullptr) return CKR_OK;
  host_ = {mechanism->mechanism, mechanism->pParameter, mechanism->ulParameterLen};
  const ParameterKind kind = ParameterKindOf(mechanism->mechanism);
  if (kind != ParameterKind::kBytes && mechanism->pParameter != nullptr && mechanism->ulParameterLen > 0) {
    try {
      CK_RV rv = HostParameter(kind, static_cast<const u8*>(mechanism->pParameter), mechanism->ulParameterLen,
                               parameter_);
      if (rv != CKR_OK) return rv;
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    host_.pParameter = parameter_.data();
    host_.ulParameterLen = kind == ParameterKind::kPbkd2 ? sizeof(HostPbkd2Params) : parameter_.size();
  }
  present_ = true;
  return CKR_OK;
}
