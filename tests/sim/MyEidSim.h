// A simulated Aventra MyEID card (the PKCS#15 applet, version 3.5), or in
// its FINEID modes a FINEID version 3 (or 1) card: the applet's information
// by GET DATA 01 A0, the file list by GET DATA 01 A1, public key parts by GET
// DATA 01 01, 01 02 and 01 86 (the EC point as a DER OCTET STRING), files
// created from FCPs (CREATE FILE) and deleted, the life-cycle byte 8A (01
// while the applet is in creation, 07 once ACTIVATE FILE made it
// operational), the applet initialised by PUT DATA 01 E0, PIN objects and
// key components by PUT DATA, GENERATE KEY for RSA and EC keys, VERIFY with
// retry counters, RESET RETRY COUNTER, CHANGE REFERENCE, MSE SET and PSO
// (HASH, COMPUTE DIGITAL SIGNATURE, DECIPHER with the padding indicators 00,
// 81 and 82). Its cryptography is OpenSSL's, so that the card side shares no
// code with the library.
//
// Access bytes of an FCP (86 03 a b c) hold nibbles: 0 always, 1..E the PIN
// of that reference, F never. A file: a = read|update, b = delete|-; a key:
// a = use|update, b = delete|generate; a DF: a = create|create. They are
// enforced only once the applet is operational.
//
// MSE algorithm bytes: 00 raw RSA, 02 the card adds or removes PKCS#1 v1.5
// padding, 04 ECDSA over the data given; FINEID: x2 PKCS#1 v1.5 and x5 PSS
// over the hash of PSO HASH, x4 ECDSA over it, 1A PKCS#1 v1.5 decryption,
// xD OAEP with the hash of the high nibble (1 SHA-1, 3 SHA-224, 4 SHA-256,
// 5 SHA-384, 6 SHA-512). A key is named by 81 (its file id in the current
// DF), or by 84 (a key reference other than 0), or is the selected EF.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class MyEidSim : public CardSim {
 public:
  enum class Mode { MyEid, FineidV3, FineidV1 };

  static std::vector<u8> MyEidAtr();
  static std::vector<u8> FineidV3Atr();
  static std::vector<u8> FineidV1Atr();

  explicit MyEidSim(Mode mode = Mode::MyEid);
  ~MyEidSim() override;

  void PowerOn() override;
  void Reset() override;
  void PowerOff() override;

  // ---- set-up (before the card is used) ----
  // The 10 bytes of the chip serial number in the card information.
  void SetSerial(std::vector<u8> serial) { serial_ = std::move(serial); }
  // T=0's rules of the base and of this card's answers.
  void SetT0(bool on);
  // A PIN object under its reference (1..14).
  void SetPin(u8 reference, std::string pin, std::string puk, u32 tries = 3);
  // A key file (path of ids below the MF) holding a fresh EC key on the
  // named curve, usable after the PIN of the reference (0: always), named by
  // key reference in an MSE.
  bool AddEcKey(std::vector<u16> path, const char* curve, u8 keyReference, u8 pinReference);
  // A DF with its AID, or an EF with its content (paths below the MF), for
  // a card that its issuer gave its files.
  bool AddDirectory(std::vector<u16> path, std::vector<u8> aid);
  bool AddFile(std::vector<u16> path, std::vector<u8> content);

  // ---- inspection ----
  bool Activated() const { return activated_; }
  u32 PinTries(u8 reference) const;
  bool PinVerified(u8 reference) const;
  std::vector<u8> PinValue(u8 reference) const;
  std::vector<u8> PukValue(u8 reference) const;
  bool HasFile(std::vector<u16> path) const;
  u8 LifeCycle(std::vector<u16> path) const;
  // The file's access bytes of its FCP (86).
  std::vector<u8> Access(std::vector<u16> path) const;
  std::vector<u8> Content(std::vector<u16> path) const;
  bool HasKey(std::vector<u16> path) const;
  // SubjectPublicKeyInfo DER of a key file's key, empty without one.
  std::vector<u8> PublicKeyDer(std::vector<u16> path) const;
  // The last INITIALIZE APPLET data.
  const std::vector<u8>& AppletData() const { return appletData_; }

 private:
  struct Key;
  struct Pin;
  struct FileInfo {
    u8 descriptor = 0x01;
    std::vector<u8> access = {0x00, 0x00, 0xFF};
    std::vector<u8> aid;
    u32 size = 0;  // DF size or key bits
  };
  struct Environment {
    u8 operation = 0;
    u8 algorithm = 0;
    const SimFile* key = nullptr;
  };

  SimFileSystem& Tree() const { return const_cast<MyEidSim*>(this)->Files(); }
  void Format(u32 size);
  void ClearSecurity();
  FileInfo& Info(const SimFile* file);
  const FileInfo* InfoOf(const SimFile* file) const;
  const SimFile* FindByAid(const SimFile* df, const std::vector<u8>& aid) const;
  const SimFile* FindByKeyReference(const SimFile* df, u8 reference) const;
  Key* KeyOf(const SimFile* file) const;
  Pin* FindPin(u8 reference);
  const Pin* FindPin(u8 reference) const;
  // The condition nibble is met (0 always, F never, else that PIN).
  bool Allowed(u8 nibble) const;
  u8 CurrentLifeCycle() const { return activated_ ? 0x07 : 0x01; }
  std::vector<u8> FileControl(const SimFile& file) const;
  void RemoveFile(SimFile* file);
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);

  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse UpdateBinary(const SimApdu& apdu);
  SimResponse GetResponse(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse Logout(const SimApdu& apdu);
  SimResponse ManageEnvironment(const SimApdu& apdu);
  SimResponse SecurityOperation(const SimApdu& apdu);
  SimResponse Sign(const Key& key, const std::vector<u8>& data);
  SimResponse Decipher(const Key& key, const std::vector<u8>& cryptogram, const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse PutDataCommand(const SimApdu& apdu);
  SimResponse PutKeyComponent(u8 tag, const std::vector<u8>& value);
  SimResponse GenerateKey(const SimApdu& apdu);
  SimResponse CreateFileCommand(const SimApdu& apdu);
  SimResponse DeleteFileCommand(const SimApdu& apdu);
  SimResponse ActivateCommand(const SimApdu& apdu);

  Mode mode_;
  bool t0_ = false;
  bool activated_ = false;
  std::map<const SimFile*, FileInfo> info_;
  std::map<const SimFile*, std::shared_ptr<Key>> keys_;
  std::map<u8, std::shared_ptr<Pin>> pins_;
  Environment environment_;
  std::vector<u8> hash_;
  std::vector<u8> firstHalf_;
  std::vector<u8> pending_;
  std::vector<u8> serial_;
  std::vector<u8> appletData_;
};
