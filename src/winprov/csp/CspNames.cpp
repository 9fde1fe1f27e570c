#include "winprov/csp/CspNames.h"

#include <cstdio>

namespace {

struct Name {
  u32 number;
  const char* text;
};

constexpr Name kHashParams[] = {
    {1, "HP_ALGID"},     {2, "HP_HASHVAL"},       {4, "HP_HASHSIZE"},
    {5, "HP_HMAC_INFO"}, {6, "HP_TLS1PRF_LABEL"}, {7, "HP_TLS1PRF_SEED"},
};

constexpr Name kKeyParams[] = {
    {1, "KP_IV"},
    {2, "KP_SALT"},
    {3, "KP_PADDING"},
    {4, "KP_MODE"},
    {5, "KP_MODE_BITS"},
    {6, "KP_PERMISSIONS"},
    {7, "KP_ALGID"},
    {8, "KP_BLOCKLEN"},
    {9, "KP_KEYLEN"},
    {10, "KP_SALT_EX"},
    {19, "KP_EFFECTIVE_KEYLEN"},
    {26, "KP_CERTIFICATE"},
    {31, "KP_ADMIN_PIN"},
    {32, "KP_KEYEXCHANGE_PIN"},
    {33, "KP_SIGNATURE_PIN"},
    {36, "KP_OAEP_PARAMS"},
    {42, "KP_GET_USE_COUNT"},
    {43, "KP_PIN_ID"},
    {44, "KP_PIN_INFO"},
    {0x8000, "KP_ENTRUST_POLICY_CERT"},
    {0x8001, "KP_ENTRUST_CDI_NAME"},
    {0x8002, "KP_ENTRUST_NEW_CONTAINER_NAME"},
    {0x80544200, "KP_QUENBRIDGE_NO_NEED_PIN"},
};

constexpr Name kProvParams[] = {
    {1, "PP_ENUMALGS"},
    {2, "PP_ENUMCONTAINERS"},
    {3, "PP_IMPTYPE"},
    {4, "PP_NAME"},
    {5, "PP_VERSION"},
    {6, "PP_CONTAINER"},
    {8, "PP_KEYSET_SEC_DESCR"},
    {16, "PP_PROVTYPE"},
    {21, "PP_UI_PROMPT"},
    {22, "PP_ENUMALGS_EX"},
    {27, "PP_KEYSET_TYPE"},
    {32, "PP_KEYEXCHANGE_PIN"},
    {33, "PP_SIGNATURE_PIN"},
    {36, "PP_UNIQUE_CONTAINER"},
    {38, "PP_USE_HARDWARE_RNG"},
    {39, "PP_KEYSPEC"},
    {42, "PP_USER_CERTSTORE"},
    {43, "PP_SMARTCARD_READER"},
    {44, "PP_PIN_PROMPT_STRING"},
    {45, "PP_SMARTCARD_GUID"},
    {46, "PP_ROOT_CERTSTORE"},
    {0x8000, "PP_ENTRUST_POLICY_CERT"},
    {0x8001, "PP_ENTRUST_RECOVER"},
    {0x8002, "PP_ENTRUST_CA_DN"},
    {0x8003, "PP_ENTRUST_SECURITY_STORE_NAME"},
    {0x8004, "PP_ENTRUST_DIGITAL_ID_DN"},
    {0x80544200, "PP_QUENBRIDGE_WINSTATION"},
    {0x80544201, "PP_QUENBRIDGE_USER_CERT_BUFFER"},
    {0x80544202, "PP_QUENBRIDGE_ROOT_CERT_BUFFER"},
};

constexpr Name kProviderTypes[] = {
    {0, "KSP"},
    {1, "CSP/RSA-FULL"},
    {12, "CSP/RSA-SCHANNEL"},
    {24, "CSP/RSA-AES"},
};

template <size_t N>
const char* Find(const Name (&table)[N], u32 number) {
  for (const Name& name : table) {
    if (name.number == number) return name.text;
  }
  return nullptr;
}

template <size_t N>
const char* FindOrUnknown(const Name (&table)[N], u32 number) {
  const char* text = Find(table, number);
  return text ? text : "[Unknown]";
}

}  // namespace

const char* CspHashParamName(u32 parameter) { return FindOrUnknown(kHashParams, parameter); }

const char* CspKeyParamName(u32 parameter) { return FindOrUnknown(kKeyParams, parameter); }

const char* CspProvParamName(u32 parameter) { return FindOrUnknown(kProvParams, parameter); }

const char* CspProviderTypeName(u32 type) {
  if (const char* text = Find(kProviderTypes, type)) return text;
  thread_local char text[11];
  std::snprintf(text, sizeof text, "0x%08X", type);
  return text;
}
