// The library's own cryptoki definitions, with the standard's constant values.
// Inside the library every CK_ULONG is 32 bits wide and the structures that
// carry caller data are byte-packed; only the exported face speaks the host's
// ABI and converts at the boundary.
#pragma once

#include "core/Types.h"

using CK_ULONG = u32;
using CK_OBJECT_HANDLE = u32;
using CK_MECHANISM_TYPE = u32;
using CK_ATTRIBUTE_TYPE = u32;
using CK_OBJECT_CLASS = u32;
using CK_KEY_TYPE = u32;
using CK_BBOOL = u8;

constexpr u32 CK_UNAVAILABLE_INFORMATION = 0xFFFFFFFF;
// Handles above this value name token objects, the others session objects.
constexpr u32 kTokenObjectHandleBase = 0x80000000;

#pragma pack(push, 1)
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
// The parameter of the PKCS#12 password-based key generation. The IV
// pointer is an output of 8 bytes.
struct CK_PBE_PARAMS {
  u8* pInitVector;
  u8* pPassword;
  CK_ULONG ulPasswordLen;
  u8* pSalt;
  CK_ULONG ulSaltLen;
  CK_ULONG ulIteration;
};
#pragma pack(pop)
static_assert(sizeof(CK_ATTRIBUTE) == 16 && sizeof(CK_MECHANISM) == 16);
static_assert(sizeof(CK_PBE_PARAMS) == 36);

struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_ULONG flags;
};
static_assert(sizeof(CK_MECHANISM_INFO) == 12);

using CK_FLAGS = u32;
using CK_SLOT_ID = u32;
using CK_USER_TYPE = u32;
using CK_STATE = u32;
using CK_SESSION_HANDLE = u32;
using CK_NOTIFICATION = u32;
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application);

struct CK_VERSION {
  u8 major;
  u8 minor;
};

// 32-bit fields throughout: 160 bytes.
struct CK_TOKEN_INFO {
  u8 label[32];
  u8 manufacturerID[32];
  u8 model[16];
  u8 serialNumber[16];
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
  u8 utcTime[16];
};
static_assert(sizeof(CK_TOKEN_INFO) == 160);

struct CK_SLOT_INFO {
  u8 slotDescription[64];
  u8 manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};
static_assert(sizeof(CK_SLOT_INFO) == 104);

#pragma pack(push, 1)
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  u8 manufacturerID[32];
  CK_FLAGS flags;
  u8 libraryDescription[32];
  CK_VERSION libraryVersion;
};
static_assert(sizeof(CK_INFO) == 72);

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};
static_assert(sizeof(CK_SESSION_INFO) == 16);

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
#pragma pack(pop)
constexpr u32 CKF_LIBRARY_CANT_CREATE_OS_THREADS = 0x1;
constexpr u32 CKF_OS_LOCKING_OK = 0x2;
// Vendor flag of CK_C_INITIALIZE_ARGS: external-only operation.
constexpr u32 kInitializeExternalOnly = 0x80000000;
constexpr u32 CKF_TOKEN_PRESENT = 0x1;
constexpr u32 CKF_REMOVABLE_DEVICE = 0x2;
constexpr u32 CKF_HW_SLOT = 0x4;
// C_WaitForSlotEvent: answer at once when nothing is pending.
constexpr u32 CKF_DONT_BLOCK = 0x1;
// Notification of a session callback: the session is being closed.
constexpr u32 CKN_SURRENDER = 0;

// User types and session states.
constexpr u32 CKU_SO = 0;
constexpr u32 CKU_USER = 1;
constexpr u32 CKU_CONTEXT_SPECIFIC = 2;
constexpr u32 kNoUser = 0xFFFFFFFF;
constexpr u32 CKS_RO_PUBLIC_SESSION = 0;
constexpr u32 CKS_RO_USER_FUNCTIONS = 1;
constexpr u32 CKS_RW_PUBLIC_SESSION = 2;
constexpr u32 CKS_RW_USER_FUNCTIONS = 3;
constexpr u32 CKS_RW_SO_FUNCTIONS = 4;

