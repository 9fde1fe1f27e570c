// CEngine: one PKCS#11 cryptographic operation of one session, from its
// initialising call to its last call. The virtual operations come in PKCS#11
// call order; the base refuses every operation that a class does not offer.
//
// Outputs arrive as buffers whose length on entry is the caller's room (0 for
// a null pointer). A result that does not fit sets the length to the size
// needed and answers CKR_BUFFER_TOO_SMALL with the operation kept, so that
// the caller can repeat the call. Inputs may be transformed in place.
#pragma once

#include "core/Buffer.h"
#include "crypto/EngineSession.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

class CSession;

enum EngineOperation : u32 {
  kEngineEncrypt = 0,
  kEngineDecrypt = 1,
  kEngineDigest = 2,
  kEngineSign = 3,
  kEngineSignRecover = 4,
  kEngineVerify = 5,
  kEngineVerifyRecover = 6,
  kEngineWrapKey = 7,
  kEngineUnwrapKey = 8,
  kEngineGenerate = 9,
  kEngineUnused = 10,
  kEngineDeriveKey = 11,
  kEngineIdle = 12,
};

class CEngine {
 public:
  CEngine(CSession* session, CK_MECHANISM_TYPE mechanism);
  virtual ~CEngine();
  CEngine(const CEngine&) = delete;
  CEngine& operator=(const CEngine&) = delete;

  virtual CK_RV SetOperation(u32 operation, const u8* key, u32 keyLength, const void* parameter,
                             u32 parameterLength);
  virtual CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  // True when the engine is idle after the call that gave result.
  virtual bool EndOperation(CK_RV result);
  virtual CK_MECHANISM_TYPE GetMechanism() const;
  virtual void GetMechanismInfo(CK_MECHANISM_INFO* info) const;
  virtual CK_RV GetOperationState(CBuffer& state);
  virtual CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey);
  virtual CK_RV Encrypt(CBuffer& data, CBuffer& output);
  virtual CK_RV EncryptUpdate(CBuffer& data, CBuffer& output);
  virtual CK_RV EncryptFinal(CBuffer& output);
  virtual CK_RV Decrypt(CBuffer& data, CBuffer& output);
  virtual CK_RV DecryptUpdate(CBuffer& data, CBuffer& output);
  virtual CK_RV DecryptFinal(CBuffer& output);
  virtual CK_RV Digest(CBuffer& data, CBuffer& output);
  virtual CK_RV DigestUpdate(CBuffer& data);
  virtual CK_RV DigestKey(CK_OBJECT_HANDLE key);
  virtual CK_RV DigestFinal(CBuffer& output);
  virtual CK_RV Sign(CBuffer& data, CBuffer& signature);
  virtual CK_RV SignUpdate(CBuffer& data);
  virtual CK_RV SignFinal(CBuffer& signature);
  virtual CK_RV SignRecover(CBuffer& data, CBuffer& signature);
  virtual CK_RV Verify(CBuffer& signature, CBuffer& data);
  virtual CK_RV VerifyUpdate(CBuffer& data);
  virtual CK_RV VerifyFinal(CBuffer& signature);
  virtual CK_RV VerifyRecover(CBuffer& signature, CBuffer& data);
  virtual CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  virtual CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  virtual CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output);
  virtual CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key);
  virtual CK_RV DeriveKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  virtual u32 GetCertificateKeyUsage();
  // Reports a finished operation on a token key with the key's certificate.
  virtual void ReportOperation(CK_RV result, u32 operation);
  // True when the token holds a key object of the class with the set's CKA_ID.
  virtual bool HasKeyObject(CK_OBJECT_CLASS objectClass, const CAttributes& attributes);

  u32 GetOperation() const { return operation_; }

 protected:
  // The session's calls; they fail without a session.
  CEngineSession Session() const { return CEngineSession(session_); }

  CSession* session_;  // not owned; null for engines made inside the library
  CK_MECHANISM_TYPE mechanism_;
  CK_MECHANISM_INFO mechanismInfo_{};
  u32 operation_ = kEngineIdle;
  CK_OBJECT_HANDLE key_ = 0;
  CK_OBJECT_CLASS keyClass_ = 0;
  u8 keyOnToken_ = 0;
  u8 keyExtractable_ = 0;
  CAttributes keyAttributes_;
  CBuffer data_;  // the data of SignUpdate and VerifyUpdate
};

// True when "EngineSpecial" lists the option under the feature.
bool EngineIsOptionSet(const char* feature, const char* option);

// The key-pair templates may give only the pair's classes and key type
// (CKK_RSA or CKK_EC); any other value logs "<tag> - Specified ..." and
// answers CKR_TEMPLATE_INCONSISTENT.
CK_RV EngineCheckKeyPairTypes(const char* tag, CK_KEY_TYPE keyType, const CAttributes& publicAttributes,
                              const CAttributes& privateAttributes);

// When neither template names a CKA_ID, both get the SHA-1 of the pair's
// public value (the modulus, or the EC point 04 || X || Y), as card
// middleware does: an empty identifier would be refused for the second pair.
CK_RV EngineDefaultKeyPairId(CAttributes& publicAttributes, CAttributes& privateAttributes, const u8* value,
                             u32 length);

// The software engine table: a new engine for the mechanism, or null for a
// mechanism the table does not know.
CEngine* EngineCreateSoftware(CK_MECHANISM_TYPE mechanism, CSession* session);

// The operation reports (type "Operation" + name, the text, the slot and the
// certificate) that the agent runs; answers the number of report lines run.
using EngineReportCall = u32 (*)(const char* name, const char* text, u32 slot, const u8* certificate,
                                 u32 length);
// Whether any report line would run for the operation name; the lookups a
// report needs (the key's identifier, its certificate) are made only then.
using EngineReportWanted = bool (*)(const char* name);
// Registers (or with null withdraws) the reports; without them nothing is
// reported. Without a wanted check every report is wanted.
void EngineRegisterReport(EngineReportCall report, EngineReportWanted wanted = nullptr);
// The registered reports and their check; null when none.
EngineReportCall EngineGetReport();
EngineReportWanted EngineGetReportWanted();
