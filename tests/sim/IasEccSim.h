// A simulated IAS ECC card (IAS ECC v1.0.1): files whose FCPs carry compact
// security attributes (8C), EF(SN.ICC) D003 under the MF, an application DF
// selected by AID, RSA and EC keys as SDOs behind GET DATA 3F FF, MSE SET,
// PSO COMPUTE DIGITAL SIGNATURE, PSO HASH, PSO DECIPHER (chained) and
// INTERNAL AUTHENTICATE, PIN objects with counters and unblocking PINs, a
// symmetric key set for the administrator's challenge and response, CREATE,
// DELETE and resize of files, and the IDEMIA version objects. Its
// cryptography is OpenSSL's, so that the card side shares no code with the
// library.
//
// Security conditions (SC bytes): 00 always, FF never, 12/13 the PIN of
// reference 1, 14/16 the PIN of reference 2, 33/34 the administrator's key
// set; bit 0x40 adds secure messaging: the command came protected, or it
// has no data and came inside an open session (the terminal protects only
// commands with data).
//
// Secure messaging: device authentication with the symmetric key set 83
// (MSE SET C1 A4, GET CHALLENGE, MUTUAL AUTHENTICATE of 72 bytes), session
// keys by SHA-1 or SHA-256 as the key information object (GET DATA BF 8A
// 03) announces, then commands with 85/87, 97 and 8E under the session
// keys and the send sequence counter, answers with 87, 99 and 8E. A wrong
// checksum (also a replayed counter) is answered 6988 and ends the session.
//
// Key objects: PUT DATA of SDO headers (BF 90/A0 r with A0), of the parts
// (7F48/7F49) and of empty SDOs; GENERATE ASYMMETRIC KEY PAIR. Writing them
// needs the "create EF" condition of the current DF.
//
// Answers longer than the part size (256 unless set) wait behind 61xx for
// GET RESPONSE.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class IasEccSim : public CardSim {
 public:
  // Which model the card plays: the version objects it answers.
  enum class Model { Oberthur, Gemalto, IdMe, IdA };

  // The card's usage bits of a private key.
  static constexpr u8 kUsageSign = 0x40;              // PSO COMPUTE DIGITAL SIGNATURE
  static constexpr u8 kUsageInternalAuthenticate = 0x20;
  static constexpr u8 kUsageDecipher = 0x10;          // PSO DECIPHER (and key agreement)

  static constexpr u16 kApplicationDf = 0x5000;

  explicit IasEccSim(std::vector<u8> atr, Model model = Model::Oberthur);
  ~IasEccSim() override;

  void PowerOn() override;
  void Reset() override;
  void PowerOff() override;

  // ---- set-up (before the card is used) ----
  static std::vector<u8> AtrOf(const char* hex);
  static std::vector<u8> ApplicationAid();
  // The EF(SN.ICC) serial bytes (at most 10).
  void SetSerial(std::vector<u8> serial);
  // A PIN object; `unblockedBy` names the PUK's reference (0: none).
  void SetPin(u8 reference, std::string value, u32 tries = 3, u8 unblockedBy = 0);
  // The 16-byte two-key 3DES key of key set 1 (the administrator).
  void SetAdminKey(std::vector<u8> key);
  // A fresh RSA or EC key under the reference (1..31) whose usages all need
  // the SC byte.
  bool GenerateRsaKey(u8 reference, u32 bits, u8 usage, u8 condition);
  bool GenerateEcKey(u8 reference, const char* curve, u8 usage, u8 condition);
  // A given RSA key (PKCS#1 or PKCS#8 DER) under the reference, as above.
  bool ImportRsaKey(u8 reference, std::span<const u8> der, u8 usage, u8 condition);
  // An EF (path of ids below the MF) with its read and update SC bytes.
  bool AddFile(std::vector<u16> path, std::vector<u8> content, u8 readCondition = 0x00,
               u8 updateCondition = 0x00);
  // A DF (path of ids below the MF) with its AID (may be empty), open to
  // everyone.
  bool AddDirectory(std::vector<u16> path, std::vector<u8> aid);
  // The card as its issuer leaves it: EF.ATR/INFO 2F01, the PKCS#15
  // application of Pkcs15SimProvision with its RSA keys as key objects by
  // reference (1 for PIN 1, 2 for PIN 2) and their certificates also in
  // certFolder (when given), user PIN 1 with its PUK 3, and PIN 2. The
  // Gemalto model answers in T=0.
  bool IssuePkcs15(const std::string& pin, const std::string& puk, const std::string& certFolder);
  // The version text of GET DATA C3 (ID.me) or the three bytes of DF67
  // (ID-A); empty: the card does not know the object.
  void SetVersionText(std::string text) { versionText_ = std::move(text); }
  void SetVersionBytes(std::vector<u8> bytes) { versionBytes_ = std::move(bytes); }
  // The T=0 transport rules of CardSim (for a T=0 ATR behind pcscd).
  void SetT0(bool on);
  // Data bytes of one answer before 61xx.
  void SetAnswerPart(size_t n) { answerPart_ = n; }
  // GET RESPONSE keeps answering 61 10 with no end.
  void SetEndlessResponse(bool on) { endlessResponse_ = on; }
  // The 16-byte encryption and MAC keys of the device-authentication key
  // set; without them the card refuses to open a session.
  void SetDeviceKeys(std::vector<u8> encryption, std::vector<u8> mac);
  // The key information object asks for SHA-256 key derivation.
  void SetSha256Derivation(bool on) { sha256_ = on; }
  // Replaces the access rule (AM byte and its SC bytes) of a file or DF.
  bool SetConditions(std::vector<u16> path, u8 am, std::vector<u8> conditions);
  // Key slots made at the factory (Gemalto): reference, size, the SC of
  // their use; the modulus is a run of A5 bytes.
  bool AddEmptySlot(u8 reference, u32 bits, u8 usage, u8 condition);

  // ---- inspection ----
  u32 PinTries(u8 reference) const;
  bool PinVerified(u8 reference) const;
  std::vector<u8> PinValue(u8 reference) const;
  bool AdminAuthenticated() const { return adminAuthenticated_; }
  std::vector<u8> AdminKey() const { return adminKey_; }
  // DER SubjectPublicKeyInfo of a key.
  std::vector<u8> PublicKeyDer(u8 reference) const;
  // The content of the EF at the path, empty when absent.
  std::vector<u8> FileContent(std::vector<u16> path) const;
  bool HasFile(std::vector<u16> path) const;
  bool SessionOpen() const { return smActive_; }
  // Protected commands taken and refused since construction.
  u32 SecureCommands() const { return smTaken_; }
  u32 SecureRefusals() const { return smRefused_; }
  bool HasKey(u8 reference) const { return FindKey(reference) != nullptr; }
  // The modulus the card holds for the reference, empty when none.
  std::vector<u8> Modulus(u8 reference) const;

 private:
  struct Key;
  struct Pin {
    std::vector<u8> value;
    u32 tries = 3;
    u32 maxTries = 3;
    bool verified = false;
    u8 unblockedBy = 0;
    u8 minLength = 4;
    u8 maxLength = 12;
  };
  struct Security {
    u8 am = 0x03;
    std::vector<u8> conditions;  // one SC per set AM bit, b7 first
    std::vector<u8> aid;
  };
  struct Environment {
    u8 template_ = 0;  // B6, A4, B8, AA
    u8 key = 0;
    std::vector<u8> algorithm;  // the value of tag 80
    u8 keySet = 0;
  };

  void ForgetSession();
  SimFile* SelectedFile();
  Security& SecurityOf(const SimFile* file);
  // The SC of an AM bit for the file, FF when the attribute lacks it.
  u8 ConditionOf(const SimFile* file, u8 bit);
  // With `secure` the command meets a secure-messaging condition.
  bool Satisfied(u8 condition, bool secure = false) const;
  bool SecureSatisfied(const SimApdu& apdu) const { return smCommand_ || (smActive_ && apdu.data.empty()); }
  bool UnwrapCommand(SimApdu* apdu, SimResponse* refusal) override;
  SimResponse WrapAnswer(SimResponse response) override;
  SimResponse MutualAuthenticate(const SimApdu& apdu);
  SimResponse GenerateCommand(const SimApdu& apdu);
  SimResponse PutSdo(const SimApdu& apdu);
  // Data that a case 3 command leaves for GET RESPONSE.
  SimResponse Later(std::vector<u8> data);
  void CloseSession();
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);
  std::vector<u8> FileControl(const SimFile& file);
  Key* FindKey(u8 reference) const;
  Pin* FindPin(u8 reference);
  const Pin* FindPin(u8 reference) const;

  SimResponse SelectCommand(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse UpdateBinary(const SimApdu& apdu);
  SimResponse CreateFileCommand(const SimApdu& apdu);
  SimResponse DeleteFileCommand(const SimApdu& apdu);
  SimResponse ResizeCommand(const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse GetDataPlain(const SimApdu& apdu);
  SimResponse GetPinSdo(u8 ref, const std::vector<u8>& request, const SimApdu& apdu);
  SimResponse PutDataCommand(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse ManageEnvironment(const SimApdu& apdu);
  SimResponse SecurityOperation(const SimApdu& apdu);
  SimResponse InternalAuthenticate(const SimApdu& apdu);
  SimResponse Challenge(const SimApdu& apdu);
  SimResponse ExternalAuthenticate(const SimApdu& apdu);
  SimResponse GetResponse(const SimApdu& apdu);
  SimResponse Sign(const Key& key, const std::vector<u8>& hash, u8 algorithm);
  SimResponse Decipher(const Key& key, const std::vector<u8>& data);

  Model model_;
  std::map<const SimFile*, Security> security_;
  std::map<u8, std::shared_ptr<Key>> keys_;
  std::map<u8, Pin> pins_;
  std::vector<u8> adminKey_;
  bool adminAuthenticated_ = false;
  std::vector<u8> challenge_;
  std::map<u8, Environment> environments_;  // by template
  std::vector<u8> hashed_;  // PSO HASH's value
  std::vector<u8> pending_;
  size_t answerPart_ = 256;
  bool endlessResponse_ = false;
  bool t0_ = false;
  std::string versionText_;
  std::vector<u8> versionBytes_;
  // Secure messaging.
  std::vector<u8> deviceEnc_;
  std::vector<u8> deviceMac_;
  bool sha256_ = false;
  bool smActive_ = false;
  bool smCommand_ = false;  // the command at hand came protected
  std::vector<u8> ksEnc_;
  std::vector<u8> ksMac_;
  std::vector<u8> ssc_;
  u32 smTaken_ = 0;
  u32 smRefused_ = 0;
};
