// The keys of the advapi32 stand-in's own provider, as the Microsoft
// software providers hold them in a verification context: session keys of
// DES, two- and three-key triple DES, RC2, RC4 and AES-128/192/256
// (generated, derived from a hash value, or imported from a SIMPLEBLOB or
// PLAINTEXTKEYBLOB), and RSA keys (generated, or imported from a
// PUBLICKEYBLOB or PRIVATEKEYBLOB) that wrap and unwrap them.
//
// Every call answers 0 or the error code the system gives. Session keys
// encrypt as CryptEncrypt does: CBC by default with PKCS#5 padding added on
// the final call (a whole block when the data fills its blocks), the chain
// starting again from the IV after a final call; RC4 as a stream restarted
// after a final call. Blobs are little-endian, the wrapped key of a
// SIMPLEBLOB a PKCS#1 type 2 block under CALG_RSA_KEYX. Session keys leave
// as blobs only when made with CRYPT_EXPORTABLE.
#pragma once

#include <memory>
#include <vector>

#include "core/Types.h"

constexpr u32 kWinNteBadLen = 0x80090004;
constexpr u32 kWinNteBadVer = 0x80090007;
constexpr u32 kWinNteBadKeyState = 0x8009000B;
constexpr u32 kWinNteBadPublicKey = 0x80090015;
constexpr u32 kWinSimpleBlob = 1;
constexpr u32 kWinPublicKeyBlob = 6;
constexpr u32 kWinPrivateKeyBlob = 7;
constexpr u32 kWinPlainTextKeyBlob = 8;
constexpr u32 kWinCalgRsaSign = 0x2400;
constexpr u32 kWinCalgDes = 0x6601;
constexpr u32 kWinCalgRc2 = 0x6602;
constexpr u32 kWinCalg3Des = 0x6603;
constexpr u32 kWinCalg3Des112 = 0x6609;
constexpr u32 kWinCalgAes128 = 0x660E;
constexpr u32 kWinCalgAes192 = 0x660F;
constexpr u32 kWinCalgAes256 = 0x6610;
constexpr u32 kWinCalgRc4 = 0x6801;
constexpr u32 kWinCryptExportable = 0x1;
constexpr u32 kWinKpPadding = 3;
constexpr u32 kWinKpMode = 4;
constexpr u32 kWinKpPermissions = 6;
constexpr u32 kWinKpAlgid = 7;
constexpr u32 kWinKpBlockLen = 8;
constexpr u32 kWinKpKeyLen = 9;
constexpr u32 kWinCryptModeCbc = 1;
constexpr u32 kWinCryptModeEcb = 2;

struct RsaKey;

class CPlatformKey {
 public:
  ~CPlatformKey();
  CPlatformKey(const CPlatformKey&) = delete;
  CPlatformKey& operator=(const CPlatformKey&) = delete;

  // CryptGenKey: a session key of the algorithm, or an RSA key pair for
  // AT_KEYEXCHANGE, AT_SIGNATURE or the RSA algorithms; the key length in
  // bits, when not the default, in the upper 16 bits of the flags.
  static u32 Generate(u32 algid, u32 flags, std::unique_ptr<CPlatformKey>* key);
  // CryptDeriveKey from the finished value of a hash of the mechanism
  // (MD5, SHA-1 or SHA-2): its first bytes, or for triple DES and AES
  // from a hash that is no SHA-2 the two hashes of the value XORed into
  // 64 bytes of 0x36 and of 0x5C, concatenated.
  static u32 Derive(u32 algid, u32 hashMechanism, const u8* value, u32 valueLength, u32 flags,
                    std::unique_ptr<CPlatformKey>* key);
  // CryptImportKey; a SIMPLEBLOB needs the private key that unwraps it.
  static u32 Import(const u8* blob, u32 length, const CPlatformKey* unwrap, u32 flags,
                    std::unique_ptr<CPlatformKey>* key);
  // A session key of the algorithm with the given bytes (CBC, a zero IV,
  // RC2's effective bits the key's); not exportable.
  static u32 FromValue(u32 algid, const u8* value, u32 length, std::unique_ptr<CPlatformKey>* key);
  u32 Export(const CPlatformKey* wrap, u32 blobType, u32 flags, u8* data, u32* length) const;
  std::unique_ptr<CPlatformKey> Duplicate() const;

  u32 SetParam(u32 param, const u8* data, u32 flags);
  u32 GetParam(u32 param, u8* data, u32* length, u32 flags) const;
  // In place; data null asks for the length the call needs.
  u32 Encrypt(bool final, u32 flags, u8* data, u32* length, u32 size);
  u32 Decrypt(bool final, u32 flags, u8* data, u32* length);

 private:
  CPlatformKey();
  bool IsRsa() const { return rsa_ != nullptr; }
  u32 BlockLength() const;
  void Schedule();
  void Restart();
  void CryptBlocks(u32 direction, u8* data, u32 count);

  u32 algid_ = 0;
  bool exportable_ = false;
  std::vector<u8> value_;  // the session key's bytes
  u32 effectiveBits_ = 0;  // RC2
  u32 mode_ = kWinCryptModeCbc;
  u8 iv_[16] = {};
  u8 chain_[16] = {};
  struct Schedules;
  std::unique_ptr<Schedules> schedules_;
  std::unique_ptr<RsaKey> rsa_;
};

// RSAES-PKCS1-v1_5 of a short value for a public key: a block of modulus
// length, big-endian; false when the value does not fit.
bool PlatformRsaWrap(const RsaKey* key, const u8* value, u32 length, std::vector<u8>* block);
