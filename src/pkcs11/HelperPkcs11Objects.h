// Finding objects for the rest of the system: certificates by value on one
// slot or over all slots, the key that belongs to a certificate or object
// (by CKA_ID), the public key object of a certificate's key, keys by
// identifier, a few key facts, and certificate chains from the tokens.
//
// A search succeeds only when it finds one object (one handle is fetched).
// Sessions opened for a failed search are closed; a session handed to the
// caller stays open and is the caller's to close.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

struct CertificateRecord;

bool HelperPkcs11FindSingleObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count,
                                  CK_OBJECT_HANDLE* object);
// The private (else the public) key with the object's CKA_ID and CKA_TOKEN;
// a token object is searched in a second session on the same slot.
bool HelperPkcs11FindKeyForObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool isPrivate,
                                  CK_OBJECT_HANDLE* key);

// With a session asked for, it stays open on success.
bool HelperPkcs11FindCertificateOnSlot(const u8* der, u32 length, CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                       CK_OBJECT_HANDLE* handle);
// Over the present tokens, the preferred slot first; the slot found is
// written back and its session stays open.
bool HelperPkcs11FindCertificate(const u8* der, u32 length, CK_SLOT_ID* preferred, CK_SESSION_HANDLE* session,
                                 CK_OBJECT_HANDLE* handle);
// Starts the process's PKCS#11 wrapper when none is registered; slot 0
// searches all.
bool HelperPkcs11FindCertificateAnySlot(const u8* der, u32 length, CK_SLOT_ID slot, CK_SESSION_HANDLE* session,
                                        CK_OBJECT_HANDLE* handle);
bool HelperPkcs11FindCertificateAndKeyOnSlot(CK_SLOT_ID slot, const u8* der, u32 length, bool isPrivate,
                                             CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);
// The certificate's slot is written back as soon as the certificate is
// found; a slot without the key is passed over.
bool HelperPkcs11FindCertificateAndKey(const u8* der, u32 length, bool isPrivate, CK_SLOT_ID* preferred,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);

// The public key object of a certificate's key on the slot (0: the default
// slot), created as a session object when asked; the session stays open on
// success.
bool HelperPkcs11FindPublicKeyOnSlot(const u8* der, u32 length, bool create, CK_SLOT_ID slot,
                                     CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);
// The preferred slot first, then every other present slot.
bool HelperPkcs11FindPublicKeyForCertificate(const u8* der, u32 length, bool create, CK_SLOT_ID* preferred,
                                             CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);
bool HelperPkcs11FindKeyByPublicKey(const u8* der, u32 length, CK_SESSION_HANDLE session, bool create,
                                    CK_OBJECT_HANDLE* key);
// The same for a DER key (SubjectPublicKeyInfo or PrivateKeyInfo).
bool HelperPkcs11FindKeyByKeyPair(const u8* der, u32 length, CK_SESSION_HANDLE session, bool create,
                                  CK_OBJECT_HANDLE* key);

bool HelperPkcs11FindKeyById(CK_SESSION_HANDLE session, const u8* id, u32 idLength, bool isPrivate,
                             CK_OBJECT_HANDLE* key);
// "0x" and an even number of hexadecimal digits is decoded; any other text
// is used as its own bytes.
bool HelperPkcs11FindKeyByIdText(CK_SESSION_HANDLE session, const char* text, bool isPrivate,
                                 CK_OBJECT_HANDLE* key);
// The session is handed to the caller also when no key is found.
bool HelperPkcs11OpenAndFindKeyById(CK_SLOT_ID slot, const char* text, bool isPrivate,
                                    CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);
bool HelperPkcs11HasPublicKeyWithId(CK_SLOT_ID slot, const u8* id, u32 idLength);
bool HelperPkcs11FindCertificateById(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_OBJECT_HANDLE* handle);
bool HelperPkcs11FindCertificateByValue(CK_SESSION_HANDLE session, const u8* der, u32 length,
                                        CK_OBJECT_HANDLE* handle);

// FALSE when it cannot be read.
bool HelperPkcs11GetBoolAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
bool HelperPkcs11ReadKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, u32* type);
// The signature size of a public key: the CKA_MODULUS length for RSA, the
// CKA_EC_POINT length minus 2 for EC (an upper bound: the point's DER
// wrapping); false for other keys and unreadable values.
bool HelperPkcs11GetSignatureSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, u32* size);
// 0 when it cannot be read.
u32 HelperPkcs11GetKeyType(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
// RSA: 0x80 verify, 0x20 wrap, 0x10 encrypt; EC: 0x80 verify, 0x08 derive;
// other key types: the key type.
u32 HelperPkcs11GetKeyUsageBits(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
// The first key-usage byte of the certificate with the identifier; 0 when
// none.
u8 HelperPkcs11GetCertificateKeyUsageById(CK_SESSION_HANDLE session, const u8* id, u32 idLength);
// The certificate's private key may be used without login.
bool HelperPkcs11IsKeyPublic(const u8* der, u32 length);
bool HelperPkcs11IsObjectKeyPublic(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
// The certificate and its public key are on a token; *slot in: the slot to
// try first (0 none), out: where they are.
bool HelperPkcs11HasCertificateKey(CK_SLOT_ID* slot, const u8* der, u32 length);
// A new DER public key (std::free); an EC key without its curve unless
// asked.
bool HelperPkcs11EncodePublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, bool keepCurve, u8** der,
                                 u32* length);
// Gives a pair without CKA_ID the identifier (default: the first 8 bytes of
// the SHA-1 of the modulus or point); false when it has one already.
bool HelperPkcs11SetKeyPairId(CK_SESSION_HANDLE session, u32 keyType, CK_OBJECT_HANDLE publicKey,
                              CK_OBJECT_HANDLE privateKey, const u8* id, u32 idLength);

// Appends the issuers found on the tokens while room is left; true when the
// chain holds more than one certificate. The appended records are new.
bool HelperPkcs11ExtendChainFromTokens(CertificateRecord** certificates, u32 room, u32* count);
bool HelperPkcs11IsIssuedBy(const u8* certificate, u32 length, const u8* issuer, u32 issuerLength,
                            bool* issuerSelfIssued);

bool HelperPkcs11TemplateHasType(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type);
bool HelperPkcs11TemplateUlongEquals(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                     u32 value);