// Session and token flags.
constexpr u32 CKF_RW_SESSION = 0x2;
constexpr u32 CKF_SERIAL_SESSION = 0x4;
constexpr u32 CKF_RNG = 0x1;
constexpr u32 CKF_WRITE_PROTECTED = 0x2;
constexpr u32 CKF_LOGIN_REQUIRED = 0x4;
constexpr u32 CKF_USER_PIN_INITIALIZED = 0x8;
constexpr u32 CKF_PROTECTED_AUTHENTICATION_PATH = 0x100;
constexpr u32 CKF_TOKEN_INITIALIZED = 0x400;
constexpr u32 CKF_USER_PIN_COUNT_LOW = 0x10000;
constexpr u32 CKF_USER_PIN_FINAL_TRY = 0x20000;
constexpr u32 CKF_USER_PIN_LOCKED = 0x40000;
constexpr u32 CKF_USER_PIN_TO_BE_CHANGED = 0x80000;
constexpr u32 CKF_SO_PIN_COUNT_LOW = 0x100000;
constexpr u32 CKF_SO_PIN_FINAL_TRY = 0x200000;
constexpr u32 CKF_SO_PIN_LOCKED = 0x400000;
constexpr u32 CKF_SO_PIN_TO_BE_CHANGED = 0x800000;

