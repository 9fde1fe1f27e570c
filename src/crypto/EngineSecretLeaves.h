// The secret-key engines per key type: the cipher engines and the key
// generators. They differ only in the key type they give their base; the
// mechanism picks the mode.
#pragma once

#include "crypto/EngineSecret.h"
#include "crypto/EngineSecretKeyGen.h"

class CEngineSecretAES : public CEngineSecret {
 public:
  CEngineSecretAES(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_AES) {}
};

class CEngineSecretDES : public CEngineSecret {
 public:
  CEngineSecretDES(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_DES) {}
};

// Also takes two-key triple-DES keys.
class CEngineSecretDES3 : public CEngineSecret {
 public:
  CEngineSecretDES3(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_DES3) {}
};

class CEngineSecretRC2 : public CEngineSecret {
 public:
  CEngineSecretRC2(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_RC2) {}
};

class CEngineSecretRC4 : public CEngineSecret {
 public:
  CEngineSecretRC4(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_RC4) {}
};

// CKM_DES3_CBC_PAD in software; the smart-card token derives its card
// variant from it.
class CEngineSecretDES3CBCPAD : public CEngineSecret {
 public:
  CEngineSecretDES3CBCPAD(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecret(session, mechanism, CKK_DES3) {}
};

// The key generators per key type.

class CEngineSecretKeyGenAES : public CEngineSecretKeyGen {
 public:
  CEngineSecretKeyGenAES(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecretKeyGen(session, mechanism, CKK_AES) {}
};

class CEngineSecretKeyGenDES : public CEngineSecretKeyGen {
 public:
  CEngineSecretKeyGenDES(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecretKeyGen(session, mechanism, CKK_DES) {}
};

class CEngineSecretKeyGenDES3 : public CEngineSecretKeyGen {
 public:
  CEngineSecretKeyGenDES3(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecretKeyGen(session, mechanism, CKK_DES3) {}
};

class CEngineSecretKeyGenRC2 : public CEngineSecretKeyGen {
 public:
  CEngineSecretKeyGenRC2(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecretKeyGen(session, mechanism, CKK_RC2) {}
};

class CEngineSecretKeyGenRC4 : public CEngineSecretKeyGen {
 public:
  CEngineSecretKeyGenRC4(CSession* session, CK_MECHANISM_TYPE mechanism)
      : CEngineSecretKeyGen(session, mechanism, CKK_RC4) {}
};
