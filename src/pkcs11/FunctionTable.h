// The PKCS#11 function list as one table, from which the internal list, its
// fill, the call frame's entries and return-code rules, the export list and
// the external-library adapter are all made, so that they cannot drift.
//
// A row: X(field, name, trace, rule, (parameters), (arguments))
//   field       the list's member (C_Sign; PingPong has no prefix)
//   name        the entry's name: the body is Pkcs11<name>, the entry kEntry<name>
//   trace       the call frame's trace name; nullptr: the entry writes no call lines
//   rule        FILTERED(codes...): the codes beyond the common set that the
//               frame lets through; UNFILTERED: every result passes
//   parameters  as the list declares them; written with the PKCS#11 type
//               names, they read as the library's 32-bit forms and, inside
//               namespace host, as the host ABI's (faces/Pkcs11HostAbi.h)
//   arguments   the parameter names, to pass them on
// Rows stand in list order; the place of a row is its index in the list.
#pragma once

// Code sets that several entries share.
#define VEMOX_CKR_INIT_OPERATION \
  CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, \
      CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED, \
      CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, \
      CKR_SESSION_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_SESSION_ONLY \
  CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
      CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_SESSION_INFO \
  CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_SESSION_CLOSED, \
      CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_NOT_INITIALISED \
  CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_FIND \
  CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_OPERATION_NOT_INITIALIZED, \
      CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_PRODUCE \
  CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
      CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
      CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_PRODUCE_FINAL \
  CKR_ARGUMENTS_BAD, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
      CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
      CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_DECRYPT \
  CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_ENCRYPTED_DATA_INVALID, \
      CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, \
      CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_UPDATE \
  CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
      CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
      CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_VERIFY \
  CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
      CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
      CKR_SESSION_HANDLE_INVALID, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE, \
      CKR_CRYPTOKI_NOT_INITIALIZED
#define VEMOX_CKR_UNLOCK \
  CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, \
      CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT

// The 68 entries of a version 2.11 CK_FUNCTION_LIST.
#define VEMOX_PKCS11_STANDARD_FUNCTIONS(X) \
  X(C_Initialize, Initialize, "Initialize", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED), \
    (void* initArgs), \
    (initArgs)) \
  X(C_Finalize, Finalize, "Finalize", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (void* reserved), \
    (reserved)) \
  X(C_GetInfo, GetInfo, "GetInfo", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_INFO* info), \
    (info)) \
  X(C_GetFunctionList, GetFunctionList, nullptr, \
    UNFILTERED, \
    (CK_FUNCTION_LIST** list), \
    (list)) \
  X(C_GetSlotList, GetSlotList, "GetSlotList", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count), \
    (tokenPresent, slots, count)) \
  X(C_GetSlotInfo, GetSlotInfo, "GetSlotInfo", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_SLOT_INFO* info), \
    (slotId, info)) \
  X(C_GetTokenInfo, GetTokenInfo, "GetTokenInfo", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_TOKEN_INFO* info), \
    (slotId, info)) \
  X(C_GetMechanismList, GetMechanismList, "GetMechanismList", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_BUFFER_TOO_SMALL, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count), \
    (slotId, mechanisms, count)) \
  X(C_GetMechanismInfo, GetMechanismInfo, "GetMechanismInfo", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_MECHANISM_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info), \
    (slotId, type, info)) \
  X(C_InitToken, InitToken, "InitToken", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LOCKED, CKR_SESSION_EXISTS, \
        CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label), \
    (slotId, pin, pinLength, label)) \
  X(C_InitPIN, InitPIN, "InitPIN", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_PIN_INVALID, \
        CKR_PIN_LEN_RANGE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, \
        CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength), \
    (session, pin, pinLength)) \
  X(C_SetPIN, SetPIN, "SetPIN", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_PIN_INCORRECT, \
        CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin, CK_ULONG newLength), \
    (session, oldPin, oldLength, newPin, newLength)) \
  X(C_OpenSession, OpenSession, "OpenSession", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED, CKR_SESSION_EXISTS, \
        CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, \
        CKR_TOKEN_WRITE_PROTECTED, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* session), \
    (slotId, flags, application, notify, session)) \
  X(C_CloseSession, CloseSession, "CloseSession", \
    FILTERED(VEMOX_CKR_SESSION_ONLY), \
    (CK_SESSION_HANDLE session), \
    (session)) \
  X(C_CloseAllSessions, CloseAllSessions, "CloseAllSessions", \
    FILTERED(CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_TOKEN_NOT_PRESENT, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId), \
    (slotId)) \
  X(C_GetSessionInfo, GetSessionInfo, "GetSessionInfo", \
    FILTERED(VEMOX_CKR_SESSION_INFO), \
    (CK_SESSION_HANDLE session, CK_SESSION_INFO* info), \
    (session, info)) \
  X(C_GetOperationState, GetOperationState, "GetOperationState", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, \
        CKR_STATE_UNSAVEABLE, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength), \
    (session, state, stateLength)) \
  X(C_SetOperationState, SetOperationState, "SetOperationState", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_KEY_NOT_NEEDED, \
        CKR_KEY_CHANGED, CKR_KEY_NEEDED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_SAVED_STATE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength, CK_OBJECT_HANDLE encryptionKey, \
        CK_OBJECT_HANDLE authenticationKey), \
    (session, state, stateLength, encryptionKey, authenticationKey)) \
  X(C_Login, Login, "Login", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_PIN_INCORRECT, \
        CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN, \
        CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, \
        CKR_USER_TOO_MANY_TYPES, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength), \
    (session, userType, pin, pinLength)) \
  X(C_Logout, Logout, "Logout", \
    FILTERED(CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session), \
    (session)) \
  X(C_CreateObject, CreateObject, "CreateObject", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, \
        CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_KEY_PARAMS_INVALID, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, \
        CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, \
        CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object), \
    (session, templ, count, object)) \
  X(C_CopyObject, CopyObject, "CopyObject", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_SENSITIVE, \
        CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_ACTION_PROHIBITED, CKR_PIN_EXPIRED, \
        CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_OBJECT_HANDLE_INVALID, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, \
        CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count, \
        CK_OBJECT_HANDLE* newObject), \
    (session, object, templ, count, newObject)) \
  X(C_DestroyObject, DestroyObject, "DestroyObject", \
    FILTERED(CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_OBJECT_HANDLE_INVALID, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED, \
        CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), \
    (session, object)) \
  X(C_GetObjectSize, GetObjectSize, "GetObjectSize", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size), \
    (session, object, size)) \
  X(C_GetAttributeValue, GetAttributeValue, "GetAttributeValue", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID, CKR_DEVICE_ERROR, \
        CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count), \
    (session, object, templ, count)) \
  X(C_SetAttributeValue, SetAttributeValue, "SetAttributeValue", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ACTION_PROHIBITED, CKR_USER_NOT_LOGGED_IN, \
        CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_BUFFER_TOO_SMALL, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count), \
    (session, object, templ, count)) \
  X(C_FindObjectsInit, FindObjectsInit, "FindObjectsInit", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, \
        CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_TEMPLATE_INCONSISTENT, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count), \
    (session, templ, count)) \
  X(C_FindObjects, FindObjects, "FindObjects", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count), \
    (session, objects, maxCount, count)) \
  X(C_FindObjectsFinal, FindObjectsFinal, "FindObjectsFinal", \
    FILTERED(VEMOX_CKR_FIND), \
    (CK_SESSION_HANDLE session), \
    (session)) \
  X(C_EncryptInit, EncryptInit, "EncryptInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_Encrypt, Encrypt, "Encrypt", \
    FILTERED(VEMOX_CKR_PRODUCE), \
    (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted, CK_ULONG* encryptedLength), \
    (session, data, dataLength, encrypted, encryptedLength)) \
  X(C_EncryptUpdate, EncryptUpdate, "EncryptUpdate", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_KEY_FUNCTION_NOT_PERMITTED, \
        CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted, CK_ULONG* encryptedLength), \
    (session, part, partLength, encrypted, encryptedLength)) \
  X(C_EncryptFinal, EncryptFinal, "EncryptFinal", \
    FILTERED(VEMOX_CKR_PRODUCE_FINAL), \
    (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength), \
    (session, encrypted, encryptedLength)) \
  X(C_DecryptInit, DecryptInit, "DecryptInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_Decrypt, Decrypt, "Decrypt", \
    FILTERED(VEMOX_CKR_DECRYPT), \
    (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data, CK_ULONG* dataLength), \
    (session, encrypted, encryptedLength, data, dataLength)) \
  X(C_DecryptUpdate, DecryptUpdate, "DecryptUpdate", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, \
        CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength), \
    (session, encrypted, encryptedLength, part, partLength)) \
  X(C_DecryptFinal, DecryptFinal, "DecryptFinal", \
    FILTERED(VEMOX_CKR_DECRYPT), \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength), \
    (session, part, partLength)) \
  X(C_DigestInit, DigestInit, "DigestInit", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism), \
    (session, mechanism)) \
  X(C_Digest, Digest, "Digest", \
    FILTERED(VEMOX_CKR_PRODUCE_FINAL), \
    (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest, CK_ULONG* digestLength), \
    (session, data, dataLength, digest, digestLength)) \
  X(C_DigestUpdate, DigestUpdate, "DigestUpdate", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), \
    (session, part, partLength)) \
  X(C_DigestKey, DigestKey, "DigestKey", \
    FILTERED(CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, \
        CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_INDIGESTIBLE, CKR_OPERATION_NOT_INITIALIZED, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), \
    (session, key)) \
  X(C_DigestFinal, DigestFinal, "DigestFinal", \
    FILTERED(VEMOX_CKR_PRODUCE_FINAL), \
    (CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength), \
    (session, digest, digestLength)) \
  X(C_SignInit, SignInit, "SignInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_Sign, Sign, "Sign", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG* signatureLength), \
    (session, data, dataLength, signature, signatureLength)) \
  X(C_SignUpdate, SignUpdate, "SignUpdate", \
    FILTERED(VEMOX_CKR_UPDATE), \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), \
    (session, part, partLength)) \
  X(C_SignFinal, SignFinal, "SignFinal", \
    FILTERED(VEMOX_CKR_PRODUCE), \
    (CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength), \
    (session, signature, signatureLength)) \
  X(C_SignRecoverInit, SignRecoverInit, "SignRecoverInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_SignRecover, SignRecover, "SignRecover", \
    FILTERED(VEMOX_CKR_PRODUCE), \
    (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG* signatureLength), \
    (session, data, dataLength, signature, signatureLength)) \
  X(C_VerifyInit, VerifyInit, "VerifyInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_Verify, Verify, "Verify", \
    FILTERED(VEMOX_CKR_VERIFY), \
    (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG signatureLength), \
    (session, data, dataLength, signature, signatureLength)) \
  X(C_VerifyUpdate, VerifyUpdate, "VerifyUpdate", \
    FILTERED(VEMOX_CKR_UPDATE), \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), \
    (session, part, partLength)) \
  X(C_VerifyFinal, VerifyFinal, "VerifyFinal", \
    FILTERED(VEMOX_CKR_VERIFY), \
    (CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength), \
    (session, signature, signatureLength)) \
  X(C_VerifyRecoverInit, VerifyRecoverInit, "VerifyRecoverInit", \
    FILTERED(VEMOX_CKR_INIT_OPERATION), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), \
    (session, mechanism, key)) \
  X(C_VerifyRecover, VerifyRecover, "VerifyRecover", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, \
        CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE, CKR_BUFFER_TOO_SMALL, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data, CK_ULONG* dataLength), \
    (session, signature, signatureLength, data, dataLength)) \
  X(C_DigestEncryptUpdate, DigestEncryptUpdate, "DigestEncryptUpdate", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted, CK_ULONG* encryptedLength), \
    (session, part, partLength, encrypted, encryptedLength)) \
  X(C_DecryptDigestUpdate, DecryptDigestUpdate, "DecryptDigestUpdate", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength), \
    (session, encrypted, encryptedLength, part, partLength)) \
  X(C_SignEncryptUpdate, SignEncryptUpdate, "SignEncryptUpdate", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted, CK_ULONG* encryptedLength), \
    (session, part, partLength, encrypted, encryptedLength)) \
  X(C_DecryptVerifyUpdate, DecryptVerifyUpdate, "DecryptVerifyUpdate", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength), \
    (session, encrypted, encryptedLength, part, partLength)) \
  X(C_GenerateKey, GenerateKey, "GenerateKey", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, \
        CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, \
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ, CK_ULONG count, \
        CK_OBJECT_HANDLE* key), \
    (session, mechanism, templ, count, key)) \
  X(C_GenerateKeyPair, GenerateKeyPair, "GenerateKeyPair", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, \
        CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_KEY_PARAMS_INVALID, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, \
        CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, \
        CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, \
        CKR_USER_NOT_LOGGED_IN, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount, \
        CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey, \
        CK_OBJECT_HANDLE* privateKey), \
    (session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount, publicKey, privateKey)) \
  X(C_WrapKey, WrapKey, "WrapKey", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_FUNCTION_NOT_PERMITTED, \
        CKR_KEY_NOT_WRAPPABLE, CKR_KEY_UNEXTRACTABLE, CKR_KEY_PARAMS_INVALID, CKR_MECHANISM_INVALID, \
        CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_USER_NOT_LOGGED_IN, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE, \
        CKR_WRAPPING_KEY_TYPE_INCONSISTENT, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, \
        u8* wrapped, CK_ULONG* wrappedLength), \
    (session, mechanism, wrappingKey, key, wrapped, wrappedLength)) \
  X(C_UnwrapKey, UnwrapKey, "UnwrapKey", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, \
        CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_KEY_FUNCTION_NOT_PERMITTED, \
        CKR_KEY_PARAMS_INVALID, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, \
        CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, \
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_UNWRAPPING_KEY_HANDLE_INVALID, \
        CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_USER_NOT_LOGGED_IN, \
        CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE, CKR_BUFFER_TOO_SMALL, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey, u8* wrapped, \
        CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key), \
    (session, mechanism, unwrappingKey, wrapped, wrappedLength, templ, count, key)) \
  /* A base key without CKA_DERIVE answers CKR_KEY_FUNCTION_NOT_PERMITTED: */ \
  /* the filter lets it through so the caller learns why. */ \
  X(C_DeriveKey, DeriveKey, "DeriveKey", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_DEVICE_ERROR, \
        CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, \
        CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_FUNCTION_NOT_PERMITTED, \
        CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, \
        CKR_SESSION_HANDLE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, \
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE* templ, \
        CK_ULONG count, CK_OBJECT_HANDLE* key), \
    (session, mechanism, baseKey, templ, count, key)) \
  X(C_SeedRandom, SeedRandom, "SeedRandom", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_USER_NOT_LOGGED_IN, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength), \
    (session, seed, seedLength)) \
  X(C_GenerateRandom, GenerateRandom, "GenerateRandom", \
    FILTERED(CKR_ARGUMENTS_BAD, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID, \
        CKR_USER_NOT_LOGGED_IN, CKR_RANDOM_NO_RNG, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength), \
    (session, random, randomLength)) \
  X(C_GetFunctionStatus, GetFunctionStatus, "GetFunctionStatus", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session), \
    (session)) \
  X(C_CancelFunction, CancelFunction, "CancelFunction", \
    UNFILTERED, \
    (CK_SESSION_HANDLE session), \
    (session)) \
  X(C_WaitForSlotEvent, WaitForSlotEvent, "WaitForSlotEvent", \
    UNFILTERED, \
    (CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved), \
    (flags, slot, reserved))

// The vendor entries 68..83, exported like the standard ones.
#define VEMOX_PKCS11_VENDOR_FUNCTIONS(X) \
  X(C_SetTraceCallback, SetTraceCallback, nullptr, \
    UNFILTERED, \
    (TraceOutputCallback callback), \
    (callback)) \
  X(C_ApplicationTrace, ApplicationTrace, nullptr, \
    UNFILTERED, \
    (const char* source, const char* text), \
    (source, text)) \
  X(C_Reinitialize, Reinitialize, "Reinitialize", \
    FILTERED(VEMOX_CKR_NOT_INITIALISED), \
    (CK_SLOT_ID slotId), \
    (slotId)) \
  X(C_HasNewEvent, HasNewEvent, "HasNewEvent", \
    UNFILTERED, \
    (CK_ULONG* counter), \
    (counter)) \
  X(C_ResetToken, ResetToken, "ResetToken", \
    FILTERED(CKR_SLOT_ID_INVALID, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED, \
        CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED, CKR_SESSION_EXISTS, \
        CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED, \
        CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength), \
    (slotId, pin, pinLength)) \
  X(C_UnlockPIN, UnlockPIN, "UnlockPIN", \
    FILTERED(VEMOX_CKR_UNLOCK), \
    (CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG pinLength), \
    (session, puk, pukLength, pin, pinLength)) \
  /* UnblockPIN runs the UnlockPIN body. */ \
  X(C_UnblockPIN, UnblockPIN, "UnlockPIN", \
    FILTERED(VEMOX_CKR_UNLOCK), \
    (CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength, u8* puk, CK_ULONG pukLength), \
    (session, pin, pinLength, puk, pukLength)) \
  X(C_GenerateChallenge, GenerateChallenge, "GenerateChallenge", \
    FILTERED(VEMOX_CKR_SESSION_ONLY), \
    (CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength), \
    (session, challenge, challengeLength)) \
  X(C_SetTokenTimeout, SetTokenTimeout, "SetTokenTimeout", \
    FILTERED(CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_CRYPTOKI_NOT_INITIALIZED), \
    (CK_SLOT_ID slotId, CK_ULONG value), \
    (slotId, value)) \
  X(C_SetVariable, SetVariable, "SetVariable", \
    FILTERED(), \
    (const char* name, const char* value), \
    (name, value)) \
  /* A caller must be able to tell that its buffer is too small. */ \
  X(C_GetVariable, GetVariable, "GetVariable", \
    FILTERED(CKR_BUFFER_TOO_SMALL), \
    (const char* name, char* buffer, CK_ULONG size), \
    (name, buffer, size)) \
  X(C_AddExternalSlot, AddExternalSlot, "AddExternalSlot", \
    FILTERED(VEMOX_CKR_NOT_INITIALISED), \
    (const void* reader, CK_ULONG* firstSlotId, CK_ULONG* slotCount), \
    (reader, firstSlotId, slotCount)) \
  X(C_RemoveExternalSlot, RemoveExternalSlot, "RemoveExternalSlot", \
    FILTERED(VEMOX_CKR_NOT_INITIALISED), \
    (CK_SLOT_ID slotId), \
    (slotId)) \
  X(C_AddExternalGenerator, AddExternalGenerator, "AddExternalGenerator", \
    FILTERED(), \
    (CK_MECHANISM_TYPE mechanism, const char* name, ExternalGenerator generator), \
    (mechanism, name, generator)) \
  X(C_AddExternalProtector, AddExternalProtector, "AddExternalProtector", \
    UNFILTERED, \
    (ProtectorCallback protect, ProtectorCallback unprotect), \
    (protect, unprotect)) \
  X(C_AddExternalStorage, AddExternalStorage, "AddExternalStorage", \
    UNFILTERED, \
    (ExternalStorageRead read, ExternalStorageWrite write), \
    (read, write))

// Entry 84, in the internal list only: never exported.
#define VEMOX_PKCS11_INTERNAL_FUNCTIONS(X) \
  X(PingPong, PingPong, "PingPong", \
    FILTERED(), \
    (u8* block, CK_ULONG* length), \
    (block, length))

#define VEMOX_PKCS11_FUNCTIONS(X)   \
  VEMOX_PKCS11_STANDARD_FUNCTIONS(X) \
  VEMOX_PKCS11_VENDOR_FUNCTIONS(X)   \
  VEMOX_PKCS11_INTERNAL_FUNCTIONS(X)
