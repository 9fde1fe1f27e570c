// A simulated Buypass BeID card: its application selected by AID, files
// by path with a proprietary FCI that carries the size, the card status
// file 3020, record files, PIN 1 with its counter and unblocking key, the
// second PIN in its own applet, RSA keys generated in key pockets (the
// pocket file then begins with the modulus), PERFORM SECURITY OPERATION
// for deciphering and signing, a 3DES secret-key decryption whose answer
// waits behind 61xx, a challenge-response unblock and the request-status
// register. Commands of class A0 may be chained. Its cryptography is
// OpenSSL's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/ActivIdSimKey.h"
#include "sim/CardSim.h"

class BuypassSim : public CardSim {
 public:
  using Bytes = std::vector<u8>;

  // The ATR of the T=1 row of the card family's table.
  static Bytes BuypassAtr();
  static Bytes ApplicationAid();
  static Bytes SecondPinAid();

  BuypassSim();
  ~BuypassSim() override;

  void PowerOn() override;
  void Reset() override;
  // T=0: answers wait behind 61xx for GET RESPONSE.
  void SetT0(bool on) {
    t0_ = on;
    SetT0Behaviour(on);
  }

  // ---- set-up ----
  // A transparent file of the application.
  void AddFile(u16 id, const Bytes& content) { files_[id] = content; }
  // A file of records (read by number from 1).
  void AddRecords(u16 id, const std::vector<Bytes>& records) { records_[id] = records; }
  // The PIN of the reference as the card stores it (8 bytes, zero-padded).
  void SetPin(u8 reference, const std::string& pin, u32 tries = 3);
  void SetPinNotSet(bool on) { pinNotSet_ = on; }
  void SetPuk(u8 reference, const std::string& puk) { puks_[reference] = Padded(puk); }
  // The key whose 3DES of the challenge unblocks PIN 1.
  void SetUnblockKey(const Bytes& key) { unblockKey_ = key; }
  void SetSecretKey(const Bytes& key) { secretKey_ = key; }
  void SetSerialAnswer(const Bytes& answer) { serialAnswer_ = answer; }
  void SetChallengeRefused(u16 sw) { challengeSw_ = sw; }
  // A key pocket: file 12 0p of the size for a modulus of the bits.
  void AddPocket(u8 p, u32 bits);
  // The content of an issued card: four pockets of 1024-bit keys with the
  // PIN roles given (1 UPINO, 2 UPINC, 4 BID PIN; 0 leaves the pocket
  // out), the pocket file 1400 (all EMPTY, no logon pocket), the
  // directory records 1401 and 141p, the certificate files 130p, the
  // command file 2010, the logon pocket file 2030, the user-name file 3013,
  // the public data file 3010 (written without a PIN), EF(DIR) naming the
  // application version and "Buypass Test", and PINs 0x80, 0x81 and 0x82.
  // Key generation puts a pocket into KEYEMBED; the command file's
  // finishing records make it KEYAVAIL (05) or ACTIVE (00).
  void AddTokenContent(const std::vector<u8>& roles, u8 versionMajor = 5);
  // A pocket's state byte in the pocket file.
  u8 PocketState(u8 p) const;
  void SetPocketState(u8 p, u8 state);
  // UPDATE BINARY of the file needs no PIN.
  void SetOpenWrite(u16 id) { openWrite_.push_back(id); }
  // EF(DIR) (3F00 2F00) as one record.
  void SetEfDir(const Bytes& record) { records_[0x2F00] = {record}; }

  // ---- inspection ----
  const ActivIdSimKey* Key(u8 pocket) const;
  Bytes File(u16 id) const;
  Bytes PinValue(u8 reference) const;
  u32 PinTries(u8 reference) const;
  Bytes RequestStatus(u8 p1) const;
  const Bytes& Challenge() const { return challenge_; }
  static Bytes Padded(const std::string& text);

 protected:
  SimResponse HandleProprietary(const SimApdu& apdu) override;

 private:
  struct PinState {
    Bytes value;
    u32 tries = 3;
    u32 max = 3;
    bool verified = false;
  };
  SimResponse Run(const SimApdu& apdu);
  SimResponse SelectAid(const SimApdu& apdu);
  SimResponse SelectFile(const SimApdu& apdu);
  SimResponse ReadBinaryCommand(const SimApdu& apdu);
  SimResponse ReadRecordCommand(const SimApdu& apdu);
  SimResponse UpdateBinaryCommand(const SimApdu& apdu);
  SimResponse Verify(u8 reference, const Bytes& value);
  SimResponse Change(const SimApdu& apdu);
  SimResponse ResetCounter(const SimApdu& apdu);
  SimResponse Response(const SimApdu& apdu);
  SimResponse GenerateCommand(const SimApdu& apdu);
  SimResponse Security(const SimApdu& apdu);
  SimResponse SecretDecrypt(const SimApdu& apdu);
  SimResponse SecondPin(const SimApdu& apdu);
  SimResponse GetResponseCommand(const SimApdu& apdu);
  // Data in T=1 directly, or behind 61xx when the command had no Le.
  SimResponse Answer(Bytes data, bool hadLe);
  bool AnyVerified() const;
  void CommandRecord(const Bytes& record);
  void ClearSecurity();

  bool t0_ = false;
  bool appSelected_ = false;
  bool secondSelected_ = false;
  u16 selected_ = 0;
  std::map<u16, Bytes> files_;
  std::map<u16, std::vector<Bytes>> records_;
  std::map<u8, PinState> pins_;
  std::map<u8, Bytes> puks_;
  std::map<u8, std::unique_ptr<ActivIdSimKey>> keys_;
  std::map<u8, Bytes> requests_;
  bool pinNotSet_ = false;
  std::vector<u16> openWrite_;
  Bytes unblockKey_;
  Bytes secretKey_;
  Bytes serialAnswer_;
  Bytes challenge_;
  u16 challengeSw_ = 0x9000;
  Bytes chain_;
  Bytes pending_;
};
