// A simulated card with a PIV application: data objects by tag, the PIN
// (reference 80) and PUK (81) with their retry counters, the card
// management key (9B, 3DES or AES) and asymmetric keys in the key
// references, used through GENERAL AUTHENTICATE. Its cryptography is
// OpenSSL's, so that the card side does not share code with the library.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/CardSim.h"

class PivSim : public CardSim {
 public:
  // The ATR of a plain PIV card of the card family's table.
  static std::vector<u8> PivAtr();
  // A YubiKey's ATR: under it the card also answers the maker's commands
  // (version, serial number, key import and deletion, setting the
  // management key, reset, and the management application's
  // configuration).
  static std::vector<u8> YubiKeyAtr();
  // A Crescendo key's ATR: under it the card also has the reset
  // application, whose challenge (GET CHALLENGE, 16 bytes) answered with
  // the management key (EXTERNAL AUTHENTICATE of the challenge enciphered
  // under the AES key) lets RESET RETRY COUNTER set a new PIN without the
  // PUK.
  static std::vector<u8> CrescendoAtr();

  explicit PivSim(std::vector<u8> atr = PivAtr());
  ~PivSim() override;

  void PowerOn() override;
  void Reset() override;

  // ---- set-up (before the card is used) ----
  // The PIN and PUK as typed (padded with FF to 8 bytes on the card).
  void SetPin(const std::string& pin, u32 tries = 3);
  void SetPuk(const std::string& puk, u32 tries = 3);
  // The management key and its algorithm (03 3DES, 08/0A/0C AES).
  void SetManagementKey(std::vector<u8> key, u8 algorithm);
  // A data object's content (what follows 53 L).
  void SetObject(u32 tag, std::vector<u8> content);
  // A key generated in the reference: RSA of these bits, or EC P-256/P-384
  // (bits 256 or 384 with ec).
  bool GenerateKey(u8 reference, bool ec, u32 bits);
  // YubiKey: the firmware version (5.7.1 unless set). It decides the
  // factory management key's algorithm (AES-192 from 5.7.0, else 3DES, the
  // key itself 01..08 three times), which this sets, the serial number
  // command (from 5.0) and key deletion (from 5.7.0).
  void SetFirmwareVersion(u8 major, u8 minor, u8 patch);
  void SetSerial(u32 serial) { serial_ = serial; }
  // The form factor byte of the configuration (top bit: FIPS; 6 and 7:
  // Bio).
  void SetFormFactor(u8 formFactor) { formFactor_ = formFactor; }

  // ---- inspection ----
  bool IsYubiKey() const { return yubiKey_; }
  u8 ManagementAlgorithm() const { return managementAlgorithm_; }
  const std::vector<u8>& ManagementKey() const { return managementKey_; }
  u32 ResetCount() const { return resets_; }
  u32 PinTries() const { return pinTries_; }
  u32 PukTries() const { return pukTries_; }
  bool HasObject(u32 tag) const { return objects_.count(tag) != 0; }
  std::vector<u8> Object(u32 tag) const;
  bool HasKey(u8 reference) const { return keys_.count(reference) != 0; }
  // The key's public part: RSA modulus, or the EC point X||Y.
  std::vector<u8> PublicKey(u8 reference) const;
  // Checks a signature made with the key: raw RSA (the recovered block must
  // equal the input) or ECDSA r||s over the input hash.
  bool VerifySignature(u8 reference, const std::vector<u8>& input, const std::vector<u8>& signature) const;
  // Raw RSA with the public key (for decryption tests).
  std::vector<u8> EncryptRaw(u8 reference, const std::vector<u8>& block) const;
  // A fresh peer key on the key's curve: its point X||Y, and the secret it
  // agrees with the card's key, computed from the peer's side.
  bool MakePeer(u8 reference, std::vector<u8>* peerPoint, std::vector<u8>* secret) const;

 private:
  struct Key;
  SimResponse SelectAid(const SimApdu& apdu);
  SimResponse GetDataCommand(const SimApdu& apdu);
  SimResponse PutDataCommand(const SimApdu& apdu);
  SimResponse Verify(const SimApdu& apdu);
  SimResponse ChangeReference(const SimApdu& apdu);
  SimResponse ResetRetryCounter(const SimApdu& apdu);
  SimResponse GeneralAuthenticate(const SimApdu& apdu);
  SimResponse GenerateKeyPairCommand(const SimApdu& apdu);
  SimResponse GetResponse(const SimApdu& apdu);
  SimResponse GetCplc(const SimApdu& apdu);
  SimResponse ManagementKeyStep(const SimApdu& apdu, const std::vector<u8>& templ);
  // Long answers go out in parts of 256 behind 61xx.
  SimResponse Answer(std::vector<u8> data, const SimApdu& apdu);
  std::vector<u8> PublicKeyTemplate(const Key& key) const;
  void ClearSecurity();
  // The maker's commands of a YubiKey.
  void InstallYubiKeyCommands();
  void FactoryState();
  u32 FirmwareValue() const { return (u32{firmware_[0]} << 16) | (u32{firmware_[1]} << 8) | firmware_[2]; }
  SimResponse YubiVersion(const SimApdu& apdu);
  SimResponse YubiSerial(const SimApdu& apdu);
  SimResponse YubiImport(const SimApdu& apdu);
  SimResponse YubiSetManagementKey(const SimApdu& apdu);
  SimResponse YubiReset(const SimApdu& apdu);
  SimResponse YubiDeleteKey(const SimApdu& apdu);
  SimResponse YubiReadConfig(const SimApdu& apdu);
  bool IsCrescendo() const { return Atr() == CrescendoAtr(); }
  SimResponse ResetChallenge(const SimApdu& apdu);
  SimResponse ResetAuthenticate(const SimApdu& apdu);
  SimResponse ResetPinByProof(const SimApdu& apdu);

  std::vector<u8> pin_;
  std::vector<u8> puk_;
  u32 pinTries_ = 3;
  u32 pukTries_ = 3;
  u32 pinTriesMax_ = 3;
  u32 pukTriesMax_ = 3;
  std::vector<u8> managementKey_;
  u8 managementAlgorithm_ = 0x03;
  std::vector<u8> challenge_;
  bool pinVerified_ = false;
  bool managementVerified_ = false;
  bool pivSelected_ = false;
  bool managerSelected_ = false;
  std::map<u32, std::vector<u8>> objects_;
  std::map<u8, std::shared_ptr<Key>> keys_;
  std::vector<u8> pending_;
  bool yubiKey_ = false;
  u8 firmware_[3] = {5, 7, 1};
  u32 serial_ = 12345678;
  u8 formFactor_ = 0x01;
  bool managementAppSelected_ = false;
  u32 resets_ = 0;
  // The Crescendo reset application's challenge and whether it was proven.
  std::vector<u8> resetChallenge_;
  bool resetProven_ = false;
};
