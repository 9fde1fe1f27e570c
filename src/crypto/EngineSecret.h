// CEngineSecret: encryption, decryption, key wrapping and unwrapping with a
// secret key (DES, triple DES, AES, RC2, RC4) in ECB, CBC and CBC with
// padding, or as a stream. The leaf classes per key type only choose the key
// type; the mechanism chooses the mode.
#pragma once

#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/Engine.h"
#include "crypto/Rc2.h"
#include "crypto/Rc4.h"

class CEngineSecret : public CEngine {
 public:
  CEngineSecret(CSession* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType);
  ~CEngineSecret() override;

  // Starts an operation from a raw key value, for callers inside the library.
  CK_RV SetOperation(u32 operation, const u8* key, u32 keyLength, const void* parameter,
                     u32 parameterLength) override;
  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Encrypt(CBuffer& data, CBuffer& output) override;
  CK_RV EncryptUpdate(CBuffer& data, CBuffer& output) override;
  CK_RV EncryptFinal(CBuffer& output) override;
  CK_RV Decrypt(CBuffer& data, CBuffer& output) override;
  CK_RV DecryptUpdate(CBuffer& data, CBuffer& output) override;
  CK_RV DecryptFinal(CBuffer& output) override;
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output) override;
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

  // The output's length is its room on entry and the result's size after.
  virtual CK_RV EncryptData(bool final, const u8* input, u32 length, CBuffer& output);
  virtual CK_RV DecryptData(bool final, const u8* input, u32 length, CBuffer& output);
  // The value is wrapped (unwrapped) in place by the key-wrap scheme of the
  // key type (RFC 3217 for triple DES, RFC 3394 for AES); its length changes.
  virtual CK_RV WrapValue(CBuffer& value);
  virtual CK_RV WrapDes3(CBuffer& value);
  virtual CK_RV WrapAes(CBuffer& value);
  virtual CK_RV UnwrapValue(CBuffer& value);
  virtual CK_RV UnwrapDes3(CBuffer& value);
  virtual CK_RV UnwrapAes(CBuffer& value);
  virtual CK_RV SetParameters(const void* parameter, u32 length);
  virtual CK_RV SetKey(const u8* key, u32 length);
  // One block, or for RC4 length bytes of the stream. Output may be input.
  virtual CK_RV CryptBlock(bool encrypt, const u8* input, u8* output, u32 length);
  // The value encrypted (decrypted) in place with the engine's mechanism, as
  // data is; room is the size of the result (for encryption the value filled
  // with zero bytes to it where the mechanism does not pad).
  CK_RV CryptValue(bool encrypt, CBuffer& value, u32 room);

  CK_KEY_TYPE GetKeyType() const { return keyType_; }
  u32 GetMode() const { return mode_; }

 protected:
  // Clears the chaining value, the held-back bytes and the pending discard.
  void ResetCipherState();
  void WipeKeys();
  // The single-part and final calls of both directions.
  CK_RV RunCipher(u32 operation, bool final, const u8* input, u32 length, CBuffer& output);
  CK_RV CryptStream(const u8* input, u32 length, CBuffer& output);

  u8 chain_[32]{};  // the IV, then the last ciphertext block in CBC
  u8 heldCount_ = 0;
  u8 held_[16]{};  // input short of a block, or the last block kept for unpadding
  u8 blockSize_ = 0;
  Des3Key des3_{};
  Rc2Key rc2_{};
  Rc4State rc4_{};
  u8 rc4Discard_[16]{};
  u8 rc4DiscardCount_ = 0;
  AesKey aes_{};
  const CK_KEY_TYPE engineKeyType_;
  CK_KEY_TYPE keyType_;  // the engine's type, or CKK_DES2 for a two-key triple-DES key
  u32 mode_ = 0;
  bool keyLoaded_ = false;  // a key that stays on its token has no value here
};
