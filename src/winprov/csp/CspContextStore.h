// The CryptoAPI provider's context handles (HCRYPTPROV, 0x80000001 upwards),
// their records, what deleting a context takes with it (its hashes, keys and
// sessions), and the count of contexts that keeps the library's PKCS#11
// provider initialised.
#pragma once

#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Types.h"
#include "winprov/csp/CspHandleStore.h"

struct CertListEntry;

// The session and objects of one key spec, kept between calls.
struct CspKeyCache {
  u32 session = 0;
  u32 publicKey = 0;
  u32 certificate = 0;
  // Of the public key as last checked: its CKA_ID, and the private key of
  // that CKA_ID, which is used only after it proved to be that key again.
  std::vector<u8> id;
  u32 privateKey = 0;
  // The public key's type and signature size (0: not read yet); neither
  // changes while the object lives.
  u32 keyType = 0;
  u32 signatureSize = 0;
};

struct CspContext {
  u32 handle = 0;
  std::string windowStation;             // PP_QUENBRIDGE_WINSTATION, for the PIN dialog
  std::string givenName;                 // the container argument as given
  std::string containerName;             // without the reader prefix; may be empty
  u32 slotId = 0;                        // 0 when none was chosen
  std::vector<u8> keyId;                 // CKA_ID of the key the name named
  CertListEntry* certificate = nullptr;  // owned, the matching entry
  std::string tokenSerial;               // at acquisition, at most 16 characters
  u32 session = 0;                       // PKCS#11 session on the slot, 0 when none
  u32 eventState = 0;                    // for C_HasNewEvent
  u32 flags = 0;                         // dwFlags of the acquisition
  uintptr_t systemProvider = 0;          // the system's software provider, on demand
  u32 enumAlgorithms = 0;                // positions of PP_ENUMALGS and PP_ENUMALGS_EX
  u32 enumAlgorithmsEx = 0;
  std::vector<std::string> containers;  // for PP_ENUMCONTAINERS
  u32 containerIndex = 0;
  bool encryptionOpen = false;       // a multi-part encryption is open
  bool decryptionOpen = false;       // a multi-part decryption is open
  bool decryptionUnpadded = false;   // its padding is removed here, at its end
  CBuffer exchangePin;               // PP_KEYEXCHANGE_PIN
  CBuffer signaturePin;              // PP_SIGNATURE_PIN
  OsHandle eventHandle = nullptr;    // closed with the context
  CspKeyCache exchangeCache;         // AT_KEYEXCHANGE and the ECDH specs
  CspKeyCache signatureCache;        // the signature specs 2..5
  // Sessions a cache let go of while a session key made in them lived.
  std::vector<u32> keySessions;
  bool keyGenerated = false;
  u64 lastUse = 0;
};

class CCspContextStore : public CCspHandleStore {
 public:
  CCspContextStore() : CCspHandleStore(kCspFirstContextHandle) {}
  // Deletes every context and gives back the PKCS#11 uses, which finalises
  // the provider while it is still there.
  ~CCspContextStore() override;

  u32 pkcs11Uses = 0;      // under global lock 3
  u32 tokenListUsers = 0;  // token-list users taken by the uses

 protected:
  void DestroyObject(void* object) override;
};

// Adds the record and sets its handle; false when the table is full.
bool CspAddContext(CspContext* context, u32* handle);
// The record of the handle, or null (the lookup's access given back).
CspContext* CspFindContext(u32 handle);
// Deletes every hash and key of the context, removes its handle and, once
// no access is pending, frees it with its sessions. A context whose handle
// is already 0 is left alone.
void CspDeleteContext(CspContext* context);
// Closes the context's sessions and frees a record that is in no table.
void CspFreeContext(CspContext* context);

// How the use count starts and ends the library's PKCS#11 provider (its
// wrapper's C_Initialize and C_Finalize); the wrapper registers them.
struct CspPkcs11Calls {
  u32 (*initialize)();
  u32 (*finalize)();
};
void CspRegisterPkcs11Calls(const CspPkcs11Calls* calls);
// Takes a token-list user (provider on) and a use; the first use
// initialises PKCS#11, and with "KeepConnected" takes a second use that is
// never given back. False (nothing taken) when that fails.
bool CspPkcs11Acquire(const char* containerName);
// Gives back a use (false when none is left); the last one finalises
// PKCS#11.
bool CspPkcs11Release(const char* containerName);
u32 CspPkcs11UseCount();