// Return values beyond those of core/Types.h.
constexpr CK_RV CKR_CANCEL = 0x1;
constexpr CK_RV CKR_SLOT_ID_INVALID = 0x3;
constexpr CK_RV CKR_ARGUMENTS_BAD = 0x7;
constexpr CK_RV CKR_ATTRIBUTE_READ_ONLY = 0x10;
constexpr CK_RV CKR_ATTRIBUTE_SENSITIVE = 0x11;
constexpr CK_RV CKR_ATTRIBUTE_TYPE_INVALID = 0x12;
constexpr CK_RV CKR_DATA_INVALID = 0x20;
constexpr CK_RV CKR_DATA_LEN_RANGE = 0x21;
constexpr CK_RV CKR_DEVICE_MEMORY = 0x31;
constexpr CK_RV CKR_DEVICE_REMOVED = 0x32;
constexpr CK_RV CKR_ENCRYPTED_DATA_INVALID = 0x40;
constexpr CK_RV CKR_ENCRYPTED_DATA_LEN_RANGE = 0x41;
constexpr CK_RV CKR_KEY_HANDLE_INVALID = 0x60;
constexpr CK_RV CKR_KEY_SIZE_RANGE = 0x62;
constexpr CK_RV CKR_KEY_TYPE_INCONSISTENT = 0x63;
constexpr CK_RV CKR_KEY_NOT_NEEDED = 0x64;
constexpr CK_RV CKR_KEY_INDIGESTIBLE = 0x67;
constexpr CK_RV CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68;
constexpr CK_RV CKR_KEY_NOT_WRAPPABLE = 0x69;
constexpr CK_RV CKR_MECHANISM_PARAM_INVALID = 0x71;
constexpr CK_RV CKR_OBJECT_HANDLE_INVALID = 0x82;
constexpr CK_RV CKR_OPERATION_ACTIVE = 0x90;
constexpr CK_RV CKR_OPERATION_NOT_INITIALIZED = 0x91;
constexpr CK_RV CKR_PIN_INCORRECT = 0xA0;
constexpr CK_RV CKR_PIN_INVALID = 0xA1;
constexpr CK_RV CKR_PIN_LEN_RANGE = 0xA2;
constexpr CK_RV CKR_PIN_EXPIRED = 0xA3;
constexpr CK_RV CKR_PIN_LOCKED = 0xA4;
constexpr CK_RV CKR_SESSION_COUNT = 0xB1;
constexpr CK_RV CKR_SESSION_EXISTS = 0xB6;
constexpr CK_RV CKR_SESSION_READ_WRITE_SO_EXISTS = 0xB8;
constexpr CK_RV CKR_SESSION_CLOSED = 0xB0;
constexpr CK_RV CKR_SESSION_HANDLE_INVALID = 0xB3;
constexpr CK_RV CKR_SIGNATURE_INVALID = 0xC0;
constexpr CK_RV CKR_SIGNATURE_LEN_RANGE = 0xC1;
constexpr CK_RV CKR_TEMPLATE_INCOMPLETE = 0xD0;
constexpr CK_RV CKR_TEMPLATE_INCONSISTENT = 0xD1;
constexpr CK_RV CKR_TOKEN_NOT_PRESENT = 0xE0;
constexpr CK_RV CKR_TOKEN_NOT_RECOGNIZED = 0xE1;
constexpr CK_RV CKR_TOKEN_WRITE_PROTECTED = 0xE2;
constexpr CK_RV CKR_USER_ALREADY_LOGGED_IN = 0x100;
constexpr CK_RV CKR_USER_NOT_LOGGED_IN = 0x101;
constexpr CK_RV CKR_USER_PIN_NOT_INITIALIZED = 0x102;
constexpr CK_RV CKR_USER_TYPE_INVALID = 0x103;
constexpr CK_RV CKR_WRAPPED_KEY_INVALID = 0x110;
constexpr CK_RV CKR_WRAPPED_KEY_LEN_RANGE = 0x112;
constexpr CK_RV CKR_SAVED_STATE_INVALID = 0x160;
constexpr CK_RV CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0xF0;
constexpr CK_RV CKR_UNWRAPPING_KEY_SIZE_RANGE = 0xF1;
constexpr CK_RV CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0xF2;
constexpr CK_RV CKR_WRAPPING_KEY_HANDLE_INVALID = 0x113;
constexpr CK_RV CKR_WRAPPING_KEY_SIZE_RANGE = 0x114;
constexpr CK_RV CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x115;
constexpr CK_RV CKR_VENDOR_OBJECT_EXISTS = 0x80000004;
constexpr CK_RV CKR_NO_EVENT = 0x8;
constexpr CK_RV CKR_CANT_LOCK = 0xA;
constexpr CK_RV CKR_FUNCTION_NOT_PARALLEL = 0x51;
constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
constexpr CK_RV CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191;
constexpr CK_RV CKR_INVALID_VERSION = 0x80000003;
constexpr CK_RV CKR_ACTION_PROHIBITED = 0x1B;
constexpr CK_RV CKR_FUNCTION_CANCELED = 0x50;
constexpr CK_RV CKR_KEY_CHANGED = 0x65;
constexpr CK_RV CKR_KEY_NEEDED = 0x66;
constexpr CK_RV CKR_KEY_UNEXTRACTABLE = 0x6A;
constexpr CK_RV CKR_KEY_PARAMS_INVALID = 0x6B;
constexpr CK_RV CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0xB4;
constexpr CK_RV CKR_SESSION_READ_ONLY = 0xB5;
constexpr CK_RV CKR_SESSION_READ_ONLY_EXISTS = 0xB7;
constexpr CK_RV CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x104;
constexpr CK_RV CKR_USER_TOO_MANY_TYPES = 0x105;
constexpr CK_RV CKR_RANDOM_SEED_NOT_SUPPORTED = 0x120;
constexpr CK_RV CKR_RANDOM_NO_RNG = 0x121;
constexpr CK_RV CKR_STATE_UNSAVEABLE = 0x180;

// Object classes.
constexpr u32 CKO_DATA = 0x0;
constexpr u32 CKO_CERTIFICATE = 0x1;
constexpr u32 CKO_PUBLIC_KEY = 0x2;
constexpr u32 CKO_PRIVATE_KEY = 0x3;
constexpr u32 CKO_SECRET_KEY = 0x4;

// Key types.
constexpr u32 CKK_RSA = 0x0;
constexpr u32 CKK_DSA = 0x1;
constexpr u32 CKK_DH = 0x2;
constexpr u32 CKK_EC = 0x3;
constexpr u32 CKK_GENERIC_SECRET = 0x10;
constexpr u32 CKK_RC2 = 0x11;
constexpr u32 CKK_RC4 = 0x12;
constexpr u32 CKK_DES = 0x13;
constexpr u32 CKK_DES2 = 0x14;
constexpr u32 CKK_DES3 = 0x15;
constexpr u32 CKK_AES = 0x1F;

