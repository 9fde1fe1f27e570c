// Every named value against the PKCS#11 header's own macros. This file alone
// sees that header: its macros would clash with the library's constants.
#include "pkcs11/NameTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// After the library's headers, so that its macros meet none of their names,
// and in a namespace of its own, so that its types meet none of ours.
#include <cstddef>
namespace standard {
#include <p11-kit-1/p11-kit/pkcs11.h>
}  // namespace standard

// Names newer than the header on this machine.
#ifndef CKR_KEY_PARAMS_INVALID
#define CKR_KEY_PARAMS_INVALID 0x6BUL
#endif
#ifndef CKA_PROFILE_ID
#define CKA_PROFILE_ID 0x601UL
#endif

namespace {

struct Row {
  unsigned long value;
  const char* name;
};
#define ROW(name) \
  Row { name, #name }

using NameFunction = const char* (*)(u32);

struct Table {
  const char* what;
  NameFunction function;
  std::vector<Row> rows;
};

std::vector<Table> Tables() {
  return {
      {"return codes",
       Pkcs11ReturnCodeName,
       {
           ROW(CKR_OK),
           ROW(CKR_CANCEL),
           ROW(CKR_HOST_MEMORY),
           ROW(CKR_SLOT_ID_INVALID),
           ROW(CKR_GENERAL_ERROR),
           ROW(CKR_FUNCTION_FAILED),
           ROW(CKR_ARGUMENTS_BAD),
           ROW(CKR_NO_EVENT),
           ROW(CKR_NEED_TO_CREATE_THREADS),
           ROW(CKR_CANT_LOCK),
           ROW(CKR_ATTRIBUTE_READ_ONLY),
           ROW(CKR_ATTRIBUTE_SENSITIVE),
           ROW(CKR_ATTRIBUTE_TYPE_INVALID),
           ROW(CKR_ATTRIBUTE_VALUE_INVALID),
           ROW(CKR_DATA_INVALID),
           ROW(CKR_DATA_LEN_RANGE),
           ROW(CKR_DEVICE_ERROR),
           ROW(CKR_DEVICE_MEMORY),
           ROW(CKR_DEVICE_REMOVED),
           ROW(CKR_ENCRYPTED_DATA_INVALID),
           ROW(CKR_ENCRYPTED_DATA_LEN_RANGE),
           ROW(CKR_FUNCTION_CANCELED),
           ROW(CKR_FUNCTION_NOT_PARALLEL),
           ROW(CKR_FUNCTION_NOT_SUPPORTED),
           ROW(CKR_KEY_HANDLE_INVALID),
           ROW(CKR_KEY_SIZE_RANGE),
           ROW(CKR_KEY_TYPE_INCONSISTENT),
           ROW(CKR_KEY_NOT_NEEDED),
           ROW(CKR_KEY_CHANGED),
           ROW(CKR_KEY_NEEDED),
           ROW(CKR_KEY_INDIGESTIBLE),
           ROW(CKR_KEY_FUNCTION_NOT_PERMITTED),
           ROW(CKR_KEY_NOT_WRAPPABLE),
           ROW(CKR_KEY_UNEXTRACTABLE),
           ROW(CKR_KEY_PARAMS_INVALID),
           ROW(CKR_MECHANISM_INVALID),
           ROW(CKR_MECHANISM_PARAM_INVALID),
           ROW(CKR_OBJECT_HANDLE_INVALID),
           ROW(CKR_OPERATION_ACTIVE),
           ROW(CKR_OPERATION_NOT_INITIALIZED),
           ROW(CKR_PIN_INCORRECT),
           ROW(CKR_PIN_INVALID),
           ROW(CKR_PIN_LEN_RANGE),
           ROW(CKR_PIN_EXPIRED),
           ROW(CKR_PIN_LOCKED),
           ROW(CKR_SESSION_CLOSED),
           ROW(CKR_SESSION_COUNT),
           ROW(CKR_SESSION_HANDLE_INVALID),
           ROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED),
           ROW(CKR_SESSION_READ_ONLY),
           ROW(CKR_SESSION_EXISTS),
           ROW(CKR_SESSION_READ_ONLY_EXISTS),
           ROW(CKR_SESSION_READ_WRITE_SO_EXISTS),
           ROW(CKR_SIGNATURE_INVALID),
           ROW(CKR_SIGNATURE_LEN_RANGE),
           ROW(CKR_TEMPLATE_INCOMPLETE),
           ROW(CKR_TEMPLATE_INCONSISTENT),
           ROW(CKR_TOKEN_NOT_PRESENT),
           ROW(CKR_TOKEN_NOT_RECOGNIZED),
           ROW(CKR_TOKEN_WRITE_PROTECTED),
           ROW(CKR_UNWRAPPING_KEY_HANDLE_INVALID),
           ROW(CKR_UNWRAPPING_KEY_SIZE_RANGE),
           ROW(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT),
           ROW(CKR_USER_ALREADY_LOGGED_IN),
           ROW(CKR_USER_NOT_LOGGED_IN),
           ROW(CKR_USER_PIN_NOT_INITIALIZED),
           ROW(CKR_USER_TYPE_INVALID),
           ROW(CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
           ROW(CKR_USER_TOO_MANY_TYPES),
           ROW(CKR_WRAPPED_KEY_INVALID),
           ROW(CKR_WRAPPED_KEY_LEN_RANGE),
           ROW(CKR_WRAPPING_KEY_HANDLE_INVALID),
           ROW(CKR_WRAPPING_KEY_SIZE_RANGE),
           ROW(CKR_WRAPPING_KEY_TYPE_INCONSISTENT),
           ROW(CKR_RANDOM_SEED_NOT_SUPPORTED),
           ROW(CKR_RANDOM_NO_RNG),
           ROW(CKR_DOMAIN_PARAMS_INVALID),
           ROW(CKR_BUFFER_TOO_SMALL),
           ROW(CKR_SAVED_STATE_INVALID),
           ROW(CKR_INFORMATION_SENSITIVE),
           ROW(CKR_STATE_UNSAVEABLE),
           ROW(CKR_CRYPTOKI_NOT_INITIALIZED),
           ROW(CKR_CRYPTOKI_ALREADY_INITIALIZED),
           ROW(CKR_MUTEX_BAD),
           ROW(CKR_MUTEX_NOT_LOCKED),
           {0x80000002, "CKR_PINS_NOT_EQUAL"},
           {0x80000003, "CKR_INVALID_VERSION"},
           {0x80FFFFFF, "CKR_CONNECTION_DEAD"},
           {0x81FFFFFF, "CKR_CONNECTION_WORKING"},
           {0x82FFFFFF, "CKR_CONNECTION_MORE_DATA"},
       }},
      {"attribute types",
       Pkcs11AttributeName,
       {
           ROW(CKA_CLASS),
           ROW(CKA_TOKEN),
           ROW(CKA_PRIVATE),
           ROW(CKA_LABEL),
           ROW(CKA_APPLICATION),
           ROW(CKA_VALUE),
           ROW(CKA_OBJECT_ID),
           ROW(CKA_CERTIFICATE_TYPE),
           ROW(CKA_ISSUER),
           ROW(CKA_SERIAL_NUMBER),
           ROW(CKA_AC_ISSUER),
           ROW(CKA_OWNER),
           ROW(CKA_ATTR_TYPES),
           ROW(CKA_TRUSTED),
           ROW(CKA_CERTIFICATE_CATEGORY),
           ROW(CKA_KEY_TYPE),
           ROW(CKA_SUBJECT),
           ROW(CKA_ID),
           ROW(CKA_SENSITIVE),
           ROW(CKA_ENCRYPT),
           ROW(CKA_DECRYPT),
           ROW(CKA_WRAP),
           ROW(CKA_UNWRAP),
           ROW(CKA_SIGN),
           ROW(CKA_SIGN_RECOVER),
           ROW(CKA_VERIFY),
           ROW(CKA_VERIFY_RECOVER),
           ROW(CKA_DERIVE),
           ROW(CKA_START_DATE),
           ROW(CKA_END_DATE),
           ROW(CKA_MODULUS),
           ROW(CKA_MODULUS_BITS),
           ROW(CKA_PUBLIC_EXPONENT),
           ROW(CKA_PRIVATE_EXPONENT),
           ROW(CKA_PRIME_1),
           ROW(CKA_PRIME_2),
           ROW(CKA_EXPONENT_1),
           ROW(CKA_EXPONENT_2),
           ROW(CKA_COEFFICIENT),
           ROW(CKA_PRIME),
           ROW(CKA_SUBPRIME),
           ROW(CKA_BASE),
           ROW(CKA_PRIME_BITS),
           ROW(CKA_SUB_PRIME_BITS),
           ROW(CKA_VALUE_BITS),
           ROW(CKA_VALUE_LEN),
           ROW(CKA_EXTRACTABLE),
           ROW(CKA_LOCAL),
           ROW(CKA_NEVER_EXTRACTABLE),
           ROW(CKA_ALWAYS_SENSITIVE),
           ROW(CKA_KEY_GEN_MECHANISM),
           ROW(CKA_MODIFIABLE),
           ROW(CKA_COPYABLE),
           ROW(CKA_DESTROYABLE),
           ROW(CKA_EC_PARAMS),
           ROW(CKA_EC_POINT),
           ROW(CKA_SECONDARY_AUTH),
           ROW(CKA_AUTH_PIN_FLAGS),
           ROW(CKA_ALWAYS_AUTHENTICATE),
           ROW(CKA_HW_FEATURE_TYPE),
           ROW(CKA_RESET_ON_INIT),
           ROW(CKA_HAS_RESET),
           ROW(CKA_MECHANISM_TYPE),
           ROW(CKA_PROFILE_ID),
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
       }},
      {"mechanisms",
       Pkcs11MechanismName,
       {
           ROW(CKM_RSA_PKCS_KEY_PAIR_GEN),
           ROW(CKM_RSA_PKCS),
           ROW(CKM_RSA_X_509),
           ROW(CKM_MD5_RSA_PKCS),
           ROW(CKM_SHA1_RSA_PKCS),
           ROW(CKM_RSA_PKCS_OAEP),
           ROW(CKM_RSA_PKCS_PSS),
           ROW(CKM_SHA1_RSA_PKCS_PSS),
           ROW(CKM_SHA256_RSA_PKCS),
           ROW(CKM_SHA384_RSA_PKCS),
           ROW(CKM_SHA512_RSA_PKCS),
           ROW(CKM_SHA256_RSA_PKCS_PSS),
           ROW(CKM_SHA384_RSA_PKCS_PSS),
           ROW(CKM_SHA512_RSA_PKCS_PSS),
           ROW(CKM_SHA224_RSA_PKCS),
           ROW(CKM_SHA224_RSA_PKCS_PSS),
           ROW(CKM_RC2_KEY_GEN),
           ROW(CKM_RC2_ECB),
           ROW(CKM_RC2_CBC),
           ROW(CKM_RC2_CBC_PAD),
           ROW(CKM_RC4_KEY_GEN),
           ROW(CKM_RC4),
           ROW(CKM_DES_KEY_GEN),
           ROW(CKM_DES_ECB),
           ROW(CKM_DES_CBC),
           ROW(CKM_DES_CBC_PAD),
           ROW(CKM_DES3_KEY_GEN),
           ROW(CKM_DES3_ECB),
           ROW(CKM_DES3_CBC),
           ROW(CKM_DES3_CBC_PAD),
           ROW(CKM_MD5),
           ROW(CKM_MD5_HMAC),
           ROW(CKM_SHA_1),
           ROW(CKM_SHA_1_HMAC),
           ROW(CKM_SHA256),
           ROW(CKM_SHA256_HMAC),
           ROW(CKM_SHA224),
           ROW(CKM_SHA224_HMAC),
           ROW(CKM_SHA384),
           ROW(CKM_SHA384_HMAC),
           ROW(CKM_SHA512),
           ROW(CKM_SHA512_HMAC),
           ROW(CKM_PKCS5_PBKD2),
           ROW(CKM_EC_KEY_PAIR_GEN),
           ROW(CKM_ECDSA),
           ROW(CKM_ECDSA_SHA1),
           ROW(CKM_ECDSA_SHA224),
           ROW(CKM_ECDSA_SHA256),
           ROW(CKM_ECDSA_SHA384),
           ROW(CKM_ECDSA_SHA512),
           ROW(CKM_ECDH1_DERIVE),
           ROW(CKM_ECDH1_COFACTOR_DERIVE),
           ROW(CKM_ECMQV_DERIVE),
           ROW(CKM_AES_KEY_GEN),
           ROW(CKM_AES_ECB),
           ROW(CKM_AES_CBC),
           ROW(CKM_AES_CBC_PAD),
           ROW(CKM_AES_CMAC),
           {0xFFFFFFFF, "NONE"},
       }},
      {"key types",
       Pkcs11KeyTypeName,
       {
           ROW(CKK_RSA),
           ROW(CKK_EC),
           ROW(CKK_DES),
           ROW(CKK_DES3),
           ROW(CKK_RC2),
           ROW(CKK_RC4),
           ROW(CKK_AES),
       }},
      {"key-derivation functions",
       Pkcs11KdfName,
       {
           ROW(CKD_NULL),
           ROW(CKD_SHA1_KDF),
           ROW(CKD_SHA224_KDF),
           ROW(CKD_SHA256_KDF),
           ROW(CKD_SHA384_KDF),
           ROW(CKD_SHA512_KDF),
       }},
      {"mask generation functions",
       Pkcs11MgfName,
       {
           {0, "NONE"},
           ROW(CKG_MGF1_SHA1),
           ROW(CKG_MGF1_SHA224),
           ROW(CKG_MGF1_SHA256),
           ROW(CKG_MGF1_SHA384),
           ROW(CKG_MGF1_SHA512),
       }},
      {"session states",
       Pkcs11SessionStateName,
       {
           ROW(CKS_RO_PUBLIC_SESSION),
           ROW(CKS_RO_USER_FUNCTIONS),
           ROW(CKS_RW_PUBLIC_SESSION),
           ROW(CKS_RW_USER_FUNCTIONS),
           ROW(CKS_RW_SO_FUNCTIONS),
       }},
  };
}

TEST(NameTablesTest, EveryRowHasTheStandardValue) {
  const size_t expectedRows[] = {90, 75, 59, 7, 6, 6, 5};
  size_t t = 0;
  for (const Table& table : Tables()) {
    EXPECT_EQ(table.rows.size(), expectedRows[t++]) << table.what;
    for (const Row& row : table.rows) {
      EXPECT_STREQ(table.function(static_cast<u32>(row.value)), row.name)
          << table.what << " 0x" << std::hex << row.value;
    }
  }
}

TEST(NameTablesTest, AttributeNamesTurnBackIntoTypes) {
  const std::vector<Table> tables = Tables();
  for (const Row& row : tables[1].rows) {
    EXPECT_EQ(Pkcs11AttributeType(row.name), static_cast<u32>(row.value)) << row.name;
  }
  const char* unknown[] = {"cka_label", "CKA_LABEL ", "CKA_LABE", "", "CKM_RSA_PKCS", nullptr};
  for (const char* name : unknown)
    EXPECT_EQ(Pkcs11AttributeType(name), 0xFFFFFFFFu) << (name ? name : "(null)");
}

TEST(NameTablesTest, UnnamedValuesShowAsEightHexDigits) {
  EXPECT_STREQ(Pkcs11ReturnCodeName(0x7FFFFFFF), "0x7FFFFFFF");
  EXPECT_STREQ(Pkcs11ReturnCodeName(0x80000001), "0x80000001");
  EXPECT_STREQ(Pkcs11KeyTypeName(CKK_DSA), "0x00000001");
  EXPECT_STREQ(Pkcs11AttributeName(0xFFFF000A), "0xFFFF000A");
  EXPECT_STREQ(Pkcs11MechanismName(CKM_MD2), "0x00000200");
  EXPECT_STREQ(Pkcs11MgfName(6), "0x00000006");
  EXPECT_STREQ(Pkcs11SessionStateName(5), "0x00000005");
  EXPECT_STREQ(Pkcs11KdfName(0), "0x00000000");
  // The text is shared: a later unnamed value overwrites it.
  const char* first = Pkcs11NumberText(0xABCDEF01);
  EXPECT_STREQ(first, "0xABCDEF01");
  Pkcs11NumberText(0x12);
  EXPECT_STREQ(first, "0x00000012");
}

}  // namespace
