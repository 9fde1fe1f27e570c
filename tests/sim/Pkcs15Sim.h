// A simulated SetCOS 4.4 card holding a PKCS#15 application, in its
// CosmopolIC mode an Oberthur CosmopolIC card, or in its CardOS modes a
// CardOS 4.3 or CardOS 5 card (Pkcs15SimCardOs.cpp): files selected by id, path or
// AID with their control parameters, READ and UPDATE BINARY, PINs with
// retry counters and unblocking values, RSA keys in key files used through
// MSE and PSO (SetCOS) or the maker's RSA command (CosmopolIC), their
// public components, file creation, activation, deletion, erasure and
// listing, key import and generation, and PIN objects by PUT DATA. Its
// cryptography is OpenSSL's, so that the card side shares no code with the
// library.
//
// PIN objects stored with PUT DATA (CLA 00 DA 01 class):
//   class 1: [reference] [PIN, 8 bytes] [unblocking value, 8 bytes]
//            [PIN tries] [unblocking tries] (both optional, default 3);
//   class 2: [reference] [16-byte triple-DES key of EXTERNAL AUTHENTICATE].
// A PIN value matches when both sides agree with their trailing FF and 00
// bytes (the padding) left off. MSE algorithm 00 is raw RSA, 12 has the
// card put SHA-1's DigestInfo before a 20-byte hash and pad, any other has
// the card add (signature) or remove (decipherment) PKCS#1 v1.5 padding.
// READ BINARY never reads a key file, and reads another file only under
// its condition (CREATE FILE's security attributes, or set up).
//
// CardOS: administrative commands come in class 84, their data enciphered
// (triple DES under the administration key on 4.3; AES under a key derived
// from it on 5) and ending in a MAC that the card checks and refuses (6988)
// when wrong. A card fresh from the factory takes only the maker's change
// block to its default key. PIN objects and key objects come by PUT DATA
// 6E, keys are used by reference only (the PrKDF names them so), and GET
// DATA 01 xx tells the card's facts.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class Pkcs15Sim : public CardSim {
 public:
  enum class Mode { SetCos44, CosmopolIC, CardOs43, CardOs5 };

  // SetCOS 4.4.1 (an ATR that the card tables of both this library and
  // OpenSC know) and an Oberthur CosmopolIC 2.40.
  static std::vector<u8> SetCos44Atr();
  // A SetCOS 4.4.1 card as its maker delivers it, before an issuer's
  // application: OpenSC takes this ATR for a SetCOS 4.4 card, the one its
  // pkcs15-init personalises (the one above it takes for the Swedish NIDEL
  // issue, which it only reads).
  static std::vector<u8> SetCos441Atr();
  static std::vector<u8> CosmopolIcAtr();
  static std::vector<u8> CardOs43Atr();
  static std::vector<u8> CardOs5Atr();
  static std::vector<u8> AtrOf(Mode mode);

  explicit Pkcs15Sim(Mode mode = Mode::SetCos44);
  ~Pkcs15Sim() override;

  void PowerOn() override;
  void Reset() override;
  void PowerOff() override;

  Mode CardMode() const { return mode_; }
  bool IsCardOs() const { return mode_ == Mode::CardOs43 || mode_ == Mode::CardOs5; }

  // ---- CardOS ----
  // The maker's change block (32 bytes) and default administration key of
  // the card's generation.
  std::vector<u8> FactoryChangeBlock() const;
  std::vector<u8> DefaultAdminKey() const;
  // The card in its factory state (no file system, no administration
  // key), or holding this one.
  void SetFactoryState();
  void SetAdminKey(std::vector<u8> key);
  std::vector<u8> AdminKey() const { return adminKey_; }
  bool InFactoryState() const { return adminKey_.empty(); }
  void SetLifeCycle(u8 phase) { lifeCycle_ = phase; }
  // Secured commands refused for a wrong MAC, and those accepted.
  u32 RefusedMacs() const { return refusedMacs_; }
  u32 SecuredCommands() const { return securedCommands_; }
  // A key by reference (PKCS#8 or traditional DER, RSA or EC), or a fresh
  // P-256 key; a PIN reference other than 0 must be verified for its use.
  bool AddKey(u8 reference, std::span<const u8> der, u8 pinReference);
  bool GenerateEcKey(u8 reference, u8 pinReference);
  bool HasKeyReference(u8 reference) const;
  std::vector<u8> KeyPublicDer(u8 reference) const;
  // The answer-to-reset bytes PUT DATA 02 C0 wrote, in order.
  const std::vector<std::vector<u8>>& AtrWrites() const { return atrWrites_; }
  bool MasterFilePresent() const { return masterFile_; }

  // ---- set-up (before the card is used) ----
  // Paths are file ids below the master file, the master file's own left
  // out, as for Files().
  // A dedicated file's application identifier (for SELECT by AID).
  bool SetAid(std::span<const u16> dfPath, std::vector<u8> aid);
  // The security condition of reading an EF (see FileInfo::readCondition).
  bool SetReadCondition(std::span<const u16> path, u8 condition);
  // A PIN under its reference (bit 0x80, a local PIN, is ignored).
  void SetPin(u8 reference, std::vector<u8> value, u32 tries = 3);
  static std::vector<u8> Text(const std::string& text) { return {text.begin(), text.end()}; }
  // The unblocking value of a PIN (RESET RETRY COUNTER with it and the new
  // PIN).
  void SetPuk(u8 pinReference, std::vector<u8> value, u32 tries = 3);
  // The triple-DES (or DES) key of EXTERNAL AUTHENTICATE.
  void SetExternalKey(std::vector<u8> key);
  // CosmopolIC: the officer's PIN verifies only after the user's.
  void RequireUserPinFirst(u8 officerReference, u8 userReference);
  // A key file at the path (made when missing, 512 bytes) with a fresh RSA
  // key, or a key from DER (PKCS#8 or a traditional RSA private key). A
  // PIN reference other than 0 must be verified before the key is used.
  bool GenerateKey(std::span<const u16> path, u32 bits, u8 pinReference);
  bool ImportKey(std::span<const u16> path, std::span<const u8> der, u8 pinReference);
  // The 16 bytes of GET DATA CF (the serial number).
  void SetSerial(std::vector<u8> serial) { serial_ = std::move(serial); }

  // ---- inspection ----
  u32 PinTries(u8 reference) const;
  u32 PukTries(u8 reference) const;
  bool PinVerified(u8 reference) const;
  bool HasPin(u8 reference) const;
  std::vector<u8> PinValue(u8 reference) const;
  bool HasKey(std::span<const u16> path) const;
  // The life-cycle byte of a file (01 created, 05 activated), 0 when absent.
  u8 LifeCycle(std::span<const u16> path) const;
  std::vector<u8> Modulus(std::span<const u16> path) const;
  std::vector<u8> PublicExponent(std::span<const u16> path) const;
  // SubjectPublicKeyInfo DER of the key.
  std::vector<u8> PublicKeyDer(std::span<const u16> path) const;
  // Raw RSA with the public key: a signature's recovered block, or an
  // encryption of a block of the modulus length.
  std::vector<u8> PublicRaw(std::span<const u16> path, const std::vector<u8>& block) const;
  // PKCS#1 v1.5 encryption under the key (for decryption tests).
  std::vector<u8> EncryptPkcs1(std::span<const u16> path, const std::vector<u8>& data) const;

 private:
  struct Key;
  struct Pin;
  struct FileInfo {
    std::vector<u8> aid;
    u8 descriptor = 0;  // 0: from the file kind
    u8 lifeCycle = 0x05;
    u32 dfSize = 0x4000;
    u8 keyPin = 0;  // a key file's PIN
    // The security condition of READ BINARY: 00 always, FF never, 21 the
    // officer's authentication, else the PIN of that reference (bit 0x80,
    // local, aside). A key file is never read.
    u8 readCondition = 0x00;
  };
  struct Environment {
    u8 operation = 0;  // B6 sign, B8 decipher
    u8 algorithm = 0;  // 00 raw, else the card pads
    const SimFile* key = nullptr;
  };

  // The file system for the inspection functions.
  SimFileSystem& Tree() const { return const_cast<Pkcs15Sim*>(this)->Files(); }
  void InstallSetCos();
  void InstallCosmopolIc();
  void ClearSecurity();
  FileInfo& Info(const SimFile* file);
  const SimFile* FindByAid(const SimFile* df, const std::vector<u8>& aid) const;
  Pin* FindPin(u8 reference);
  const Pin* FindPin(u8 reference) const;
  Key* KeyOf(const SimFile* file) const;
  bool KeyUsable(const Key& key) const;
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);
  std::vector<u8> FileControl(const SimFile& file);
  void RemoveFile(SimFile* file);
  SimFile* AddFile(SimFile* df, u16 id, bool dedicated, size_t size);

  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse UpdateBinary(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse ExternalAuthenticate(const SimApdu& apdu);
  SimResponse Challenge(const SimApdu& apdu);
  SimResponse ManageEnvironment(const SimApdu& apdu);
  SimResponse SecurityOperation(const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse PutDataCommand(const SimApdu& apdu);
  SimResponse GetResponse(const SimApdu& apdu);
  SimResponse CreateFileCommand(const SimApdu& apdu);
  SimResponse ActivateFile(const SimApdu& apdu);
  SimResponse DeleteFileCommand(const SimApdu& apdu);
  SimResponse EraseBinary(const SimApdu& apdu);
  SimResponse ListCommand(const SimApdu& apdu);
  SimResponse KeyCommand(const SimApdu& apdu);
  SimResponse CosmopolIcRsa(const SimApdu& apdu);
  SimResponse HandleProprietary(const SimApdu& apdu) override;

  void InstallCardOs();
  SimResponse CardOsSecured(const SimApdu& apdu);
  SimResponse CardOsSelect(const SimApdu& apdu);
  SimResponse CardOsGetData(const SimApdu& apdu);
  SimResponse CardOsPutData(const SimApdu& apdu);
  SimResponse CardOsEnvironment(const SimApdu& apdu);
  SimResponse CardOsOperation(const SimApdu& apdu);
  SimResponse CardOsGenerate(const SimApdu& apdu);
  SimResponse CardOsCreate(const SimApdu& apdu);
  SimResponse CardOsErase();
  bool CardOsUnwrap(const SimApdu& apdu, std::vector<u8>* inner);
  std::vector<u8> CardOsEncryptionKey() const;

  Mode mode_;
  std::map<const SimFile*, FileInfo> info_;
  std::map<const SimFile*, std::shared_ptr<Key>> keys_;
  std::map<u8, std::shared_ptr<Pin>> pins_;
  std::vector<u8> externalKey_;
  bool externalVerified_ = false;
  std::vector<u8> challenge_;
  u8 officerReference_ = 0;
  u8 userReference_ = 0;
  Environment environment_;
  std::vector<u8> pending_;
  std::vector<u8> rsaFirstPart_;
  std::vector<u8> serial_;

  // CardOS state.
  std::vector<u8> adminKey_;
  u8 lifeCycle_ = 0x34;
  u32 refusedMacs_ = 0;
  u32 securedCommands_ = 0;
  bool masterFile_ = true;
  std::map<u8, std::shared_ptr<Key>> keysByReference_;
  std::map<u8, u32> keyBits_;  // from the key objects, for generation
  std::map<u8, u8> keyPins_;
  std::vector<u8> pukSecret_;
  u8 environmentReference_ = 0;
  std::vector<std::vector<u8>> atrWrites_;
};