constexpr u32 CKC_X_509 = 0x0;

// Attribute types.
constexpr u32 CKA_CLASS = 0x0;
constexpr u32 CKA_TOKEN = 0x1;
constexpr u32 CKA_PRIVATE = 0x2;
constexpr u32 CKA_LABEL = 0x3;
constexpr u32 CKA_APPLICATION = 0x10;
constexpr u32 CKA_VALUE = 0x11;
constexpr u32 CKA_OBJECT_ID = 0x12;
constexpr u32 CKA_CERTIFICATE_TYPE = 0x80;
constexpr u32 CKA_ISSUER = 0x81;
constexpr u32 CKA_SERIAL_NUMBER = 0x82;
constexpr u32 CKA_TRUSTED = 0x86;
constexpr u32 CKA_CERTIFICATE_CATEGORY = 0x87;
constexpr u32 CKA_KEY_TYPE = 0x100;
constexpr u32 CKA_SUBJECT = 0x101;
constexpr u32 CKA_ID = 0x102;
constexpr u32 CKA_SENSITIVE = 0x103;
constexpr u32 CKA_ENCRYPT = 0x104;
constexpr u32 CKA_DECRYPT = 0x105;
constexpr u32 CKA_WRAP = 0x106;
constexpr u32 CKA_UNWRAP = 0x107;
constexpr u32 CKA_SIGN = 0x108;
constexpr u32 CKA_SIGN_RECOVER = 0x109;
constexpr u32 CKA_VERIFY = 0x10A;
constexpr u32 CKA_VERIFY_RECOVER = 0x10B;
constexpr u32 CKA_DERIVE = 0x10C;
constexpr u32 CKA_START_DATE = 0x110;
constexpr u32 CKA_END_DATE = 0x111;
constexpr u32 CKA_MODULUS = 0x120;
constexpr u32 CKA_MODULUS_BITS = 0x121;
constexpr u32 CKA_PUBLIC_EXPONENT = 0x122;
constexpr u32 CKA_PRIVATE_EXPONENT = 0x123;
constexpr u32 CKA_PRIME_1 = 0x124;
constexpr u32 CKA_PRIME_2 = 0x125;
constexpr u32 CKA_EXPONENT_1 = 0x126;
constexpr u32 CKA_EXPONENT_2 = 0x127;
constexpr u32 CKA_COEFFICIENT = 0x128;
constexpr u32 CKA_PRIME = 0x130;
constexpr u32 CKA_SUBPRIME = 0x131;
constexpr u32 CKA_BASE = 0x132;
constexpr u32 CKA_VALUE_BITS = 0x160;
constexpr u32 CKA_VALUE_LEN = 0x161;
constexpr u32 CKA_EXTRACTABLE = 0x162;
constexpr u32 CKA_LOCAL = 0x163;
constexpr u32 CKA_NEVER_EXTRACTABLE = 0x164;
constexpr u32 CKA_ALWAYS_SENSITIVE = 0x165;
constexpr u32 CKA_KEY_GEN_MECHANISM = 0x166;
constexpr u32 CKA_MODIFIABLE = 0x170;
constexpr u32 CKA_COPYABLE = 0x171;
constexpr u32 CKA_DESTROYABLE = 0x172;
constexpr u32 CKA_EC_PARAMS = 0x180;
constexpr u32 CKA_EC_POINT = 0x181;
constexpr u32 CKA_ALWAYS_AUTHENTICATE = 0x202;
constexpr u32 CKA_MECHANISM_TYPE = 0x500;
constexpr u32 CKA_PROFILE_ID = 0x601;
constexpr u32 CKA_VENDOR_DEFINED = 0x80000000;
constexpr u32 CKA_DATA_TYPE = 0x80000001;
// Vendor attribute naming the generator of a key pair.
constexpr u32 CKA_GENERATOR_NAME = 0x80000010;
// Vendor attributes of the running system: never stored on a token.
constexpr u32 CKA_PATH = 0xFFFF0001;
constexpr u32 CKA_OFFSET = 0xFFFF0002;
constexpr u32 CKA_ACCESS = 0xFFFF0003;
constexpr u32 CKA_POSITION = 0xFFFF0004;
constexpr u32 CKA_PASSWORD = 0xFFFF0005;
constexpr u32 CKA_NONREPUDIATION = 0xFFFF0006;
constexpr u32 CKA_DUPLICATE = 0xFFFF0007;
constexpr u32 CKA_UPDATE_SLOT = 0xFFFF0008;
constexpr u32 CKA_DISABLED = 0xFFFF0009;
constexpr u32 CKA_HIDDEN_NAME = 0xFFFF000A;
constexpr u32 kFirstInternalAttribute = 0xFFFF0000;

