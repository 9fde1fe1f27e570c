// The host's PKCS#11 ABI as applications see it (CK_ULONG is unsigned long,
// natural alignment), and the conversions between it and the library's own
// 32-bit, packed forms. Both directions are here: host to internal for the
// exported functions, internal to host for calling an external PKCS#11
// library. A host value that does not fit 32 bits is refused, and
// CK_UNAVAILABLE_INFORMATION (all bits set) keeps its meaning both ways.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "pkcs11/FunctionList.h"

namespace host {

using CK_ULONG = unsigned long;
using CK_LONG = long;
using CK_RV = CK_ULONG;
using CK_FLAGS = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_STATE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_BBOOL = unsigned char;
using CK_BYTE = unsigned char;
using CK_UTF8CHAR = unsigned char;

constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~0UL;

struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

struct CK_INFO {
  CK_VERSION cryptokiVersion;
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};

struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};

struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_BYTE serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_BYTE utcTime[16];
};

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};

struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};

struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  void* pValue;
  CK_ULONG ulValueLen;
};

struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  void* pParameter;
  CK_ULONG ulParameterLen;
};

struct CK_RSA_PKCS_OAEP_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG source;
  void* pSourceData;
  CK_ULONG ulSourceDataLen;
};

struct CK_RSA_PKCS_PSS_PARAMS {
  CK_MECHANISM_TYPE hashAlg;
  CK_ULONG mgf;
  CK_ULONG sLen;
};

struct CK_ECDH1_DERIVE_PARAMS {
  CK_ULONG kdf;
  CK_ULONG ulSharedDataLen;
  CK_BYTE* pSharedData;
  CK_ULONG ulPublicDataLen;
  CK_BYTE* pPublicData;
};

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application);
using CK_CREATEMUTEX = CK_RV (*)(void** mutex);
using CK_DESTROYMUTEX = CK_RV (*)(void* mutex);
using CK_LOCKMUTEX = CK_RV (*)(void* mutex);
using CK_UNLOCKMUTEX = CK_RV (*)(void* mutex);

struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  void* pReserved;
};

struct CK_FUNCTION_LIST;

// The standard version 2.11 list of 68 entries, then the vendor entries at
// places 68 to 84 (PingPong, place 84, is never exported).
struct CK_FUNCTION_LIST {
  CK_VERSION version;
#define VEMOX_HOST_FIELD(field, name, trace, rule, params, args) CK_RV(*field) params;
  VEMOX_PKCS11_FUNCTIONS(VEMOX_HOST_FIELD)
#undef VEMOX_HOST_FIELD
};

}  // namespace host

static_assert(sizeof(host::CK_ULONG) == sizeof(void*), "LP64 host");
static_assert(sizeof(host::CK_FUNCTION_LIST) == 8 + 8 * kFunctionListEntries, "natural alignment");

// CK_ULONG-valued attributes (class, key type, bit and byte lengths, ...): 8
// bytes on the host, 4 inside.
bool HostIsUlongAttribute(u32 type);
// Attributes holding an array of CK_ULONG (allowed mechanisms).
bool HostIsUlongArrayAttribute(u32 type);
// Attributes holding an array of attributes (wrap, unwrap, derive templates).
bool HostIsTemplateAttribute(u32 type);

// Scalars. Host to internal: CKR_ARGUMENTS_BAD above 32 bits; all bits set
// (unavailable information) becomes 0xFFFFFFFF.
CK_RV HostUlongToInternal(host::CK_ULONG value, u32* out);

// The lengths a caller declares for what it gives: data, PINs, wrapped keys,
// attribute values. Longer ones (all bits set among them) are refused, never
// shortened: the length would still be false.
constexpr u32 kHostMaxInputLength = 0xFFFFFFFE;
// Mechanism parameters and the buffers they point to (labels, salts, IVs,
// shared data, passwords) are small; a longer declared length is a false one.
constexpr u32 kHostMaxParameterLength = 0x10000;
// True with the length in `out` when it is within the bound.
bool HostInputLength(host::CK_ULONG length, u32 bound, u32* out);
host::CK_ULONG HostUlongFromInternal(u32 value);
// Arrays of handles, slot ids or mechanism types, element by element.
CK_RV HostArrayToInternal(const host::CK_ULONG* in, u32* out, size_t count);
void HostArrayFromInternal(const u32* in, host::CK_ULONG* out, size_t count);

