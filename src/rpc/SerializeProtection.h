// CSerializeProtection: the payload protection of one connection-mode
// serializer. The two ends agree on keys by an ephemeral ECDH exchange in
// the Hello or derive them from static key material the transport handed
// over; every payload after the Hello then travels as
//   [counter u32 LE][AES-CBC cipher text][HMAC-SHA-256 tag]
// The tag covers the frame header, the counter and the cipher text under a
// key of its own, so a replayed, reordered, cut or altered payload is
// refused before anything is deciphered. Counters rise strictly in each
// direction.
//
// The cryptography runs in a private session on a private software token;
// its protect and unprotect steps run one at a time.
#pragma once

#include <memory>
#include <mutex>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/Serialize.h"

class CBuffer;
class CToken;
class CSlot;
class CStoreObject;
class CSession;

constexpr u32 kProtectCounterLength = 4;
constexpr u32 kProtectTagLength = 32;
constexpr u32 kProtectBlockSize = 16;
// The most a payload grows: counter, one block of padding, tag.
constexpr u32 kProtectOverhead = kProtectCounterLength + kProtectBlockSize + kProtectTagLength;
constexpr u32 kProtectPartSize = 32;  // an algorithm text and its NUL

class CSerializeProtection {
 public:
  CSerializeProtection();
  ~CSerializeProtection();
  CSerializeProtection(const CSerializeProtection&) = delete;
  CSerializeProtection& operator=(const CSerializeProtection&) = delete;

  // The value of "ProtectAlgorithm"; read only while the texts are unset.
  // False for a value that names no usable agreement and cipher.
  bool ReadProtectAlgorithm(const char* value);
  // Part index (0 agreement, 1 cipher) of the value as an OID text.
  static bool GetAlgorithmPart(const char* text, u32 index, char* out, u32 size);
  void GetProtectAlgorithms(const char** agreement, const char** cipher) const;
  bool IsSkipped() const { return skip_; }
  // A curve is configured (neither "none" nor "static").
  bool HasAgreement() const;

  bool SetupSession();
  void FreeSession();

  // A fresh key pair on the configured curve: its handles and a new copy
  // of its public point (std::malloc).
  bool MakeKeyAgreementBlob(CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey, u8** point,
                            u32* length);
  // ECDH with the peer's point, then the labelled derivation into the
  // record. The key pair and the derived key object are destroyed.
  bool DeriveAgreementKeys(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey, const u8* peer,
                           u32 length, SerializeProtection* record);
  bool DeriveStaticKeys(const u8* material, u32 length, SerializeProtection* record);
  // Keys from the transport's material for the object's own record.
  bool SetStaticProtection(const u8* material, u32 length);
  // Copies of the object's own static keys; false when it holds none.
  bool GetStoredKeys(SerializeProtection* record);
  bool HoldsKey() const { return own_.key != nullptr; }
  // A server's replies count on from the request they answer; only what it
  // receives moves its records' counters.
  void SetServer(bool server) { server_ = server; }

  // Server: the client's agreement and point; on success *point holds the
  // server's point (same length) for the Hello reply.
  bool DeriveFromPeerBlob(u8* point, u32 length, SerializeProtection* record);
  bool SetupProtection(const char* agreement, const char* cipher, u8* point, u32 length,
                       SerializeProtection* record);

  // Client Hello: the texts and point to send (the point stays owned here),
  // then the server's point; CancelHello drops the key pair.
  bool BeginHello(const char** agreement, const char** cipher, const u8** point, u32* length);
  bool FinishHello(const u8* serverPoint, u32 length);
  void CancelHello();

  // Protects (or checks and unprotects) the items in place. A record
  // without a key, or a skipped object, leaves them as they are. header is
  // authenticated with the payload.
  // The counter: a client's request takes the next one and keeps the one
  // after it for the reply, which must carry exactly that (*counter in);
  // a server takes a counter above the last one it took and answers with
  // the one after the request's (*counter in, also when later requests
  // were taken meanwhile). Without a counter the record's next one is used.
  bool ProtectData(bool protect, SerializeProtection* record, const u8* header, u32 headerLength, u8* items,
                   u32* length, u32 capacity, u32* counter = nullptr);
  // Whether the record still holds a key (an unload may take it while a
  // call is under way).
  bool HasKey(const SerializeProtection* record);
  SerializeProtection* Own() { return &own_; }

  // The texts, the own record and the private session go.
  void Unload();

  static bool PrepareIv(u32 counter, const u8* iv, u32 ivLength, u8* out, u32 blockSize);
  static bool HashIdentity(const char* label, u8* out, u32 length);
  static void ClearRecord(SerializeProtection* record);
  static bool CopyRecord(const SerializeProtection& from, SerializeProtection* to);
  // Moves the keys of from into to (wiping to's old ones).
  static void MoveRecord(SerializeProtection* from, SerializeProtection* to);
  // MoveRecord for a record in use: never while a payload step runs on it.
  void InstallRecord(SerializeProtection* from, SerializeProtection* to);

  // For tests: the private session and the number of objects its store holds.
  CSession* GetSession() { return session_.get(); }
  u32 CountSessionObjects();

 private:
  bool SetupSessionLocked();
  bool DeriveKeys(const u8* secret, u32 secretLength, u32 keyLength, SerializeProtection* record);
  bool CipherKeyLength(u32* keyLength) const;
  bool RunCipher(bool encrypt, const SerializeProtection& record, const u8* iv, const u8* input, u32 length,
                 CBuffer& output);
  void ComputeTag(const SerializeProtection& record, const u8* header, u32 headerLength, const u8* payload,
                  u32 payloadLength, u8 tag[kProtectTagLength]) const;
  void TraceProtectId(const u8* iv, u32 length) const;
  bool MakeKeyPairLocked(CK_OBJECT_HANDLE* privateKey, CK_OBJECT_HANDLE* publicKey, u8** point, u32* length);
  bool DeriveAgreementLocked(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey, const u8* peer,
                             u32 length, SerializeProtection* record);
  void DestroyPair(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey);

  char agreement_[kProtectPartSize] = {};
  char cipher_[kProtectPartSize] = {};
  bool skip_ = false;
  bool server_ = false;
  SerializeProtection own_;
  bool ownStatic_ = false;  // own_ holds keys of static material
  // The client's key pair of a Hello under way.
  CK_OBJECT_HANDLE helloKey_ = 0;
  CK_OBJECT_HANDLE helloPublic_ = 0;
  u8* helloPoint_ = nullptr;
  u32 helloPointLength_ = 0;

  std::recursive_mutex lock_;
  CSlot* slot_ = nullptr;  // owns the token
  std::unique_ptr<CStoreObject> store_;
  std::unique_ptr<CSession> session_;
};