// Mechanisms.
constexpr u32 CKM_RSA_PKCS_KEY_PAIR_GEN = 0x0;
constexpr u32 CKM_RSA_PKCS = 0x1;
constexpr u32 CKM_RSA_X_509 = 0x3;
constexpr u32 CKM_MD2_RSA_PKCS = 0x4;
constexpr u32 CKM_MD5_RSA_PKCS = 0x5;
constexpr u32 CKM_SHA1_RSA_PKCS = 0x6;
constexpr u32 CKM_RSA_PKCS_OAEP = 0x9;
constexpr u32 CKM_RSA_PKCS_PSS = 0xD;
constexpr u32 CKM_SHA1_RSA_PKCS_PSS = 0xE;
constexpr u32 CKM_SHA256_RSA_PKCS = 0x40;
constexpr u32 CKM_SHA384_RSA_PKCS = 0x41;
constexpr u32 CKM_SHA512_RSA_PKCS = 0x42;
constexpr u32 CKM_SHA256_RSA_PKCS_PSS = 0x43;
constexpr u32 CKM_SHA384_RSA_PKCS_PSS = 0x44;
constexpr u32 CKM_SHA512_RSA_PKCS_PSS = 0x45;
constexpr u32 CKM_SHA224_RSA_PKCS = 0x46;
constexpr u32 CKM_SHA224_RSA_PKCS_PSS = 0x47;
constexpr u32 CKM_RC2_KEY_GEN = 0x100;
constexpr u32 CKM_RC2_ECB = 0x101;
constexpr u32 CKM_RC2_CBC = 0x102;
constexpr u32 CKM_RC2_CBC_PAD = 0x105;
constexpr u32 CKM_RC4_KEY_GEN = 0x110;
constexpr u32 CKM_RC4 = 0x111;
constexpr u32 CKM_DES_KEY_GEN = 0x120;
constexpr u32 CKM_DES_ECB = 0x121;
constexpr u32 CKM_DES_CBC = 0x122;
constexpr u32 CKM_DES_CBC_PAD = 0x125;
constexpr u32 CKM_DES3_KEY_GEN = 0x131;
constexpr u32 CKM_DES3_ECB = 0x132;
constexpr u32 CKM_DES3_CBC = 0x133;
constexpr u32 CKM_DES3_CBC_PAD = 0x136;
constexpr u32 CKM_MD2 = 0x200;
constexpr u32 CKM_MD5 = 0x210;
constexpr u32 CKM_MD5_HMAC = 0x211;
constexpr u32 CKM_SHA_1 = 0x220;
constexpr u32 CKM_SHA_1_HMAC = 0x221;
constexpr u32 CKM_SHA256 = 0x250;
constexpr u32 CKM_SHA256_HMAC = 0x251;
constexpr u32 CKM_SHA224 = 0x255;
constexpr u32 CKM_SHA224_HMAC = 0x256;
constexpr u32 CKM_SHA384 = 0x260;
constexpr u32 CKM_SHA384_HMAC = 0x261;
constexpr u32 CKM_SHA512 = 0x270;
constexpr u32 CKM_SHA512_HMAC = 0x271;
constexpr u32 CKM_GENERIC_SECRET_KEY_GEN = 0x350;
constexpr u32 CKM_PBE_SHA1_DES3_EDE_CBC = 0x3A8;
constexpr u32 CKM_PKCS5_PBKD2 = 0x3B0;
constexpr u32 CKM_EC_KEY_PAIR_GEN = 0x1040;
constexpr u32 CKM_ECDSA = 0x1041;
constexpr u32 CKM_ECDSA_SHA1 = 0x1042;
constexpr u32 CKM_ECDSA_SHA224 = 0x1043;
constexpr u32 CKM_ECDSA_SHA256 = 0x1044;
constexpr u32 CKM_ECDSA_SHA384 = 0x1045;
constexpr u32 CKM_ECDSA_SHA512 = 0x1046;
constexpr u32 CKM_ECDH1_DERIVE = 0x1050;
constexpr u32 CKM_AES_KEY_GEN = 0x1080;
constexpr u32 CKM_AES_ECB = 0x1081;
constexpr u32 CKM_AES_CBC = 0x1082;
constexpr u32 CKM_AES_CBC_PAD = 0x1085;
constexpr u32 CKM_AES_CMAC = 0x108A;
constexpr u32 CKM_AES_KEY_WRAP = 0x2109;  // RFC 3394
constexpr u32 CKM_VENDOR_DEFINED = 0x80000000;
// Vendor-defined: the CMS triple-DES key wrap of RFC 3217, which PKCS#11 has
// no mechanism for.
constexpr u32 CKM_DES3_CMS_WRAP = CKM_VENDOR_DEFINED | 0x132;