// Information records. Host to internal fails with CKR_ARGUMENTS_BAD when a
// field does not fit 32 bits.
void HostFromInternal(const ::CK_INFO& in, host::CK_INFO* out);
void HostFromInternal(const ::CK_SLOT_INFO& in, host::CK_SLOT_INFO* out);
void HostFromInternal(const ::CK_TOKEN_INFO& in, host::CK_TOKEN_INFO* out);
void HostFromInternal(const ::CK_SESSION_INFO& in, host::CK_SESSION_INFO* out);
void HostFromInternal(const ::CK_MECHANISM_INFO& in, host::CK_MECHANISM_INFO* out);
CK_RV HostToInternal(const host::CK_INFO& in, ::CK_INFO* out);
CK_RV HostToInternal(const host::CK_SLOT_INFO& in, ::CK_SLOT_INFO* out);
CK_RV HostToInternal(const host::CK_TOKEN_INFO& in, ::CK_TOKEN_INFO* out);
CK_RV HostToInternal(const host::CK_SESSION_INFO& in, ::CK_SESSION_INFO* out);
CK_RV HostToInternal(const host::CK_MECHANISM_INFO& in, ::CK_MECHANISM_INFO* out);

// Initialisation arguments. The result pointer is null when the caller gave
// none, else it points at `storage`. The mutex callbacks are reached through
// thunks of the other form (one set per process, as PKCS#11 has one
// initialisation). CKR_ARGUMENTS_BAD for flags above 32 bits; the callee
// judges the rest.
CK_RV HostInitArgsToInternal(const void* hostArgs, ::CK_C_INITIALIZE_ARGS* storage, void** result);
CK_RV HostInitArgsFromInternal(const void* internalArgs, host::CK_C_INITIALIZE_ARGS* storage, void** result);

// A template converted for one call, in either direction. "Input" templates
// carry values to the callee (create, find, generate, set); "output"
// templates receive values (get attribute value) and follow the two-call
// rule: a null pValue asks for the length, and lengths come back converted
// (CK_UNAVAILABLE_INFORMATION both ways). The source template must outlive
// the object; the converted form stays valid until the object is destroyed.
class CHostTemplate {
 public:
  CHostTemplate();
  ~CHostTemplate();
  CHostTemplate(const CHostTemplate&) = delete;
  CHostTemplate& operator=(const CHostTemplate&) = delete;

  // Host template -> internal. CKR_ARGUMENTS_BAD for a null template with a
  // count, a count above 32 bits, and in an input template a length above
  // kHostMaxInputLength or a null value with a length;
  // CKR_ATTRIBUTE_TYPE_INVALID for a type above 32 bits;
  // CKR_ATTRIBUTE_VALUE_INVALID for a CK_ULONG value above 32 bits.
  CK_RV FromHost(const host::CK_ATTRIBUTE* templ, host::CK_ULONG count, bool output);
  ::CK_ATTRIBUTE* Internal();
  u32 InternalCount() const;
  // After an output call: lengths and values into the host template;
  // CKR_BUFFER_TOO_SMALL when an EC point in the caller's form does not fit
  // its buffer (that attribute's length becomes unavailable), else CKR_OK.
  CK_RV ResultsToHost(host::CK_ATTRIBUTE* templ) const;

  // Internal template -> host (for an external library).
  CK_RV FromInternal(const ::CK_ATTRIBUTE* templ, u32 count, bool output);
  host::CK_ATTRIBUTE* Host();
  host::CK_ULONG HostCount() const;
  // After an output call: lengths and values into the internal template;
  // CKR_ATTRIBUTE_VALUE_INVALID when a returned value does not fit 32 bits
  // (that attribute's length becomes unavailable), else CKR_OK.
  CK_RV ResultsToInternal(::CK_ATTRIBUTE* templ) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A mechanism converted for one call, in either direction: the OAEP, PSS,
// ECDH1 and PBKDF2 parameter records are rebuilt in the other layout (the
// host's PBKDF2 record points at its password length), other parameters
// pass as bytes. CKR_MECHANISM_PARAM_INVALID for a parameter record of the
// wrong size, a value above 32 bits, or a parameter or a buffer it points to
// declared longer than kHostMaxParameterLength; CKR_ARGUMENTS_BAD for a
// mechanism type above 32 bits. A null source gives a null result.
class CHostMechanism {
 public:
  CHostMechanism();
  ~CHostMechanism();
  CHostMechanism(const CHostMechanism&) = delete;
  CHostMechanism& operator=(const CHostMechanism&) = delete;

  CK_RV FromHost(const host::CK_MECHANISM* mechanism);
  ::CK_MECHANISM* Internal();
  CK_RV FromInternal(const ::CK_MECHANISM* mechanism);
  host::CK_MECHANISM* Host();

 private:
  ::CK_MECHANISM internal_{};
  host::CK_MECHANISM host_{};
  bool present_ = false;
  std::vector<u8> parameter_;
};
