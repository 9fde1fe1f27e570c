#include "pkcs11/NameTables.h"

#include "core/NumberText.h"
#include "core/StringUtil.h"

namespace {

struct NameRow {
  u32 value;
  const char* name;
};

constexpr NameRow kReturnCodes[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"},
    {0x9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"},
    {0x6B, "CKR_KEY_PARAMS_INVALID"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"},
    {0xA1, "CKR_PIN_INVALID"},
    {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"},
    {0xA4, "CKR_PIN_LOCKED"},
    {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"},
    {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000002, "CKR_PINS_NOT_EQUAL"},
    {0x80000003, "CKR_INVALID_VERSION"},
    {0x80FFFFFF, "CKR_CONNECTION_DEAD"},
    {0x81FFFFFF, "CKR_CONNECTION_WORKING"},
    {0x82FFFFFF, "CKR_CONNECTION_MORE_DATA"},
};

constexpr NameRow kAttributeTypes[] = {
    {0x0, "CKA_CLASS"},
    {0x1, "CKA_TOKEN"},
    {0x2, "CKA_PRIVATE"},
    {0x3, "CKA_LABEL"},
    {0x10, "CKA_APPLICATION"},
    {0x11, "CKA_VALUE"},
    {0x12, "CKA_OBJECT_ID"},
    {0x80, "CKA_CERTIFICATE_TYPE"},
    {0x81, "CKA_ISSUER"},
    {0x82, "CKA_SERIAL_NUMBER"},
    {0x83, "CKA_AC_ISSUER"},
    {0x84, "CKA_OWNER"},
    {0x85, "CKA_ATTR_TYPES"},
    {0x86, "CKA_TRUSTED"},
    {0x87, "CKA_CERTIFICATE_CATEGORY"},
    {0x100, "CKA_KEY_TYPE"},
    {0x101, "CKA_SUBJECT"},
    {0x102, "CKA_ID"},
    {0x103, "CKA_SENSITIVE"},
    {0x104, "CKA_ENCRYPT"},
    {0x105, "CKA_DECRYPT"},
    {0x106, "CKA_WRAP"},
    {0x107, "CKA_UNWRAP"},
    {0x108, "CKA_SIGN"},
    {0x109, "CKA_SIGN_RECOVER"},
    {0x10A, "CKA_VERIFY"},
    {0x10B, "CKA_VERIFY_RECOVER"},
    {0x10C, "CKA_DERIVE"},
    {0x110, "CKA_START_DATE"},
    {0x111, "CKA_END_DATE"},
    {0x120, "CKA_MODULUS"},
    {0x121, "CKA_MODULUS_BITS"},
    {0x122, "CKA_PUBLIC_EXPONENT"},
    {0x123, "CKA_PRIVATE_EXPONENT"},
    {0x124, "CKA_PRIME_1"},
    {0x125, "CKA_PRIME_2"},
    {0x126, "CKA_EXPONENT_1"},
    {0x127, "CKA_EXPONENT_2"},
    {0x128, "CKA_COEFFICIENT"},
    {0x130, "CKA_PRIME"},
    {0x131, "CKA_SUBPRIME"},
    {0x132, "CKA_BASE"},
    {0x133, "CKA_PRIME_BITS"},
    {0x134, "CKA_SUB_PRIME_BITS"},
    {0x160, "CKA_VALUE_BITS"},
    {0x161, "CKA_VALUE_LEN"},
    {0x162, "CKA_EXTRACTABLE"},
    {0x163, "CKA_LOCAL"},
    {0x164, "CKA_NEVER_EXTRACTABLE"},
    {0x165, "CKA_ALWAYS_SENSITIVE"},
    {0x166, "CKA_KEY_GEN_MECHANISM"},
    {0x170, "CKA_MODIFIABLE"},
    {0x171, "CKA_COPYABLE"},
    {0x172, "CKA_DESTROYABLE"},
    {0x180, "CKA_EC_PARAMS"},
    {0x181, "CKA_EC_POINT"},
    {0x200, "CKA_SECONDARY_AUTH"},
    {0x201, "CKA_AUTH_PIN_FLAGS"},
    {0x202, "CKA_ALWAYS_AUTHENTICATE"},
    {0x300, "CKA_HW_FEATURE_TYPE"},
    {0x301, "CKA_RESET_ON_INIT"},
    {0x302, "CKA_HAS_RESET"},
    {0x500, "CKA_MECHANISM_TYPE"},
    {0x601, "CKA_PROFILE_ID"},
    {0x80000001, "CKA_DATA_TYPE"},
    {0x80000010, "CKA_GENERATOR_NAME"},
    {0xFFFF0001, "CKA_PATH"},
    {0xFFFF0002, "CKA_OFFSET"},
    {0xFFFF0003, "CKA_ACCESS"},
    {0xFFFF0004, "CKA_POSITION"},
    {0xFFFF0005, "CKA_PASSWORD"},
    {0xFFFF0006, "CKA_NONREPUDIATION"},
    {0xFFFF0007, "CKA_DUPLICATE"},
    {0xFFFF0008, "CKA_UPDATE_SLOT"},
    {0xFFFF0009, "CKA_DISABLED"},
};

constexpr NameRow kMechanisms[] = {
    {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
    {0x1, "CKM_RSA_PKCS"},
    {0x3, "CKM_RSA_X_509"},
    {0x5, "CKM_MD5_RSA_PKCS"},
    {0x6, "CKM_SHA1_RSA_PKCS"},
    {0x9, "CKM_RSA_PKCS_OAEP"},
    {0xD, "CKM_RSA_PKCS_PSS"},
    {0xE, "CKM_SHA1_RSA_PKCS_PSS"},
    {0x40, "CKM_SHA256_RSA_PKCS"},
    {0x41, "CKM_SHA384_RSA_PKCS"},
    {0x42, "CKM_SHA512_RSA_PKCS"},
    {0x43, "CKM_SHA256_RSA_PKCS_PSS"},
    {0x44, "CKM_SHA384_RSA_PKCS_PSS"},
    {0x45, "CKM_SHA512_RSA_PKCS_PSS"},
    {0x46, "CKM_SHA224_RSA_PKCS"},
    {0x47, "CKM_SHA224_RSA_PKCS_PSS"},
    {0x100, "CKM_RC2_KEY_GEN"},
    {0x101, "CKM_RC2_ECB"},
    {0x102, "CKM_RC2_CBC"},
    {0x105, "CKM_RC2_CBC_PAD"},
    {0x110, "CKM_RC4_KEY_GEN"},
    {0x111, "CKM_RC4"},
    {0x120, "CKM_DES_KEY_GEN"},
    {0x121, "CKM_DES_ECB"},
    {0x122, "CKM_DES_CBC"},
    {0x125, "CKM_DES_CBC_PAD"},
    {0x131, "CKM_DES3_KEY_GEN"},
    {0x132, "CKM_DES3_ECB"},
    {0x133, "CKM_DES3_CBC"},
    {0x136, "CKM_DES3_CBC_PAD"},
    {0x210, "CKM_MD5"},
    {0x211, "CKM_MD5_HMAC"},
    {0x220, "CKM_SHA_1"},
    {0x221, "CKM_SHA_1_HMAC"},
    {0x250, "CKM_SHA256"},
    {0x251, "CKM_SHA256_HMAC"},
    {0x255, "CKM_SHA224"},
    {0x256, "CKM_SHA224_HMAC"},
    {0x260, "CKM_SHA384"},
    {0x261, "CKM_SHA384_HMAC"},
    {0x270, "CKM_SHA512"},
    {0x271, "CKM_SHA512_HMAC"},
    {0x3A8, "CKM_PBE_SHA1_DES3_EDE_CBC"},
    {0x3B0, "CKM_PKCS5_PBKD2"},
    {0x1040, "CKM_EC_KEY_PAIR_GEN"},
    {0x1041, "CKM_ECDSA"},
    {0x1042, "CKM_ECDSA_SHA1"},
    {0x1043, "CKM_ECDSA_SHA224"},
    {0x1044, "CKM_ECDSA_SHA256"},
    {0x1045, "CKM_ECDSA_SHA384"},
    {0x1046, "CKM_ECDSA_SHA512"},
    {0x1050, "CKM_ECDH1_DERIVE"},
    {0x1051, "CKM_ECDH1_COFACTOR_DERIVE"},
    {0x1052, "CKM_ECMQV_DERIVE"},
    {0x1080, "CKM_AES_KEY_GEN"},
    {0x1081, "CKM_AES_ECB"},
    {0x1082, "CKM_AES_CBC"},
    {0x1085, "CKM_AES_CBC_PAD"},
    {0x108A, "CKM_AES_CMAC"},
    {0x2109, "CKM_AES_KEY_WRAP"},
    {0x80000132, "CKM_DES3_CMS_WRAP"},
    {0xFFFFFFFF, "NONE"},
};

constexpr NameRow kKeyTypes[] = {
    {0x0, "CKK_RSA"},  {0x3, "CKK_EC"},   {0x13, "CKK_DES"}, {0x15, "CKK_DES3"},
    {0x11, "CKK_RC2"}, {0x12, "CKK_RC4"}, {0x1F, "CKK_AES"},
};

constexpr NameRow kKdfs[] = {
    {0x1, "CKD_NULL"},       {0x2, "CKD_SHA1_KDF"},   {0x5, "CKD_SHA224_KDF"},
    {0x6, "CKD_SHA256_KDF"}, {0x7, "CKD_SHA384_KDF"}, {0x8, "CKD_SHA512_KDF"},
};

constexpr NameRow kMgfs[] = {
    {0x0, "NONE"},
    {0x1, "CKG_MGF1_SHA1"},
    {0x5, "CKG_MGF1_SHA224"},
    {0x2, "CKG_MGF1_SHA256"},
    {0x3, "CKG_MGF1_SHA384"},
    {0x4, "CKG_MGF1_SHA512"},
};

constexpr NameRow kSessionStates[] = {
    {0x0, "CKS_RO_PUBLIC_SESSION"}, {0x1, "CKS_RO_USER_FUNCTIONS"}, {0x2, "CKS_RW_PUBLIC_SESSION"},
    {0x3, "CKS_RW_USER_FUNCTIONS"}, {0x4, "CKS_RW_SO_FUNCTIONS"},
};

template <size_t N>
const char* NameOf(const NameRow (&rows)[N], u32 value) {
  for (const NameRow& row : rows) {
    if (row.value == value) return row.name;
  }
  return Pkcs11NumberText(value);
}

}  // namespace

const char* Pkcs11NumberText(u32 value) {
  // One buffer per thread: the text is valid until the thread's next unnamed
  // value, and threads tracing at once never write into each other's text.
  thread_local char text[12] = "0x";
  NumberToHex(value, text + 2, sizeof(text) - 2);
  return text;
}

const char* Pkcs11ReturnCodeName(u32 value) { return NameOf(kReturnCodes, value); }
const char* Pkcs11AttributeName(u32 type) { return NameOf(kAttributeTypes, type); }
const char* Pkcs11MechanismName(u32 mechanism) { return NameOf(kMechanisms, mechanism); }
const char* Pkcs11KeyTypeName(u32 keyType) { return NameOf(kKeyTypes, keyType); }
const char* Pkcs11KdfName(u32 kdf) { return NameOf(kKdfs, kdf); }
const char* Pkcs11MgfName(u32 mgf) { return NameOf(kMgfs, mgf); }
const char* Pkcs11SessionStateName(u32 state) { return NameOf(kSessionStates, state); }

u32 Pkcs11AttributeType(const char* name) {
  if (!name) return 0xFFFFFFFF;
  for (const NameRow& row : kAttributeTypes) {
    if (StrCompare(row.name, name) == 0) return row.value;
  }
  return 0xFFFFFFFF;
}