// Mechanism flags.
constexpr u32 CKF_ENCRYPT = 0x100;
constexpr u32 CKF_DECRYPT = 0x200;
constexpr u32 CKF_DIGEST = 0x400;
constexpr u32 CKF_SIGN = 0x800;
constexpr u32 CKF_SIGN_RECOVER = 0x1000;
constexpr u32 CKF_VERIFY = 0x2000;
constexpr u32 CKF_VERIFY_RECOVER = 0x4000;
constexpr u32 CKF_GENERATE = 0x8000;
constexpr u32 CKF_GENERATE_KEY_PAIR = 0x10000;
constexpr u32 CKF_WRAP = 0x20000;
constexpr u32 CKF_UNWRAP = 0x40000;
constexpr u32 CKF_DERIVE = 0x80000;

// MGFs, OAEP label source, PBKDF2 salt source and PRF.
constexpr u32 CKG_MGF1_SHA1 = 1;
constexpr u32 CKG_MGF1_SHA256 = 2;
constexpr u32 CKG_MGF1_SHA384 = 3;
constexpr u32 CKG_MGF1_SHA512 = 4;
constexpr u32 CKG_MGF1_SHA224 = 5;
constexpr u32 CKZ_DATA_SPECIFIED = 1;
// Set by the PKCS#11 exports in the sLen field of the library's PSS record:
// the caller's PKCS#11 form, where the data of CKM_RSA_PKCS_PSS is the digest
// and sLen the length of the salt. The library's own callers leave it clear.
constexpr u32 kPssStandardForm = 0x80000000;
constexpr u32 CKZ_SALT_SPECIFIED = 1;
constexpr u32 CKP_PKCS5_PBKD2_HMAC_SHA1 = 1;
constexpr u32 CKP_PKCS5_PBKD2_HMAC_SHA224 = 3;
constexpr u32 CKP_PKCS5_PBKD2_HMAC_SHA256 = 4;
constexpr u32 CKP_PKCS5_PBKD2_HMAC_SHA384 = 5;
constexpr u32 CKP_PKCS5_PBKD2_HMAC_SHA512 = 6;

// Key-derivation functions of the ECDH mechanisms.
constexpr u32 CKD_NULL = 1;
constexpr u32 CKD_SHA1_KDF = 2;
constexpr u32 CKD_SHA1_KDF_ASN1 = 3;
constexpr u32 CKD_SHA1_KDF_CONCATENATE = 4;
constexpr u32 CKD_SHA224_KDF = 5;
constexpr u32 CKD_SHA256_KDF = 6;
constexpr u32 CKD_SHA384_KDF = 7;
constexpr u32 CKD_SHA512_KDF = 8;
