// Cryptographic work of the convenience layer through the process's PKCS#11
// wrapper: chunked encryption, decryption, signing and verification, digests
// and HMACs, wrapping and unwrapping with temporary secret keys, ECDH and the
// CMS key-encryption key. Data crosses the interface in pieces of at most
// 16384 bytes; temporary keys are session objects destroyed before return.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

constexpr u32 kHelperPkcs11Piece = 0x4000;

// The active encryption (decryption) of the session over the input, piece by
// piece. With final set the operation is ended: our own engines take the
// last piece as a single-part call; another library gets updates and the
// Final call, unless the input is one piece, which is a single-part call
// everywhere. Empty input makes no call. The output length is in: room, out:
// the sum of the pieces; a null output asks for lengths only.
CK_RV HelperPkcs11EncryptChunked(CK_SESSION_HANDLE session, bool final, const u8* input, u32 inputLength,
                                 u8* output, u32* outputLength);
CK_RV HelperPkcs11DecryptChunked(CK_SESSION_HANDLE session, bool final, const u8* input, u32 inputLength,
                                 u8* output, u32* outputLength);

CK_RV HelperPkcs11SignData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                           const u8* data, u32 length, u8* signature, u32* signatureLength);
// As HelperPkcs11SignData; a successful signature is reported as "Sign" with
// the identification, when one is given.
CK_RV HelperPkcs11SignDataReport(const u8* identification, u32 identificationLength,
                                 CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                 const u8* data, u32 length, u8* signature, u32* signatureLength);
CK_RV HelperPkcs11VerifyData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                             const u8* data, u32 length, const u8* signature, u32 signatureLength);

// Encrypts the data in place with a key that allows encryption; 0x68 for a
// key that does not (nothing is wrapped in its place). The length is in: the
// data, room: the buffer, out: the result.
CK_RV HelperPkcs11EncryptOrWrap(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                u8* data, u32 length, u32* outputLength);
CK_RV HelperPkcs11CreateGenericSecret(CK_SESSION_HANDLE session, const u8* bytes, u32 length,
                                      CK_OBJECT_HANDLE* key);
CK_RV HelperPkcs11UnwrapSecretKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE unwrappingKey,
                                  CK_MECHANISM* mechanism, const u8* wrapped, u32 length, CK_KEY_TYPE keyType,
                                  CK_OBJECT_HANDLE* key);
// Decrypts a wrapped key in place with a key that allows decryption; 0x68
// otherwise. CKM_RSA_X_509 on a slot without it becomes CKM_RSA_PKCS (the
// mechanism is changed) and the result a type-2 block of the input length.
CK_RV HelperPkcs11DecryptKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                             u8* buffer, u32* length);
CK_RV HelperPkcs11DecryptWithKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM* mechanism,
                                 const u8* data, u32 length, u8* output, u32* outputLength);

// Encrypts with the first token secret key (of the label, when one is given)
// under a fresh IV; the output is a new buffer (std::free).
CK_RV HelperPkcs11CryptWithTokenKey(CK_SLOT_ID slot, const char* cipherOid, const char* label, const u8* data,
                                    u32 length, u8** output, u32* outputLength);
// Encrypts or decrypts with the key bytes (slot 0: the chosen slot); without
// an IV a fresh one is used. The output is a new buffer (std::free).
CK_RV HelperPkcs11CryptWithKeyData(bool encrypt, CK_SLOT_ID slot, const char* cipherOid, const u8* key,
                                   u32 keyLength, const u8* iv, u32 ivLength, const u8* data, u32 length,
                                   u8** output, u32* outputLength);
// The digest of the algorithm OID, or with key bytes and a signing mechanism
// the MAC. The output is a new buffer (std::free).
CK_RV HelperPkcs11DigestOrMac(CK_SLOT_ID slot, const char* algorithmOid, const u8* data, u32 length,
                              const u8* key, u32 keyLength, u8** output, u32* outputLength);
// Verifies an RSA signature with the DER public key on the chosen slot.
CK_RV HelperPkcs11VerifyWithPublicKey(const char* signatureOid, const u8* parameters, u32 parametersLength,
                                      const u8* publicKey, u32 publicKeyLength, const u8* data, u32 length,
                                      const u8* signature, u32 signatureLength);

// ECDH with the base key: the KDF of the hash (0: none), the length in:
// wanted (capped at the hash's digest length), out: derived.
CK_RV HelperPkcs11DeriveEcdh(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE baseKey,
                             CK_MECHANISM_TYPE kdfHash, const u8* publicData, u32 publicLength,
                             const u8* sharedData, u32 sharedLength, u8* value, u32* valueLength);
// The shared data SEQUENCE { OCTET STRING first, OCTET STRING second }.
CK_RV HelperPkcs11DeriveEcdhWithInfo(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                     CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash,
                                     const u8* publicData, u32 publicLength, const u8* first, u32 firstLength,
                                     const u8* second, u32 secondLength, u8* value, u32* valueLength);
// The CMS key-encryption key of the wrap: one X9.63 KDF of the KEK length
// over the ECC-CMS-SharedInfo.
CK_RV HelperPkcs11DeriveCmsKek(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                               CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash, const u8* publicData,
                               u32 publicLength, const char* wrapOid, u32 keyLength, u8* kek);
// The same KEK as a session secret key of the type.
CK_RV HelperPkcs11CreateDerivedKey(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                   CK_OBJECT_HANDLE baseKey, CK_MECHANISM_TYPE kdfHash, const u8* publicData,
                                   u32 publicLength, const char* wrapOid, u32 keyLength, CK_KEY_TYPE keyType,
                                   CK_OBJECT_HANDLE* key);

// RSA: the modulus length; EC: the point length less 2.
bool HelperPkcs11GetKeySize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, u32* bytes);
