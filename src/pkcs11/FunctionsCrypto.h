// Bodies of the internal function list for the cryptographic operations:
// the seven operation families, key generation, wrapping, unwrapping,
// derivation and random numbers. Callers reach them only through the list.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

CK_RV Pkcs11EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11Encrypt(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted,
                    CK_ULONG* encryptedLength);
CK_RV Pkcs11EncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                          CK_ULONG* encryptedLength);
CK_RV Pkcs11EncryptFinal(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength);
CK_RV Pkcs11DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11Decrypt(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data,
                    CK_ULONG* dataLength);
CK_RV Pkcs11DecryptUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                          CK_ULONG* partLength);
CK_RV Pkcs11DecryptFinal(CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength);
CK_RV Pkcs11DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism);
CK_RV Pkcs11Digest(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest,
                   CK_ULONG* digestLength);
CK_RV Pkcs11DigestUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
CK_RV Pkcs11DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
CK_RV Pkcs11DigestFinal(CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength);
CK_RV Pkcs11SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11Sign(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                 CK_ULONG* signatureLength);
CK_RV Pkcs11SignUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
CK_RV Pkcs11SignFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength);
CK_RV Pkcs11SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11SignRecover(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                        CK_ULONG* signatureLength);
CK_RV Pkcs11VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                   CK_ULONG signatureLength);
CK_RV Pkcs11VerifyUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
CK_RV Pkcs11VerifyFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength);
CK_RV Pkcs11VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
CK_RV Pkcs11VerifyRecover(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data,
                          CK_ULONG* dataLength);
CK_RV Pkcs11DigestEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                                CK_ULONG* encryptedLength);
CK_RV Pkcs11DecryptDigestUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                                CK_ULONG* partLength);
CK_RV Pkcs11SignEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                              CK_ULONG* encryptedLength);
CK_RV Pkcs11DecryptVerifyUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                                CK_ULONG* partLength);
CK_RV Pkcs11GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                        CK_ULONG count, CK_OBJECT_HANDLE* key);
CK_RV Pkcs11GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                            CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                            CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
CK_RV Pkcs11WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                    CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength);
CK_RV Pkcs11UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                      u8* wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count,
                      CK_OBJECT_HANDLE* key);
CK_RV Pkcs11DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                      CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key);
CK_RV Pkcs11SeedRandom(CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength);
CK_RV Pkcs11GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength);
