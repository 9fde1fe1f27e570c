// Writing and deleting on tokens for the tools and dialogs: certificates
// (beside the key they belong to), raw RSA key pairs, PKCS#12 data, key
// pairs by key or identifier, and everything at once. Each logs in for
// writing (the PIN text, else the PIN dialog) and answers the failing call's
// code.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// The certificate (DER, or Base64 text beginning "M") goes to the slot of
// its key, or to the reader's first slot where writes are mapped there.
CK_RV HelperPkcs11WriteCertificate(void* parent, const char* pin, CK_SLOT_ID slot, const u8* certificate,
                                   u32 length, const char* label);
CK_RV HelperPkcs11DeleteCertificate(void* parent, const char* pin, CK_SLOT_ID slot, const u8* certificate,
                                    u32 length);
// A DER private key with all eight RSA values (else 0x13), identified by the
// first 8 bytes of the SHA-1 of its modulus.
CK_RV HelperPkcs11ImportRsaKeyPair(void* parent, const char* pin, CK_SLOT_ID slot, bool token, const u8* key,
                                   u32 length, const char* label);
// The PKCS#12 object that the session imports; user or security officer.
CK_RV HelperPkcs11ImportPkcs12(CK_SLOT_ID slot, bool extractable, bool user, const char* pin,
                               const char* passPhrase, const char* label, const u8* data, u32 length);
// The object's private key first, then the object.
CK_RV HelperPkcs11DeleteKeyPair(void* parent, const char* pin, CK_SLOT_ID slot, CK_OBJECT_HANDLE key);
CK_RV HelperPkcs11DeleteKeyPairById(void* parent, const char* pin, CK_SLOT_ID slot, const u8* id,
                                    u32 idLength);
// Certificates, private keys, public keys and data objects of the token, in
// this order; how many were destroyed.
u32 HelperPkcs11DeleteAllObjects(CK_SLOT_ID slot);

// Only on an Oberthur IAS ECC token: records or removes the key's container.
bool HelperPkcs11RecordKeyContainer(CK_SESSION_HANDLE session, u8 keyUsage, const u8* id, u32 idLength);
bool HelperPkcs11RemoveKeyContainer(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate);
